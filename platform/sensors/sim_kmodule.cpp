// Simulated USB thermal module behind its V4L2 driver (see sim_kmodule.h).
#include "sim_kmodule.h"

#include "devroot.h"
#include "model_property.h"
#include "qx_log.h"
#include "sim_device.h"
#include "sim_thermal_scene.h"

#include <linux/videodev2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace
{
constexpr const char *kDevice = "/dev/video0";
// Compared with the top byte of the model's sensor code in SIMKMOD_StartForModel.
constexpr int kFamily = 0x22; // sensor codes 0x22000001 .. 0x22000003
// Reported by VIDIOC_G_PARM as 1/25 s per frame and used by dequeue to space frames 40 ms apart.
constexpr double kFrameRate = 25.0;
constexpr int kBuffers = 4;
// The upper clamp of every count lookup returns: 16383 is 2^14 - 1, so pixel counts fit in 14
// bits.
constexpr int kMaxCount = 16383;
// The only control VIDIOC_S_CTRL accepts; the low 16 bits of its value are run as one command word
// by execute.
constexpr uint32_t kZoomAbsolute = 0x009A090D;
// Resolved under the device root by DEV_Path and polled by active_faults; it holds words such as
// "stall" or "badcount".
constexpr const char *kControlFile = "/tmp/simkmodule";

// The module's calibration: per measuring range the curve c0 x T^2 + c1 x T
// of the apparent temperature, the count scale K = c2 x fpa^2 + c3 x fpa + c4,
// and the count the shutter reads after the range's fix.
struct Curve
{
    float c[5];
    int shutter_count;
};
constexpr Curve kNormal{{0.1f, 60.0f, 0.0f, 0.002f, 0.96f}, 3500}; // -40 .. 190 C
constexpr Curve kWide{{0.02f, 20.0f, 0.0f, 0.0025f, 1.2f}, 1000};  // -40 .. 620 C

// Count-curve lookup: object temperature -> count, every 0.02 K.
constexpr double kLutLow = -80.0, kLutStep = 0.02;
// 40000 steps of 0.02 K starting at -80 C reach 719.98 C; lookup answers the last entry for
// anything above that.
constexpr int kLutSize = 40000; // up to 720 C

struct Module
{
    std::mutex lock; // everything below
    SIMKMOD_PARAMS params = SIMKMOD_DefaultParams();
    // One byte per parameter position 0..21, written by command words whose high byte is the
    // position; a value is taken into params only when its last byte arrives.
    uint8_t staged[22] = {};
    double core_c = 30.0;
    bool wide = false;
    // -1 until command word 0x8004 sets it to 4.
    int output_mode = -1;
    int faults = 0;      // set by SIMKMOD_SetFault
    int file_faults = 0; // from the control file
    std::chrono::steady_clock::time_point next_poll{};
    // The control file's modification time when it was last read; together with seen it decides
    // whether the file is read again.
    struct timespec seen_mtime{};
    bool seen = false;
    bool attached = false;
    int width = 0, height = 0;
    unsigned frames = 0, shutters = 0, saves = 0, commands = 0, command_failures = 0;
    // Every accepted command word in order; refused ones are only counted in command_failures.
    std::vector<uint16_t> log;
    // the lookup and what it was made for
    std::vector<double> lut;
    SIMKMOD_PARAMS lut_params{};
    double lut_core = 0;
    bool lut_wide = false;
    int lut_width = 0;
};

Module &module()
{
    static Module *m = new Module; // outlives every thread of the process
    return *m;
}

// The faults in force (module lock held): the tests' and the control file's,
// which is read again at most five times a second.
int active_faults(Module &m)
{
    // The file is stat'ed at most once per 200 ms and parsed only when its modification time
    // differs from the last read. A missing file clears the file faults. Unknown words add
    // nothing, so "stall junk badcount" gives STALL | BAD_COUNT.
    auto now = std::chrono::steady_clock::now();
    if (now >= m.next_poll)
    {
        m.next_poll = now + std::chrono::milliseconds(200);
        std::string path = DEV_Path(kControlFile);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
        {
            m.file_faults = 0;
            m.seen = false;
        }
        else if (!m.seen || st.st_mtim.tv_sec != m.seen_mtime.tv_sec || st.st_mtim.tv_nsec != m.seen_mtime.tv_nsec)
        {
            m.seen = true;
            m.seen_mtime = st.st_mtim;
            int f = 0;
            if (FILE *fp = std::fopen(path.c_str(), "r"))
            {
                char word[32];
                while (std::fscanf(fp, "%31s", word) == 1)
                    f |= std::strcmp(word, "broken") == 0     ? SIMKMOD_FAULT_BROKEN_FRAME
                         : std::strcmp(word, "cmdfail") == 0  ? SIMKMOD_FAULT_COMMAND
                         : std::strcmp(word, "stall") == 0    ? SIMKMOD_FAULT_STALL
                         : std::strcmp(word, "badcount") == 0 ? SIMKMOD_FAULT_BAD_COUNT
                                                              : 0;
                std::fclose(fp);
            }
            m.file_faults = f;
        }
    }
    return m.faults | m.file_faults;
}

// The FPA count the module reports for its core temperature, and the FPA
// temperature that count stands for.
uint16_t fpa_count(int width, double core_c, double *fpa)
{
    // Three calibrations, chosen by width: 256, 640, or any other width. Example for width 256 and
    // a 30 C core: 8617 - 10 x 37.682 = 8240.18, rounded to 8240; *fpa is then 20 + 377 / 37.682 =
    // 30.005 C, the temperature the rounded count stands for.
    double base = 8617, slope = 37.682;
    if (width == 640)
        base = 6867, slope = 33.8;
    else if (width != 256)
        base = 7800, slope = 36;
    long v = std::lround(base - (core_c - 20.0) * slope);
    uint16_t f = uint16_t(std::clamp(v, 0L, 65535L));
    *fpa = 20.0 - (double(f) - base) / slope;
    return f;
}

uint16_t tenth_kelvin(double c)
{
    // For example, 20.05 C gives 2932; any temperature at or below -273.15 C gives 0.
    return uint16_t(std::clamp(std::lround((c + 273.15) * 10.0), 0L, 65535L));
}

// Everything the count of a temperature depends on (module lock held).
struct Optics
{
    Curve curve;
    double fpa, ts, k, p, tau, e, w, f, air, correction;
    int shutter_raw; // as reported: shutter count plus the range's fix
    uint16_t fpa_raw, ts_raw, core_raw;
};

// The object temperature's count needs the core's FPA and shutter temperatures, the range's curve
// and the atmosphere, all derived here from the module state, so that refresh_lut and count_of can
// share them.
Optics optics_of(const Module &m)
{
    Optics o{};
    o.curve = m.wide ? kWide : kNormal;
    o.fpa_raw = fpa_count(m.width, m.core_c, &o.fpa);
    o.ts_raw = o.core_raw = tenth_kelvin(m.core_c);
    o.ts = o.ts_raw / 10.0 - 273.15;
    const float *c = o.curve.c;
    // k scales the curve into counts; in the normal range at an FPA of 30 C it is 0.002 x 30 +
    // 0.96 = 1.02.
    o.k = c[2] * o.fpa * o.fpa + c[3] * o.fpa + c[4];
    o.p = c[0] * o.ts * o.ts + c[1] * o.ts;
    int fix = 0;
    if (!m.wide)
        fix = m.width == 256 ? 170 : std::max(0, int(390.0 - 7.05 * o.fpa));
    o.shutter_raw = o.curve.shutter_count + fix;
    // Atmosphere between module and object.
    const SIMKMOD_PARAMS &p = m.params;
    double ta = p.air;
    double water = p.humidity * std::exp(1.5587 + 0.06939 * ta - 0.00027816 * ta * ta + 0.00000068455 * ta * ta * ta);
    double sd = std::sqrt(double(p.distance)), sh = std::sqrt(water);
    // Transmission of the air path; at distance 0 both exponentials are 1, so tau = 1.9 - 0.9 = 1.
    o.tau = 1.9 * std::exp(-sd * (0.006569 - 0.002276 * sh)) - 0.9 * std::exp(-sd * (0.01262 - 0.00667 * sh));
    o.e = p.emissivity;
    // The radiation that does not come from the object: the reflected part of the surroundings
    // seen through the air, plus the air's own emission.
    o.w = std::pow(p.reflected + 273.15, 4) * (1.0 - o.e) * o.tau + std::pow(ta + 273.15, 4) * (1.0 - o.tau);
    // Both branches meet at 20, since 0.85 x 20 - 1.125 = 15.875.
    o.f = p.distance < 20 ? 0.85 * p.distance - 1.125 : 15.875;
    o.air = ta;
    o.correction = p.correction;
    return o;
}

// The exact (unrounded) count of an object temperature.
double count_of(const Optics &o, double celsius)
{
    // What the module's thermometry will add back, and its distance term.
    double t = celsius - o.correction;
    // This is the inverse of t x (1 + f/100) - f x air/100.
    t = (t + o.f * o.air / 100.0) / (1.0 + o.f / 100.0);
    // Radiation reaching the module, as the temperature of a black body.
    double rad = o.tau * o.e * std::pow(t + 273.15, 4) + o.w;
    double t0 = rad > 0 ? std::pow(rad, 0.25) - 273.15 : -273.15;
    const float *c = o.curve.c;
    // A black body seen at the shutter temperature makes the curve term equal p, so its count is
    // the range's shutter count.
    return o.curve.shutter_count + (c[0] * t0 * t0 + c[1] * t0 - o.p) / o.k;
}

// Makes the lookup for the current parameters when they changed (module lock held).
Optics refresh_lut(Module &m)
{
    Optics o = optics_of(m);
    // The table is rebuilt, with 40000 calls of count_of, only when parameters, core temperature,
    // range or width changed since it was made. The optics are returned either way.
    if (m.lut.empty() || std::memcmp(&m.lut_params, &m.params, sizeof m.params) != 0 || m.lut_core != m.core_c ||
        m.lut_wide != m.wide || m.lut_width != m.width)
    {
        m.lut.resize(kLutSize);
        for (int i = 0; i < kLutSize; ++i)
            m.lut[i] = count_of(o, kLutLow + i * kLutStep);
        m.lut_params = m.params;
        m.lut_core = m.core_c;
        m.lut_wide = m.wide;
        m.lut_width = m.width;
    }
    return o;
}

uint16_t lookup(const std::vector<double> &lut, double celsius)
{
    // 20 C lies at position 100 / 0.02 = 5000 and reads lut[5000] exactly; 20.01 C lies at 5000.5
    // and takes the midpoint of lut[5000] and lut[5001].
    double pos = (celsius - kLutLow) / kLutStep;
    double v;
    // Written as !(pos > 0) so that a NaN temperature also takes the first entry.
    if (!(pos > 0))
        v = lut.front();
    else if (pos >= kLutSize - 1)
        v = lut.back();
    else
    {
        int i = int(pos);
        v = lut[i] + (lut[i + 1] - lut[i]) * (pos - i);
    }
    // A non-finite table value gives count 0.
    long n = std::isfinite(v) ? std::lround(v) : 0;
    return uint16_t(std::clamp(n, 0L, long(kMaxCount)));
}

void put_float(uint16_t *w, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    // Low word first: 1.0f, whose bits are 0x3F800000, gives w[0] = 0x0000 and w[1] = 0x3F80.
    w[0] = uint16_t(bits & 0xFFFF);
    w[1] = uint16_t(bits >> 16);
}

float staged_float(const uint8_t *b)
{
    // Staged bytes are little-endian: b[0] is the lowest byte of the float's bits.
    uint32_t bits = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Runs one command word (module lock held); false when it is refused.
bool execute(Module &m, uint16_t word)
{
    // A refused word is checked before anything else, so it is neither logged nor applied.
    if (active_faults(m) & SIMKMOD_FAULT_COMMAND)
    {
        ++m.command_failures;
        return false;
    }
    ++m.commands;
    m.log.push_back(word);
    switch (word)
    {
    case 0x8000:
        ++m.shutters;
        return true;
    case 0x8004:
        m.output_mode = 4;
        return true;
    case 0x8020:
        m.wide = false;
        return true;
    case 0x8021:
        m.wide = true;
        return true;
    case 0x80FF:
        ++m.saves;
        return true;
    default:
        break;
    }
    // The high byte is the position and the low byte the value: word 0x0342 stores 0x42 in
    // staged[3]. The special words above have high byte 0x80, beyond the table.
    const int pos = word >> 8;
    if (pos >= int(sizeof m.staged))
        return true; // measuring points and other words the simulation ignores
    m.staged[pos] = uint8_t(word);
    SIMKMOD_PARAMS &p = m.params;
    switch (pos)
    {
    // A value is taken only when its last byte arrives: correction from bytes 0..3 at position 3,
    // then one float per four positions, and distance from bytes 20..21. A sender must therefore
    // write each value's last byte after the others.
    case 3:
        p.correction = staged_float(m.staged);
        break;
    case 7:
        p.reflected = staged_float(m.staged + 4);
        break;
    case 11:
        p.air = staged_float(m.staged + 8);
        break;
    case 15:
        p.humidity = staged_float(m.staged + 12);
        break;
    case 19:
        p.emissivity = staged_float(m.staged + 16);
        break;
    case 21:
        p.distance = uint16_t(m.staged[20] | m.staged[21] << 8);
        break;
    default:
        break;
    }
    return true;
}

// Fills one frame of width x (height + 4) words.
void render(uint16_t *words, int width, int height)
{
    const size_t pixels = size_t(width) * size_t(height);
    std::vector<float> celsius(pixels);
    // The scene is rendered before the module lock is taken; only the count conversion and the
    // parameter lines need it.
    SIMTHERM_RenderCelsius(SIMTHERM_Now(), width, height, celsius.data());

    Module &m = module();
    std::lock_guard lk(m.lock);
    const Optics o = refresh_lut(m);
    size_t hot = 0, cold = 0;
    uint64_t sum = 0;
    for (size_t i = 0; i < pixels; ++i)
    {
        words[i] = lookup(m.lut, celsius[i]);
        sum += words[i];
        // Strict comparisons keep the first pixel of the hottest and coldest count.
        if (words[i] > words[hot])
            hot = i;
        if (words[i] < words[cold])
            cold = i;
    }
    // The bad pixel is written after the statistics, so hot, cold and mean do not reflect it.
    if (active_faults(m) & SIMKMOD_FAULT_BAD_COUNT)
        words[pixels / 2] = 0x7FFF;

    // The four lines after the picture carry statistics and calibration; they are cleared first so
    // that unset words read 0.
    uint16_t *l = words + pixels;
    std::fill(l, l + 4 * size_t(width), uint16_t(0));
    l[1] = o.fpa_raw;
    l[2] = uint16_t(hot % width);
    l[3] = uint16_t(hot / width);
    l[12] = words[hot];
    l[4] = words[cold];
    l[5] = uint16_t(cold % width);
    l[6] = uint16_t(cold / width);
    l[7] = words[size_t(height / 2) * width + width / 2];
    l[13] = words[size_t(height / 4) * width + width / 4];
    l[14] = words[size_t(height * 3 / 4) * width + width * 3 / 4];
    l[8] = uint16_t(sum / pixels);

    // The calibration block starts in the second parameter line for a 256-wide module and in the
    // fourth for others. The wide set at c + 324 is written only for the 640-wide module.
    uint16_t *c = l + (width == 256 ? width : 3 * width);
    c[0] = uint16_t(o.shutter_raw);
    c[1] = o.ts_raw;
    c[2] = o.core_raw;
    // The 640-wide module carries both sets: the normal one in front, the
    // wide one further on; the others carry the set of their current range.
    const Curve &front = width == 640 ? kNormal : o.curve;
    for (int i = 0; i < 5; ++i)
    {
        put_float(c + 3 + 2 * i, front.c[i]);
        if (width == 640)
            put_float(c + 324 + 2 * i, kWide.c[i]);
    }
    char version[16] = "KM-SIM 1.00", serial[32] = "SIMKM00000001";
    // The 16 version bytes fill words 24..31 and the 32 serial bytes words 32..47, in the
    // machine's byte order.
    std::memcpy(c + 24, version, sizeof version);
    std::memcpy(c + 32, serial, sizeof serial);
    put_float(c + 127, m.params.correction);
    put_float(c + 129, m.params.reflected);
    put_float(c + 131, m.params.air);
    put_float(c + 133, m.params.humidity);
    put_float(c + 135, m.params.emissivity);
    c[137] = m.params.distance;
    ++m.frames;
}

// The driver of one attached module.
class Driver : public SimDevice
{
  public:
    // The frame height includes the four parameter lines; QUERYCAP reports the picture height
    // without them.
    Driver(int width, int height) : w_(width), h_(height + 4) {}

    // Only streaming through mapped buffers is offered; plain reads and writes fail.
    long Read(void *, size_t) override { return errno = EINVAL, -1; }
    long Write(const void *, size_t) override { return errno = EINVAL, -1; }

    // The offset must be exactly one that QUERYBUF gave, and the length may not exceed that
    // buffer's.
    void *Mmap(size_t len, long offset) override
    {
        std::lock_guard lk(lock_);
        for (Buf &b : bufs_)
            if (long(b.offset) == offset && len <= b.len)
                return b.mem.get();
        errno = EINVAL;
        return nullptr;
    }

    void Closed() override
    {
        std::lock_guard lk(lock_);
        // Stopping the stream wakes any dequeue waiting on cv_, which then fails with EINVAL.
        streaming_ = false;
        queue_.clear();
        cv_.notify_all();
    }

    int Ioctl(unsigned long request, void *arg) override
    {
        // Every request handled here reads or writes through arg, so a null one fails with EFAULT
        // before dispatch.
        if (!arg)
            return errno = EFAULT, -1;
        switch (request)
        {
        case VIDIOC_QUERYCAP:
        {
            auto *cap = static_cast<v4l2_capability *>(arg);
            std::memset(cap, 0, sizeof *cap);
            std::snprintf(reinterpret_cast<char *>(cap->driver), sizeof cap->driver, "simkmodule");
            std::snprintf(reinterpret_cast<char *>(cap->card), sizeof cap->card, "thermal module %dx%d", w_, h_ - 4);
            std::snprintf(reinterpret_cast<char *>(cap->bus_info), sizeof cap->bus_info, "usb-sim-1");
            cap->version = 0x050A00;
            cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_ENUM_FMT:
        {
            auto *f = static_cast<v4l2_fmtdesc *>(arg);
            if (f->index != 0 || f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return errno = EINVAL, -1;
            std::memset(f->description, 0, sizeof f->description);
            std::snprintf(reinterpret_cast<char *>(f->description), sizeof f->description, "YUYV 4:2:2");
            f->pixelformat = V4L2_PIX_FMT_YUYV;
            f->flags = 0;
            return 0;
        }
        case VIDIOC_S_FMT:
        case VIDIOC_G_FMT:
        case VIDIOC_TRY_FMT:
        {
            auto *f = static_cast<v4l2_format *>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return errno = EINVAL, -1;
            // One format only: whatever is asked, the driver answers its own.
            f->fmt.pix.width = uint32_t(w_);
            f->fmt.pix.height = uint32_t(h_);
            f->fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
            f->fmt.pix.field = V4L2_FIELD_NONE;
            f->fmt.pix.bytesperline = uint32_t(w_ * 2);
            f->fmt.pix.sizeimage = uint32_t(frame_bytes());
            return 0;
        }
        case VIDIOC_S_PARM:
        case VIDIOC_G_PARM:
        {
            auto *p = static_cast<v4l2_streamparm *>(arg);
            if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return errno = EINVAL, -1;
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            // Always 1/25 s; a value asked by S_PARM is ignored.
            p->parm.capture.timeperframe = {1, uint32_t(kFrameRate)};
            return 0;
        }
        case VIDIOC_REQBUFS:
            return request_buffers(static_cast<v4l2_requestbuffers *>(arg));
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF:
            return buffer(request, static_cast<v4l2_buffer *>(arg));
        case VIDIOC_DQBUF:
            return dequeue(static_cast<v4l2_buffer *>(arg));
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF:
        {
            // Stopping drops every queued buffer. Either request resets the pacing clock, so the
            // first frame after STREAMON can be dequeued at once.
            if (*static_cast<int *>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return errno = EINVAL, -1;
            std::lock_guard lk(lock_);
            streaming_ = request == VIDIOC_STREAMON;
            if (!streaming_)
                queue_.clear();
            next_ = std::chrono::steady_clock::now();
            cv_.notify_all();
            return 0;
        }
        case VIDIOC_S_CTRL:
        {
            auto *c = static_cast<v4l2_control *>(arg);
            if (c->id != kZoomAbsolute)
                return errno = EINVAL, -1;
            Module &m = module();
            std::lock_guard lk(m.lock);
            // Refused command words, such as during a command fault, fail with EIO.
            return execute(m, uint16_t(c->value)) ? 0 : (errno = EIO, -1);
        }
        default:
            return errno = ENOTTY, -1;
        }
    }

  private:
    struct Buf
    {
        std::unique_ptr<uint8_t[]> mem;
        size_t len = 0;
        size_t offset = 0;
        bool queued = false;
    };

    // For 256 x 192 this is 256 x 196 x 2 = 100352 bytes.
    size_t frame_bytes() const { return size_t(w_) * size_t(h_) * 2; }

    int request_buffers(v4l2_requestbuffers *r)
    {
        if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP)
            return errno = EINVAL, -1;
        std::lock_guard lk(lock_);
        if (streaming_)
            return errno = EBUSY, -1;
        // The memory is made once and lives with the driver, so that a
        // mapping never outlives it.
        if (bufs_.empty())
        {
            // Offsets are spaced in whole 4096-byte pages: 100352 bytes round up to 25 pages,
            // giving offsets 0, 102400, 204800 and 307200.
            const size_t page = 4096, len = frame_bytes(), stride = (len + page - 1) / page * page;
            bufs_.resize(kBuffers);
            for (int i = 0; i < kBuffers; ++i)
            {
                bufs_[i].mem = std::make_unique<uint8_t[]>(len);
                bufs_[i].len = len;
                bufs_[i].offset = size_t(i) * stride;
            }
        }
        // At most four buffers are granted, whatever is asked; a count of 0 leaves no usable
        // index. All buffers are marked free again.
        r->count = std::min<uint32_t>(r->count, kBuffers);
        count_ = int(r->count);
        queue_.clear();
        for (Buf &b : bufs_)
            b.queued = false;
        return 0;
    }

    int buffer(unsigned long request, v4l2_buffer *b)
    {
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP)
            return errno = EINVAL, -1;
        std::lock_guard lk(lock_);
        // Only indices below the granted count are valid.
        if (b->index >= uint32_t(count_))
            return errno = EINVAL, -1;
        Buf &buf = bufs_[b->index];
        if (request == VIDIOC_QUERYBUF)
        {
            b->length = uint32_t(buf.len);
            b->m.offset = uint32_t(buf.offset);
            b->flags = buf.queued ? V4L2_BUF_FLAG_QUEUED : 0;
            b->bytesused = 0;
            return 0;
        }
        // Queuing a buffer that is already queued is refused.
        if (buf.queued)
            return errno = EINVAL, -1;
        buf.queued = true;
        queue_.push_back(int(b->index));
        cv_.notify_all();
        return 0;
    }

    int dequeue(v4l2_buffer *b)
    {
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP)
            return errno = EINVAL, -1;
        std::unique_lock lk(lock_);
        // A dequeue waits at most one second in all, across stalls and empty queues.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (;;)
        {
            if (!streaming_)
                return errno = EINVAL, -1;
            int faults;
            {
                std::lock_guard mk(module().lock);
                faults = active_faults(module());
            }
            auto now = std::chrono::steady_clock::now();
            bool stalled = faults & SIMKMOD_FAULT_STALL;
            // A frame is given only when a buffer is queued, the stall fault is off, and the
            // frame's time has come.
            if (!stalled && !queue_.empty() && now >= next_)
                break;
            if (now >= give_up)
                return errno = EIO, -1; // the module sent nothing
            // With nothing to give, the wait runs to the deadline unless QBUF, STREAMOFF or Closed
            // wakes it; otherwise it wakes at the next frame time.
            auto until = stalled || queue_.empty() ? give_up : std::min(next_, give_up);
            cv_.wait_until(lk, until);
        }
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / kFrameRate));
        auto now = std::chrono::steady_clock::now();
        // Frames are spaced 40 ms apart. A reader more than one period late restarts the clock
        // from now rather than receiving a burst of catch-up frames.
        next_ = next_ + period < now ? now + period : next_ + period;
        int index = queue_.front();
        queue_.pop_front();
        Buf &buf = bufs_[index];
        buf.queued = false;
        uint32_t seq = sequence_++;
        uint8_t *mem = buf.mem.get();
        // The driver lock is released before rendering so that other requests are not held up;
        // render takes the module lock itself.
        lk.unlock();

        // The buffer belongs to the driver until it is handed out.
        std::vector<uint16_t> words(size_t(w_) * size_t(h_));
        render(words.data(), w_, h_ - 4);
        std::memcpy(mem, words.data(), frame_bytes());
        bool broken;
        {
            std::lock_guard mk(module().lock);
            broken = active_faults(module()) & SIMKMOD_FAULT_BROKEN_FRAME;
        }
        b->index = uint32_t(index);
        // A broken frame reports two bytes less than a full frame.
        b->bytesused = uint32_t(frame_bytes() - (broken ? 2 : 0));
        b->sequence = seq;
        b->flags = V4L2_BUF_FLAG_DONE;
        b->field = V4L2_FIELD_NONE;
        // The timestamp comes from the steady clock at the moment the wait ended.
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
        b->timestamp.tv_sec = long(us / 1000000);
        b->timestamp.tv_usec = long(us % 1000000);
        return 0;
    }

    const int w_, h_; // frame size, parameter lines included
    std::mutex lock_; // everything below
    std::condition_variable cv_;
    std::vector<Buf> bufs_;
    int count_ = 0;
    std::deque<int> queue_;
    bool streaming_ = false;
    std::chrono::steady_clock::time_point next_{};
    uint32_t sequence_ = 0;
};
} // namespace

