// Simulated Lepton core for a development machine: its command interface on
// the I2C bus (/dev/i2c-7, address 0x2A) and its SPI frame driver
// (/dev/lepton_spi) under the device root, attached when the driver module
// "lepton_spi" is loaded (insmod) and removed when it is unloaded.
//
// The core looks at the shared simulated scene (sim_thermal_scene.h) through
// a protective window and the atmosphere, and delivers 14-bit radiometric
// counts, or kelvin x 100 while TLinear output is on, about nine frames a
// second at the size selected by the driver's core-type write (0: 80 x 60,
// 1: 160 x 120). Its radiometric response is W(T) = R / (exp(B / (T - F)) - 1)
// + O with the constants it reports (R, and B, F, O in thousandths).
//
// Faults for tests: a lost synchronisation (reads answer 204 until the
// back-end reports its reset done), a stalled driver (no frame while set) and
// failing CCI commands (every command answers an error while set). They are
// switched by SIMLEP_SetFault or by words in the file <root>/tmp/simlepton
// ("syncloss", "stall", "ccifail"; read at most five times a second).
#pragma once
#include <cstdint>

struct SIMLEP_OPTICS
{
    double emissivity;   // of the scene's objects
    double tau_window;   // window transmission
    double tau_atm;      // atmosphere transmission
    double gamma_window; // window reflection
    double t_bkg, t_atm, t_refl; // kelvin
    double t_window;     // kelvin; 0 or less: the window is at the core's temperature
};

struct SIMLEP_RBFO
{
    uint32_t r, b, f; // b, f in thousandths
    int32_t o;        // in thousandths
};

struct SIMLEP_STATE
{
    int attached;   // the driver module is loaded
    int core_type;  // -1 before the driver's core-type write
    int gain_mode;  // 0 high, 1 low
    int tlinear;    // 0 / 1
    int rad_enable; // 0 / 1
    int gpio_mode;
    int vsync_delay;
    uint32_t ffc_period_ms;
    unsigned frames;        // frames delivered
    unsigned resets;        // reset starts told by the driver (204 writes)
    unsigned reset_done;    // reset ends told (221 writes)
    unsigned cci_commands;  // commands executed
    unsigned cci_failures;  // commands answered with an error
};

enum
{
    SIMLEP_FAULT_SYNC_LOSS = 1, // one loss of synchronisation, at the next frame
    SIMLEP_FAULT_STALL = 2,
    SIMLEP_FAULT_CCI = 4,
};

// The optics and constants the core starts with: the settings' defaults of a
// fresh camera (emissivity 1, atmosphere 1, no reflection, 298.15 K
// surroundings) behind a window of transmission 0.836 at the core's
// temperature, 300.15 K.
SIMLEP_OPTICS SIMLEP_DefaultOptics();
SIMLEP_RBFO SIMLEP_DefaultRbfo();

// Registers the driver module "lepton_spi" with the simulated modules and the
// insmod / rmmod emulations (idempotent).
void SIMLEP_Register();
// Attaches / removes the devices directly (what loading the module does).
int SIMLEP_Start();
void SIMLEP_Stop();

void SIMLEP_SetOptics(const SIMLEP_OPTICS &o);
SIMLEP_OPTICS SIMLEP_GetOptics();
// Focal-plane temperature, kelvin x 100 (30015 at start).
void SIMLEP_SetFpaKelvin100(int fpa);
// Faults: an OR of SIMLEP_FAULT_* switched on or off.
void SIMLEP_SetFault(int faults, bool on);
int SIMLEP_GetState(SIMLEP_STATE *out);
// Back to the start state (optics, constants, faults, counters).
void SIMLEP_Reset();

// Counts the core delivers for an object at `kelvin` through the current
// optics (rounded, 0 .. 16383).
int SIMLEP_CountsFor(double kelvin);
