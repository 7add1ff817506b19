// Lepton back-end: the core's command interface through the LEP_* layer, its
// pictures through the Lepton SPI driver (/dev/lepton_spi), and a capture
// thread that converts each frame into the frame store, keeps the radiometric
// compensation current, follows the gain and TLinear settings and resets the
// core when the driver loses synchronisation (a dated line in
// /config/lepton.log for each reset).
#pragma once
#include <cstdint>

struct LEP_CAMERA_PORT_DESC_T;

// 0, or -1 when the driver module does not load.
int lepton_device_init(int width, int height);
// 1 open and synchronised (also when already), 0 the driver did not open or
// synchronise, -1 not initialised, command port, radiometry table or device id
// failed.
int lepton_device_open();
int lepton_device_capture_start();
// Asks the capture thread to end and waits for it; 0, or -1 when it does not end
// within ten seconds.
int lepton_device_capture_stop();
void lepton_device_close();
void lepton_capture_close();
// Temperature of a raw value in kelvin x unit (100, or 10 in the wide range),
// saturated at 0 and 65535.
int lepton_device_raw2absolute100(int raw, int unit);
int lepton_device_reset_pulse();

void lepton_set_device_id(int id);
int lepton_get_device_id();
void lepton_device_set_time_stamp(uint64_t us);
uint32_t lepton_device_get_time_stamp();

// The command port every LEP_* call of the back-end uses.
LEP_CAMERA_PORT_DESC_T *lepton_device_port_desc();

// Settings functions of the core (under the command mutex).
void SetSysGainMode(int mode);
void SetTLinearEnableState(int state);
int SetLeptonRadioEnable();
void SetFFCMode();
void SetGPIOVsyncPhaseDelay();
int SetLeptonGPIOMode();

// Frames converted and published since start-up (tests).
unsigned lepton_device_frame_count();
