// Simulated Tiny1-C module (see sim_tiny1c.h).
#include "sim_tiny1c.h"

#include "model_property.h"
#include "qx_log.h"
#include "sim_device.h"
#include "sim_thermal_scene.h"
#include "tiny1c_bus.h"
#include "tiny1c_usb.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
// Each frame request moves the schedule on by 1/25 s, which is 40 ms.
constexpr double kFrameRate = 25.0;
constexpr int kDataArea = 512; // bytes behind TINY_REG_DATA
constexpr size_t kMaxWrites = 1000;
// Every address is taken modulo this size, so a byte written after 0xFFFFF wraps to 0.
constexpr size_t kMemorySize = 1 << 20; // the module's memory and flash, addressed modulo its size
// Indexed by the kind in TPD commands (0..5); restore and reset copy these values back.
constexpr uint16_t kDefaultTpd[6] = {1, 300, 300, 128, 128, 1}; // distance, TU, TA, EMS, TAU, gain

// The single module state, shared by the I2C, USB and SPI paths and by the test calls; each path
// takes `lock` before touching it.
struct Module
{
    std::mutex lock; // everything below
    int faults = 0;
    // Number of status reads that answer busy after each executed command.
    int busy_polls = 2;
    bool bus_attached = false, spi_attached = false, usb_attached = false;
    // command registers: the block at TINY_REG_CMD, the data area behind it
    uint8_t regs[8 + kDataArea] = {};
    // Highest register offset written, plus one. Short memory writes copy only up to it, and each
    // executed command resets it.
    unsigned written_end = 0; // end of the register bytes written since the last command
    std::vector<uint8_t> memory = std::vector<uint8_t>(kMemorySize);
    int busy_left = 0;
    bool failed = false;
    // One-shot override for the next TPD read answer; -1 when none is queued.
    int next_answer = -1;
    // Status shown after completion instead of 0x00 when set; a failed command still shows 0x06.
    int done_status = -1;
    // module state
    uint16_t tpd[6] = {kDefaultTpd[0], kDefaultTpd[1], kDefaultTpd[2],
                       kDefaultTpd[3], kDefaultTpd[4], kDefaultTpd[5]};
    bool streaming = false;
    int pw = 0, ph = 0, pfps = 0, pmode = 0;
    unsigned commands = 0, saves = 0, restores = 0, status_reads = 0, frames = 0;
    std::vector<SIMTINY_WRITE> writes;
    // frame in transfer
    std::vector<uint8_t> half = std::vector<uint8_t>(TINY_HALF_BYTES);
    size_t sent = 0;
    bool broken_armed = false; // the broken-frame fault hits the frame in transfer
    std::chrono::steady_clock::time_point next_frame{};
};

