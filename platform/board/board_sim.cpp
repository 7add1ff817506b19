#include "board_sim.h"

#include "board_reset.h"
#include "cmdrun.h"
#include "devroot.h"
#include "qx_log.h"
#include "platform/sensors/sim_kmodule.h"
#include "platform/sensors/sim_lepton.h"
#include "platform/sensors/sim_serial_module.h"
#include "platform/sensors/sim_tiny1c.h"
#include "model_property.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef IPCAM_DEVICE_BUILD

int BRD_PrepareBoard() { return 0; }
int BRD_I2C_Rdwr(int, int fd, struct i2c_rdwr_ioctl_data *data) { return ::ioctl(fd, I2C_RDWR, data); }
int BRD_RTC_Peek(uint8_t *) { return -1; }
int BRD_RTC_Poke(const uint8_t *) { return -1; }
long BRD_LED_DriverRead(int fd, int mode) { return ::read(fd, nullptr, static_cast<size_t>(mode)); }
long BRD_LED_DriverWrite(int fd, int mode) { return ::write(fd, nullptr, static_cast<size_t>(mode)); }

#else

namespace
{
// ---- files of the simulated board ------------------------------------------------

bool exists(const char *device_path)
{
    struct stat st;
    return ::stat(DEV_Path(device_path).c_str(), &st) == 0;
}

int create_with(const char *device_path, const char *content)
{
    if (exists(device_path))
        return 0;
    FILE *f = DEV_fopen(device_path, "w");
    if (!f)
        return -1;
    std::fputs(content, f);
    return std::fclose(f) == 0 ? 0 : -1;
}

int prepare_gpio(int pin, const char *direction, const char *value)
{
    char dir[64], path[96];
    std::snprintf(dir, sizeof dir, "/sys/class/gpio/gpio%d", pin);
    if (DEV_MakeDirs(dir) != 0)
        return -1;
    std::snprintf(path, sizeof path, "%s/direction", dir);
    int rc = create_with(path, direction);
    std::snprintf(path, sizeof path, "%s/value", dir);
    return create_with(path, value) | rc;
}

int prepare_mem()
{
    int fd = DEV_open("/dev/mem", O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    int rc = 0;
    if (::fstat(fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) < BRD_MEM_SIZE &&
                                  ::ftruncate(fd, static_cast<off_t>(BRD_MEM_SIZE)) != 0))
        rc = -1;
    ::close(fd);
    return rc;
}

// "himm ADDRESS VALUE" writes a 32-bit register: here into the memory device file.
int emulate_himm(const CmdArgs &argv, std::string *)
{
    if (argv.size() != 3)
        return 1;
    char *end = nullptr;
    errno = 0;
    unsigned long long addr = std::strtoull(argv[1].c_str(), &end, 0);
    if (errno || *end || addr % 4 || addr + 4 > BRD_MEM_SIZE)
        return 1;
    unsigned long long value = std::strtoull(argv[2].c_str(), &end, 0);
    if (errno || *end || value > 0xFFFFFFFFULL)
        return 1;
    if (prepare_mem() != 0)
        return 1;
    int fd = DEV_open("/dev/mem", O_RDWR);
    if (fd < 0)
        return 1;
    uint32_t v = static_cast<uint32_t>(value);
    ssize_t n = ::pwrite(fd, &v, sizeof v, static_cast<off_t>(addr));
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof v) ? 0 : 1;
}

std::once_flag g_emulations;

// ---- DS1307 model ------------------------------------------------------------------
//
// The file holds the 64 bytes the chip holds (registers 0-7 and 56 bytes of RAM);
// its modification time is the moment at which the time registers held exactly
// that content. While the oscillator runs (clock-halt bit clear) the chip counts
// on from there; every access brings the file up to date.

std::mutex g_rtc_lock;
uint8_t g_ptr = 0; // register pointer of the chip

