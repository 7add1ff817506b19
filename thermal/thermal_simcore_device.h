// Test back-end over the simulated thermal core (platform/sensors): renders
// the shared scene at the sensor's size and rate and fills the frame store
// like a real back-end. The dispatcher selects it for every thermal sensor
// code whose own back-end is not linked in.
//
// Raw values: for kmodule codes the core delivers Celsius as float (the
// float conversion); for the others a linear radiometric output, kelvin x 100
// in high gain and kelvin x 10 in low gain (the wide range), whose gain
// follows the gain-mode setting and sets the store's multiply unit.
#pragma once

int simcore_device_init(int width, int height);
int simcore_device_open();
int simcore_device_capture_start();
int simcore_device_capture_stop();
int simcore_device_raw2absolute100(int raw, int unit);
// Frames converted and published since start-up.
unsigned simcore_device_frame_count();