Module &mod()
{
    // Allocated once and never deleted, so device calls from threads still running at exit find
    // it.
    static Module *m = new Module; // outlives every thread of the process
    return *m;
}

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Runs the command in the registers (module lock held); false when refused.
bool execute(Module &m)
{
    // Counted even when the command-failure fault refuses the command.
    ++m.commands;
    if (m.faults & SIMTINY_FAULT_CMD_FAIL)
        return false;
    const uint8_t cls = m.regs[0], sub = m.regs[1];
    if (cls == TINY_CLASS_TPD)
    {
        // Long block: parameter 1 in bytes 2-3, bytes 8-15 in the data area.
        unsigned kind = unsigned(m.regs[2]) << 8 | m.regs[3];
        // The kind is read from bytes 2-3, big-endian, and must index tpd.
        if (kind >= 6)
            return false;
        if (sub == TINY_SUB_TPD_SET)
        {
            // Only the low 16 bits of the 32-bit value in bytes 4-7 are kept.
            m.tpd[kind] = uint16_t(be32(m.regs + 4));
            return true;
        }
        if (sub == TINY_SUB_TPD_GET)
        {
            // Refused unless the last data byte of the long block (register offset 15) is at least
            // 2.
            if (m.regs[8 + 7] < 2)
                return false;
            uint16_t v = m.tpd[kind];
            uint8_t *answer = m.regs + (TINY_REG_LONG_ANSWER - TINY_REG_CMD);
            answer[0] = uint8_t(v >> 8);
            answer[1] = uint8_t(v);
            // A test's queued answer replaces the stored value, once.
            if (m.next_answer >= 0)
            {
                answer[0] = uint8_t(m.next_answer >> 8);
                answer[1] = uint8_t(m.next_answer);
                m.next_answer = -1;
            }
            return true;
        }
        return false;
    }
    if (cls == TINY_CLASS_PREVIEW && sub == TINY_SUB_PREVIEW_START)
    {
        unsigned length = unsigned(m.regs[6]) << 8 | m.regs[7];
        // Needs a length of at least 8 and a zero address in bytes 2-5. The data area then carries
        // width, height, rate and mode.
        if (length < 8 || be32(m.regs + 2) != 0)
            return false;
        m.pw = m.regs[8 + 2] << 8 | m.regs[8 + 3];
        m.ph = m.regs[8 + 4] << 8 | m.regs[8 + 5];
        m.pfps = m.regs[8 + 6];
        m.pmode = m.regs[8 + 7];
        // The height must be twice TINY_FRAME_HEIGHT. If it is not, the fields stay recorded but
        // streaming does not start.
        if (m.pw != TINY_FRAME_WIDTH || m.ph != 2 * TINY_FRAME_HEIGHT)
            return false;
        m.streaming = true;
        // The first frame is due at once.
        m.next_frame = std::chrono::steady_clock::now();
        return true;
    }
    if (cls == TINY_CLASS_CONFIG && sub == TINY_SUB_CONFIG_SAVE)
    {
        ++m.saves;
        return true;
    }
    if (cls == TINY_CLASS_CONFIG && sub == TINY_SUB_CONFIG_RESTORE)
    {
        std::copy(std::begin(kDefaultTpd), std::end(kDefaultTpd), m.tpd);
        ++m.restores;
        return true;
    }
    if (cls == SIMTINY_CLASS_MEMORY_SHORT)
    {
        // Short command word: class, sub-command, 16-bit address.
        const size_t address = size_t(m.regs[2]) << 8 | m.regs[3];
        // Data of the short form starts at register offset 4 and reaches at most the first 256
        // register bytes.
        constexpr unsigned kShortArea = 256 - 4;
        if (sub == SIMTINY_SUB_MEMORY_WRITE)
        {
            // Copies only the bytes written since the last command, so a write of three data bytes
            // changes three bytes of memory.
            for (unsigned i = 4; i < m.written_end && i < 4 + kShortArea; ++i)
                m.memory[(address + i - 4) % kMemorySize] = m.regs[i];
            return true;
        }
        if (sub == SIMTINY_SUB_MEMORY_READ)
        {
            // A read always fills the whole 252-byte area.
            for (unsigned i = 0; i < kShortArea; ++i)
                m.regs[4 + i] = m.memory[(address + i) % kMemorySize];
            return true;
        }
        return false;
    }
    if (cls == SIMTINY_CLASS_MEMORY)
    {
        // Standard block: address in bytes 2-5, length of the piece in bytes 6-7.
        const size_t address = be32(m.regs + 2);
        // The length is capped at the 512-byte data area.
        const unsigned length = std::min<unsigned>(unsigned(m.regs[6]) << 8 | m.regs[7], kDataArea);
        if (sub == SIMTINY_SUB_MEMORY_WRITE)
        {
            for (unsigned i = 0; i < length; ++i)
                m.memory[(address + i) % kMemorySize] = m.regs[8 + i];
            return true;
        }
        if (sub == SIMTINY_SUB_MEMORY_READ)
        {
            for (unsigned i = 0; i < length; ++i)
                m.regs[8 + i] = m.memory[(address + i) % kMemorySize];
            return true;
        }
        return false;
    }
    // Any other class or sub-command is accepted and has no effect.
    return true; // other commands of the module change nothing the camera sees
}

