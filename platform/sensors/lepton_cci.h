// The Lepton core's command interface (CCI) as seen on its I2C bus: 16-bit
// registers at a 16-bit address, big-endian words on the wire. A command
// writes its data words and length, then the command word; the status
// register then holds the result (a signed result code in the high byte).
// 32-bit values travel as two words, low word first.
#pragma once
#include <cstdint>

constexpr int LEPCCI_I2C_BUS = 7;
constexpr const char *LEPCCI_I2C_DEVICE = "/dev/i2c-7";
constexpr uint16_t LEPCCI_I2C_ADDRESS = 0x2A;
constexpr const char *LEPSPI_DEVICE = "/dev/lepton_spi";

// Registers.
constexpr uint16_t LEPCCI_REG_POWER = 0x0000;
constexpr uint16_t LEPCCI_REG_STATUS = 0x0002; // bit 0 busy, bit 2 booted, high byte result code
constexpr uint16_t LEPCCI_REG_COMMAND = 0x0004;
constexpr uint16_t LEPCCI_REG_DATA_LENGTH = 0x0006; // in words
constexpr uint16_t LEPCCI_REG_DATA0 = 0x0008;       // 16 data words follow
constexpr int LEPCCI_DATA_WORDS = 16;
constexpr uint16_t LEPCCI_STATUS_BUSY = 0x0001;
constexpr uint16_t LEPCCI_STATUS_BOOTED = 0x0004;

// Command words: module id | command id | type.
constexpr uint16_t LEPCCI_TYPE_GET = 0, LEPCCI_TYPE_SET = 1, LEPCCI_TYPE_RUN = 2;
constexpr uint16_t LEPCCI_SYS_FPA_TEMPERATURE_KELVIN = 0x0214;
constexpr uint16_t LEPCCI_SYS_FFC_SHUTTER_MODE = 0x023C;
constexpr uint16_t LEPCCI_SYS_GAIN_MODE = 0x0248;
constexpr uint16_t LEPCCI_RAD_RBFO_EXTERNAL0 = 0x4E08;
constexpr uint16_t LEPCCI_RAD_ENABLE = 0x4E10;
constexpr uint16_t LEPCCI_RAD_TLINEAR_ENABLE = 0x4EC0;
constexpr uint16_t LEPCCI_OEM_GPIO_MODE = 0x4854;
constexpr uint16_t LEPCCI_OEM_GPIO_VSYNC_PHASE_DELAY = 0x4858;

// SPI frame driver requests (the byte count of a read or write).
constexpr int LEPSPI_SYNC_QUERY = 255;  // write(8-byte buffer): non-zero once synchronised
constexpr int LEPSPI_NOT_READY = 255;   // read answer: no frame yet
constexpr int LEPSPI_SYNC_LOST = 204;   // read answer; write: a reset begins
constexpr int LEPSPI_RESET_DONE = 221;  // write: reset and configuration finished
constexpr int LEPSPI_TIMESTAMP_BYTES = 8;
