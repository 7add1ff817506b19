// Simulated Tiny1-C module for a development machine: its command registers
// on the I2C bus (/dev/i2c-7, address 0x3C) and its SPI frame driver
// (/dev/tiny_spi) under the device root. The bus is there from the board's
// start on a Tiny1-C model; the frame driver appears when its module
// "tiny_spi" is loaded (insmod) and goes when it is unloaded.
//
// The module runs the camera's commands (preview start, temperature
// parameters, configuration save and restore): a command runs when its last
// polled register write arrives, and the status register reads busy for a
// few polls before it reads done. Once the preview runs, the driver delivers
// 25 frames a second of the shared simulated scene (sim_thermal_scene.h):
// the temperature half as kelvin x 64 (16-bit little-endian), the picture
// half as an 8-bit grey ramp in 16-bit words. Each read returns the bytes
// placed in the buffer (4,096), 0 before the preview runs; a read that starts
// a frame waits for the module's next one.
//
// The same registers answer vendor control requests through the module's USB
// bridge (tiny1c_usb.h) once SIMTINY_AttachUsb routes the USB seam to it:
// request 0x45 writes and 0x44 reads, slave 0x78 as wValue, the register as
// wIndex. Reads of the command and data registers return their content.
//
// Besides the camera's commands the module keeps a memory of 1 MiB (standing
// for its RAM and SPI flash, addresses taken modulo its size) that two
// commands of this stand-in reach: the standard command of class
// SIMTINY_CLASS_MEMORY (address and piece length in its block; sub-command
// SIMTINY_SUB_MEMORY_WRITE stores the piece's data, SIMTINY_SUB_MEMORY_READ
// places the piece in the data registers) and the short command of class
// SIMTINY_CLASS_MEMORY_SHORT (word: class, sub-command, 16-bit address;
// writes store the bytes written behind the word, reads place 252 bytes
// at TINY_REG_SHORT_DATA).
//
// Faults for tests: a broken frame (one chunk read of the next frame fails
// with EIO), a wrong frame size (the driver hands out chunks of 2,048 bytes),
// a failing command (the status register answers an error, 0x06) and a USB
// bridge that never answers (every USB transfer ends in its time-out),
// switched by SIMTINY_SetFault.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum
{
    SIMTINY_FAULT_BROKEN_FRAME = 1, // once, at the next frame
    SIMTINY_FAULT_FRAME_SIZE = 2,
    SIMTINY_FAULT_CMD_FAIL = 4,
    SIMTINY_FAULT_USB_TIMEOUT = 8,
};

constexpr uint8_t SIMTINY_CLASS_MEMORY = 0x1A;
constexpr uint8_t SIMTINY_CLASS_MEMORY_SHORT = 0x1B;
constexpr uint8_t SIMTINY_SUB_MEMORY_WRITE = 0x01;
constexpr uint8_t SIMTINY_SUB_MEMORY_READ = 0x81;
constexpr uint8_t SIMTINY_USB_WRITE_CODE = 0x45;
constexpr uint8_t SIMTINY_USB_READ_CODE = 0x44;

struct SIMTINY_STATE
{
    int spi_attached; // the frame driver module is loaded
    int streaming;    // preview started
    int preview_width, preview_height, preview_fps, preview_mode;
    uint16_t tpd[6];   // temperature parameters by kind (0 distance .. 5 gain)
    unsigned commands; // commands run
    unsigned saves;    // configuration saves
    unsigned restores; // default configurations restored
    unsigned status_reads;
    unsigned frames; // frame halves delivered
};

// One I2C register write as the module received it (for tests of the
// transport's block layout).
struct SIMTINY_WRITE
{
    uint16_t reg;
    std::vector<uint8_t> data;
};

// Registers the driver module "tiny_spi" and the insmod / rmmod emulations,
// and attaches the I2C bus (idempotent).
void SIMTINY_Register();
// Attaches / removes the devices directly.
int SIMTINY_AttachBus();
int SIMTINY_StartSpi();
void SIMTINY_Stop();
// Routes the USB seam to the module's USB bridge / back to libusb.
int SIMTINY_AttachUsb();
void SIMTINY_DetachUsb();
// The module's memory (tests).
void SIMTINY_SetMemory(uint32_t address, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> SIMTINY_GetMemory(uint32_t address, size_t length);

// Faults: an OR of SIMTINY_FAULT_* switched on or off.
void SIMTINY_SetFault(int faults, bool on);
// Polls for which the status register reads busy after a command (2 at start).
void SIMTINY_SetBusyPolls(int polls);
int SIMTINY_GetState(SIMTINY_STATE *out);
// The register writes recorded since the last call (at most 1,000 kept).
std::vector<SIMTINY_WRITE> SIMTINY_TakeWrites();
// Answer of the next temperature-parameter read (two bytes) instead of the
// stored value, once; for tests of the answer's byte order.
void SIMTINY_SetNextAnswer(uint8_t hi, uint8_t lo);
// The status byte a finished command reads as (-1: 0x00, the module's own);
// for tests of the completion poll.
void SIMTINY_SetDoneStatus(int status);
// Back to the start state (parameters, counters, faults; not attached ones).
void SIMTINY_Reset();