// Records the write for tests (the first 1000 only), stores bytes that fall inside the register
// block and drops the rest. With TINY_REG_NO_POLL set, the bytes are only stored, so a block can
// be filled over several writes. Otherwise the command runs at once, its outcome is kept for the
// status register, and the next busy_polls status reads answer busy.
void write_register(Module &m, uint16_t reg, const uint8_t *d, unsigned n)
{
    if (m.writes.size() < kMaxWrites)
        m.writes.push_back(SIMTINY_WRITE{reg, std::vector<uint8_t>(d, d + n)});
    const unsigned base = reg & ~TINY_REG_NO_POLL;
    for (unsigned i = 0; i < n; ++i)
    {
        unsigned r = base + i;
        if (r >= TINY_REG_CMD && r < TINY_REG_CMD + sizeof m.regs)
        {
            m.regs[r - TINY_REG_CMD] = d[i];
            m.written_end = std::max(m.written_end, r - TINY_REG_CMD + 1);
        }
    }
    if (reg & TINY_REG_NO_POLL)
        return;
    m.failed = !execute(m);
    m.written_end = 0;
    m.busy_left = m.busy_polls;
}

// The status register answers 0x01 while busy polls remain, then 0x06 after a refused command,
// else done_status if set, else 0x00. With busy_polls 2, three reads give 01, 01, 00. Other
// registers read from the block, and bytes outside it read as 0.
void read_register(Module &m, uint16_t reg, uint8_t *out, unsigned n)
{
    std::memset(out, 0, n);
    if (reg == TINY_REG_STATUS && n >= 1)
    {
        ++m.status_reads;
        if (m.busy_left > 0)
        {
            --m.busy_left;
            out[0] = 0x01;
        }
        else
            out[0] = uint8_t(m.failed ? 0x06 : m.done_status >= 0 ? m.done_status : 0x00);
        return;
    }
    for (unsigned i = 0; i < n; ++i)
    {
        unsigned r = reg + i;
        if (r >= TINY_REG_CMD && r < TINY_REG_CMD + sizeof m.regs)
            out[i] = m.regs[r - TINY_REG_CMD];
    }
}

// The module's USB bridge: the same registers through vendor control requests.
int usb_transfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                 uint16_t length, unsigned)
{
    Module &m = mod();
    std::lock_guard lk(m.lock);
    // The time-out fault is checked before attachment, so it applies even while the bridge is
    // detached.
    if (m.faults & SIMTINY_FAULT_USB_TIMEOUT)
        return LIBUSB_ERROR_TIMEOUT; // the module never answers; the host's time-out ends the transfer
    if (!m.usb_attached)
        return LIBUSB_ERROR_NO_DEVICE;
    // The slave number must match, and a non-empty transfer needs a buffer; otherwise the request
    // stalls.
    if (value != TINYUSB_SLAVE || (length && !data))
        return LIBUSB_ERROR_PIPE; // stalled
    if (request_type == TINYUSB_REQUEST_WRITE && request == SIMTINY_USB_WRITE_CODE)
    {
        write_register(m, index, data, length);
        // Success returns the full length as transferred.
        return length;
    }
    if (request_type == TINYUSB_REQUEST_READ && request == SIMTINY_USB_READ_CODE)
    {
        read_register(m, index, data, length);
        return length;
    }
    return LIBUSB_ERROR_PIPE;
}

class I2cBus : public SimDevice
{
  public:
    long Read(void *, size_t) override { return errno = EINVAL, -1; }
    long Write(const void *, size_t) override { return errno = EINVAL, -1; }

