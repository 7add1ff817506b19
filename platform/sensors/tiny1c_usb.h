// The USB side of the Tiny1-C module: vendor control transfers to its command
// registers over libusb-1.0, behind a small seam of our own so that the
// simulated module (sim_tiny1c.h) answers them on a development machine.
#pragma once
#include <cstdint>

constexpr uint8_t TINYUSB_REQUEST_WRITE = 0x41; // vendor request to the interface, host to device
constexpr uint8_t TINYUSB_REQUEST_READ = 0xC1;  // vendor request to the interface, device to host
constexpr unsigned TINYUSB_TIMEOUT_MS = 1000;
constexpr uint16_t TINYUSB_SLAVE = 0x78; // slave number the USB bridge answers to (wValue)

// One control transfer: the bytes moved, or a negative libusb error code
// (LIBUSB_ERROR_TIMEOUT when the module did not answer within timeout_ms).
using TINYUSB_TRANSFER_FN = int (*)(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                                    uint8_t *data, uint16_t length, unsigned timeout_ms);

// The USB device the libusb path opens (vendor and product id). Until one is
// set every transfer fails with LIBUSB_ERROR_NO_DEVICE.
void TINYUSB_SetDeviceId(uint16_t vendor_id, uint16_t product_id);
// Routes the transfers to another function (the simulated module); null
// routes them to libusb again.
void TINYUSB_SetTransfer(TINYUSB_TRANSFER_FN fn);
// One vendor control transfer to the module; the device is opened on first use.
int TINYUSB_ControlTransfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                            uint16_t length, unsigned timeout_ms);
// Closes the libusb device and context (the next transfer opens them again).
void TINYUSB_Close();
