// Capture and command layer of the USB thermal module (see kmodule.h).
//
// Lines meant for whoever watches the module go to standard output as plain
// text, as the module's own tools print them.
#include "kmodule.h"

#include "kmodule_thermometry.h"
#include "simple_picture_processing.h"
#include "model_property.h"
#include "platform/sensors/sim_device.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// Opens the thermal module's V4L2 capture device, maps its buffers and turns each raw frame into
// an array of temperatures, using a table built from the parameter lines that follow the picture
// rows. kmodule_capture_init must run first: it sizes everything from the thermal sensor property,
// sets the format, allocates the table and the frame store, starts streaming and sends output mode
// 4. kmodule_capture_frame then dequeues a buffer, copies the parameter lines into the shared
// report under g_param_lock, now and then fires the shutter or rebuilds the table, converts the
// pixels and requeues the buffer. Commands go out as control words (position × 256 + byte) through
// v4l2_control, which first waits while g_hold is above zero. kmodule_capture_stop unmaps the
// buffers and closes the device.
int IMAGEWIDTH = 256;
// After init this is the sensor height plus four parameter lines, so the picture itself has
// IMAGEHEIGHT - 4 rows.
int IMAGEHEIGHT = 196;
// Frame counter of the capture: it drives the periodic shutter and table rebuild and is reset once
// it passes 9000.
int delayy = 0;
// 120 or 400, set by setMeasureMode and passed to both the table build and the pixel conversion.
std::atomic<int> rangeMode{120};

namespace
{
constexpr int kBuffers = 4;
constexpr int cameraLens = KMOD_LENS_CODE;
constexpr float kShutterFix = 0.0f;
constexpr int kHoldWaitMs = 5000; // longest wait of a command for the 640-wide module

struct Buffer
{
    void *start = nullptr;
    size_t length = 0;
};

// -1 while no device is open; every command and capture checks it.
int g_fd = -1;
Buffer g_buffers[kBuffers];
// Counts the buffers mapped so far, so that release unmaps exactly those, even after a set-up that
// failed part-way.
int g_mapped = 0;
bool g_streaming = false;

std::atomic<int> g_frame_valid{1}; // 0 while a parameter save runs
// Non-zero makes the next good frame rebuild the table; that frame clears it.
std::atomic<int> g_need_recal{0};
std::atomic<int> g_hold{0}; // frames the 640-wide module still needs before commands
// Until the first table build, frames are dropped with KMOD_FRAME_NO_TABLE.
bool g_table_built = false;

std::vector<float> temperatureTable;
// KMOD_HEADER_VALUES header floats followed by one temperature per picture pixel; the capture
// returns a pointer past the header.
std::vector<float> temperatureData;

// Module-side copies of the environment, overwritten by every table build.
float floatFpaTmp = 20.0f;
// Written through pointers by thermometryT4Line at each table build.
float g_correction = 0, g_reflected = 0, g_air = 0, g_humidity = 0, g_emissivity = 1, g_distance = 0;

std::mutex g_param_lock; // gKmodule_prev_param
KMODULE_PARAM gKmodule_prev_param{};

void print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Flushes after each line so that output appears at once, even when stdout is a pipe.
void print(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Retries a call interrupted by a signal; any other failure returns -1 with errno set.
int xioctl(unsigned long request, void *arg)
{
    int rc;
    do
        rc = DRV_Ioctl(g_fd, request, arg);
    while (rc == -1 && errno == EINTR);
    return rc;
}

// Hands a dequeued buffer back to the driver; capture_frame calls it on each return that follows a
// valid dequeue, otherwise the driver would run out of buffers.
void requeue(unsigned index)
{
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    if (xioctl(VIDIOC_QBUF, &b) == -1)
        print("query buffer error\n");
}

// Takes the float's bits through memcpy and emits them least significant byte first, whatever the
// host's byte order: 1.0f (0x3F800000) gives 00 00 80 3F.
void float_bytes(float v, uint8_t b[4])
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i)
        b[i] = uint8_t(bits >> (8 * i));
}