    // Handles combined transactions only. Each write message sets the register address from its
    // first two bytes, big-endian, and writes any further bytes there. Each read message reads
    // from the last address set, or 0 when none was set. So a 2-byte write followed by a read
    // reads a register without running a command.
    int Ioctl(unsigned long request, void *arg) override
    {
        if (request != I2C_RDWR)
            return errno = ENOTTY, -1;
        auto *d = static_cast<i2c_rdwr_ioctl_data *>(arg);
        if (!d || !d->msgs || d->nmsgs == 0 || d->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
            return errno = EINVAL, -1;
        Module &m = mod();
        std::lock_guard lk(m.lock);
        uint16_t reg = 0;
        for (unsigned i = 0; i < d->nmsgs; ++i)
        {
            const i2c_msg &msg = d->msgs[i];
            // A message to any other address fails the whole call, although earlier messages have
            // already taken effect.
            if (msg.addr != TINY_I2C_ADDRESS)
                return errno = ENXIO, -1; // nobody acknowledges
            if (!msg.buf && msg.len)
                return errno = EFAULT, -1;
            if (msg.flags & I2C_M_RD)
            {
                read_register(m, reg, msg.buf, msg.len);
                continue;
            }
            if (msg.len < 2)
                return errno = EINVAL, -1;
            reg = uint16_t(msg.buf[0] << 8 | msg.buf[1]);
            if (msg.len > 2)
                write_register(m, reg, msg.buf + 2, msg.len - 2u);
        }
        // Success returns the number of messages.
        return int(d->nmsgs);
    }
};

// Renders the next frame half (module lock not held).
void render(std::vector<uint8_t> &half, bool temperature)
{
    std::vector<float> celsius(size_t(TINY_FRAME_WIDTH) * TINY_FRAME_HEIGHT);
    SIMTHERM_RenderCelsius(SIMTHERM_Now(), TINY_FRAME_WIDTH, TINY_FRAME_HEIGHT, celsius.data());
    // This frame's range, used for the picture stretch.
    float lo = *std::min_element(celsius.begin(), celsius.end());
    float hi = *std::max_element(celsius.begin(), celsius.end());
    for (size_t i = 0; i < celsius.size(); ++i)
    {
        long v;
        // Temperature half: kelvin x 64, so 22 C gives lround(295.15 x 64) = 18890. Picture half:
        // the frame's range stretched to 0..255; a flat frame is all 0.
        if (temperature)
            v = std::lround((double(celsius[i]) + 273.15) * 64.0);
        else
            v = hi > lo ? std::lround((celsius[i] - lo) * 255.0 / (hi - lo)) : 0;
        uint16_t u = uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
        // Little-endian, two bytes per pixel.
        half[2 * i] = uint8_t(u);
        half[2 * i + 1] = uint8_t(u >> 8);
    }
}

class SpiDriver : public SimDevice
{
  public:
    // len selects the request and is not a buffer size. A frame command starts a frame and returns
    // its first chunk; TINY_SPI_CMD_NEXT returns the following chunk. The buffer must hold
    // TINY_SPI_CHUNK bytes, because each answer clears that many.
    long Read(void *buf, size_t len) override
    {
        Module &m = mod();
        auto *out = static_cast<uint8_t *>(buf);
        if (!out)
            return errno = EFAULT, -1;
        std::unique_lock lk(m.lock);
        // The frame-size fault halves the chunk returned and carried, so a frame needs twice as
        // many chunks.
        const int chunk = (m.faults & SIMTINY_FAULT_FRAME_SIZE) ? TINY_SPI_CHUNK / 2 : TINY_SPI_CHUNK;
        if (len == TINY_SPI_CMD_PICTURE || len == TINY_SPI_CMD_TEMPERATURE)
        {
            // Without a started preview, a frame request returns 0 bytes at once.
            if (!m.streaming)
                return 0;
            // A frame every 40 ms: the driver waits for the next one.
            auto wake = m.next_frame;
            auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / kFrameRate));
            auto now = std::chrono::steady_clock::now();
            // The schedule moves one period per request. When it has fallen behind, the next frame
            // is one period from now, with no burst to catch up.
            m.next_frame = wake + period < now ? now + period : wake + period;
            // The broken-frame fault applies to this one frame and is then cleared.
            m.broken_armed = (m.faults & SIMTINY_FAULT_BROKEN_FRAME) != 0;
            m.faults &= ~SIMTINY_FAULT_BROKEN_FRAME;
            ++m.frames;
            // The lock is released while waiting and rendering, so register traffic and test calls
            // can go on meanwhile.
            lk.unlock();
            std::this_thread::sleep_until(wake);
            std::vector<uint8_t> half(TINY_HALF_BYTES);
            render(half, len == TINY_SPI_CMD_TEMPERATURE);
            lk.lock();
            m.half.swap(half);
            std::memset(out, 0, TINY_SPI_CHUNK);
            std::memcpy(out, "T1CH", 4); // the header's content is the module's own
            // Low byte of the frame counter.
            out[4] = uint8_t(m.frames);
            int n = std::min(chunk, TINY_SPI_CHUNK) - TINY_SPI_HEADER;
            std::memcpy(out + TINY_SPI_HEADER, m.half.data(), size_t(n));
            m.sent = size_t(n);
            return chunk;
        }
        if (len == TINY_SPI_CMD_NEXT)
        {
            // An armed broken frame fails one continuation request, once half of the data has gone
            // out.
            if (m.broken_armed && m.sent >= size_t(TINY_HALF_BYTES) / 2)
            {
                m.broken_armed = false;
                return errno = EIO, -1;
            }
            std::memset(out, 0, TINY_SPI_CHUNK);
            // Past the end the chunk is all zeros; the full chunk length is still returned.
            size_t n = std::min(size_t(chunk), m.half.size() - std::min(m.sent, m.half.size()));
            std::memcpy(out, m.half.data() + m.sent, n);
            m.sent += n;
            return chunk;
        }
        return errno = EINVAL, -1;
    }

    long Write(const void *, size_t) override { return errno = EINVAL, -1; }
    int Ioctl(unsigned long, void *) override { return errno = ENOTTY, -1; }
};
} // namespace