int bcd(uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); }
uint8_t to_bcd(int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

void power_on_content(uint8_t regs[64])
{
    std::memset(regs, 0, 64);
    regs[0] = 0x80; // oscillator halted until the time is first set
    regs[3] = 0x01;
    regs[4] = 0x01;
    regs[5] = 0x01;
    regs[7] = 0x03;
}

struct RtcFile
{
    int fd = -1;
    ~RtcFile()
    {
        if (fd >= 0)
        {
            ::flock(fd, LOCK_UN);
            ::close(fd);
        }
    }
};

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Decodes the counting registers; false when they do not hold a time the chip can count.
bool decode(const uint8_t r[64], struct tm &tm, bool &h12)
{
    std::memset(&tm, 0, sizeof tm);
    tm.tm_sec = bcd(r[0] & 0x7F);
    tm.tm_min = bcd(r[1] & 0x7F);
    h12 = (r[2] & 0x40) != 0;
    if (h12)
    {
        int h = bcd(r[2] & 0x1F);
        if (h < 1 || h > 12)
            return false;
        tm.tm_hour = (h % 12) + ((r[2] & 0x20) ? 12 : 0);
    }
    else
        tm.tm_hour = bcd(r[2] & 0x3F);
    tm.tm_mday = bcd(r[4] & 0x3F);
    tm.tm_mon = bcd(r[5] & 0x1F) - 1;
    tm.tm_year = 100 + bcd(r[6]);
    return tm.tm_sec < 60 && tm.tm_min < 60 && tm.tm_hour < 24 && tm.tm_mday >= 1 && tm.tm_mday <= 31 &&
           tm.tm_mon >= 0 && tm.tm_mon < 12;
}

void encode(uint8_t r[64], const struct tm &tm, bool h12)
{
    r[0] = static_cast<uint8_t>((r[0] & 0x80) | to_bcd(tm.tm_sec));
    r[1] = to_bcd(tm.tm_min);
    if (h12)
    {
        int h = tm.tm_hour % 12;
        r[2] = static_cast<uint8_t>(0x40 | (tm.tm_hour >= 12 ? 0x20 : 0) | to_bcd(h == 0 ? 12 : h));
    }
    else
        r[2] = to_bcd(tm.tm_hour);
    r[4] = to_bcd(tm.tm_mday);
    r[5] = to_bcd(tm.tm_mon + 1);
    r[6] = to_bcd(tm.tm_year - 100);
}

// Adds whole seconds to the time registers, as the chip's counter chain would.
void advance(uint8_t r[64], int64_t seconds)
{
    struct tm tm;
    bool h12;
    if (seconds <= 0 || (r[0] & 0x80) || !decode(r, tm, h12))
        return;
    time_t t0 = timegm(&tm);
    time_t t1 = t0 + static_cast<time_t>(seconds);
    struct tm out;
    gmtime_r(&t1, &out);
    if (out.tm_year > 199) // the chip's year wraps after 99
        out.tm_year -= 100;
    int64_t days = (t1 / 86400) - (t0 / 86400);
    int dow = (r[3] & 0x07);
    if (dow >= 1 && dow <= 7)
        r[3] = static_cast<uint8_t>((r[3] & ~0x07) | (((dow - 1 + days % 7) % 7) + 1));
    encode(r, out, h12);
}

// The chip as the factory leaves it: counting, set to the host's UTC time.
void factory_content(uint8_t regs[64], int64_t now)
{
    power_on_content(regs);
    time_t t = static_cast<time_t>(now / 1000000000LL);
    struct tm tm;
    gmtime_r(&t, &tm);
    if (tm.tm_year < 100 || tm.tm_year > 199) // outside the chip's years 2000-2099
        return;
    regs[0] = 0; // oscillator running
    encode(regs, tm, false);
    regs[3] = static_cast<uint8_t>(tm.tm_wday + 1);
}

// Opens and locks the register file, and brings the registers up to now.
// ref_ns is the moment the returned registers hold.
int rtc_load(RtcFile &file, uint8_t regs[64], int64_t &ref_ns)
{
    DEV_MakeDirs("/var/lib/board");
    file.fd = DEV_open(BRD_RTC_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file.fd < 0)
        return -1;
    ::flock(file.fd, LOCK_EX);
    struct stat st;
    int64_t now = now_ns();
    if (::fstat(file.fd, &st) != 0)
        return -1;
    if (st.st_size == 0)
    {
        // A new device root: the camera leaves the factory with its clock set.
        factory_content(regs, now);
        ref_ns = now;
        return 1;
    }
    if (st.st_size != 64 || ::pread(file.fd, regs, 64, 0) != 64)
    {
        power_on_content(regs);
        ref_ns = now;
        return 1; // damaged chip content: as after a power loss
    }
    ref_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (now > ref_ns && !(regs[0] & 0x80))
    {
        int64_t whole = (now - ref_ns) / 1000000000LL;
        if (whole > 0)
        {
            advance(regs, whole);
            ref_ns += whole * 1000000000LL;
            return 1;
        }
    }
    return 0;
}

int rtc_store(RtcFile &file, const uint8_t regs[64], int64_t ref_ns)
{
    if (::pwrite(file.fd, regs, 64, 0) != 64 || ::ftruncate(file.fd, 64) != 0)
        return -1;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ref_ns / 1000000000LL);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ref_ns % 1000000000LL);
    return ::futimens(file.fd, times);
}

