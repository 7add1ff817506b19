// Thermal frame store, temperature conversion and unit helpers (see
// thermal_image.h).
#include "thermal_image.h"

#include "qx_log.h"
#include "thermal_api.h"
#include "thermal_device.h"
#include "thermal_glue.h"

extern "C"
{
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

namespace
{
// One chip-memory allocation. virt null means nothing is held, which free_block and alloc_block
// rely on.
struct Block
{
    void *virt = nullptr;
    uint64_t phys = 0;
};

// The store: one raw buffer, per slot a temperature buffer and two pictures.
Block g_raw;
Block g_temp_block[2];
Block g_pic_block[2][2]; // [slot][kind: 0 grey, 1 colour]
// True only for a slot whose temperature buffer and both pictures were allocated. published_slot
// and thermal_image_set_frame_buf_id both refuse a slot that is false.
bool g_slot_ok[2] = {false, false};

THERMAL_FRAME gstThermalFrame[2];
THERMAL_IMAGE gstThermalImage[2][2]; // [slot][kind: 0 grey, 1 colour]

// Published slot id: -1 before the first publish and after uninit. Release stores pair with the
// readers' acquire loads, so a slot's contents written before publishing are visible to a reader
// that sees its id.
std::atomic<int> g_published{-1};
// Only ever 10 or 100, because thermal_image_set_thermal_multiply_unit refuses other values.
std::atomic<int> g_multiply_unit{100};

void free_block(Block &b)
{
    if (b.virt)
        thermal_glue_mmz_free(b.phys, b.virt);
    // Resetting to an empty Block makes a second free_block or uninit of the same block do
    // nothing.
    b = Block{};
}

int alloc_block(Block &b, uint32_t size)
{
    void *virt = nullptr;
    uint64_t phys = 0;
    if (thermal_glue_mmz_alloc(&phys, &virt, size) != 0 || !virt)
        return -1;
    b.virt = virt;
    b.phys = phys;
    return 0;
}

bool valid_slot(int id)
{
    return id == 0 || id == 1;
}

// The published slot when it is usable, else -1.
int published_slot()
{
    int id = g_published.load(std::memory_order_acquire);
    // Checks g_slot_ok as well as the id, so a failed init makes every accessor answer with the
    // no-reading constants.
    return valid_slot(id) && g_slot_ok[id] ? id : -1;
}

bool usable(const THERMAL_FRAME *f, const THERMAL_IMAGE *colour, const THERMAL_IMAGE *grey)
{
    if (!f || !colour || !grey || !f->temperature || !colour->data || !grey->data)
        return false;
    // Odd or tiny sizes are refused because the picture loop writes one V/U pair per 2 x 2 block
    // at column x and x + 1.
    if (f->width < 2 || f->height < 2 || (f->width & 1) || (f->height & 1))
        return false;
    return colour->width == f->width && colour->height == f->height && grey->width == f->width &&
           grey->height == f->height;
}

const uint8_t (*palette_for(int code))[3]
{
    // Logs only when the bad code differs from the previous bad one, so a persistent bad setting
    // logs once instead of every frame.
    static std::atomic<int> last_bad{-1};
    if (code < 0 || code >= THERMAL_PALETTE_COUNT)
    {
        if (last_bad.exchange(code) != code)
            LOG_WARN("Invalid palette code (%d), drawing WhiteHot", code);
        code = 0;
    }
    return gThermalColorBarTable[code];
}

// Fixed bound in kelvin x unit from a kelvin x 100 setting.
int scaled_bound(int kelvin100, int unit)
{
    // 64-bit product before the division, then a clamp. Worked: 37315 (kelvin x 100) at unit 10
    // gives 373150 / 100 = 3731.
    long long v = (long long)kelvin100 * unit / 100;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return int(v);
}

// Both conversions: temperatures first (tracking hottest and coldest), then
// the two pictures.
template <typename TempOf>
int convert_frame(TempOf temp_of, THERMAL_FRAME *f, THERMAL_IMAGE *colour, THERMAL_IMAGE *grey)
{
    if (!usable(f, colour, grey))
    {
        LOG_ERR("Invalid frame buffers");
        return -1;
    }
    const int w = f->width, h = f->height;
    const size_t n = size_t(w) * size_t(h);
    const int unit = thermal_image_get_thermal_multiply_unit();

    // coldest starts above any 16-bit value, so the first pixel always replaces it, even when
    // every pixel reads 65535.
    unsigned hottest = 0, coldest = 1000000;
    size_t hot_i = 0, cold_i = 0;
    uint16_t *temp = f->temperature;
    for (size_t i = 0; i < n; ++i)
    {
        uint16_t t = temp_of(i, unit);
        temp[i] = t;
        // Strict comparisons keep the first pixel in row order when several share the extreme
        // value.
        if (t > hottest)
        {
            hottest = t;
            hot_i = i;
        }
        if (t < coldest)
        {
            coldest = t;
            cold_i = i;
        }
    }

    // Colour range: fixed bounds when switched on, else the range this slot
    // saw at its previous fill. A slot that was never filled has no previous
    // range, so its first frame is drawn over its own range.
    const uint8_t(*pal)[3] = palette_for(thermal_get_initial_param_integer(THERMAL_PARAM_COLORBAR));
    int hi, lo;
    if (thermal_get_initial_param_integer(THERMAL_PARAM_DRU))
        hi = scaled_bound(thermal_get_initial_param_integer(THERMAL_PARAM_TMAX), unit);
    else
        hi = f->filled ? f->hottest : int(hottest);
    if (thermal_get_initial_param_integer(THERMAL_PARAM_DRL))
        lo = scaled_bound(thermal_get_initial_param_integer(THERMAL_PARAM_TMIN), unit);
    else
        lo = f->filled ? f->coldest : int(coldest);
    // The divisor is kept at least 1, so the division stays defined when hi <= lo, for example
    // with crossed fixed bounds or a flat previous frame.
    long long d = (long long)hi - lo;
    if (d < 1)
        d = 1;

    uint8_t *cy = colour->data, *cc = colour->data + n;
    uint8_t *gy = grey->data, *gc = grey->data + n;
    for (int y = 0; y < h; ++y)
    {
        const size_t row = size_t(y) * size_t(w);
        for (int x = 0; x < w; ++x)
        {
            const size_t i = row + size_t(x);
            const int t = temp[i];
            unsigned b;
            if (t <= lo)
                b = 0;
            else if (t >= hi)
                b = 255;
            else
                b = unsigned((((long long)t - lo) * 256) / d);
            // Palette entry 0 is the hottest end, so brightness is reversed for the lookup: b 255
            // (hottest) picks entry 0.
            const uint8_t *e = pal[255 - b];
            gy[i] = uint8_t(b);
            cy[i] = e[0];
            if (!(x & 1) && !(y & 1))
            {
                // Chroma row y / 2 holds w bytes. For an even x, the V,U pair sits at columns x
                // and x + 1 of that row.
                const size_t c = size_t(y / 2) * size_t(w) + size_t(x);
                cc[c] = e[2];     // V
                cc[c + 1] = e[1]; // U
                // Neutral chroma makes the second picture a pure grey ramp of b.
                gc[c] = 128;
                gc[c + 1] = 128;
            }
        }
    }

    // The range is stored only after both pictures were drawn, so the next fill of this slot draws
    // over this frame's range.
    f->hottest = uint16_t(hottest);
    f->coldest = uint16_t(coldest > 65535 ? 65535 : coldest);
    f->hottest_x = int32_t(hot_i % size_t(w));
    f->hottest_y = int32_t(hot_i / size_t(w));
    f->coldest_x = int32_t(cold_i % size_t(w));
    f->coldest_y = int32_t(cold_i / size_t(w));
    // From here on this slot's later fills use the stored range instead of their own.
    f->filled = 1;
    return 0;
}

std::mutex g_scale_lock;
// Shared scaler context, touched only under g_scale_lock and reused while the sizes stay the same.
SwsContext *g_sws = nullptr;
} // namespace

int thermal_image_buffer_init(int width, int height)
{
    LOG_INFO("Lepton Image (%d, %d)", width, height);
    // Even sizes are required by the NV21 pictures. With the 4096 cap, pixels x 2 + 8 fits in 32
    // bits.
    if (width < 2 || height < 2 || (width & 1) || (height & 1) || width > 4096 || height > 4096)
    {
        LOG_ERR("Invalid sensor size (%d, %d)", width, height);
        return -1;
    }
    // Any earlier store is freed and unpublished first, so a re-init with another size never
    // leaves a slot pointing at old buffers.
    thermal_image_uninit();

    const uint32_t pixels = uint32_t(width) * uint32_t(height);
    // Two bytes per raw value plus 8 bytes for the time stamp.
    if (alloc_block(g_raw, pixels * 2 + 8) != 0)
    {
        LOG_ERR("Raw buffer allocation failed");
        return -1;
    }
    int result = 0;
    for (int s = 0; s < 2; ++s)
    {
        THERMAL_FRAME &f = gstThermalFrame[s];
        bool ok = alloc_block(g_temp_block[s], pixels * 2) == 0;
        for (int k = 0; k < 2 && ok; ++k)
            ok = alloc_block(g_pic_block[s][k], pixels * 3 / 2) == 0;
        if (!ok)
        {
            // A slot without all its buffers is never converted into, published or read.
            LOG_ERR("Frame slot %d allocation failed", s);
            free_block(g_temp_block[s]);
            free_block(g_pic_block[s][0]);
            free_block(g_pic_block[s][1]);
            result = -1;
            continue;
        }
        f.temperature = static_cast<uint16_t *>(g_temp_block[s].virt);
        f.phys_addr = g_temp_block[s].phys;
        f.width = width;
        f.height = height;
        for (int k = 0; k < 2; ++k)
        {
            THERMAL_IMAGE &im = gstThermalImage[s][k];
            im.data = static_cast<uint8_t *>(g_pic_block[s][k].virt);
            im.phys_addr = g_pic_block[s][k].phys;
            im.width = width;
            im.height = height;
        }
        g_slot_ok[s] = true;
    }
    // A failure in either slot tears down the whole store, including the raw buffer and a slot
    // that succeeded.
    if (result != 0)
        thermal_image_uninit();
    return result;
}

void thermal_image_uninit()
{
    // Unpublished before the buffers go, so published_slot already answers -1 when they are freed.
    g_published.store(-1, std::memory_order_release);
    free_block(g_raw);
    for (int s = 0; s < 2; ++s)
    {
        g_slot_ok[s] = false;
        free_block(g_temp_block[s]);
        free_block(g_pic_block[s][0]);
        free_block(g_pic_block[s][1]);
        // The zeroed record has filled 0, so the first frame after a re-init is drawn over its own
        // range.
        gstThermalFrame[s] = THERMAL_FRAME{};
        gstThermalImage[s][0] = THERMAL_IMAGE{};
        gstThermalImage[s][1] = THERMAL_IMAGE{};
    }
}

int thermal_image_get_frame_buf_id()
{
    return g_published.load(std::memory_order_acquire);
}

int thermal_image_set_frame_buf_id(int id)
{
    // Worked: id 5 publishes slot 1, id 4 slot 0, and every negative id becomes -1.
    int slot = id < 0 ? -1 : id % 2;
    if (slot >= 0 && !g_slot_ok[slot])
    {
        LOG_ERR("Slot %d has no buffers, not published", slot);
        // On refusal the previous publication stays in force and is returned.
        return g_published.load(std::memory_order_acquire);
    }
    g_published.store(slot, std::memory_order_release);
    return slot;
}

THERMAL_FRAME *thermal_image_get_frame(int id)
{
    if (!valid_slot(id))
    {
        LOG_ERR("Invalid  Buffer ID (%d) ", id);
        return nullptr;
    }
    return &gstThermalFrame[id];
}

THERMAL_IMAGE *thermal_image_get_image(int id, int kind)
{
    if (!valid_slot(id))
    {
        LOG_ERR("Invalid  Buffer ID (%d) ", id);
        return nullptr;
    }
    // Any non-zero kind selects the colour picture at index 1.
    return &gstThermalImage[id][kind ? 1 : 0];
}

uint16_t *thermal_image_get_temperature_buffer(int id)
{
    if (!valid_slot(id))
    {
        LOG_ERR("Invalid  Buffer ID (%d) ", id);
        return nullptr;
    }
    return gstThermalFrame[id].temperature;
}

uint8_t *thermal_image_get_raw_buffer()
{
    // Null before init and after uninit or a failed init.
    return static_cast<uint8_t *>(g_raw.virt);
}

const uint8_t *thermal_image_get_color_bar(int code)
{
    if (code < 0 || code >= THERMAL_PALETTE_COUNT)
    {
        LOG_ERR("Invalid palette code (%d)", code);
        return nullptr;
    }
    return gThermalColorBarTable[code][0];
}

int thermal_image_get_max_position(int *x, int *y)
{
    // Reads only the published slot, so the values come from one complete frame.
    int id = published_slot();
    const THERMAL_FRAME *f = id >= 0 ? &gstThermalFrame[id] : nullptr;
    if (x)
        *x = f ? f->hottest_x : THERMAL_NO_READING_POS;
    if (y)
        *y = f ? f->hottest_y : THERMAL_NO_READING_POS;
    return f ? f->hottest : THERMAL_NO_READING;
}

int thermal_image_get_min_position(int *x, int *y)
{
    int id = published_slot();
    const THERMAL_FRAME *f = id >= 0 ? &gstThermalFrame[id] : nullptr;
    if (x)
        *x = f ? f->coldest_x : THERMAL_NO_READING_POS;
    if (y)
        *y = f ? f->coldest_y : THERMAL_NO_READING_POS;
    return f ? f->coldest : THERMAL_NO_READING;
}

double thermal_image_get_temperature(int x, int y, int kind)
{
    int id = published_slot();
    if (id < 0)
        return THERMAL_NO_READING_POINT;
    const THERMAL_FRAME &f = gstThermalFrame[id];
    // Stored reference points are not limited to the sensor's size: a point
    // outside the frame has no reading.
    if (x < 0 || y < 0 || x >= f.width || y >= f.height)
        return THERMAL_NO_READING_POINT;
    double v = f.temperature[size_t(y) * size_t(f.width) + size_t(x)];
    switch (kind)
    {
    case 0:
        // Kind 0 is kelvin: the stored value divided by the current unit.
        return v / thermal_image_get_thermal_multiply_unit();
    case 1:
        return thermal_util_convert_to_celsius(v);
    case 2:
        return thermal_util_convert_to_fahrenheit(v);
    default:
        return 0.0;
    }
}

int thermal_image_get_center_position(int *x, int *y)
{
    int id = published_slot();
    if (id < 0)
    {
        if (x)
            *x = THERMAL_NO_READING_POS;
        if (y)
            *y = THERMAL_NO_READING_POS;
        return THERMAL_NO_READING;
    }
    const THERMAL_FRAME &f = gstThermalFrame[id];
    // Integer halves. Worked: 160 x 120 gives the centre (80, 60).
    int cx = f.width / 2, cy = f.height / 2;
    if (x)
        *x = cx;
    if (y)
        *y = cy;
    // Kelvin x 100 whatever the multiply unit, in integers so that no
    // rounding of the division drops a hundredth.
    long long v = f.temperature[size_t(cy) * size_t(f.width) + size_t(cx)];
    // Worked: 3731 at unit 10 gives 3731 x 100 / 10 = 37310.
    return int(v * 100 / thermal_image_get_thermal_multiply_unit());
}

int thermal_image_get_ref_xpos_10point(int frame_width, int *step)
{
    int x, s;
    switch (frame_width)
    {
    case 640:
        x = 60, s = 16;
        break;
    case 1024:
        x = 24, s = 8;
        break;
    case 1280:
        x = 80, s = 48;
        break;
    case 1920:
        x = 300, s = 64;
        break;
    default:
        x = 320, s = 48;
        break;
    }
    if (step)
        *step = s;
    // Returns the first column of the reference table and sets the column spacing. thermal_osd
    // places each column step + 80 pixels after the previous one.
    return x;
}

int thermal_image_convert_raw2temperature2yuv(const int16_t *raw, THERMAL_FRAME *frame, THERMAL_IMAGE *colour,
                                              THERMAL_IMAGE *grey)
{
    if (!raw)
        return -1;
    // raw2absolute100 already saturates at 0 and 65535, so the cut to 16 bits loses nothing.
    return convert_frame([raw](size_t i, int unit)
                         { return uint16_t(thermal_device_raw2absolute100(raw[i], unit)); },
                         frame, colour, grey);
}

int32_t thermal_image_celsius_to_raw100(float celsius)
{
    constexpr double kLimit = 10000000.0;
    // Multiplied in double, so very large float values do not overflow before the clamp.
    double v = double(celsius) * 100.0;
    if (std::isnan(v))
        return 0;
    if (v >= kLimit)
        return int32_t(kLimit);
    if (v <= -kLimit)
        return -int32_t(kLimit);
    // Worked: 36.567 C gives 3656, and -0.5 C gives -50.
    return int32_t(v); // truncates toward zero
}

int thermal_image_convert_raw2temperature2yuv_kmodule(const float *celsius, THERMAL_FRAME *frame,
                                                      THERMAL_IMAGE *colour, THERMAL_IMAGE *grey)
{
    if (!celsius)
        return -1;
    return convert_frame(
        [celsius](size_t i, int unit) {
            return uint16_t(
                thermal_device_raw2absolute100(thermal_image_celsius_to_raw100(celsius[i]), unit));
        },
        frame, colour, grey);
}

int thermal_image_set_thermal_multiply_unit(int unit)
{
    if (unit != 10 && unit != 100)
    {
        LOG_ERR("Invalid multiply unit (%d)", unit);
        // A refused unit leaves the current one in force and returns it.
        return g_multiply_unit.load();
    }
    g_multiply_unit.store(unit);
    return unit;
}

int thermal_image_get_thermal_multiply_unit()
{
    return g_multiply_unit.load();
}

double thermal_util_convert_to_celsius(double v)
{
    // Divides by the unit to get kelvin. Worked at unit 100: 30315 gives 30.0 C.
    return v / thermal_image_get_thermal_multiply_unit() - 273.15;
}

double thermal_util_convert_to_fahrenheit(double v)
{
    // Worked at unit 100: 30315 gives 30.0 C, which is 86.0 F.
    return (v / thermal_image_get_thermal_multiply_unit() - 273.15) * 1.8 + 32;
}

int thermal_util_convert_YUYV422_to_YUV420NV12()
{
    return 0;
}

int sw_scaling_nv21(const uint8_t *src, int src_width, int src_height, uint8_t *dst, int dst_width,
                    int dst_height)
{
    // All four sizes must be even because each NV21 chroma pair covers a 2 x 2 block.
    if (!src || !dst || src_width < 2 || src_height < 2 || dst_width < 2 || dst_height < 2 ||
        ((src_width | src_height | dst_width | dst_height) & 1))
        return -1;
    // The lock covers both the context swap and the scaling, so two callers never share a context
    // in use.
    std::lock_guard<std::mutex> lk(g_scale_lock);
    // One context, remade only when the sizes change (a context made for
    // other sizes would read and write outside the pictures).
    g_sws = sws_getCachedContext(g_sws, src_width, src_height, AV_PIX_FMT_NV21, dst_width, dst_height,
                                 AV_PIX_FMT_NV21, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!g_sws)
    {
        std::fprintf(stderr, "(%d  %d) (%d  %d)\n", src_width, src_height, dst_width, dst_height);
        return -1;
    }
    uint8_t *dst_planes[4] = {};
    int dst_strides[4] = {};
    // Alignment 1 puts the chroma plane right after width x height luma bytes, with stride equal
    // to the width, the same layout as the source.
    if (av_image_fill_arrays(dst_planes, dst_strides, dst, AV_PIX_FMT_NV21, dst_width, dst_height, 1) < 0)
        return -1;
    // Source chroma follows its luma directly, and both planes have stride src_width.
    const uint8_t *src_planes[4] = {src, src + size_t(src_width) * size_t(src_height), nullptr, nullptr};
    const int src_strides[4] = {src_width, src_width, 0, 0};
    sws_scale(g_sws, src_planes, src_strides, 0, src_height, dst_planes, dst_strides);
    return 0;
}