SIMKMOD_PARAMS SIMKMOD_DefaultParams()
{
    return SIMKMOD_PARAMS{0.0f, 23.0f, 23.0f, 0.45f, 0.95f, 1};
}

int SIMKMOD_Start(int width, int height)
{
    // Sizes outside 1..4096 are refused before anything is attached.
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096)
        return -1;
    // Attaching replaces any earlier driver at the same path; descriptors already open stay with
    // the old one.
    if (SIMDEV_Attach(kDevice, std::make_shared<Driver>(width, height)) != 0)
    {
        LOG_ERR("simulated thermal module: %s not attached", kDevice);
        return -1;
    }
    Module &m = module();
    std::lock_guard lk(m.lock);
    m.attached = true;
    m.width = width;
    m.height = height;
    return 0;
}

int SIMKMOD_StartForModel()
{
    const THERMAL_SENSOR_PROPERTY *p = get_thermal_sensor_property();
    // When the model has no property or belongs to another family, nothing is attached and the
    // result is still 0.
    if (!p || (p->code >> 24) != kFamily)
        return 0;
    return SIMKMOD_Start(p->width, p->height);
}

void SIMKMOD_Stop()
{
    // Once detached, open descriptors fail with ENODEV, but buffers already mapped stay valid
    // until they are unmapped.
    SIMDEV_Detach(kDevice);
    Module &m = module();
    std::lock_guard lk(m.lock);
    m.attached = false;
}