// The flag is set only when the device was attached.
int SIMTINY_AttachBus()
{
    if (SIMDEV_Attach(TINY_I2C_DEVICE, std::make_shared<I2cBus>()) != 0)
    {
        LOG_ERR("simulated Tiny1-C: I2C bus not attached");
        return -1;
    }
    std::lock_guard lk(mod().lock);
    mod().bus_attached = true;
    return 0;
}

int SIMTINY_StartSpi()
{
    if (SIMDEV_Attach(TINY_SPI_DEVICE, std::make_shared<SpiDriver>()) != 0)
    {
        LOG_ERR("simulated Tiny1-C: frame driver not attached");
        return -1;
    }
    std::lock_guard lk(mod().lock);
    mod().spi_attached = true;
    return 0;
}

// Marks the bridge present before installing the hook, so the first transfer finds it attached.
int SIMTINY_AttachUsb()
{
    {
        std::lock_guard lk(mod().lock);
        mod().usb_attached = true;
    }
    TINYUSB_SetTransfer(usb_transfer);
    return 0;
}

void SIMTINY_DetachUsb()
{
    // The hook is removed before the flag is cleared.
    TINYUSB_SetTransfer(nullptr);
    std::lock_guard lk(mod().lock);
    mod().usb_attached = false;
}

// Writes wrap at kMemorySize, as the module's own memory commands do.
void SIMTINY_SetMemory(uint32_t address, const std::vector<uint8_t> &bytes)
{
    std::lock_guard lk(mod().lock);
    for (size_t i = 0; i < bytes.size(); ++i)
        mod().memory[(address + i) % kMemorySize] = bytes[i];
}

