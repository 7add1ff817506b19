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

// Demonstration codes of tiny_cmd_send that this camera builds (the others
// drive the maker's kit and answer "NOT Supported").
enum TINY_DEMO_CMD
{
    TINY_DEMO_NOTHING = 5,
    TINY_DEMO_SHOW_POINT_TEMP = 6, // text only
    TINY_DEMO_SHOW_RECT_TEMP = 8,  // text only
    TINY_DEMO_READ_NUC = 16,       // the correction table and the module's environment
    TINY_DEMO_GAIN_LOW = 19,
    TINY_DEMO_GAIN_HIGH = 20,
    TINY_DEMO_RESTORE_DEFAULT5 = 24, // restore the default configuration, argument 5
    TINY_DEMO_READ_TPD = 25,  // gain, reflected, ambient, emissivity, transmittance
    TINY_DEMO_WRITE_TPD = 26, // 0, 280, 280, 100, 100, then a configuration save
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

// Binds the transfer functions: kind 2 I2C (slave 0x3C), kind 1 USB (slave
// 0x78, vendor control transfers through platform/sensors/tiny1c_usb.h); any
// other kind -14.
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
// Standard read: per piece of at most 256 bytes the block (address, piece
// length) goes to the command register, polled, and the piece is read from
// the data register. 0, -1 for no buffer or length 0, or the failing code.
int standard_cmd_read(uint8_t block[8], unsigned length, uint8_t *out);
// Short commands: a 4-byte command word with up to TINY_SHORT_DATA_MAX (252)
// data bytes. Up to 4 bytes travel with the word in one polled write; longer
// data goes to the short-data register unpolled in pieces of at most 64
// bytes, its last 4 bytes polled. A short read sends the word (polled) and
// reads its answer from the short-data register in pieces of at most 63.
int short_cmd_write(const uint8_t word[4], unsigned length, const uint8_t *data);
int short_cmd_read(const uint8_t word[4], unsigned length, uint8_t *out);
int long_cmd_write(uint8_t block[16], uint16_t p1, uint32_t p2, uint32_t p3, uint32_t p4);
int long_cmd_read(uint8_t block[16], uint16_t p1, uint32_t p2, uint32_t p3, unsigned length, uint8_t *out);

// One register transfer on the I2C node (the request code is not used on I2C).
int i2c_data_write(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, const uint8_t *data);
int i2c_data_read(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, uint8_t *buffer);
int ql_set_i2c_register(uint16_t slave, uint16_t reg, const uint8_t *data, unsigned length);
int ql_get_i2c_register(uint16_t slave, uint16_t reg, uint8_t *buffer, unsigned length);
int set_i2c_register(int fd, uint16_t slave, uint16_t reg, const uint8_t *data, unsigned length);
// The same register transfers as vendor control requests over USB (0x41
// writes, 0xC1 reads; request code as bRequest, slave as wValue, register as
// wIndex; 1,000 ms time-out). At most 64 bytes written and 256 read; a write
// to a register without bit 15 is followed by the completion poll over USB.
// A failed or timed-out transfer is -21; the completion poll -16.
int i2c_usb_data_write(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, const uint8_t *data);
int i2c_usb_data_read(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, uint8_t *buffer);
int std_usb_data_write(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, const uint8_t *data);
int std_usb_data_read(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, uint8_t *buffer);
int get_i2c_register(int fd, uint16_t slave, uint16_t reg, uint8_t *buffer, unsigned length);

// ---- SPI frame driver --------------------------------------------------------------

int spi_init();
// Reloads the driver module and opens /dev/tiny_spi; the descriptor or -1.
// SPISetup uses mode 0; the driver has no other mode (the argument is kept
// for the callers' sake).
int SPISetup(int channel);
int SPISetupMode(int channel, int mode);
// One read(2) of the channel's descriptor into rx (4,096 bytes) with the
// command byte as length; the read's result.
long SPIDataRW(int channel, uint8_t *tx, uint8_t *rx, int command);
// Reads one frame half of `length` bytes into dst: 0, or -1 when a transfer
// failed or returned another size than a whole chunk.
int spi_frame_get(void *dst, int length, int kind);

// ---- demonstration helpers (nothing in the camera calls them) -----------------------

int tiny_main();                  // 0
int tiny_camera_ReleaseFrame();   // 0
int usr_test_func(int test_func, int usr_param); // prints both; 0
int command_init();               // selects the USB transport (kind 1)
// Console loop: while the module streams, reads codes ("%d") from standard
// input and runs each through tiny_cmd_send without a value; ends at the end
// of the input (a word that is not a number is skipped). Prints
// "cmd thread exit!!".
void *cmd_function(void *arg);
// The four semaphores of the demonstration loops (the open sequence makes them
// too); made once, -1 from destroy when none exist.
int init_pthread_sem();
int destroy_pthread_sem();
// The three stream buffers: made once; destroy refuses (-1) while the module
// streams, as frames handed out point into them.
int create_data_demo();
int destroy_data_demo();

// Environment re-calibration. The module reports temperatures as kelvin x 64;
// a count converts to Celsius as count / 64 - 273.15.
float temp_value_converter(uint16_t count);
struct TINY_ENV_PARAM
{
    uint16_t ems; // emissivity x 128
    uint16_t tau; // transmittance x 128
    uint16_t ta;  // ambient, kelvin
    uint16_t tu;  // reflected, kelvin
};
// Reads emissivity, transmittance, ambient and reflected temperature.
int get_temp_cal_info(TINY_ENV_PARAM *out);
// The module's correction table: 16,384 bytes of its SPI flash at 0xDA000,
// each word stored low byte first; 8,192 words into `table`.
constexpr uint32_t TINY_NUC_FLASH_ADDRESS = 0xDA000;
constexpr unsigned TINY_NUC_TABLE_BYTES = 16384;
int read_nuc_parameter(uint16_t *table);
// Calibration factors of an environment. The model is our choice (the kit's
// own is not ours to know): grey-body radiation with atmospheric
// transmittance, apparent = e x tau x T^4 + (1 - e) x tau x Tu^4 + (1 - tau) x Ta^4,
// so T^4 = (apparent - offset) x gain with gain = 1 / (e x tau) and
// offset = (1 - e) x tau x Tu^4 + (1 - tau) x Ta^4 (kelvin).
struct TINY_CALI_PARAM
{
    double emissivity, transmittance, ambient_k, reflected_k;
    double gain, offset;
};
// The factors of the module's current ("org") and of a new environment; -1
// for a zero emissivity or transmittance.
int calculate_org_env_cali_parameter(const TINY_ENV_PARAM *env, TINY_CALI_PARAM *out);
int calculate_new_env_cali_parameter(const TINY_ENV_PARAM *env, TINY_CALI_PARAM *out);
// Undoes the module's correction: n temperatures (kelvin x 64) to the
// apparent signal (kelvin^4).
int reverse_temp_frame_to_nuc(const uint16_t *temp, int n, const TINY_CALI_PARAM *org, double *signal);
// Applies a new environment to the apparent signal: kelvin x 64, 0 where the
// object term is not positive.
int temp_calc_with_new_env_calibration(const double *signal, int n, const TINY_CALI_PARAM *cali, uint16_t *temp);
void print_cali_info(const TINY_CALI_PARAM *c);
