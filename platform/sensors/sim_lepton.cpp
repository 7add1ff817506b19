// Simulated Lepton core (see sim_lepton.h).
#include "sim_lepton.h"

#include "devroot.h"
#include "lepton_cci.h"
#include "qx_log.h"
#include "sim_device.h"
#include "sim_thermal_scene.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
constexpr double kFrameRate = 9.0;
constexpr int kMaxCount = 16383;
// Resolved under the device root with DEV_Path and polled by active_faults at most every 200 ms;
// each whitespace-separated word of up to 31 characters is matched, and unknown words are ignored.
constexpr const char *kControlFile = "/tmp/simlepton";

// Single state shared by the SPI driver, the I2C bus and the SIMLEP_ functions. Each access takes
// lock, and helpers named _locked or taking a Core& expect it held.
struct Core
{
    std::mutex lock; // everything below
    SIMLEP_OPTICS optics = SIMLEP_DefaultOptics();
    SIMLEP_RBFO rbfo = SIMLEP_DefaultRbfo();
    // FPA temperature in hundredths of kelvin (30015 is 300.15 K). It is returned by the FPA
    // command and, divided by 100, used as the window temperature when the optics give none.
    int fpa = 30015;
    int faults = 0;     // set by SIMLEP_SetFault
    // Holds stall and CCI faults only. A sync loss read from the file is moved into faults, so
    // that Read can clear it after one use.
    int file_faults = 0; // from the control file
    bool attached = false;
    // -1 until the host writes a core type through the SPI driver. 0 selects 80x60 frames; 1
    // selects 160x120.
    int core_type = -1;
    bool synced = false;
    bool lost = false;
    int gain = 0, tlinear = 0, rad = 0, gpio_mode = 0, vsync_delay = 0;
    // Copied whole by a shutter-mode GET and replaced whole by a SET of at least 16 words.
    // SIMLEP_GetState reads words 10 and 11 as one 32-bit value, low word first.
    uint16_t ffc[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x93E0, 0x0004, 0, 0, 150, 52}; // period 300,000 ms
    std::chrono::steady_clock::time_point next_frame{};
    unsigned frames = 0, resets = 0, reset_done = 0, cci_commands = 0, cci_failures = 0;
    // CCI registers
    uint16_t status = LEPCCI_STATUS_BOOTED;
    uint16_t data_length = 0;
    uint16_t data[LEPCCI_DATA_WORDS] = {};
    // control file
    std::chrono::steady_clock::time_point next_poll{};
    // Modification time of the control file when it was last parsed; an unchanged time skips the
    // reread.
    struct timespec seen_mtime{};
    bool seen = false;
};

Core &core()
{
    static Core *c = new Core; // outlives every thread of the process
    return *c;
}

// Radiometric signal r / (exp(b / (t - f)) - 1) + o, with b, f and o stored in thousandths. With
// the defaults and t = 300 K: 1428 / 299 ≈ 4.776, exp ≈ 118.6, so 395653 / 117.6 + 728 ≈ 4092.
// Below f the exponential term is under 1, and 0 is returned.
double signal(const SIMLEP_RBFO &k, double t)
{
    double r = k.r, b = k.b / 1000.0, f = k.f / 1000.0, o = k.o / 1000.0;
    double e = std::exp(b / (t - f)) - 1.0;
    return e > 0 ? r / e + o : 0.0;
}

// What the optics add to every pixel of a frame: the signals of the
// background, the atmosphere, the reflection and the window.
struct Surround
{
    double bkg, atm, refl, win;
};

// All temperatures are in kelvin. A t_window of zero or less falls back to the FPA temperature.
Surround surround_locked(const Core &c)
{
    const SIMLEP_OPTICS &o = c.optics;
    double twin = o.t_window > 0 ? o.t_window : c.fpa / 100.0;
    return {signal(c.rbfo, o.t_bkg), signal(c.rbfo, o.t_atm), signal(c.rbfo, o.t_refl), signal(c.rbfo, twin)};
}

// Counts of one object temperature through the optics (core lock held).
int counts_locked(const Core &c, const Surround &sr, double kelvin)
{
    const SIMLEP_OPTICS &o = c.optics;
    // The object's signal is weighted by both transmissions and the emissivity. The rest of each
    // path is filled by background, atmosphere, reflection and the window's own emission.
    double s = o.tau_window * o.tau_atm * o.emissivity * signal(c.rbfo, kelvin) +
               o.tau_window * o.tau_atm * (1.0 - o.emissivity) * sr.bkg +
               o.tau_window * (1.0 - o.tau_atm) * sr.atm + o.gamma_window * sr.refl +
               (1.0 - o.tau_window - o.gamma_window) * sr.win;
    if (!std::isfinite(s))
        return 0;
    // Rounded and clamped to 0..16383, so extreme scenes saturate instead of wrapping.
    long v = std::lround(s);
    return int(v < 0 ? 0 : v > kMaxCount ? kMaxCount : v);
}