// One combined transfer to the chip: a write message sets the register pointer
// (first byte) and writes the bytes after it; a read message reads from the
// pointer. Both advance the pointer, which wraps after register 63. The time
// registers are latched once at the start of the transfer, as the chip does.
int ds1307_transfer(struct i2c_msg *msgs, int n)
{
    std::lock_guard lk(g_rtc_lock);
    RtcFile file;
    uint8_t regs[64];
    int64_t ref = 0;
    int dirty = rtc_load(file, regs, ref);
    if (dirty < 0)
    {
        errno = EIO;
        return -1;
    }
    bool time_written = false;
    for (int i = 0; i < n; ++i)
    {
        struct i2c_msg &m = msgs[i];
        if (m.len && !m.buf)
        {
            errno = EFAULT;
            return -1;
        }
        if (m.flags & I2C_M_RD)
        {
            for (unsigned k = 0; k < m.len; ++k)
            {
                m.buf[k] = regs[g_ptr];
                g_ptr = static_cast<uint8_t>((g_ptr + 1) & 0x3F);
            }
            continue;
        }
        if (m.len == 0)
            continue;
        g_ptr = static_cast<uint8_t>(m.buf[0] & 0x3F);
        for (unsigned k = 1; k < m.len; ++k)
        {
            if (g_ptr < 7)
                time_written = true;
            regs[g_ptr] = m.buf[k];
            g_ptr = static_cast<uint8_t>((g_ptr + 1) & 0x3F);
            dirty = 1;
        }
    }
    if (time_written)
        ref = now_ns(); // writing the time restarts the one-second divider
    if (dirty && rtc_store(file, regs, ref) != 0)
    {
        errno = EIO;
        return -1;
    }
    return n;
}
} // namespace

int BRD_PrepareBoard()
{
    int rc = DEV_PrepareRoot();
    if (DEV_MakeDirs("/sys/class/gpio") != 0 || DEV_MakeDirs("/dev") != 0)
        rc = -1;
    rc |= create_with("/sys/class/gpio/export", "");
    rc |= create_with("/sys/class/gpio/unexport", "");
    rc |= prepare_gpio(48, "in\n", "1\n"); // factory-reset switch, released
    rc |= prepare_gpio(72, "out\n", "0\n"); // alarm output, off
    rc |= prepare_gpio(49, "out\n", "1\n"); // reset line of the Lepton core, released
    rc |= create_with("/dev/pwm4wLED", "");
    rc |= create_with("/dev/i2c-2", "");
    rc |= prepare_mem();
    rc |= SIMSER_StartModules(); // the camera modules on the serial ports of this model
    SIMLEP_Register();            // the Lepton core appears when its driver module is loaded
    if (get_model_thermal_sensor() == 0x24000001)
        SIMTINY_Register(); // the Tiny1-C's bus at once, its frame driver with its module
    rc |= SIMKMOD_StartForModel(); // the USB thermal module of this model at /dev/video0
    std::call_once(g_emulations, [] {
        CMD_SetEmulation("reboot", [](const CmdArgs &, std::string *) -> int { PLAT_BoardReset("reboot"); });
        CMD_SetEmulation("himm", emulate_himm);
    });
    return rc == 0 ? 0 : -1;
}

int BRD_I2C_Rdwr(int bus, int fd, struct i2c_rdwr_ioctl_data *data)
{
    if (fd < 0)
    {
        errno = EBADF;
        return -1;
    }
    if (!data || !data->msgs || data->nmsgs == 0 || data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
    {
        errno = EINVAL;
        return -1;
    }
    for (unsigned i = 0; i < data->nmsgs; ++i)
        if (bus != BRD_RTC_BUS || data->msgs[i].addr != BRD_RTC_ADDR)
        {
            errno = ENXIO; // nobody acknowledges the address
            return -1;
        }
    return ds1307_transfer(data->msgs, static_cast<int>(data->nmsgs));
}

int BRD_RTC_Peek(uint8_t regs[64])
{
    std::lock_guard lk(g_rtc_lock);
    RtcFile file;
    int64_t ref = 0;
    int dirty = rtc_load(file, regs, ref);
    if (dirty < 0)
        return -1;
    return dirty ? rtc_store(file, regs, ref) : 0;
}

int BRD_RTC_Poke(const uint8_t regs[64])
{
    std::lock_guard lk(g_rtc_lock);
    RtcFile file;
    uint8_t old[64];
    int64_t ref = 0;
    if (rtc_load(file, old, ref) < 0)
        return -1;
    return rtc_store(file, regs, now_ns());
}

long BRD_LED_DriverRead(int fd, int mode)
{
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
    {
        errno = EBADF;
        return -1;
    }
    return mode;
}

long BRD_LED_DriverWrite(int fd, int mode)
{
    char text[16];
    int n = std::snprintf(text, sizeof text, "%d\n", mode);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, static_cast<size_t>(n), 0) != n)
        return -1;
    return 0;
}

#endif