void SIMKMOD_SetParams(const SIMKMOD_PARAMS &p)
{
    std::lock_guard lk(module().lock);
    // The next frame or SIMKMOD_CountFor sees the change and rebuilds the lookup.
    module().params = p;
}

void SIMKMOD_SetCoreCelsius(double c)
{
    std::lock_guard lk(module().lock);
    module().core_c = c;
}

void SIMKMOD_SetFault(int faults, bool on)
{
    std::lock_guard lk(module().lock);
    // These bits are OR'ed with the control file's faults by active_faults; clearing them here
    // leaves the file's faults in force.
    if (on)
        module().faults |= faults;
    else
        module().faults &= ~faults;
}

int SIMKMOD_GetState(SIMKMOD_STATE *out)
{
    if (!out)
        return -1;
    Module &m = module();
    std::lock_guard lk(m.lock);
    *out = SIMKMOD_STATE{m.attached ? 1 : 0, m.width, m.height, m.wide ? 1 : 0, m.output_mode, m.frames,
                         m.shutters, m.saves, m.commands, m.command_failures, m.params};
    return 0;
}

std::vector<uint16_t> SIMKMOD_Commands()
{
    std::lock_guard lk(module().lock);
    // A copy, taken under the lock, so the caller may read it while commands keep arriving.
    return module().log;
}

void SIMKMOD_Reset()
{
    // The attachment, frame size and lookup table stay as they are. The control file is read again
    // only once the next 200 ms poll falls due.
    Module &m = module();
    std::lock_guard lk(m.lock);
    m.params = SIMKMOD_DefaultParams();
    std::memset(m.staged, 0, sizeof m.staged);
    m.core_c = 30.0;
    m.wide = false;
    m.output_mode = -1;
    m.faults = m.file_faults = 0;
    m.seen = false;
    m.frames = m.shutters = m.saves = m.commands = m.command_failures = 0;
    m.log.clear();
}

int SIMKMOD_CountFor(double celsius)
{
    Module &m = module();
    std::lock_guard lk(m.lock);
    // This is the same lookup render uses, so a caller can predict a pixel's count from its scene
    // temperature.
    refresh_lut(m);
    return lookup(m.lut, celsius);
}
