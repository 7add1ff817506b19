// USB thermal module back-end (kmodule family, sensor codes 0x22000001 to
// 0x22000003): a capture thread that turns each frame of "/dev/video0" into
// the frame store, and a parameter thread that keeps the module's measuring
// range and radiometric parameters in step with the thermal settings.
#pragma once
#include <cstdint>

int kmodule_device_init(int width, int height);
// 1 (the device is opened by the capture thread).
int kmodule_device_open();
// Starts the capture thread; 0, or -1 when it cannot be created.
int kmodule_device_capture_start();
// Kelvin x unit of a Celsius x 100 value, saturated at 0 and 65535.
int kmodule_device_raw2absolute100(int raw, int unit);
// Asks the capture (and parameter) thread to end and waits for them; 0.
int kmodule_device_capture_stop();

// Settings as the module takes them (Celsius, emissivity 0..1).
float KmoduleGetCorrection();
float KmoduleGetReflection();
float KmoduleGetAmb();
float KmoduleGetEmissivity();
float KmoduleGetHumidity();
uint16_t KmoduleGetDistance();
// Send one value (the float's bit pattern) to the module; 1 sent, 0 failed.
int KmoduleSetCorrection(uint32_t bits);
int KmoduleSetReflection(uint32_t bits);
int KmoduleSetAmb(uint32_t bits);
int KmoduleSetHumidity(uint32_t bits);
int KmoduleSetEmissivity(uint32_t bits);
int KmoduleSetDistance(uint16_t v);
void KmoduleSaveParameter();
// Fills the module report from the settings and marks it valid.
void kmodule_device_init_parameter(int);

// Frames published since start-up, and passes of the parameter thread that
// sent something (tests).
unsigned kmodule_device_frame_count();
unsigned kmodule_device_parameter_sends();