// Must be called with the lock held. Deleting the file clears its faults and forgets it, so a file
// created again is read even if its time matches the old one.
int active_faults(Core &c)
{
    auto now = std::chrono::steady_clock::now();
    if (now >= c.next_poll)
    {
        c.next_poll = now + std::chrono::milliseconds(200);
        struct stat st;
        std::string path = DEV_Path(kControlFile);
        if (::stat(path.c_str(), &st) != 0)
        {
            c.file_faults = 0;
            c.seen = false;
        }
        else if (!c.seen || st.st_mtim.tv_sec != c.seen_mtime.tv_sec || st.st_mtim.tv_nsec != c.seen_mtime.tv_nsec)
        {
            c.seen = true;
            c.seen_mtime = st.st_mtim;
            int f = 0;
            if (FILE *fp = std::fopen(path.c_str(), "r"))
            {
                char word[32];
                while (std::fscanf(fp, "%31s", word) == 1)
                    f |= std::strcmp(word, "syncloss") == 0 ? SIMLEP_FAULT_SYNC_LOSS
                         : std::strcmp(word, "stall") == 0  ? SIMLEP_FAULT_STALL
                         : std::strcmp(word, "ccifail") == 0 ? SIMLEP_FAULT_CCI
                                                             : 0;
                std::fclose(fp);
            }
            // A sync loss in the file happens once per change of the file.
            if (f & SIMLEP_FAULT_SYNC_LOSS)
                c.faults |= SIMLEP_FAULT_SYNC_LOSS;
            c.file_faults = f & ~SIMLEP_FAULT_SYNC_LOSS;
        }
    }
    return c.faults | c.file_faults;
}

// ---- SPI frame driver -------------------------------------------------------------

class SpiDriver : public SimDevice
{
  public:
    // Frame layout: w*h host-order 16-bit values, then an 8-byte steady-clock timestamp in
    // microseconds. The length passed in is not checked, so the caller must supply w*h*2 + 8 bytes
    // (9608 or 38408). The value returned counts only the pixels.
    long Read(void *buf, size_t) override
    {
        Core &c = core();
        std::unique_lock lk(c.lock);
        int faults = active_faults(c);
        if (c.core_type < 0 || !c.synced)
            return 0; // try again
        if (faults & SIMLEP_FAULT_SYNC_LOSS)
        {
            c.faults &= ~SIMLEP_FAULT_SYNC_LOSS;
            c.lost = true;
        }
        // A sync loss stays latched until the host writes LEPSPI_RESET_DONE, so every read until
        // then reports it.
        if (c.lost)
            return LEPSPI_SYNC_LOST;
        auto now = std::chrono::steady_clock::now();
        if (faults & SIMLEP_FAULT_STALL)
            return LEPSPI_NOT_READY;
        if (now < c.next_frame)
        {
            // Like the bus, a read waits for the frame that is due (at most
            // one frame time), so that the reader does not poll for it.
            const auto due = c.next_frame;
            lk.unlock();
            std::this_thread::sleep_until(std::min(due, now + std::chrono::milliseconds(200)));
            // Starts over because the lock was dropped while sleeping and sync, faults or timing
            // may have changed. The sleep is capped at 200 ms, so a long wait takes several
            // passes.
            return Read(buf, 0);
        }
        auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / kFrameRate));
        // At 9 frames a second the period is about 111 ms. A reader that falls more than one
        // period behind gets the next frame one period from now, not a burst of overdue frames.
        c.next_frame = (c.next_frame + period < now) ? now + period : c.next_frame + period;
        const int w = c.core_type == 0 ? 80 : 160, h = c.core_type == 0 ? 60 : 120;
        const bool tlinear = c.tlinear != 0;
        ++c.frames;
        // The scene is rendered without the lock, so the I2C bus and the setters are not blocked
        // for a whole frame. Width, height and mode were copied before this point.
        lk.unlock();

        // Rendering happens outside the lock; the optics are read per pixel
        // through counts_locked only in the radiometric mode.
        std::vector<float> celsius(size_t(w) * h);
        SIMTHERM_RenderCelsius(SIMTHERM_Now(), w, h, celsius.data());
        auto *out = static_cast<uint8_t *>(buf);
        {
            std::lock_guard g(c.lock);
            const Surround sr = surround_locked(c);
            for (size_t i = 0; i < celsius.size(); ++i)
            {
                double k = double(celsius[i]) + 273.15;
                // TLinear delivers kelvin times 100; for example, 25 °C becomes 29815. Otherwise
                // the 14-bit count goes through the optics read under the retaken lock.
                long v = tlinear ? std::lround(k * 100.0) : counts_locked(c, sr, k);
                uint16_t u = uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
                std::memcpy(out + 2 * i, &u, 2);
            }
        }
        uint64_t us = uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
        std::memcpy(out + size_t(w) * h * 2, &us, sizeof us);
        return long(size_t(w) * h * 2);
    }

    // Commands are coded in the length. A null buffer with length 0 or 1 selects the core type and
    // starts frames at once. LEPSPI_SYNC_QUERY needs a non-null buffer and answers 1 while frames
    // can flow. Any other code fails with EINVAL.
    long Write(const void *buf, size_t len) override
    {
        Core &c = core();
        std::lock_guard lk(c.lock);
        if (!buf && (len == 0 || len == 1))
        {
            c.core_type = int(len);
            c.synced = true; // the simulated core is in step at once
            c.lost = false;
            c.next_frame = std::chrono::steady_clock::now();
            return 0;
        }
        if (buf && len == LEPSPI_SYNC_QUERY)
            return (c.core_type >= 0 && c.synced && !c.lost) ? 1 : 0;
        if (len == LEPSPI_SYNC_LOST)
        {
            ++c.resets;
            return 0;
        }
        // Clears the latched loss and restarts frame timing from now, so the next read delivers
        // immediately.
        if (len == LEPSPI_RESET_DONE)
        {
            ++c.reset_done;
            c.lost = false;
            c.next_frame = std::chrono::steady_clock::now();
            return 0;
        }
        errno = EINVAL;
        return -1;
    }

    int Ioctl(unsigned long, void *) override
    {
        errno = ENOTTY;
        return -1;
    }
};