// Bytes of one value at consecutive positions, 50 ms apart; a failed word
// ends the command.
int send_bytes(int position, const uint8_t *b, int n)
{
    for (int i = 0; i < n; ++i)
    {
        // Byte i goes to position + i: position 5, i 1, byte 0x20 gives 6 × 256 + 0x20 = 0x620.
        int word = (position + i) * 256 + b[i];
        print("psitionAndValue%d:%X\n", i, word);
        if (!v4l2_control(word))
        {
            print("control fail psitionAndValue%d~~\n", i);
            return 0;
        }
        sleep_ms(50);
    }
    return 1;
}

// Sends the float's four bytes, low byte first, to four consecutive positions.
int send_float(int position, float v)
{
    uint8_t b[4];
    float_bytes(v, b);
    return sendFloatCommand(position, b[0], b[1], b[2], b[3]);
}

// Waits up to ms, in steps, unless *stop becomes non-zero.
void wait_ms(int ms, const std::atomic<int> *stop)
{
    for (int waited = 0; waited < ms; waited += 10)
    {
        if (stop && stop->load())
            return;
        sleep_ms(std::min(10, ms - waited));
    }
}

// Reads the parameter lines of a frame into the module report.
void parse_lines(const uint16_t *frame)
{
    // The parameter lines are the last four rows of the frame; the calibration block starts at a
    // width-dependent offset into them.
    const uint16_t *l = frame + size_t(IMAGEHEIGHT - 4) * size_t(IMAGEWIDTH);
    const uint16_t *c = l + kmodule_calib_offset(IMAGEWIDTH);
    std::lock_guard lk(g_param_lock);
    KMODULE_PARAM &p = gKmodule_prev_param;
    // Temperatures arrive in tenths of a kelvin: 2981 gives 298.1 - 273.15 = 24.95 °C.
    p.shutter_temp = float(c[KMOD_C_SHUTTER_TEMP]) / 10.0f - 273.15f;
    p.core_temp = float(c[KMOD_C_CORE_TEMP]) / 10.0f - 273.15f;
    // Version and serial are copied as raw bytes (16 and 32) and terminated by hand, so those
    // fields must hold at least 17 and 33 chars.
    std::memcpy(p.version, c + KMOD_C_VERSION, 16);
    p.version[16] = '\0';
    std::memcpy(p.serial, c + KMOD_C_SERIAL, 32);
    p.serial[32] = '\0';
    p.correction = kmodule_word_float(c + KMOD_C_CORRECTION);
    p.reflected = kmodule_word_float(c + KMOD_C_REFLECTED);
    p.air = kmodule_word_float(c + KMOD_C_AIR);
    p.humidity = kmodule_word_float(c + KMOD_C_HUMIDITY);
    p.emissivity = kmodule_word_float(c + KMOD_C_EMISSIVITY);
    p.distance = c[KMOD_C_DISTANCE];
    // The FPA value comes from the last table build, not from this frame.
    p.fpa = floatFpaTmp;
    p.valid = 1;
    // Rises with every parsed frame, so a reader can tell whether a report is new.
    ++p.seq;
}

// The picture-processing library's state: set up once per module set-up and
// kept for the life of the process (nothing releases it while frames flow).
constexpr int kSppSlots = 4;
// One slot of the picture-processing library: its intermediate state and a float buffer of width ×
// height.
struct SppWork
{
    SPP_MID_VAR mid{};
    std::vector<float> values;
};
std::vector<SppWork> &g_spp_work = *new std::vector<SppWork>; // never destroyed: kept to the end

// Deinitialises the slots of an earlier set-up before making new ones; false means an allocation
// failed, which the caller treats as out of memory.
bool setup_picture_processing(int width, int height)
{
    for (SppWork &w : g_spp_work)
        SimplePictureProcessingDeinitMidVar(&w.mid);
    g_spp_work.clear();
    SimplePictureProcessingInit(width, height);
    SetParameter(100.0f, 0.5f, 0.1f, 0.1f, 1.0f, 3.5f);
    try
    {
        g_spp_work.resize(kSppSlots);
        for (SppWork &w : g_spp_work)
        {
            SimplePictureProcessingInitMidVar(&w.mid);
            w.values.assign(size_t(width) * size_t(height), 0.0f);
        }
    }
    catch (const std::bad_alloc &)
    {
        return false;
    }
    return true;
}
} // namespace

