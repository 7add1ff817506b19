// Lepton radiometry: raw counts to absolute temperatures (kelvin x 100).
//
// At open the core's constants R, B, F, O are read and a table of 16,383
// temperatures is built, entry j for the signal j + 1. On every frame the
// compensation factors P1 and P2 for emissivity, window and atmosphere are
// computed from the settings and the focal-plane temperature and stored in
// the thermal page of the settings record; a pixel reads the table at
// raw x P1 + P2. With TLinear output on the raw value is the temperature.
#pragma once
#include <cstdint>

constexpr int LEPTON_TEMP_TABLE_SIZE = 16383;

// Builds the table (allocating it first when allocate is non-zero): 0, or
// 255 when the table cannot be had or the constants cannot be read.
int lepton_temp_memory_init(int allocate);
void lepton_temp_memory_release();
// fpa: focal-plane temperature in kelvin x 100, 0.0 when it could not be read.
void calc_P1P2(double fpa);
// Temperature of a raw value, kelvin x 100, low 16 bits.
uint16_t lepton_temp_get_temperature_from_table(unsigned raw);
// The same without the 16-bit cut (0 .. the table's largest entry).
int lepton_temp_get_kelvin100(unsigned raw);

// Constants as read (R, and B, F, O / 1000 truncated).
struct LEPTON_RBFO
{
    int32_t r, b, f, o;
};
LEPTON_RBFO lepton_temp_get_rbfo();
// Signal of a temperature (kelvin) with the constants read: R / (exp(B / (T -
// F)) - 1) + O.
double lepton_temp_signal(double kelvin);