// ---- command interface ------------------------------------------------------------

void put32(uint16_t *w, uint32_t v)
{
    // 32-bit values occupy two data words, low word first; get32 reads them back the same way.
    w[0] = uint16_t(v & 0xFFFF);
    w[1] = uint16_t(v >> 16);
}

uint32_t get32(const uint16_t *w) { return uint32_t(w[0]) | uint32_t(w[1]) << 16; }

// Runs the command word (core lock held); the result code.
int execute(Core &c, uint16_t command)
{
    ++c.cci_commands;
    if (active_faults(c) & SIMLEP_FAULT_CCI)
        return -1;
    const uint16_t type = command & 3, id = command & ~3;
    // A GET returns the field as a 32-bit value in two words. A SET needs at least two data words
    // and accepts values from -max to max.
    auto enum_value = [&](int &field, int max) -> int {
        if (type == LEPCCI_TYPE_GET)
        {
            put32(c.data, uint32_t(field));
            c.data_length = 2;
            return 0;
        }
        if (type != LEPCCI_TYPE_SET || c.data_length < 2)
            return -6; // data size
        int32_t v = int32_t(get32(c.data));
        if (v < -max || v > max)
            return -3; // range
        field = v;
        return 0;
    };
    switch (id)
    {
    case LEPCCI_SYS_GAIN_MODE:
        return enum_value(c.gain, 2);
    case LEPCCI_RAD_ENABLE:
        return enum_value(c.rad, 1);
    case LEPCCI_RAD_TLINEAR_ENABLE:
        return enum_value(c.tlinear, 1);
    case LEPCCI_OEM_GPIO_MODE:
        return enum_value(c.gpio_mode, 5);
    case LEPCCI_OEM_GPIO_VSYNC_PHASE_DELAY:
        return enum_value(c.vsync_delay, 3);
    case LEPCCI_SYS_FPA_TEMPERATURE_KELVIN:
        if (type != LEPCCI_TYPE_GET)
            return -7;
        c.data[0] = uint16_t(c.fpa);
        c.data_length = 1;
        return 0;
    case LEPCCI_RAD_RBFO_EXTERNAL0:
        if (type != LEPCCI_TYPE_GET)
            return -7;
        // Four 32-bit values r, b, f, o fill eight words; o is signed and passed through as its
        // bit pattern.
        put32(c.data, c.rbfo.r);
        put32(c.data + 2, c.rbfo.b);
        put32(c.data + 4, c.rbfo.f);
        put32(c.data + 6, uint32_t(c.rbfo.o));
        c.data_length = 8;
        return 0;
    case LEPCCI_SYS_FFC_SHUTTER_MODE:
        if (type == LEPCCI_TYPE_GET)
        {
            std::memcpy(c.data, c.ffc, sizeof c.ffc);
            c.data_length = 16;
            return 0;
        }
        if (type != LEPCCI_TYPE_SET || c.data_length < 16)
            return -6;
        std::memcpy(c.ffc, c.data, sizeof c.ffc);
        return 0;
    default:
        return -7; // undefined function
    }
}

