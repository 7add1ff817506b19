// Tiny1-C command transport and frame reader (see tiny_cmd.h). Lines towards
// the module are plain prints on standard output; the transport's errors go
// through the kit's error printer.
#include "tiny_cmd.h"

#include "cmdrun.h"
#include "devroot.h"
#include "platform/sensors/sim_device.h"
#include "platform/sensors/tiny1c_bus.h"
#include "platform/sensors/tiny1c_kit.h"
#include "platform/sensors/tiny1c_usb.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <semaphore.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace
{
using TransferFn = int (*)(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, uint8_t *data);

// Binds one transfer direction: the function that moves the bytes plus the request code and slave
// address it is always called with. vdcmd_rw_handle_register fills the read and write handle as a
// pair under g_transport.
struct Handle
{
    // Null until a transport is registered; every command function tests it and answers -13 while
    // it is null.
    TransferFn fn = nullptr;
    uint32_t code = 0;
    uint16_t slave = 0;
};

// Each command holds this across all of its transfers, so the header and data pieces of two
// commands never interleave on the module's registers.
std::mutex g_transport; // one command at a time, and the binding below
// Read only through bound_write and bound_read while g_transport is held. Because rebinding takes
// the same mutex, a command never sees the read handle of one transport and the write handle of
// another.
Handle vdcmd_read_hanle, vdcmd_write_hanle;
// Number of 1 ms status polls check_done makes before giving up (2000 is about two seconds;
// tiny_open raises it to 10000). It is 16 bits wide, so vdcmd_set_polling_wait_time keeps only the
// low 16 bits of a count: 70000 becomes 4464.
std::atomic<uint16_t> polling_wait_time{2000};
std::mutex g_node_lock;
// Device node opened afresh for every I2C transfer. Its 20-byte size is why
// register_i2c_device_node refuses paths of 20 characters or more. Guarded by g_node_lock, and
// read only through node_path.
char i2c_dev_node_path[20] = "/dev/i2c-1";

// Failed status reads in a row after which the completion poll gives up.
constexpr int kStatusReadFailures = 3;

// Stream description and buffers of the open sequence.
struct StreamInfo
{
    // Full frame size sent to preview_start; tiny_open sets the height to twice the half height.
    int width = 0, height = 0, fps = 0;
    int half_width = 0, half_height = 0;
};
// Written only by tiny_open, before the preview is started.
StreamInfo g_stream;
// The stream buffers; made once and kept to the end of the process (the
// capture thread may still read a frame while the process exits).
struct StreamBuffers
{
    // combined holds two half frames; picture and temperature hold one each (TINY_HALF_BYTES).
    // tiny_capture_frame checks that size before it fills either one.
    std::vector<uint8_t> combined, picture, temperature;
};
// Null until create_data_demo runs and again after destroy_data_demo; tiny_capture_frame treats
// null as a failed capture.
StreamBuffers *g_buffers = nullptr;
std::mutex g_buffers_lock; // g_buffers: made and freed under it, read by the frame reader under it

// The four semaphores of the demonstration loops (picture ready, temperature
// ready, picture taken, temperature taken).
sem_t g_demo_sem[4];
// Lets init_pthread_sem and destroy_pthread_sem be called twice without initialising or destroying
// the semaphores twice.
bool g_demo_sem_made = false;
std::mutex g_demo_sem_lock;
// tiny_open stores 1 once the preview has started. While it is 1, frames are served, the command
// loop keeps reading and destroy_data_demo refuses to free the buffers.
std::atomic<uint8_t> is_streaming{0};
// Frame rate the preview was requested with; tiny_open stores it even when preview_start fails.
std::atomic<int> fps{0};

// One descriptor per SPI channel, indexed by channel & 1; -1 means not open.
int g_spi_fd[2] = {-1, -1};

// Big-endian low 16 bits of v: 0x1234 gives {0x12, 0x34}. Any higher bits are dropped.
void put16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Big-endian 32 bits: 0x00010200 gives {0x00, 0x01, 0x02, 0x00}.
void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Inverse of put32; used to recover the start address a caller placed in a command block.
uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Returns a copy, so the caller can open the path after the lock is released even if
// register_i2c_device_node rewrites the buffer at the same time.
std::string node_path()
{
    std::lock_guard lk(g_node_lock);
    return i2c_dev_node_path;
}

// These four adapters give the I2C node transport and the USB transport the common TransferFn
// signature, so a Handle can bind either one.
int write_fn(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, uint8_t *data)
{
    return i2c_data_write(code, slave, reg, length, data);
}

int read_fn(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, uint8_t *data)
{
    return i2c_data_read(code, slave, reg, length, data);
}

int usb_write_fn(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, uint8_t *data)
{
    return i2c_usb_data_write(code, slave, reg, length, data);
}

int usb_read_fn(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, uint8_t *data)
{
    return i2c_usb_data_read(code, slave, reg, length, data);
}

// A register write through the bound transport (transport mutex held).
int bound_write(uint16_t reg, unsigned length, const uint8_t *data)
{
    // The const_cast only adapts to TransferFn's non-const pointer. Callers must hold g_transport
    // and must have checked that fn is not null.
    return vdcmd_write_hanle.fn(vdcmd_write_hanle.code, vdcmd_write_hanle.slave, reg, length,
                                const_cast<uint8_t *>(data));
}

// Same contract as bound_write: g_transport held and the read handle bound.
int bound_read(uint16_t reg, unsigned length, uint8_t *data)
{
    return vdcmd_read_hanle.fn(vdcmd_read_hanle.code, vdcmd_read_hanle.slave, reg, length, data);
}

// Waits until the module reports the last command done (bits 0 and 1 clear).
// A status with bit 1 and an error code ends the wait at once, and so do
// repeated failed status reads: a failing command does not hold the transport
// for the whole poll time.
int check_done(int (*read_status)(uint8_t *status))
{
    uint8_t status = 0xFF;
    int read_failures = 0;
    // Loaded once, so a change made during a wait does not affect that wait.
    const unsigned polls = polling_wait_time.load();
    for (unsigned i = 0; i < polls; ++i)
    {
        int rc = read_status(&status);
        if (rc < 0)
        {
            // Only consecutive failures count. Fail, busy, fail, fail leaves the counter at 2 and
            // polling goes on; a third failure in a row ends with -16.
            if (++read_failures >= kStatusReadFailures)
            {
                TINYKIT_ERR("check done fail! (status read %d)", rc);
                return -16;
            }
        }
        else
        {
            read_failures = 0;
            // Bits 0 and 1 both clear means the command finished: for example 0x00 or 0x04.
            if ((status & 0x03) == 0)
                return 0;
            // Bit 0 clear, bit 1 set and any of bits 2 to 7 set is an error: 0x06 ends the wait at
            // once. A plain 0x02 or any status with bit 0 set keeps polling.
            if (!(status & 0x01) && (status & 0x02) && (status & 0xFC))
            {
                TINYKIT_ERR("vdcmd status error:%d", status);
                return -16;
            }
        }
        // One millisecond per poll, so the wait lasts about polls milliseconds plus the transfer
        // time.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TINYKIT_ERR("check done fail!");
    return -16;
}

// Names printed for the eight get/set codes; any other code prints an empty name.
const char *code_name(int code)
{
    switch (code)
    {
    case TINY_DEVICE_GET_CMD_AMB_TEMP:
        return "TINY_DEVICE_GET_CMD_AMB_TEMP";
    case TINY_DEVICE_SET_CMD_AMB_TEMP:
        return "TINY_DEVICE_SET_CMD_AMB_TEMP";
    case TINY_DEVICE_GET_CMD_REF_TEMP:
        return "TINY_DEVICE_GET_CMD_REF_TEMP";
    case TINY_DEVICE_SET_CMD_REF_TEMP:
        return "TINY_DEVICE_SET_CMD_REF_TEMP";
    case TINY_DEVICE_GET_CMD_EMISSIVITY:
        return "TINY_DEVICE_GET_CMD_EMISSIVITY";
    case TINY_DEVICE_SET_CMD_EMISSIVITY:
        return "TINY_DEVICE_SET_CMD_EMISSIVITY";
    case TINY_DEVICE_GET_CMD_GAIN_SWITCH:
        return "TINY_DEVICE_GET_CMD_GAIN_SWITCH";
    case TINY_DEVICE_SET_CMD_GAIN_SWITCH:
        return "TINY_DEVICE_SET_CMD_GAIN_SWITCH";
    default:
        return "";
    }
}

// Prints "NAME(rc value)". On failure it prints -1 with the caller's unchanged value (0 when value
// is null), and *value is left as it was. On success it stores and prints the value read.
int read_setting(int code, unsigned kind, uint16_t *value)
{
    uint16_t v = 0;
    if (!value || get_prop_tpd_params(kind, &v) < 0)
    {
        std::printf("error\n");
        std::printf("%s(%d %d)\n", code_name(code), -1, value ? *value : 0);
        return -1;
    }
    *value = v;
    std::printf("%s(%d %d)\n", code_name(code), 0, v);
    return 0;
}

// The request line is printed before the write is tried, so a refused value still shows its line,
// followed by "error". After a successful write the configuration is saved with argument 12; the
// save's result does not change the answer.
int write_setting(int code, unsigned kind, const uint16_t *value)
{
    unsigned v = value ? *value : 0;
    std::printf("%s(%d %u)\n", code_name(code), 0, v);
    if (!value || set_prop_tpd_params(kind, v) < 0)
    {
        std::printf("error\n");
        return -1;
    }
    spi_config_save(12);
    return 0;
}

// A data-less standard command, so standard_cmd_write sends the block unchanged with the argument
// in byte 2.
int restore_default(uint8_t argument)
{
    uint8_t block[8] = {TINY_CLASS_CONFIG, TINY_SUB_CONFIG_RESTORE, argument, 0, 0, 0, 0, 0};
    return standard_cmd_write(block, 0, nullptr);
}

// Demonstration: the correction table's first word and the environment the
// module's own calibration uses. A failed read prints "error" and answers -1.
int demo_read_nuc()
{
    std::printf("read_nuc_parameter\n");
    // One 16-bit word per two table bytes.
    std::vector<uint16_t> table(TINY_NUC_TABLE_BYTES / 2);
    TINY_ENV_PARAM env{};
    // Short-circuit: the environment is read only when the table read succeeded.
    if (read_nuc_parameter(table.data()) < 0 || get_temp_cal_info(&env) < 0)
    {
        std::printf("error\n");
        return -1;
    }
    std::printf("nuc_table[0]=%d\n", table[0]);
    std::printf("EMS=%d\n", env.ems);
    std::printf("TAU=%d\n", env.tau);
    std::printf("TA=%d\n", env.ta);
    std::printf("Tu=%d\n", env.tu);
    return 0;
}

// The kit's versions on standard output and in a file under the device root.
void print_versions()
{
    // The first entry is fixed; the rest come from TINYKIT_Version, one per kit library.
    const char *lines[1 + TINYKIT_LIBRARY_COUNT] = {"libirsample 1.2.0"};
    for (int i = 0; i < TINYKIT_LIBRARY_COUNT; ++i)
        lines[1 + i] = TINYKIT_Version(i);
    for (const char *l : lines)
        std::printf("%s\n", l);
    // If the file cannot be opened, the versions appear on standard output only.
    if (FILE *f = DEV_fopen("/tmp/libs_version.txt", "w"))
    {
        for (const char *l : lines)
            std::fprintf(f, "%s\n", l);
        std::fclose(f);
    }
}
} // namespace

// ---- transport ---------------------------------------------------------------------

int vdcmd_rw_handle_register(int kind)
{
    // Rebinding under the transport mutex waits for any command in flight to finish.
    std::lock_guard lk(g_transport);
    // Kind 2 binds the I2C node transfers and kind 1 the USB control transfers. Any other kind
    // answers -14 and leaves the current binding in place. The I2C functions ignore the code
    // argument, so the USB codes stored here matter only to the USB path.
    if (kind == 2)
    {
        vdcmd_read_hanle = Handle{read_fn, TINY_USB_READ_CODE, TINY_I2C_ADDRESS};
        vdcmd_write_hanle = Handle{write_fn, TINY_USB_WRITE_CODE, TINY_I2C_ADDRESS};
        return 0;
    }
    if (kind == 1)
    {
        vdcmd_read_hanle = Handle{usb_read_fn, TINY_USB_READ_CODE, TINYUSB_SLAVE};
        vdcmd_write_hanle = Handle{usb_write_fn, TINY_USB_WRITE_CODE, TINYUSB_SLAVE};
        return 0;
    }
    return -14;
}

int vdcmd_init_by_type(int kind)
{
    return vdcmd_rw_handle_register(kind);
}

int vdcmd_set_polling_wait_time(int count)
{
    // Only the low 16 bits are kept: -1 becomes 65535 polls.
    polling_wait_time.store(uint16_t(count));
    return 0;
}

int register_i2c_device_node(const char *path)
{
    // The length is checked before the lock is taken. A path must leave room for its terminating
    // NUL in 20 bytes: "/dev/i2c-1" (10 characters) is accepted, a 20-character path is refused
    // with -1.
    if (!path || std::strlen(path) >= sizeof i2c_dev_node_path)
        return -1;
    std::lock_guard lk(g_node_lock);
    std::snprintf(i2c_dev_node_path, sizeof i2c_dev_node_path, "%s", path);
    return 0;
}

// Sends one write message made of the big-endian register address followed by the data; -25 when
// the buffer cannot be allocated, -21 when the ioctl fails.
int set_i2c_register(int fd, uint16_t slave, uint16_t reg, const uint8_t *data, unsigned length)
{
    std::vector<uint8_t> buf;
    try
    {
        buf.resize(length + 2u);
    }
    catch (const std::bad_alloc &)
    {
        return -25;
    }
    put16(buf.data(), reg);
    if (length)
        std::memcpy(buf.data() + 2, data, length);
    // Flags 0 make this a write; the length is the two address bytes plus the data.
    i2c_msg msg{slave, 0, uint16_t(buf.size()), buf.data()};
    i2c_rdwr_ioctl_data x{&msg, 1};
    if (DRV_Ioctl(fd, I2C_RDWR, &x) < 0)
    {
        TINYKIT_ERR("Unable to send data");
        return -21;
    }
    return 0;
}

// The address write and the read go in one I2C_RDWR call as two messages, so the read follows the
// address within a single transaction. Only the low 16 bits of length reach the read message.
int get_i2c_register(int fd, uint16_t slave, uint16_t reg, uint8_t *buffer, unsigned length)
{
    uint8_t addr[2];
    put16(addr, reg);
    i2c_msg msgs[2] = {{slave, 0, 2, addr}, {slave, I2C_M_RD, uint16_t(length), buffer}};
    i2c_rdwr_ioctl_data x{msgs, 2};
    if (DRV_Ioctl(fd, I2C_RDWR, &x) < 0)
    {
        TINYKIT_ERR("Unable to send data");
        return -21;
    }
    return 0;
}

// Opens and closes the node around each transfer. An open failure gives -22, an ioctl failure is
// reported as -24, and an allocation failure (-25) passes through unchanged.
int ql_set_i2c_register(uint16_t slave, uint16_t reg, const uint8_t *data, unsigned length)
{
    int fd = DRV_Open(node_path().c_str(), O_RDWR);
    if (fd < 0)
    {
        TINYKIT_ERR("Unable to open i2c control file");
        return -22;
    }
    int rc = set_i2c_register(fd, slave, reg, data, length);
    DRV_Close(fd);
    if (rc == -21)
    {
        TINYKIT_ERR("set i2c register failed\n");
        return -24;
    }
    return rc;
}

// Any failure after the open is reported as -23.
int ql_get_i2c_register(uint16_t slave, uint16_t reg, uint8_t *buffer, unsigned length)
{
    int fd = DRV_Open(node_path().c_str(), O_RDWR);
    if (fd < 0)
    {
        TINYKIT_ERR("Unable to open i2c control file");
        return -22;
    }
    int rc = get_i2c_register(fd, slave, reg, buffer, length);
    DRV_Close(fd);
    if (rc < 0)
    {
        TINYKIT_ERR("get i2c register failed");
        return -23;
    }
    return 0;
}

// The code argument is unused. At most 64 data bytes are accepted. A register carrying
// TINY_REG_NO_POLL returns straight after the write; any other register waits in check_done. The
// status poll always reads TINY_I2C_ADDRESS, whatever slave was written.
int i2c_data_write(uint32_t, uint16_t slave, uint16_t reg, unsigned length, const uint8_t *data)
{
    if (length > 64 || (length && !data))
    {
        TINYKIT_ERR("parameter error");
        return -1;
    }
    int rc = ql_set_i2c_register(slave, reg, data, length);
    if (rc < 0)
    {
        TINYKIT_ERR("uvc_control_cmd filed (uvc_error_code:%d)", rc);
        return rc;
    }
    if (reg & TINY_REG_NO_POLL)
        return 0;
    // The lambda captures nothing, so it converts to the plain function pointer check_done takes.
    return check_done([](uint8_t *status) { return ql_get_i2c_register(TINY_I2C_ADDRESS, TINY_REG_STATUS, status, 1); });
}

// Reads 1 to 256 bytes; any other length, or a null buffer, gives -1 without a transfer.
int i2c_data_read(uint32_t, uint16_t slave, uint16_t reg, unsigned length, uint8_t *buffer)
{
    if (length == 0 || !buffer)
    {
        TINYKIT_ERR("parameter error");
        return -1;
    }
    if (length > 256)
    {
        TINYKIT_ERR("usb in transfer length out of limitation:%d", 256);
        return -1;
    }
    int rc = ql_get_i2c_register(slave, reg, buffer, length);
    if (rc < 0)
        TINYKIT_ERR("uvc_control_cmd filed (uvc_error_code:%d)", rc);
    return rc;
}

namespace
{
// One vendor control transfer of the USB transport: 0, or -21 when the
// transfer failed, timed out or moved fewer bytes.
int usb_transfer(uint8_t type, uint32_t code, uint16_t slave, uint16_t reg, unsigned length, uint8_t *data)
{
    // The code is narrowed to 8 bits and the length to 16 bits for the control request.
    int rc = TINYUSB_ControlTransfer(type, uint8_t(code), slave, reg, data, uint16_t(length), TINYUSB_TIMEOUT_MS);
    // A short transfer counts as a failure: 3 bytes moved of 4 requested gives -21.
    if (rc < 0 || unsigned(rc) != length)
    {
        TINYKIT_ERR("uvc_control_cmd filed (uvc_error_code:%d)", rc);
        return -21;
    }
    return 0;
}

int usb_status(uint8_t *status)
{
    return usb_transfer(TINYUSB_REQUEST_READ, TINY_USB_READ_CODE, TINYUSB_SLAVE, TINY_REG_STATUS, 1, status);
}
} // namespace

// The data is copied into a 64-byte local so the non-const transfer buffer never points at the
// caller's const data; the 64-byte length limit guarantees it fits.
int i2c_usb_data_write(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, const uint8_t *data)
{
    if (length > 64 || (length && !data))
    {
        TINYKIT_ERR("parameter error");
        return -1;
    }
    uint8_t buf[64];
    if (length)
        std::memcpy(buf, data, length);
    int rc = usb_transfer(TINYUSB_REQUEST_WRITE, code, slave, reg, length, buf);
    if (rc < 0)
        return rc;
    if (reg & TINY_REG_NO_POLL)
        return 0;
    // Waits for completion by reading the status register over the same USB path.
    return check_done(usb_status);
}

int i2c_usb_data_read(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, uint8_t *buffer)
{
    if (length == 0 || !buffer)
    {
        TINYKIT_ERR("parameter error");
        return -1;
    }
    if (length > 256)
    {
        TINYKIT_ERR("usb in transfer length out of limitation:%d", 256);
        return -1;
    }
    return usb_transfer(TINYUSB_REQUEST_READ, code, slave, reg, length, buffer);
}

// The std_ entries are the i2c_usb_ functions under other names.
int std_usb_data_write(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, const uint8_t *data)
{
    return i2c_usb_data_write(code, slave, reg, length, data);
}

int std_usb_data_read(uint32_t code, uint16_t slave, uint16_t reg, unsigned length, uint8_t *buffer)
{
    return i2c_usb_data_read(code, slave, reg, length, buffer);
}

// Up to 4 data bytes go with the command word in one polled write. Longer data: the word is
// written without a poll, the data follows in pieces of up to 64 bytes to the short-data area at
// their offsets, and the last 4 bytes go in a polled write, so completion is awaited once. Length
// 70 gives pieces of 64 at offset 0, 2 at 64, then a polled 4 at 66.
int short_cmd_write(const uint8_t word[4], unsigned length, const uint8_t *data)
{
    if (!word || (length && !data) || length > TINY_SHORT_DATA_MAX)
    {
        TINYKIT_ERR("parameter error");
        return -1;
    }
    std::lock_guard lk(g_transport);
    if (!vdcmd_write_hanle.fn)
        return -13;
    int rc;
    if (length <= 4)
    {
        uint8_t b[8];
        std::memcpy(b, word, 4);
        if (length)
            std::memcpy(b + 4, data, length);
        if ((rc = bound_write(TINY_REG_CMD, 4 + length, b)) < 0)
            TINYKIT_ERR("short command write:send write cmd failed");
        // A positive transfer result is reported as 0.
        return rc < 0 ? rc : 0;
    }
    if ((rc = bound_write(TINY_REG_CMD | TINY_REG_NO_POLL, 4, word)) < 0)
    {
        TINYKIT_ERR("short command write:send write cmd failed");
        return rc;
    }
    unsigned o = 0;
    while (length - o > 4)
    {
        const unsigned n = std::min(64u, length - o - 4);
        if ((rc = bound_write(uint16_t((TINY_REG_SHORT_DATA | TINY_REG_NO_POLL) + o), n, data + o)) < 0)
        {
            TINYKIT_ERR("short command write:write buffer failed");
            return rc;
        }
        o += n;
    }
    if ((rc = bound_write(uint16_t(TINY_REG_SHORT_DATA + o), length - o, data + o)) < 0)
    {
        TINYKIT_ERR("short command write:send write cmd failed");
        return rc;
    }
    return 0;
}

// The word is written with a poll, so the answer is ready before it is read. The answer is then
// read in pieces of at most 63 bytes: 130 bytes come as 63, 63 and 4.
int short_cmd_read(const uint8_t word[4], unsigned length, uint8_t *out)
{
    if (!word || !out || length == 0 || length > TINY_SHORT_DATA_MAX)
    {
        TINYKIT_ERR("parameter error");
        return -1;
    }
    std::lock_guard lk(g_transport);
    if (!vdcmd_write_hanle.fn || !vdcmd_read_hanle.fn)
        return -13;
    int rc = bound_write(TINY_REG_CMD, 4, word);
    if (rc < 0)
    {
        TINYKIT_ERR("short command read:send write cmd failed");
        return rc;
    }
    for (unsigned o = 0; o < length;)
    {
        const unsigned n = std::min(63u, length - o);
        if ((rc = bound_read(uint16_t(TINY_REG_SHORT_DATA + o), n, out + o)) < 0)
        {
            TINYKIT_ERR("short command read:read buffer failed");
            return rc;
        }
        o += n;
    }
    return 0;
}

// Bytes 2 to 5 of the block hold the start address and bytes 6 and 7 the piece length, both
// big-endian. The caller's block is rewritten for each piece and keeps the last piece's values
// afterwards. Reading 600 bytes from address A sends (A, 256), (A+256, 256) and (A+512, 88).
int standard_cmd_read(uint8_t block[8], unsigned length, uint8_t *out)
{
    if (!block || !out || length == 0)
    {
        TINYKIT_ERR("parameter error");
        return -1;
    }
    std::lock_guard lk(g_transport);
    if (!vdcmd_write_hanle.fn || !vdcmd_read_hanle.fn)
        return -13;
    uint32_t address = get32(block + 2);
    for (unsigned done = 0; done < length;)
    {
        const unsigned piece = std::min(length - done, 256u);
        put32(block + 2, address);
        put16(block + 6, piece);
        // This header write polls, so each piece is complete before its data is read.
        int rc = bound_write(TINY_REG_CMD, 8, block);
        if (rc < 0)
        {
            TINYKIT_ERR("standard command read:send write cmd failed");
            return rc;
        }
        if ((rc = bound_read(TINY_REG_DATA, piece, out + done)) < 0)
        {
            TINYKIT_ERR("standard command read:read buffer failed");
            return rc;
        }
        address += piece;
        done += piece;
    }
    return 0;
}

// With no data (length 0 or a null pointer) the block goes out as given, in one polled write.
// Otherwise it is split into pieces of up to 256 bytes as in standard_cmd_read, and the caller's
// block is rewritten in the same way.
int standard_cmd_write(uint8_t block[8], unsigned length, const uint8_t *data)
{
    std::lock_guard lk(g_transport);
    if (!vdcmd_write_hanle.fn)
        return -13;
    if (length == 0 || !data)
    {
        int rc = bound_write(TINY_REG_CMD, 8, block);
        if (rc < 0)
            TINYKIT_ERR("standard command write:send write cmd failed");
        return rc < 0 ? rc : 0;
    }
    uint32_t address = get32(block + 2);
    unsigned done = 0;
    while (done < length)
    {
        const unsigned piece = std::min(length - done, 256u);
        const uint8_t *p = data + done;
        put32(block + 2, address);
        put16(block + 6, piece);
        // Inside a piece only the final write polls, so the module is checked once per piece.
        int rc = bound_write(TINY_REG_CMD | TINY_REG_NO_POLL, 8, block);
        if (rc < 0)
        {
            TINYKIT_ERR("standard command write:send write cmd failed");
            return rc;
        }
        unsigned o = 0;
        // 64-byte writes continue while more than 64 bytes remain, which leaves a remainder of 1
        // to 64 bytes.
        for (; piece - o > 64; o += 64)
            if ((rc = bound_write(uint16_t((TINY_REG_DATA | TINY_REG_NO_POLL) + o), 64, p + o)) < 0)
            {
                TINYKIT_ERR("standard command write:write buffer failed");
                return rc;
            }
        const unsigned r = piece - o;
        // A remainder above 8 is split so the polled write carries exactly 8 bytes. Piece 100: 64
        // at offset 0, 28 at 64, then 8 at 92. Piece 200: 64 at 0, 64 at 64, 64 at 128, then 8 at
        // 192.
        if (r > 8)
        {
            if ((rc = bound_write(uint16_t((TINY_REG_DATA | TINY_REG_NO_POLL) + o), r - 8, p + o)) < 0)
            {
                TINYKIT_ERR("standard command write:write buffer failed");
                return rc;
            }
            o += r - 8;
        }
        if ((rc = bound_write(uint16_t(TINY_REG_DATA + o), piece - o, p + o)) < 0)
        {
            TINYKIT_ERR("standard command write:send write cmd failed");
            return rc;
        }
        address += piece;
        done += piece;
    }
    return 0;
}

namespace
{
// Layout of the 16-byte long command: bytes 0 and 1 are set by the caller, then p1 (16 bits), p2
// and p3 (32 bits each), all big-endian; bytes 12 to 15 are filled by the caller of fill_long.
void fill_long(uint8_t block[16], uint16_t p1, uint32_t p2, uint32_t p3)
{
    put16(block + 2, p1);
    put32(block + 4, p2);
    put32(block + 8, p3);
}
} // namespace

// p4 is written only when it is nonzero, so a zero p4 leaves bytes 12 to 15 as the caller's block
// had them. The first half goes to the command register without a poll; the second half goes to
// the data register with a poll.
int long_cmd_write(uint8_t block[16], uint16_t p1, uint32_t p2, uint32_t p3, uint32_t p4)
{
    fill_long(block, p1, p2, p3);
    if (p4)
        put32(block + 12, p4);
    std::lock_guard lk(g_transport);
    if (!vdcmd_write_hanle.fn)
        return -13;
    int rc = bound_write(TINY_REG_CMD | TINY_REG_NO_POLL, 8, block);
    if (rc >= 0)
        rc = bound_write(TINY_REG_DATA, 8, block + 8);
    if (rc < 0)
    {
        TINYKIT_ERR("long command write failed!");
        return rc;
    }
    return 0;
}

// Bytes 12 to 15 carry the answer length, at most 248 (-17 above that). With either bound
// transport a length of 0 is refused by the read with -1. The block is filled before the binding
// is checked, so it is rewritten even when -13 is returned.
int long_cmd_read(uint8_t block[16], uint16_t p1, uint32_t p2, uint32_t p3, unsigned length, uint8_t *out)
{
    if (length > 248)
    {
        TINYKIT_ERR("data length out of the limitation");
        return -17;
    }
    fill_long(block, p1, p2, p3);
    put32(block + 12, length);
    std::lock_guard lk(g_transport);
    if (!vdcmd_write_hanle.fn || !vdcmd_read_hanle.fn)
        return -13;
    int rc = bound_write(TINY_REG_CMD | TINY_REG_NO_POLL, 8, block);
    if (rc < 0)
    {
        TINYKIT_ERR("long command read:write buffer failed!");
        return rc;
    }
    if ((rc = bound_write(TINY_REG_DATA, 8, block + 8)) < 0)
    {
        TINYKIT_ERR("long command read:send write cmd failed!");
        return rc;
    }
    // The polled data write before this read ensures the answer is ready.
    if ((rc = bound_read(TINY_REG_LONG_ANSWER, length, out)) < 0)
    {
        TINYKIT_ERR("long command read:read buffer failed!");
        return rc;
    }
    return 0;
}

// ---- module commands -----------------------------------------------------------------

int preview_start(const TINY_PREVIEW_PARAM *param)
{
    // Eight data bytes: source; 0x80 when option is 1, else 0; big-endian width and height; fps;
    // mode. The block's address bytes are 0, so a single 8-byte piece is written at address 0.
    if (!param)
        return -1;
    uint8_t block[8] = {TINY_CLASS_PREVIEW, TINY_SUB_PREVIEW_START, 0, 0, 0, 0, 0, 0};
    uint8_t data[8] = {param->source, uint8_t(param->option == 1 ? 0x80 : 0x00), 0, 0, 0, 0, param->fps,
                       param->mode};
    put16(data + 2, param->width);
    put16(data + 4, param->height);
    return standard_cmd_write(block, sizeof data, data);
}

int spi_config_save(int n)
{
    // A data-less standard command with n in byte 2.
    uint8_t block[8] = {TINY_CLASS_CONFIG, TINY_SUB_CONFIG_SAVE, uint8_t(n), 0, 0, 0, 0, 0};
    return standard_cmd_write(block, 0, nullptr);
}

// Each kind is range-checked before anything is sent, bounds inclusive: ambient 229 is refused and
// 230 accepted; emissivity and transmittance must lie in 1 to 128. Gain is not checked, and an
// unknown kind is refused with -1.
int set_prop_tpd_params(unsigned kind, unsigned value)
{
    const char *refusal = nullptr;
    switch (kind)
    {
    case TINY_TPD_DISTANCE:
        refusal = value > 32767 ? "parameter DISTANCE out of range" : nullptr;
        break;
    case TINY_TPD_REFLECTED:
        refusal = value < 230 || value > 900 ? "parameter TU out of range" : nullptr;
        break;
    case TINY_TPD_AMBIENT:
        refusal = value < 230 || value > 900 ? "parameter TA out of range" : nullptr;
        break;
    case TINY_TPD_EMISSIVITY:
        refusal = value < 1 || value > 128 ? "parameter EMS out of range" : nullptr;
        break;
    case TINY_TPD_TRANSMITTANCE:
        refusal = value < 1 || value > 128 ? "parameter TAU out of range" : nullptr;
        break;
    case TINY_TPD_GAIN:
        break;
    default:
        refusal = "error parameter";
        break;
    }
    if (refusal)
    {
        TINYKIT_ERR("%s", refusal);
        return -1;
    }
    // The zero-initialised block supplies zero bytes 12 to 15, since long_cmd_write leaves them
    // alone for a zero p4.
    uint8_t block[16] = {TINY_CLASS_TPD, TINY_SUB_TPD_SET};
    return long_cmd_write(block, uint16_t(kind), value, 0, 0);
}

// Kinds 0 to 5 are read with a long command. Kind 6 sets *out to 0 and answers -1; kinds 7 to 9
// set *out to 1 and answer -26; kinds above 9 answer -1 with *out untouched.
int get_prop_tpd_params(unsigned kind, uint16_t *out)
{
    if (!out)
        return -1;
    if (kind >= 6)
    {
        TINYKIT_ERR("error parameter");
        if (kind == 6)
        {
            *out = 0;
            return -1;
        }
        if (kind <= 9)
        {
            *out = 1;
            return -26;
        }
        return -1;
    }
    uint8_t block[16] = {TINY_CLASS_TPD, TINY_SUB_TPD_GET};
    uint8_t answer[2] = {};
    int rc = long_cmd_read(block, uint16_t(kind), 0, 0, 2, answer);
    if (rc < 0)
        return rc;
    *out = uint16_t(answer[0] * 256 + answer[1]);
    return 0;
}

// The restore and demonstration cases answer 0 whatever their command returned. An unknown code
// prints a notice and also answers 0.
int tiny_cmd_send(int code, uint16_t *value)
{
    switch (code)
    {
    case TINY_DEVICE_GET_CMD_AMB_TEMP:
        return read_setting(code, TINY_TPD_AMBIENT, value);
    case TINY_DEVICE_SET_CMD_AMB_TEMP:
        return write_setting(code, TINY_TPD_AMBIENT, value);
    case TINY_DEVICE_GET_CMD_REF_TEMP:
        return read_setting(code, TINY_TPD_REFLECTED, value);
    case TINY_DEVICE_SET_CMD_REF_TEMP:
        return write_setting(code, TINY_TPD_REFLECTED, value);
    case TINY_DEVICE_GET_CMD_EMISSIVITY:
        return read_setting(code, TINY_TPD_EMISSIVITY, value);
    case TINY_DEVICE_SET_CMD_EMISSIVITY:
        return write_setting(code, TINY_TPD_EMISSIVITY, value);
    case TINY_DEVICE_GET_CMD_GAIN_SWITCH:
        return read_setting(code, TINY_TPD_GAIN, value);
    case TINY_DEVICE_SET_CMD_GAIN_SWITCH:
        return write_setting(code, TINY_TPD_GAIN, value);
    case TINY_DEVICE_CMD_RESTORE_DEFAULT:
        restore_default(2);
        return 0;
    case TINY_DEVICE_CMD_RESTORE_DEFAULT0:
        restore_default(0);
        return 0;
    case TINY_DEMO_NOTHING:
        return 0;
    case TINY_DEMO_SHOW_POINT_TEMP:
        std::printf("tpd_show_point_temp\n");
        return 0;
    case TINY_DEMO_SHOW_RECT_TEMP:
        std::printf("tpd_show_rect_temp\n");
        return 0;
    case TINY_DEMO_GAIN_LOW:
        set_prop_tpd_params(TINY_TPD_GAIN, 0);
        std::printf("set_prop_tpd_params to low\n");
        return 0;
    case TINY_DEMO_GAIN_HIGH:
        set_prop_tpd_params(TINY_TPD_GAIN, 1);
        std::printf("set_prop_tpd_params to high\n");
        return 0;
    case TINY_DEMO_READ_NUC:
        return demo_read_nuc();
    case TINY_DEMO_RESTORE_DEFAULT5:
        restore_default(5);
        std::printf("dpc_auto_detect completed\n");
        return 0;
    case TINY_DEMO_READ_TPD:
    {
        uint16_t v[5] = {};
        // Read and printed in this order: gain, reflected, ambient, emissivity, transmittance.
        const unsigned kinds[5] = {TINY_TPD_GAIN, TINY_TPD_REFLECTED, TINY_TPD_AMBIENT, TINY_TPD_EMISSIVITY,
                                   TINY_TPD_TRANSMITTANCE};
        int rc = 0;
        for (int i = 0; i < 5; ++i)
            rc = get_prop_tpd_params(kinds[i], &v[i]);
        if (rc < 0) // the transmittance, read last
        {
            std::printf("error\n");
            return -1;
        }
        std::printf("(%d %d %d %d %d)\n", v[0], v[1], v[2], v[3], v[4]);
        return 0;
    }
    case TINY_DEMO_WRITE_TPD:
    {
        const unsigned kinds[5] = {TINY_TPD_GAIN, TINY_TPD_REFLECTED, TINY_TPD_AMBIENT, TINY_TPD_EMISSIVITY,
                                   TINY_TPD_TRANSMITTANCE};
        // Every value lies inside set_prop_tpd_params' ranges (280 in 230 to 900, 100 in 1 to
        // 128). As with the reads, only the last result decides whether the save and the printout
        // follow.
        const unsigned v[5] = {0, 280, 280, 100, 100};
        int rc = 0;
        for (int i = 0; i < 5; ++i)
            rc = set_prop_tpd_params(kinds[i], v[i]);
        if (rc < 0)
        {
            std::printf("error\n");
            return -1;
        }
        spi_config_save(12);
        std::printf("(%d %d %d %d %d)\n", v[0], v[1], v[2], v[3], v[4]);
        return 0;
    }
    default:
        std::printf("[%s:%d] NOT Supported Command(%d)\n", "cmd", __LINE__, code);
        return 0;
    }
}

// ---- SPI frame driver --------------------------------------------------------------

int SPISetup(int channel)
{
    // Channel setup in mode 0, which SPISetupMode does not use.
    return SPISetupMode(channel, 0);
}

int SPISetupMode(int channel, int mode)
{
    (void)mode; // the frame driver has one mode: every transfer is a read
    // Only channels 0 and 1 exist: channel 3 uses slot 1.
    channel &= 1;
    if (g_spi_fd[channel] >= 0)
    {
        // The driver is reloaded on every open sequence: its old descriptor goes.
        DRV_Close(g_spi_fd[channel]);
        g_spi_fd[channel] = -1;
    }
    // The removal's result is ignored, so a driver that was not loaded does not stop the open. The
    // load must succeed, or -1 is returned.
    CMD_Run({"/sbin/rmmod", TINY_SPI_MODULE});
    if (CMD_Run({"/sbin/insmod", "/home/zvr/ko/tiny_spi.ko"}) != 0)
        return -1;
    int fd = DRV_Open(TINY_SPI_DEVICE, O_RDWR);
    if (fd < 0)
    {
        std::printf("Unable to open SPI device: %s\n", std::strerror(errno));
        return -1;
    }
    // Answers the new descriptor; on any failure the slot stays -1.
    g_spi_fd[channel] = fd;
    return fd;
}

int spi_init()
{
    if (SPISetup(0) == -1)
    {
        std::printf("init spi failed!\n");
        return -1;
    }
    return 0;
}

// The transmit buffer is not used. The command value is passed to DRV_Read as the byte count, and
// the caller compares the result with TINY_SPI_CHUNK.
long SPIDataRW(int channel, uint8_t *, uint8_t *rx, int command)
{
    int fd = g_spi_fd[channel & 1];
    if (fd < 0)
        return -1;
    return DRV_Read(fd, rx, size_t(command));
}

// The first chunk starts with a TINY_SPI_HEADER-byte header that is skipped; later chunks are
// copied whole. For example, with a 100-byte chunk, a 4-byte header and length 250, it copies 96,
// then 100, then 54 bytes from three reads. Answers 0, or -1 on bad arguments or any incomplete
// read.
int spi_frame_get(void *dst, int length, int kind)
{
    static uint8_t tx[TINY_SPI_CHUNK], rx[TINY_SPI_CHUNK]; // the capture thread's only
    if (!dst || length <= 0)
        return -1;
    // Kinds other than 0 and 1 get command 0. tiny_capture_frame does not pass them, because it
    // rejects other kinds first.
    const int command = kind == 0 ? TINY_SPI_CMD_PICTURE : kind == 1 ? TINY_SPI_CMD_TEMPERATURE : 0;
    auto *out = static_cast<uint8_t *>(dst);
    std::memset(tx, 0, sizeof tx);
    std::memset(rx, 0, sizeof rx);
    // Every transfer must fill the whole chunk: a failed or short read leaves
    // a broken frame, which is not handed on.
    if (SPIDataRW(0, tx, rx, command) != TINY_SPI_CHUNK)
        return -1;
    int copied = std::min(length, TINY_SPI_CHUNK - TINY_SPI_HEADER);
    std::memcpy(out, rx + TINY_SPI_HEADER, size_t(copied));
    while (copied < length)
    {
        if (SPIDataRW(0, tx, rx, TINY_SPI_CMD_NEXT) != TINY_SPI_CHUNK)
            return -1;
        int n = std::min(length - copied, TINY_SPI_CHUNK);
        std::memcpy(out + copied, rx, size_t(n));
        copied += n;
    }
    return 0;
}

// ---- back-end entries ------------------------------------------------------------

int tiny_init()
{
    static const char *const kRegisters[][2] = {
        {"0x112F0000", "0x501"}, {"0x112F0004", "0x501"}, {"0x112F0020", "0x601"}, {"0x112F0024", "0x601"},
        {"0x112F0028", "0x601"}, {"0x112F002C", "0x601"}, {"0x112F0030", "0x601"},
    };
    // Each pair runs as "himm address value". The results are not checked and the function answers
    // 0.
    for (const auto &r : kRegisters)
        CMD_Run({"himm", r[0], r[1]});
    return 0;
}

// The order matters. The I2C transport is bound and the node registered before preview_start,
// which would otherwise answer -13. The streaming flag is set only after the preview starts. The
// SPI driver is loaded one second after that. Every failure returns the step's code without
// undoing the earlier steps.
int tiny_open()
{
    print_versions();
    for (int i = 0; i < TINYKIT_LIBRARY_COUNT; ++i)
        TINYKIT_RegisterLogLevel(i, 0);

    g_stream = StreamInfo{TINY_FRAME_WIDTH, 2 * TINY_FRAME_HEIGHT, 25, TINY_FRAME_WIDTH, TINY_FRAME_HEIGHT};
    // The results of creating the buffers and the semaphores are not checked.
    create_data_demo();
    init_pthread_sem();

    vdcmd_init_by_type(2);
    vdcmd_set_polling_wait_time(10000);
    int rc = register_i2c_device_node(TINY_I2C_DEVICE);
    if (rc < 0)
    {
        std::printf("[%s:%d] register_i2c_device_node()  failed!!!!  (%d) \n", __func__, __LINE__, rc);
        return rc;
    }

    // Requests the double-height frame size and frame rate just stored in g_stream.
    TINY_PREVIEW_PARAM p{0, 0, uint16_t(g_stream.width), uint16_t(g_stream.height), uint8_t(g_stream.fps), 8};
    rc = preview_start(&p);
    fps.store(g_stream.fps);
    if (rc < 0)
    {
        std::printf("I2C stream start:%d\n", rc);
        std::printf("[%s:%d] ir_camera_stream_on()  failed!!!!  (%d) \n", __func__, __LINE__, rc);
        return rc;
    }
    // From here tiny_capture_frame serves frames and destroy_data_demo keeps the buffers.
    is_streaming.store(1);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    if ((rc = spi_init()) < 0)
    {
        std::printf("[%s:%d] spi_init()  failed!!!!  (%d) \n", __func__, __LINE__, rc);
        return rc;
    }
    std::printf("[%s:%d] Enter  here !!!! \n", __func__, __LINE__);
    std::fflush(stdout);
    return 0;
}

uint8_t *tiny_capture_frame(int kind)
{
    if (!is_streaming.load())
    {
        std::printf("[%s:%d] tiny_capture_frame()  NOT yet!!!!  \n", __func__, __LINE__);
        return nullptr;
    }
    // Held across the SPI read, so the buffers cannot be freed while a frame is being read into
    // them.
    std::lock_guard lk(g_buffers_lock);
    std::vector<uint8_t> *buf = !g_buffers  ? nullptr
                                : kind == 0 ? &g_buffers->picture
                                : kind == 1 ? &g_buffers->temperature
                                            : nullptr;
    // Returns null when the buffers are missing, kind is not 0 or 1, or the buffer is not one half
    // frame long.
    if (!buf || buf->size() != size_t(TINY_HALF_BYTES))
    {
        std::printf("[%s:%d] tiny_capture_frame()  failed!!!!  (%d) \n", __func__, __LINE__, -1);
        return nullptr;
    }
    int rc = spi_frame_get(buf->data(), TINY_HALF_BYTES, kind);
    if (rc != 0)
    {
        std::printf("[%s:%d] tiny_capture_frame()  failed!!!!  (%d) \n", __func__, __LINE__, rc);
        return nullptr;
    }
    // The pointer stays valid after return, because the buffers are freed only when not streaming.
    // The next capture of the same kind overwrites its contents.
    return buf->data();
}

// ---- demonstration helpers -------------------------------------------------------------

int tiny_main()
{
    return 0;
}

int tiny_camera_ReleaseFrame()
{
    return 0;
}

// Only echoes its two arguments.
int usr_test_func(int test_func, int usr_param)
{
    std::printf("test_func:%d\n", test_func);
    std::printf("usr_param:%d\n", usr_param);
    return 0;
}

void *cmd_function(void *)
{
    // Codes that need a value are refused by tiny_cmd_send itself ("error").
    while (is_streaming.load())
    {
        int code = 0;
        int n = std::scanf("%d", &code);
        // End of input ends the loop; a return of 0 means the next word is not a number.
        if (n == EOF)
            break;
        if (n != 1)
        {
            // Not a number: the word is dropped and the loop reads on.
            if (std::scanf("%*s") == EOF)
                break;
            continue;
        }
        tiny_cmd_send(code, nullptr);
        // Flushed after each command so its output appears at once even when standard output is a
        // pipe.
        std::fflush(stdout);
    }
    std::printf("cmd thread exit!!\n");
    std::fflush(stdout);
    return nullptr;
}

int command_init()
{
    // Binds the USB transport; called after tiny_open, it replaces the I2C binding for every later
    // command.
    return vdcmd_rw_handle_register(1);
}

// Four process-private semaphores starting at 0. If one fails, the ones already made are
// destroyed: a failure at index 2 destroys 1 and then 0, and -1 is returned with the flag still
// false.
int init_pthread_sem()
{
    std::lock_guard lk(g_demo_sem_lock);
    if (g_demo_sem_made)
        return 0;
    for (int i = 0; i < 4; ++i)
        if (sem_init(&g_demo_sem[i], 0, 0) != 0)
        {
            while (i-- > 0)
                sem_destroy(&g_demo_sem[i]);
            return -1;
        }
    g_demo_sem_made = true;
    return 0;
}

int destroy_pthread_sem()
{
    std::lock_guard lk(g_demo_sem_lock);
    // Answers -1 when the semaphores were not made or were already destroyed.
    if (!g_demo_sem_made)
        return -1;
    for (sem_t &s : g_demo_sem)
        sem_destroy(&s);
    g_demo_sem_made = false;
    return 0;
}

int create_data_demo()
{
    std::lock_guard lk(g_buffers_lock);
    // A second call keeps the existing buffers and their contents.
    if (!g_buffers)
        g_buffers = new StreamBuffers{std::vector<uint8_t>(size_t(2 * TINY_HALF_BYTES)),
                                      std::vector<uint8_t>(size_t(TINY_HALF_BYTES)),
                                      std::vector<uint8_t>(size_t(TINY_HALF_BYTES))};
    return 0;
}

int destroy_data_demo()
{
    // A frame handed out by tiny_capture_frame points into these buffers: while
    // the module streams they stay.
    if (is_streaming.load())
        return -1;
    std::lock_guard lk(g_buffers_lock);
    delete g_buffers;
    g_buffers = nullptr;
    return 0;
}

// ---- environment re-calibration -------------------------------------------------------

float temp_value_converter(uint16_t count)
{
    // Counts are kelvin in 1/64 steps: 19200 / 64 = 300 K, giving 26.85 degrees Celsius.
    return float(count) / 64.0f - 273.15f;
}

int get_temp_cal_info(TINY_ENV_PARAM *out)
{
    if (!out)
        return -1;
    TINY_ENV_PARAM p{};
    int rc;
    // Read in order emissivity, transmittance, ambient, reflected. The first failure's code is
    // returned and *out is left unchanged; it is written only when all four reads succeed.
    if ((rc = get_prop_tpd_params(TINY_TPD_EMISSIVITY, &p.ems)) < 0 ||
        (rc = get_prop_tpd_params(TINY_TPD_TRANSMITTANCE, &p.tau)) < 0 ||
        (rc = get_prop_tpd_params(TINY_TPD_AMBIENT, &p.ta)) < 0 ||
        (rc = get_prop_tpd_params(TINY_TPD_REFLECTED, &p.tu)) < 0)
        return rc;
    *out = p;
    return 0;
}

int read_nuc_parameter(uint16_t *table)
{
    if (!table)
        return -1;
    // Read through standard_cmd_read, so a table larger than 256 bytes is fetched in 256-byte
    // pieces from the flash address onwards.
    std::vector<uint8_t> raw(TINY_NUC_TABLE_BYTES);
    uint8_t block[8] = {TINY_CLASS_FLASH, TINY_SUB_FLASH_READ};
    put32(block + 2, TINY_NUC_FLASH_ADDRESS);
    int rc = standard_cmd_read(block, TINY_NUC_TABLE_BYTES, raw.data());
    if (rc < 0)
        return rc;
    // The flash holds each word with its bytes swapped: low byte first.
    for (unsigned i = 0; i < TINY_NUC_TABLE_BYTES / 2; ++i)
        table[i] = uint16_t(raw[2 * i + 1] << 8 | raw[2 * i]);
    return 0;
}

namespace
{
int env_cali_parameter(const TINY_ENV_PARAM *env, TINY_CALI_PARAM *out)
{
    // Zero emissivity or transmittance is refused, which keeps gain finite.
    if (!env || !out || env->ems == 0 || env->tau == 0)
        return -1;
    TINY_CALI_PARAM c{};
    // Both factors are in 1/128 steps: 128 gives 1.0 and 100 gives 0.78125. With both at 128, gain
    // is 1 and offset 0.
    c.emissivity = env->ems / 128.0;
    c.transmittance = env->tau / 128.0;
    c.ambient_k = env->ta;
    c.reflected_k = env->tu;
    c.gain = 1.0 / (c.emissivity * c.transmittance);
    // Offset = (1 - e) * tau * Tu^4 + (1 - tau) * Ta^4, using the ta and tu values as given.
    c.offset = (1.0 - c.emissivity) * c.transmittance * std::pow(c.reflected_k, 4) +
               (1.0 - c.transmittance) * std::pow(c.ambient_k, 4);
    *out = c;
    return 0;
}
} // namespace

// Both entries compute the same parameters; they differ only in which environment the caller
// passes.
int calculate_org_env_cali_parameter(const TINY_ENV_PARAM *env, TINY_CALI_PARAM *out)
{
    return env_cali_parameter(env, out);
}

int calculate_new_env_cali_parameter(const TINY_ENV_PARAM *env, TINY_CALI_PARAM *out)
{
    return env_cali_parameter(env, out);
}

// Turns each 1/64-kelvin count into t^4 / gain + offset. With gain 1 and offset 0, count 19200
// (300 K) gives 8.1e9. A negative n is refused; 0 does nothing.
int reverse_temp_frame_to_nuc(const uint16_t *temp, int n, const TINY_CALI_PARAM *org, double *signal)
{
    if (!temp || !signal || !org || n < 0 || org->gain == 0.0)
        return -1;
    for (int i = 0; i < n; ++i)
    {
        const double t = temp[i] / 64.0; // kelvin
        signal[i] = std::pow(t, 4) / org->gain + org->offset;
    }
    return 0;
}

// Inverse of reverse_temp_frame_to_nuc: object = (signal - offset) * gain, and the count is 64
// times the fourth root, rounded and capped at 65535. A signal of 8.1e9 with gain 1 and offset 0
// gives 300 K, so count 19200. A non-positive object gives 0. Using the same parameters both ways
// returns the original counts, up to rounding.
int temp_calc_with_new_env_calibration(const double *signal, int n, const TINY_CALI_PARAM *cali, uint16_t *temp)
{
    if (!signal || !temp || !cali || n < 0)
        return -1;
    for (int i = 0; i < n; ++i)
    {
        const double object = (signal[i] - cali->offset) * cali->gain;
        const double t = object > 0.0 ? std::pow(object, 0.25) * 64.0 : 0.0;
        temp[i] = uint16_t(std::lround(std::min(t, 65535.0)));
    }
    return 0;
}

void print_cali_info(const TINY_CALI_PARAM *c)
{
    // Prints nothing for a null pointer.
    if (!c)
        return;
    std::printf("EMS=%f TAU=%f TA=%f Tu=%f\n", c->emissivity, c->transmittance, c->ambient_k, c->reflected_k);
    std::printf("gain=%f offset=%f\n", c->gain, c->offset);
}
