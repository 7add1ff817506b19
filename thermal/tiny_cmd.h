// Everything the Tiny1-C back-end says to its module and reads from it: the
// pin set-up, the open sequence, the vendor command transport over I2C
// (command blocks written into the module's registers, each polled for
// completion through its status register), the few module commands the
// camera uses, and the frame reader over the SPI driver /dev/tiny_spi.
//
// Every command runs under one transport mutex. Results are 0 or a negative
// code: -1 parameter refused, -13 no transport bound, -14 unknown transport
// kind, -16 completion not signalled or an error status, -17 read length above
// 248, -21 I2C transfer failed, -22 I2C node cannot be opened, -23 register
// read failed, -24 register write failed, -25 no memory, -26 read of a
// parameter kind 7..9.
#pragma once
#include <cstdint>

// Setting codes of tiny_cmd_send (the value travels through a pointer).
enum TINY_DEVICE_CMD
{
    TINY_DEVICE_GET_CMD_AMB_TEMP = 257,
    TINY_DEVICE_SET_CMD_AMB_TEMP = 258,
    TINY_DEVICE_GET_CMD_REF_TEMP = 259,
    TINY_DEVICE_SET_CMD_REF_TEMP = 260,
    TINY_DEVICE_GET_CMD_EMISSIVITY = 261,
    TINY_DEVICE_SET_CMD_EMISSIVITY = 262,
    TINY_DEVICE_GET_CMD_GAIN_SWITCH = 263,
    TINY_DEVICE_SET_CMD_GAIN_SWITCH = 264,
    TINY_DEVICE_CMD_RESTORE_DEFAULT = 265,  // restore the module's default configuration (argument 2)
    TINY_DEVICE_CMD_RESTORE_DEFAULT0 = 266, // the same with argument 0
};

// Temperature-parameter kinds of the module.
enum TINY_TPD_KIND
{
    TINY_TPD_DISTANCE = 0,
    TINY_TPD_REFLECTED = 1,     // kelvin
    TINY_TPD_AMBIENT = 2,       // kelvin
    TINY_TPD_EMISSIVITY = 3,    // x 128
    TINY_TPD_TRANSMITTANCE = 4, // x 128
    TINY_TPD_GAIN = 5,          // 1 high, 0 low
};

// ---- back-end entries ------------------------------------------------------------

// Pin set-up: seven pin-multiplexing registers through "himm"; results ignored.
int tiny_init();
// The open sequence; 0 or the negative result of the step that failed.
int tiny_open();
// One freshly read frame half: kind 0 the picture half, kind 1 the
// temperature half (256 x 192 little-endian 16-bit values). Null before the
// preview runs, for another kind, or when the read was broken (a failed or
// short SPI transfer): such a frame is never handed out.
uint8_t *tiny_capture_frame(int kind);
// The setting codes above; codes without a meaning answer 0 after a line.
int tiny_cmd_send(int code, uint16_t *value);

// ---- transport ---------------------------------------------------------------------

// Binds the transfer functions: kind 2 I2C (slave 0x3C), kind 1 USB (not
// built here: its transfers fail); any other kind -14.
int vdcmd_rw_handle_register(int kind);
int vdcmd_init_by_type(int kind);
// Completion polls of 1 ms each (2000 at load).
int vdcmd_set_polling_wait_time(int count);
// The I2C node (at most 19 characters; "/dev/i2c-1" at load). -1 when too long.
int register_i2c_device_node(const char *path);

struct TINY_PREVIEW_PARAM
{
    uint8_t source;
    uint8_t option; // 1 sets bit 7 of the option byte
    uint16_t width, height;
    uint8_t fps;
    uint8_t mode;
};
int preview_start(const TINY_PREVIEW_PARAM *param);
int spi_config_save(int n);
int set_prop_tpd_params(unsigned kind, unsigned value);
int get_prop_tpd_params(unsigned kind, uint16_t *out);

int standard_cmd_write(uint8_t block[8], unsigned length, const uint8_t *data);
int long_cmd_write(uint8_t block[16], uint16_t p1, uint32_t p2, uint32_t p3, uint32_t p4);
int long_cmd_read(uint8_t block[16], uint16_t p1, uint32_t p2, uint32_t p3, unsigned length, uint8_t *out);

// One register transfer on the I2C node (the request code is not used on I2C).
int i2c_data_write(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, const uint8_t *data);
int i2c_data_read(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, uint8_t *buffer);
int ql_set_i2c_register(uint16_t slave, uint16_t reg, const uint8_t *data, unsigned length);
int ql_get_i2c_register(uint16_t slave, uint16_t reg, uint8_t *buffer, unsigned length);
int set_i2c_register(int fd, uint16_t slave, uint16_t reg, const uint8_t *data, unsigned length);
int get_i2c_register(int fd, uint16_t slave, uint16_t reg, uint8_t *buffer, unsigned length);

// ---- SPI frame driver --------------------------------------------------------------

int spi_init();
// Reloads the driver module and opens /dev/tiny_spi; the descriptor or -1.
int SPISetup(int channel);
// One read(2) of the channel's descriptor into rx (4,096 bytes) with the
// command byte as length; the read's result.
long SPIDataRW(int channel, uint8_t *tx, uint8_t *rx, int command);
// Reads one frame half of `length` bytes into dst: 0, or -1 when a transfer
// failed or returned another size than a whole chunk.
int spi_frame_get(void *dst, int length, int kind);