// Writing the command register runs the command synchronously. Other unknown addresses and odd
// data addresses are ignored, and a data length above LEPCCI_DATA_WORDS is clamped.
void write_register(Core &c, uint16_t reg, uint16_t v)
{
    if (reg == LEPCCI_REG_COMMAND)
    {
        int rc = execute(c, v);
        if (rc != 0)
            ++c.cci_failures;
        // The result code's low byte goes into the high byte beside the booted bit; for example,
        // -3 becomes 0xFD.
        c.status = uint16_t(LEPCCI_STATUS_BOOTED | (uint16_t(uint8_t(int8_t(rc))) << 8));
    }
    else if (reg == LEPCCI_REG_DATA_LENGTH)
        c.data_length = v > LEPCCI_DATA_WORDS ? LEPCCI_DATA_WORDS : v;
    else if (reg >= LEPCCI_REG_DATA0 && reg < LEPCCI_REG_DATA0 + 2 * LEPCCI_DATA_WORDS && !(reg & 1))
        c.data[(reg - LEPCCI_REG_DATA0) / 2] = v;
}

uint16_t read_register(Core &c, uint16_t reg)
{
    if (reg == LEPCCI_REG_STATUS)
        return c.status;
    if (reg == LEPCCI_REG_DATA_LENGTH)
        return c.data_length;
    // An odd address reads the same word as the even address below it. Addresses outside all
    // registers read as 0.
    if (reg >= LEPCCI_REG_DATA0 && reg < LEPCCI_REG_DATA0 + 2 * LEPCCI_DATA_WORDS)
        return c.data[(reg - LEPCCI_REG_DATA0) / 2];
    return 0;
}

// The I2C bus of the core: I2C_SLAVE selects the address, I2C_RDWR carries a
// register-address write, optionally followed by a read (words big-endian).
class I2cBus : public SimDevice
{
  public:
    long Read(void *, size_t) override { return errno = EINVAL, -1; }
    long Write(const void *, size_t) override { return errno = EINVAL, -1; }

    // The lock is held across all messages of one transfer, so a register write followed by a read
    // is not split by frame reads or other transfers.
    int Ioctl(unsigned long request, void *arg) override
    {
        if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE)
        {
            // The address is carried in the pointer argument itself. It is recorded here, but each
            // message's own addr is what gets checked.
            address_ = uint16_t(reinterpret_cast<uintptr_t>(arg));
            return 0;
        }
        if (request != I2C_RDWR)
            return errno = ENOTTY, -1;
        auto *d = static_cast<i2c_rdwr_ioctl_data *>(arg);
        if (!d || !d->msgs || d->nmsgs == 0 || d->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
            return errno = EINVAL, -1;
        Core &c = core();
        std::lock_guard lk(c.lock);
        // Each transfer starts at register 0. A read message continues from the register the
        // preceding write message ended on, advancing two per word.
        uint16_t reg = 0;
        for (unsigned i = 0; i < d->nmsgs; ++i)
        {
            const i2c_msg &m = d->msgs[i];
            // Messages before this one have already been applied when the transfer fails here.
            if (m.addr != LEPCCI_I2C_ADDRESS)
                return errno = ENXIO, -1; // nobody acknowledges
            if (!m.buf && m.len)
                return errno = EFAULT, -1;
            if (m.flags & I2C_M_RD)
            {
                // With an odd read length, the last byte is left untouched.
                for (unsigned k = 0; k + 1 < m.len; k += 2, reg += 2)
                {
                    uint16_t v = read_register(c, reg);
                    m.buf[k] = uint8_t(v >> 8);
                    m.buf[k + 1] = uint8_t(v);
                }
                continue;
            }
            // A write message needs a big-endian register address plus whole words, so its length
            // must be even and at least 2.
            if (m.len < 2 || (m.len & 1))
                return errno = EINVAL, -1;
            reg = uint16_t(m.buf[0] << 8 | m.buf[1]);
            for (unsigned k = 2; k + 1 < m.len; k += 2, reg += 2)
                write_register(c, reg, uint16_t(m.buf[k] << 8 | m.buf[k + 1]));
        }
        // On success, the number of messages handled, as the I2C_RDWR ioctl reports.
        return int(d->nmsgs);
    }

