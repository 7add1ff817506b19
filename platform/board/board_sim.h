// The simulated board of a development machine: the device files that board
// support opens (sysfs GPIO, the LED driver, the watchdog's memory device, the
// I2C bus of the clock chip) live under the device root, and the clock chip is
// a DS1307 register model whose registers persist in a file under the root.
// In a device build these functions do nothing and the real devices are used.
#pragma once
#include <cstdint>
#include <cstddef>

struct i2c_rdwr_ioctl_data;

// Lays out the simulated board under the device root (idempotent; existing
// files keep their content) and installs the emulations of the board's shell
// tools ("reboot" ends the process with the board-reset exit code, "himm"
// writes the register into the memory device file), and starts the simulated
// camera modules on the serial ports of the current model
// (platform/sensors/sim_serial_module.h). Returns 0 or -1.
int BRD_PrepareBoard();

// Physical address space stand-in: the memory device is a sparse file of this size.
constexpr uint64_t BRD_MEM_SIZE = 0x20000000ULL;

// One combined I2C transfer on a bus (the I2C_RDWR request). On the device this
// is the ioctl on fd; here it goes to the chip model attached at each message's
// address. Returns the number of messages done, or -1 (errno set; ENXIO when no
// chip answers at an address).
int BRD_I2C_Rdwr(int bus, int fd, struct i2c_rdwr_ioctl_data *data);

// The DS1307 model on bus 2 at 0x68: where its registers persist, and direct
// access for tests (reads and writes the 64 registers as the chip holds them
// now, without the bus).
constexpr const char *BRD_RTC_FILE = "/var/lib/board/ds1307.bin";
constexpr int BRD_RTC_BUS = 2;
constexpr int BRD_RTC_ADDR = 0x68;
int BRD_RTC_Peek(uint8_t regs[64]);
int BRD_RTC_Poke(const uint8_t regs[64]);

// The LED driver takes the mode as the byte count of a read and of a write
// without a buffer. Here the driver keeps the last written mode as text in its
// device file; its read answers the mode.
long BRD_LED_DriverRead(int fd, int mode);
long BRD_LED_DriverWrite(int fd, int mode);