std::vector<uint8_t> SIMTINY_GetMemory(uint32_t address, size_t length)
{
    std::lock_guard lk(mod().lock);
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = mod().memory[(address + i) % kMemorySize];
    return out;
}

void SIMTINY_Stop()
{
    SIMDEV_Detach(TINY_SPI_DEVICE);
    SIMDEV_Detach(TINY_I2C_DEVICE);
    std::lock_guard lk(mod().lock);
    mod().spi_attached = mod().bus_attached = false;
}

// The module's load hook reports 1 when the SPI device cannot be attached, and its unload hook
// detaches it. The I2C bus is attached now, independent of the module.
void SIMTINY_Register()
{
    SIMDEV_SetModule(
        TINY_SPI_MODULE, [] { return SIMTINY_StartSpi() == 0 ? 0 : 1; },
        []
        {
            SIMDEV_Detach(TINY_SPI_DEVICE);
            std::lock_guard lk(mod().lock);
            mod().spi_attached = false;
            return 0;
        });
    SIMDEV_InstallModuleCommands();
    SIMTINY_AttachBus();
}

void SIMTINY_SetFault(int faults, bool on)
{
    std::lock_guard lk(mod().lock);
    if (on)
        mod().faults |= faults;
    else
        mod().faults &= ~faults;
}

void SIMTINY_SetBusyPolls(int polls)
{
    std::lock_guard lk(mod().lock);
    // Negative counts become 0, so a command completes with the first status read.
    mod().busy_polls = polls < 0 ? 0 : polls;
}

int SIMTINY_GetState(SIMTINY_STATE *out)
{
    if (!out)
        return -1;
    Module &m = mod();
    std::lock_guard lk(m.lock);
    *out = SIMTINY_STATE{};
    out->spi_attached = m.spi_attached ? 1 : 0;
    out->streaming = m.streaming ? 1 : 0;
    out->preview_width = m.pw;
    out->preview_height = m.ph;
    out->preview_fps = m.pfps;
    out->preview_mode = m.pmode;
    std::copy(std::begin(m.tpd), std::end(m.tpd), out->tpd);
    out->commands = m.commands;
    out->saves = m.saves;
    out->restores = m.restores;
    out->status_reads = m.status_reads;
    out->frames = m.frames;
    return 0;
}

// Hands over the recorded writes and starts a new record.
std::vector<SIMTINY_WRITE> SIMTINY_TakeWrites()
{
    std::lock_guard lk(mod().lock);
    std::vector<SIMTINY_WRITE> w;
    w.swap(mod().writes);
    return w;
}

void SIMTINY_SetNextAnswer(uint8_t hi, uint8_t lo)
{
    std::lock_guard lk(mod().lock);
    // Consumed by the next TPD get only.
    mod().next_answer = hi << 8 | lo;
}

void SIMTINY_SetDoneStatus(int status)
{
    std::lock_guard lk(mod().lock);
    mod().done_status = status;
}

// Restores the state and counters but not the attachments, which the attach and stop calls own.
void SIMTINY_Reset()
{
    Module &m = mod();
    std::lock_guard lk(m.lock);
    m.faults = 0;
    m.busy_polls = 2;
    m.busy_left = 0;
    m.failed = false;
    m.next_answer = -1;
    m.done_status = -1;
    std::copy(std::begin(kDefaultTpd), std::end(kDefaultTpd), m.tpd);
    m.streaming = false;
    m.pw = m.ph = m.pfps = m.pmode = 0;
    m.commands = m.saves = m.restores = m.status_reads = m.frames = 0;
    m.writes.clear();
    m.broken_armed = false;
    std::memset(m.regs, 0, sizeof m.regs);
    m.written_end = 0;
    std::fill(m.memory.begin(), m.memory.end(), 0);
}