// Returns a copy taken under the lock, so the caller never sees a half-written report.
KMODULE_PARAM kmodule_get_prev_param()
{
    std::lock_guard lk(g_param_lock);
    return gKmodule_prev_param;
}

void kmodule_set_prev_param(const KMODULE_PARAM &p)
{
    std::lock_guard lk(g_param_lock);
    gKmodule_prev_param = p;
}

// Returns 1 or 0; on failure the device stays open, and the caller releases it.
int init_v4l2(const char *path)
{
    g_fd = DRV_Open(path, O_RDWR);
    if (g_fd < 0)
    {
        print("Opening video device error: %s\n", std::strerror(errno));
        return 0;
    }
    v4l2_capability cap{};
    if (xioctl(VIDIOC_QUERYCAP, &cap) == -1)
    {
        print("unable Querying Capabilities\n");
        return 0;
    }
    // The driver version is packed as major << 16 | minor << 8.
    print("Driver Caps:\n  Driver: \"%.16s\"\n  Card: \"%.32s\"\n  Bus: \"%.32s\"\n  Version: %u.%u\n"
          "  Capabilities: %08x\n",
          reinterpret_cast<const char *>(cap.driver), reinterpret_cast<const char *>(cap.card),
          reinterpret_cast<const char *>(cap.bus_info), (cap.version >> 16) & 0xFF, (cap.version >> 8) & 0xFF,
          cap.capabilities);

    print("Support format: \n");
    v4l2_fmtdesc desc{};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Lists formats until the driver reports an error, at most 64 of them.
    for (desc.index = 0; desc.index < 64 && xioctl(VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index)
        print("\t%d. %.32s\n", desc.index + 1, reinterpret_cast<const char *>(desc.description));

    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = uint32_t(IMAGEWIDTH);
    fmt.fmt.pix.height = uint32_t(IMAGEHEIGHT);
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    // YUYV carries two bytes per pixel, which the capture reads as one 16-bit raw value per pixel.
    fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
    if (xioctl(VIDIOC_S_FMT, &fmt) == -1)
    {
        print("Setting Pixel Format error\n");
        return 0;
    }
    if (xioctl(VIDIOC_G_FMT, &fmt) == -1)
    {
        print("Unable to get format\n");
        return 0;
    }
    // Everything after this point (buffers, table, frame store) is sized for
    // the sensor record: a driver that delivers another size is refused.
    const int w = int(fmt.fmt.pix.width), h = int(fmt.fmt.pix.height);
    print("[%s : %d] IMAGEWIDTH:%d,IMAGEHEIGHT:%d\n", __func__, __LINE__, w, h);
    if (w != IMAGEWIDTH || h != IMAGEHEIGHT)
    {
        print("frame size of the driver (%d x %d) does not match the sensor (%d x %d)\n", w, h, IMAGEWIDTH,
              IMAGEHEIGHT);
        return 0;
    }

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1;
    // Asks for 1/25 s per frame; the driver may choose another rate, and the read-back value is
    // only printed.
    parm.parm.capture.timeperframe.denominator = 25;
    if (xioctl(VIDIOC_S_PARM, &parm) == -1)
    {
        print("Unable to set frame rate\n");
        return 0;
    }
    if (xioctl(VIDIOC_G_PARM, &parm) == -1)
    {
        print("Unable to get frame rate\n");
        return 0;
    }
    print("numerator:%d\ndenominator:%d\n", parm.parm.capture.timeperframe.numerator,
          parm.parm.capture.timeperframe.denominator);
    return 1;
}

// Requests four buffers, uses at most four, maps each of them, queues them all and only then
// starts the stream; on failure it returns 0 and leaves cleanup to v4l2_release.
int v4l2_grab()
{
    v4l2_requestbuffers req{};
    req.count = kBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(VIDIOC_REQBUFS, &req) == -1 || req.count < 1)
    {
        print("Requesting Buffer error\n");
        return 0;
    }
    const int count = req.count < kBuffers ? int(req.count) : kBuffers;
    // Two bytes per pixel, parameter lines included: 256 × 196 × 2 = 100352 bytes.
    const size_t frame = size_t(IMAGEWIDTH) * size_t(IMAGEHEIGHT) * 2;
    for (int i = 0; i < count; ++i)
    {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = uint32_t(i);
        if (xioctl(VIDIOC_QUERYBUF, &b) == -1)
        {
            print("Querying Buffer error\n");
            return 0;
        }
        // A buffer smaller than a frame would be read past its end.
        if (b.length < frame)
        {
            print("Querying Buffer error\n");
            return 0;
        }
        void *p = DRV_Mmap(b.length, PROT_READ | PROT_WRITE, MAP_SHARED, g_fd, long(b.m.offset));
        if (p == MAP_FAILED)
        {
            print("buffer map error\n");
            return 0;
        }
        g_buffers[i] = Buffer{p, b.length};
        // Updated per buffer, so a later failure still leaves an exact count for the unmapping.
        g_mapped = i + 1;
    }
    for (int i = 0; i < g_mapped; ++i)
    {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = uint32_t(i);
        if (xioctl(VIDIOC_QBUF, &b) == -1)
        {
            print("query buffer error\n");
            return 0;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(VIDIOC_STREAMON, &type) == -1)
    {
        print("stream on error\n");
        return 0;
    }
    g_streaming = true;
    return 1;
}

// Afterwards g_fd is -1 and g_mapped is 0, so a second call does nothing.
void v4l2_release()
{
    if (g_fd >= 0 && g_streaming)
    {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(VIDIOC_STREAMOFF, &type);
    }
    g_streaming = false;
    for (int i = 0; i < g_mapped; ++i)
        DRV_Munmap(g_buffers[i].start, g_buffers[i].length);
    g_mapped = 0;
    if (g_fd >= 0)
        DRV_Close(g_fd);
    g_fd = -1;
}

// Sets how many frames v4l2_control waits for; each dequeued frame lowers the count by one.
void set_control_wait_cnt(int n)
{
    g_hold.store(n);
}

int delayed_v4l2_control(int)
{
    return 0;
}

// Returns 1 on success, and 0 when the hold does not clear within kHoldWaitMs, when no device is
// open, or when the driver rejects the word.
int v4l2_control(int word)
{
    print("[%s : %d] value = 0x%x ###############################################\n", __func__, __LINE__, word);
    // The 640-wide module takes commands only once it has delivered its
    // first frames after set-up; the capture counts them down.
    for (int waited = 0; g_hold.load() > 0; waited += 10)
    {
        if (waited >= kHoldWaitMs)
        {
            print("v4l2_control error (module not ready)\n");
            return 0;
        }
        sleep_ms(10);
    }
    struct v4l2_control ctrl{};
    ctrl.id = KMODULE_CONTROL_ID;
    ctrl.value = word;
    if (g_fd < 0 || xioctl(VIDIOC_S_CTRL, &ctrl) == -1)
    {
        print("v4l2_control error\n");
        return 0;
    }
    return 1;
}

// The 50 ms pause follows even a failed word.
int sendByteCommand(int position, uint8_t byte)
{
    int rc = v4l2_control(position * 256 + byte);
    sleep_ms(50);
    return rc;
}

int sendFloatCommand(int position, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    const uint8_t b[4] = {b0, b1, b2, b3};
    return send_bytes(position, b, 4);
}

int sendUshortCommand(int position, uint8_t low, uint8_t high)
{
    const uint8_t b[2] = {low, high};
    return send_bytes(position, b, 2);
}

int sendCorrection(float v)
{
    uint8_t b[4];
    float_bytes(v, b);
    print("sendCorrection 0:%d,1:%d,2:%d,3:%d\n", b[0], b[1], b[2], b[3]);
    return sendFloatCommand(KMOD_POS_CORRECTION, b[0], b[1], b[2], b[3]);
}

int sendReflection(float v) { return send_float(KMOD_POS_REFLECTED, v); }
int sendAmb(float v) { return send_float(KMOD_POS_AIR, v); }
int sendHumidity(float v) { return send_float(KMOD_POS_HUMIDITY, v); }
int sendEmissivity(float v) { return send_float(KMOD_POS_EMISSIVITY, v); }

// Low byte at KMOD_POS_DISTANCE, high byte at the next position: 300 sends 0x2C, then 0x01.
int sendDistance(uint16_t v)
{
    return sendUshortCommand(KMOD_POS_DISTANCE, uint8_t(v & 0xFF), uint8_t(v >> 8));
}

// n selects one of three points (0..2), anything else returns 0. The 640-wide module gets each
// coordinate byte by byte (n 0, x 300 gives 0xF32C, then 0xF401); other widths add the coordinate
// straight to the base, offset by 768 at 384 wide. && stops at the first failed word.
int setPoint(int x, int y, int n)
{
    if (n < 0 || n > 2)
        return 0;
    if (IMAGEWIDTH == 640)
    {
        const int base = 0xF300 + n * 0x400;
        return v4l2_control(base + (x & 0xFF)) && v4l2_control(base + 0x100 + ((x >> 8) & 0xFF)) &&
               v4l2_control(base + 0x200 + (y & 0xFF)) && v4l2_control(base + 0x300 + ((y >> 8) & 0xFF));
    }
    if (IMAGEWIDTH == 384)
        x += 768, y += 768;
    return v4l2_control(0xF000 + n * 0x400 + x) && v4l2_control(0xF200 + n * 0x400 + y);
}

void setNeedRecal()
{
    g_need_recal.store(1);
}

int getNeedRecal()
{
    return g_need_recal.load();
}

// Marks frames invalid, so capture_frame discards them as KMOD_FRAME_HELD from 200 µs before the
// save until 100 ms after it.
void savePara()
{
    g_frame_valid.store(0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!v4l2_control(KMOD_CMD_SAVE))
        print("save fail~~\n");
    sleep_ms(100);
    g_frame_valid.store(1);
}

// rangeMode changes at once; the shutter and rebuild sequence that follows takes about 14 s. A
// stop only shortens the waits, and the remaining commands are still sent.
void setMeasureMode(int wide, const std::atomic<int> *stop)
{
    print("[%s:%d] bMode = %d\n", __func__, __LINE__, wide);
    if (wide)
    {
        v4l2_control(KMOD_CMD_RANGE_WIDE);
        rangeMode.store(400);
    }
    else
    {
        v4l2_control(KMOD_CMD_RANGE_NORMAL);
        rangeMode.store(120);
    }
    wait_ms(1000, stop);
    v4l2_control(KMOD_CMD_SHUTTER);
    wait_ms(1000, stop);
    setNeedRecal();
    wait_ms(10000, stop);
    v4l2_control(KMOD_CMD_SHUTTER);
    wait_ms(1000, stop);
    setNeedRecal();
}

// Every failure after the device opens releases it again; returns 1 once streaming runs and output
// mode 4 is set.
int kmodule_capture_init()
{
    const THERMAL_SENSOR_PROPERTY *p = get_thermal_sensor_property();
    if (!p || p->width <= 0 || p->height <= 0)
    {
        print("%s:%d thermal sensor not found\n", "kmodule", __LINE__);
        print("Init fail~~\n");
        return 0;
    }
    IMAGEWIDTH = p->width;
    // Four parameter lines follow the picture rows.
    IMAGEHEIGHT = p->height + 4;
    if (!init_v4l2(KMODULE_DEVICE))
    {
        print("Init fail~~\n");
        v4l2_release();
        return 0;
    }
    print("[%s:%d] kmodule resolution (%d  %d) \n", "kmodule", __LINE__, IMAGEWIDTH, IMAGEHEIGHT);
    try
    {
        temperatureTable.assign(KMOD_TABLE_SIZE, 0.0f);
        temperatureData.assign(KMOD_HEADER_VALUES + size_t(IMAGEWIDTH) * size_t(IMAGEHEIGHT - 4), 0.0f);
        if (!setup_picture_processing(IMAGEWIDTH, IMAGEHEIGHT - 4))
            throw std::bad_alloc();
    }
    catch (const std::bad_alloc &)
    {
        print("Out of memory\n");
        v4l2_release();
        return 0;
    }
    if (!v4l2_grab())
    {
        print("grab fail~~\n");
        v4l2_release();
        return 0;
    }
    print("[%s:%d] OUTPUTMODE = %d \n", "kmodule", __LINE__, 4);
    if (!v4l2_control(KMOD_CMD_OUTPUT_MODE4))
    {
        print("control fail~~\n");
        v4l2_release();
        return 0;
    }
    // The periodic actions count from this start, and the first good frame builds the table.
    delayy = 0;
    g_frame_valid.store(1);
    // Temperatures are shown only through a table made from this module's
    // calibration: the first frame builds it.
    g_table_built = false;
    g_need_recal.store(1);
    {
        std::lock_guard lk(g_param_lock);
        gKmodule_prev_param = KMODULE_PARAM{};
    }
    return 1;
}

// why may be null. Returns a pointer into temperatureData that stays valid until the next call or
// stop; otherwise returns nullptr and sets the status.
float *kmodule_capture_frame(int *why)
{
    int dummy;
    int &status = why ? *why : dummy;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (g_fd < 0 || xioctl(VIDIOC_DQBUF, &b) == -1 || b.index >= unsigned(g_mapped))
    {
        status = KMOD_FRAME_NONE;
        return nullptr;
    }
    // Every dequeued frame lowers the hold, even one that is then discarded.
    if (g_hold.load() > 0)
        g_hold.fetch_sub(1);
    const int c = ++delayy;
    const int right = g_frame_valid.load();
    const size_t want = size_t(IMAGEWIDTH) * size_t(IMAGEHEIGHT) * 2;
    // A wrong size gives KMOD_FRAME_BROKEN; a save in progress gives KMOD_FRAME_HELD.
    if (b.bytesused != want || !right)
    {
        requeue(b.index);
        print("throw data (bytesused = %d rightData = %d)\n", int(b.bytesused), right);
        status = right ? KMOD_FRAME_BROKEN : KMOD_FRAME_HELD;
        return nullptr;
    }
    const auto *frame = static_cast<const uint16_t *>(g_buffers[b.index].start);
    const uint16_t *lines = frame + size_t(IMAGEHEIGHT - 4) * size_t(IMAGEWIDTH);
    parse_lines(frame);

    // c runs from 1 to 9001 before the reset, so the shutter fires at 30 and 4530, and the rebuild
    // at 55, 1555, … 7555 follows each shutter by 25 frames.
    if (c % 4500 == 30)
    {
        print("[%s : %d] About to Shutter calibrate !!! delayy = %d\n", "kmodule_capture_frame", __LINE__, c);
        if (!v4l2_control(KMOD_CMD_SHUTTER))
            print("shutter fail~~\n");
    }
    // A requested rebuild also runs here, whatever the count.
    if (c % 1500 == 55 || g_need_recal.load())
    {
        g_need_recal.store(0);
        thermometryT4Line(IMAGEWIDTH, IMAGEHEIGHT, temperatureTable.data(), lines, &floatFpaTmp, &g_correction,
                          &g_reflected, &g_air, &g_humidity, &g_emissivity, &g_distance, cameraLens, kShutterFix,
                          rangeMode.load());
        g_table_built = true;
        std::lock_guard lk(g_param_lock);
        gKmodule_prev_param.fpa = floatFpaTmp;
    }
    if (c > 9000)
        delayy = 0;
    if (!g_table_built)
    {
        requeue(b.index);
        status = KMOD_FRAME_NO_TABLE;
        return nullptr;
    }
    // Converts the raw pixels through the table; the buffer is requeued right after, since nothing
    // reads it later.
    int rc = thermometrySearch(IMAGEWIDTH, IMAGEHEIGHT, temperatureTable.data(), frame, temperatureData.data(),
                               rangeMode.load(), 4);
    requeue(b.index);
    if (rc != 0)
    {
        status = KMOD_FRAME_BROKEN;
        return nullptr;
    }
    {
        std::lock_guard lk(g_param_lock);
        // The header values of the conversion go into the shared report.
        std::memcpy(gKmodule_prev_param.header, temperatureData.data(), sizeof gKmodule_prev_param.header);
    }
    status = KMOD_FRAME_OK;
    return temperatureData.data() + KMOD_HEADER_VALUES;
}

// Frees the frame store but keeps the table and the picture-processing slots.
void kmodule_capture_stop()
{
    v4l2_release();
    temperatureData.clear();
    temperatureData.shrink_to_fit();
}
