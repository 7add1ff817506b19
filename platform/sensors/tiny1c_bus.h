// The Tiny1-C module as seen from the camera: its command registers on the
// I2C bus (16-bit register numbers, high byte first) and its SPI frame
// driver, whose every transfer is a read(2) of a 4,096-byte buffer with a
// command byte as the length argument.
#pragma once
#include <cstdint>

constexpr const char *TINY_I2C_DEVICE = "/dev/i2c-7";
constexpr uint16_t TINY_I2C_ADDRESS = 0x3C;
constexpr const char *TINY_SPI_DEVICE = "/dev/tiny_spi";
constexpr const char *TINY_SPI_MODULE = "tiny_spi";

// Registers. Bit 15 set names the same area for a write that the module only
// stores (no command is run, no completion poll follows).
constexpr uint16_t TINY_REG_NO_POLL = 0x8000;
constexpr uint16_t TINY_REG_CMD = 0x1D00;        // command block, first 8 bytes
constexpr uint16_t TINY_REG_SHORT_DATA = 0x1D04; // short-command data
constexpr uint16_t TINY_REG_DATA = 0x1D08;       // data / second half of a long block
constexpr uint16_t TINY_REG_LONG_ANSWER = 0x1D10;
constexpr uint16_t TINY_REG_STATUS = 0x0200; // bits 0 and 1 clear: the last command is done
// Data bytes a short command carries or answers (0x1D04 up to 0x1DFF).
constexpr unsigned TINY_SHORT_DATA_MAX = 252;

// Request codes of the register transfers (bRequest on USB; unused on I2C).
constexpr uint8_t TINY_USB_READ_CODE = 0x44;
constexpr uint8_t TINY_USB_WRITE_CODE = 0x45;

// Commands (class, sub-command).
constexpr uint8_t TINY_CLASS_PREVIEW = 0x0F, TINY_SUB_PREVIEW_START = 0xC1;
constexpr uint8_t TINY_CLASS_CONFIG = 0x01, TINY_SUB_CONFIG_SAVE = 0x0B, TINY_SUB_CONFIG_RESTORE = 0x0E;
constexpr uint8_t TINY_CLASS_TPD = 0x14, TINY_SUB_TPD_SET = 0xC5, TINY_SUB_TPD_GET = 0x85;
// Read of the module's SPI flash by a standard read (address and length in
// the block). These two bytes are our choice: the module's own flash command
// belongs to the maker's kit.
constexpr uint8_t TINY_CLASS_FLASH = 0x1A, TINY_SUB_FLASH_READ = 0x81;

// Frame halves: 256 x 192 values of 16 bits each.
constexpr int TINY_FRAME_WIDTH = 256;
constexpr int TINY_FRAME_HEIGHT = 192;
constexpr int TINY_HALF_BYTES = TINY_FRAME_WIDTH * TINY_FRAME_HEIGHT * 2;

// SPI driver: command bytes and chunk layout.
constexpr int TINY_SPI_CHUNK = 4096;
constexpr int TINY_SPI_HEADER = 512;
constexpr int TINY_SPI_CMD_PICTURE = 0xAA;
constexpr int TINY_SPI_CMD_TEMPERATURE = 0xCC;
constexpr int TINY_SPI_CMD_NEXT = 0x55;
