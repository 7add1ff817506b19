// Thermometry of the USB thermal module (kmodule): raw 14-bit counts to
// Celsius through a table of 16,384 temperatures, built from the calibration
// block and the environment parameters that the module sends in the four
// parameter lines after its picture rows.
//
// Parameter lines: L is the first parameter word (row height - 4, column 0);
// the calibration block C lies at L + width for widths 240 and 256, at
// L + 3 x width for widths 384 and 640 (at L for any other width). Floats are
// two words, low half first.
#pragma once
#include <cstdint>

constexpr int KMOD_TABLE_SIZE = 16384;
constexpr int KMOD_HEADER_VALUES = 10;
constexpr int KMOD_LENS_CODE = 130; // the camera's lens: no extended distance handling

// Word offsets from L.
constexpr int KMOD_L_FPA = 1;
constexpr int KMOD_L_POINT1_X = 2, KMOD_L_POINT1_Y = 3, KMOD_L_POINT1_RAW = 12;
constexpr int KMOD_L_POINT2_RAW = 4, KMOD_L_POINT2_X = 5, KMOD_L_POINT2_Y = 6;
constexpr int KMOD_L_POINT3_RAW = 7, KMOD_L_POINT4_RAW = 13, KMOD_L_POINT5_RAW = 14, KMOD_L_POINT6_RAW = 8;
// Word offsets from C.
constexpr int KMOD_C_SHUTTER_RAW = 0;
constexpr int KMOD_C_SHUTTER_TEMP = 1; // 0.1 K
constexpr int KMOD_C_CORE_TEMP = 2;    // 0.1 K
constexpr int KMOD_C_COEF = 3;         // c0..c4 at 3, 5, 7, 9, 11
constexpr int KMOD_C_COEF_WIDE640 = 324; // second set of the 640-wide module, wide range
constexpr int KMOD_C_VERSION = 24;     // 16 bytes
constexpr int KMOD_C_SERIAL = 32;      // 32 bytes
constexpr int KMOD_C_CORRECTION = 127;
constexpr int KMOD_C_REFLECTED = 129;
constexpr int KMOD_C_AIR = 131;
constexpr int KMOD_C_HUMIDITY = 133;
constexpr int KMOD_C_EMISSIVITY = 135;
constexpr int KMOD_C_DISTANCE = 137; // uint16

// Offset of the calibration block from L for a picture width.
int kmodule_calib_offset(int width);
// The float at words (p[0], p[1]).
float kmodule_word_float(const uint16_t *p);

// FPA temperature (Celsius) from its count for a width; false for a width
// without a known formula.
bool kmodule_fpa_celsius(int width, uint16_t count, float *fpa);

int16_t GetFix(float fpa, int rangeMode, int width);
void InitTempParam(float *a, float *b, float c0, float c1);
void CalcFixRaw(float *water, float *tau, float *k, float air, float humidity, float distance, float emissivity,
                float reflected, float *w);
float GetTempEvn(float t, float w, float k);
double distanceFix(double t, double distance, double air, int lens);
// Re-applies the environment correction to n temperatures.
void thermFix(const float *in, int n, float *out, float air, float reflected, float emissivity, float tau);

// Rebuilds the table from the parameter lines (`lines` points to word L;
// `height` is the full height including the four lines). Writes the FPA
// temperature and overwrites the six environment variables with the lines'
// values (distance as the distance used, 3 x D for lens 68).
void thermometryT4Line(int width, int height, float *table, const uint16_t *lines, float *fpa, float *correction,
                       float *reflected, float *air, float *humidity, float *emissivity, float *distance, int lens,
                       float shutterFix, int rangeMode);
// The same, locating the lines from the start of the frame.
void thermometryT(int width, int height, float *table, const uint16_t *frame, float *fpa, float *correction,
                  float *reflected, float *air, float *humidity, float *emissivity, float *distance, int lens,
                  float shutterFix, int rangeMode);

// Converts one frame (`frame` points to word 0 of the picture) into `out`:
// 10 header values, then (output type 4) one Celsius value per picture pixel.
// Returns 0; -1 when a reported point or a pixel holds a count outside the
// table (the pixels are then not all converted and the frame must not be
// shown).
int thermometrySearch(int width, int height, const float *table, const uint16_t *frame, float *out, int rangeMode,
                      int outputType);
// n counts through the table plus the correction of the lines; -1 at a count
// outside the table.
int thermometrySearchSingle(int width, int height, const float *table, const uint16_t *lines, int n,
                            const uint16_t *counts, float *out);

// Record of thermometrySearchCMM. The layout is ours (the module gives the
// values, not a record): the reported points in the order of the conversion
// header, each temperature in degrees Celsius (table value plus the
// correction), the two coordinate pairs as the lines carry them.
struct KMOD_CMM_RECORD
{
    float point1_temp;           // count at L + 12 (header [0])
    uint16_t point1_x, point1_y; // words L + 2, L + 3 (header [1], [2])
    float point2_temp;           // count at L + 4 (header [3])
    uint16_t point2_x, point2_y; // words L + 5, L + 6 (header [4], [5])
    float point3_temp;           // count at L + 7 (header [6])
    float point4_temp;           // count at L + 13 (header [7])
    float point5_temp;           // count at L + 14 (header [8])
    float point6_temp;           // count at L + 8 (header [9])
};
// Fills the record from the parameter lines (`lines` points to word L).
// 0; -1 with "thermometrySearch err : 16383" (record unchanged) when a
// reported count lies outside the table.
int thermometrySearchCMM(int width, int height, const float *table, const uint16_t *lines, KMOD_CMM_RECORD *record);