  private:
    uint16_t address_ = 0;
};
} // namespace

SIMLEP_OPTICS SIMLEP_DefaultOptics()
{
    return SIMLEP_OPTICS{1.0, 0.836, 1.0, 0.0, 298.15, 298.15, 298.15, 0.0};
}

SIMLEP_RBFO SIMLEP_DefaultRbfo()
{
    // b, f and o are in thousandths: b = 1428, f = 1, o = 728 once scaled.
    return SIMLEP_RBFO{395653, 1428000, 1000, 728000};
}

// The core type is reset, so the host must select it again over SPI before frames flow. Optics,
// faults and counters are kept; SIMLEP_Reset clears them.
int SIMLEP_Start()
{
    Core &c = core();
    if (SIMDEV_Attach(LEPSPI_DEVICE, std::make_shared<SpiDriver>()) != 0 ||
        SIMDEV_Attach(LEPCCI_I2C_DEVICE, std::make_shared<I2cBus>()) != 0)
    {
        LOG_ERR("simulated Lepton: devices not attached");
        return -1;
    }
    std::lock_guard lk(c.lock);
    c.attached = true;
    c.core_type = -1;
    c.synced = c.lost = false;
    return 0;
}

// Only attached is cleared; the rest of the state remains for the next start.
void SIMLEP_Stop()
{
    SIMDEV_Detach(LEPSPI_DEVICE);
    SIMDEV_Detach(LEPCCI_I2C_DEVICE);
    Core &c = core();
    std::lock_guard lk(c.lock);
    c.attached = false;
}

void SIMLEP_Register()
{
    // The load callback maps success to 0 and any failure to 1; unloading always reports 0.
    SIMDEV_SetModule("lepton_spi", [] { return SIMLEP_Start() == 0 ? 0 : 1; },
                     [] {
                         SIMLEP_Stop();
                         return 0;
                     });
    SIMDEV_InstallModuleCommands();
}

void SIMLEP_SetOptics(const SIMLEP_OPTICS &o)
{
    std::lock_guard lk(core().lock);
    core().optics = o;
}

SIMLEP_OPTICS SIMLEP_GetOptics()
{
    std::lock_guard lk(core().lock);
    return core().optics;
}

// Takes hundredths of kelvin, as the FPA command returns them. A change also moves the window
// temperature when t_window is not positive.
void SIMLEP_SetFpaKelvin100(int fpa)
{
    std::lock_guard lk(core().lock);
    core().fpa = fpa;
}

void SIMLEP_SetFault(int faults, bool on)
{
    std::lock_guard lk(core().lock);
    if (on)
        core().faults |= faults;
    else
        core().faults &= ~faults;
}

// Returns -1 for a null pointer. The FFC period is taken from words 10 and 11 of the shutter
// block.
int SIMLEP_GetState(SIMLEP_STATE *out)
{
    if (!out)
        return -1;
    Core &c = core();
    std::lock_guard lk(c.lock);
    *out = SIMLEP_STATE{c.attached ? 1 : 0, c.core_type, c.gain, c.tlinear, c.rad, c.gpio_mode, c.vsync_delay,
                        get32(c.ffc + 10), c.frames, c.resets, c.reset_done, c.cci_commands, c.cci_failures};
    return 0;
}

// Core type, sync state, the shutter block and the CCI registers are kept. The control file's
// faults are cleared, but an unchanged file is not reread, so they return only when the file
// changes.
void SIMLEP_Reset()
{
    Core &c = core();
    std::lock_guard lk(c.lock);
    c.optics = SIMLEP_DefaultOptics();
    c.rbfo = SIMLEP_DefaultRbfo();
    c.fpa = 30015;
    c.faults = c.file_faults = 0;
    c.gain = c.tlinear = c.rad = c.gpio_mode = c.vsync_delay = 0;
    c.frames = c.resets = c.reset_done = c.cci_commands = c.cci_failures = 0;
    c.lost = false;
}

// Follows the same path as a non-TLinear frame pixel, so the result is 0..16383 for an object at
// the given kelvin with the current optics.
int SIMLEP_CountsFor(double kelvin)
{
    Core &c = core();
    std::lock_guard lk(c.lock);
    return counts_locked(c, surround_locked(c), kelvin);
}
