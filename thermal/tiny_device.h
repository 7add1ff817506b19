// Tiny1-C back-end: the 256 x 192 module whose frames carry temperatures
// directly (1/64 kelvin per count). Pins at start-up, module and frame driver
// at open, one capture thread that converts each temperature frame into the
// frame store and keeps four module settings (reflected and ambient
// temperature, emissivity, gain) in step with the thermal settings.
#pragma once
#include <cstdint>

int tiny_device_init(int width, int height);
int tiny_device_open();
int tiny_device_capture_start();
// Asks the capture thread to end and waits up to ten seconds for it; 0 when
// it has ended (or never ran). Nothing in the camera stops the capture.
int tiny_device_capture_stop();
// kelvin x unit of a raw count (its low 16 bits, 1/64 kelvin each), truncated,
// saturated at 65535.
int tiny_device_raw2absolute100(int raw, int unit);
// Sends the settings that changed since the last call (run once per frame).
int tiny_device_update_parameter();
// Reads the module's values, then synchronises.
int tiny_device_init_parameter();

int TinySetReflection(int value);
int TinySetAmb(int value);
int TinySetEmissivity(int value);
int TinySetGainMode(unsigned mode);
int TinyGetReflection();
int TinyGetAmb();
int TinyGetEmissivity();
int TinyGetGainMode();

// The values last sent to or read from the module.
struct TINY_PARAM
{
    uint16_t gain_mode;  // the settings value, 0 or 1
    uint16_t reflection; // kelvin
    uint16_t ambient;    // kelvin
    uint16_t emissivity; // x 128
};
extern TINY_PARAM gTiny_prev_param;

// Frames converted and published since start-up.
unsigned tiny_device_frame_count();
