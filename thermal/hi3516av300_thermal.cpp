// Thermal/visible composite and the VPSS channels of the thermal path (see
// hi3516av300_thermal.h): channel set-up, frame helpers, IVE copies and
// blends, crops, the composite thread and the life cycle of the composite
// and OSD threads.
#include "hi3516av300_thermal.h"

#include "media/hi3516a300_comm.h"
#include "model_property.h"
#include "qx_log.h"
#include "thermal_api.h"
#include "thermal_osd.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

// Stop words: 0 running, 1 stop asked, 2 stopped. They start at 2, so stop_threads returns at once
// when no thread was ever started.
std::atomic<int> gThermalCompositeThreadStop{2};
std::atomic<int> gPrimaryOSDThreadStop{2};
std::atomic<int> gSecondaryOSDThreadStop{2};

// Frame failures repeat every millisecond while a group has no pictures: the
// first one and then one in a thousand are logged.
#define THERMAL_LOG_REPEATED(fmt, ...) THERMAL_LOG_EVERY(1000, LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace
{
// The query result that ive_wait treats as "job not finished" and retries; any other result ends
// the wait.
constexpr HI_S32 kIveQueryTimeout = (HI_S32)0xA01D8041u;
// Group 0 is the visible sensor's group; groups 1 and 2 carry the thermal colour and grey
// pictures; groups 3 and 4 feed the primary and secondary streams.
constexpr int kThermalGroupColor = 1;
constexpr int kThermalGroupGrey = 2;
constexpr int kGroupPrimary = 3;
constexpr int kGroupSecondary = 4;
// The "g/c" notes in this file name group g, channel c.
constexpr int kChnFull = 3;   // 0/3, 1/3, 2/3, 3/3
constexpr int kChnScaled = 4; // 0/4, 4/4

// The threads are detached and never joined; they are ended only through their stop words.
pthread_t g_composite_thread;
pthread_t g_primary_thread;
pthread_t g_secondary_thread;
// StartVideo and StopVideo hold this lock, so a stop never runs halfway through a start, and the
// reverse.
std::mutex g_life_lock; // start and stop never interleave

// Composite-thread state (one composite thread at a time).
struct CompositeState
{
    int scale[4] = {-1000, -1000, -1000, -1000}; // CMOS x, y, thermal x, y
    int ldc_cmos = INT_MIN;
    int ldc_thermal = INT_MIN;
    // True while group 0 channel 0 is bound straight to group 3. The primary stream then gets the
    // visible picture directly, and the composite sends nothing to group 3.
    bool visible_bound = false;
} g_comp;

std::mutex g_visible_only_lock;
// Whether groups 5 and 6 are bound to the visible picture. It has its own lock, separate from the
// thread life cycle.
bool g_visible_only = false;

uint8_t *Ptr(HI_U64 v)
{
    return reinterpret_cast<uint8_t *>(uintptr_t(v));
}

bool has_visible_sensor()
{
    // Every model video type except 4 counts as having a visible sensor.
    return get_model_video_type() != 4;
}

// A channel size from 640 x 480 plus a scale setting, kept between 16 and the
// channel's limit.
int scaled_size(int base, int scale, int limit)
{
    // Long, so that adding the scale cannot overflow int. Example: 640 + 101 with limit 1920 gives
    // 741, which is rounded down to the even 740; 640 - 700 gives -60, which is raised to 16.
    long v = long(base) + scale;
    v = std::clamp<long>(v, 16, limit);
    return int(v) & ~1;
}

// Waits for an IVE job; time-outs of the query are retried (bounded).
HI_S32 ive_wait(IVE_HANDLE handle, const char *what)
{
    HI_BOOL finish = HI_FALSE;
    HI_S32 ret;
    // The query blocks on each call. After 20000 time-outs (at least 2 s of sleeps), the last
    // time-out code is returned.
    for (int tries = 0; tries < 20000; ++tries)
    {
        ret = HI_MPI_IVE_Query(handle, &finish, HI_TRUE);
        if (ret != kIveQueryTimeout)
            return ret;
        // With a null what, the retries are silent; the blend passes null.
        if (what)
            LOG_ERR("%s failed,ret=0x%x!", what, unsigned(ret));
        usleep(100);
    }
    return ret;
}

// Rectangle of w x h at (sx, sy) in a picture of sw x sh copied to (dx, dy)
// of a picture of dw x dh: cut to both pictures, even positions and sizes.
// False when nothing is left.
bool clip_rect(int &sx, int &sy, int &dx, int &dy, int &w, int &h, int sw, int sh, int dw, int dh, bool even)
{
    // Negative positions move the rectangle's start inside both pictures.
    if (sx < 0)
    {
        w += sx;
        dx -= sx;
        sx = 0;
    }
    if (sy < 0)
    {
        h += sy;
        dy -= sy;
        sy = 0;
    }
    if (dx < 0)
    {
        w += dx;
        sx -= dx;
        dx = 0;
    }
    if (dy < 0)
    {
        h += dy;
        sy -= dy;
        dy = 0;
    }
    // AND with ~1 rounds down, negatives included. Chroma rows and interleaved pairs need even
    // positions.
    const int mask = even ? ~1 : ~0;
    sx &= mask;
    sy &= mask;
    dx &= mask;
    dy &= mask;
    // Example: sw 100, dw 80, sx -10, dx 5, w 100. The first block gives w 90, dx 15, sx 0;
    // masking gives dx 14; w = min(90, 100, 66) = 66.
    long lw = std::min<long>({long(w), long(sw) - sx, long(dw) - dx});
    long lh = std::min<long>({long(h), long(sh) - sy, long(dh) - dy});
    // A rectangle pushed entirely outside either picture ends as a negative length; clamped to 0,
    // it yields false.
    w = int(std::max<long>(lw, 0)) & mask;
    h = int(std::max<long>(lh, 0)) & mask;
    return w > 0 && h > 0;
}

HI_S32 dma_rect(const uint8_t *src, int src_stride, uint8_t *dst, int dst_stride, int w, int h)
{
    IVE_DATA_S s{}, d{};
    s.u64PhyAddr = s.u64VirAddr = HI_U64(uintptr_t(src));
    s.u32Stride = HI_U32(src_stride);
    s.u32Width = HI_U32(w);
    s.u32Height = HI_U32(h);
    d.u64PhyAddr = d.u64VirAddr = HI_U64(uintptr_t(dst));
    d.u32Stride = HI_U32(dst_stride);
    d.u32Width = HI_U32(w);
    d.u32Height = HI_U32(h);
    IVE_DMA_CTRL_S ctrl{};
    ctrl.enMode = IVE_DMA_MODE_DIRECT_COPY;
    IVE_HANDLE handle;
    HI_S32 ret = HI_MPI_IVE_DMA(&handle, &s, &d, &ctrl, HI_TRUE);
    if (ret != HI_SUCCESS)
    {
        LOG_ERR("HI_MPI_IVE_DMA failed,ret=0x%x!", unsigned(ret));
        return ret;
    }
    return ive_wait(handle, "HI_MPI_IVE_DMA");
}

HI_S32 set_ext_size(int group, int chn, int w, int h)
{
    VPSS_EXT_CHN_ATTR_S a;
    HI_S32 ret = HI_MPI_VPSS_GetExtChnAttr(group, chn, &a);
    if (ret != HI_SUCCESS)
    {
        LOG_ERR("HI_MPI_VPSS_GetChnAttr failure! 0x%X", unsigned(ret));
        return ret;
    }
    // The channel is left untouched when it already has the size, so the per-pass call costs only
    // one read.
    if (int(a.u32Width) == w && int(a.u32Height) == h)
        return HI_SUCCESS;
    a.u32Width = HI_U32(w);
    a.u32Height = HI_U32(h);
    ret = HI_MPI_VPSS_SetExtChnAttr(group, chn, &a);
    if (ret != HI_SUCCESS)
        LOG_ERR("HI_MPI_VPSS_SetExtChnAttr failed with %#x", unsigned(ret));
    return ret;
}

// Size of an extended channel, or 0 x 0 when it cannot be read.
void ext_size(int group, int chn, int *w, int *h)
{
    VPSS_EXT_CHN_ATTR_S a;
    // A failed read reports 0 x 0, which never matches a wanted size, so the caller then tries to
    // set the size.
    if (HI_MPI_VPSS_GetExtChnAttr(group, chn, &a) == HI_SUCCESS)
    {
        *w = int(a.u32Width);
        *h = int(a.u32Height);
    }
    else
        *w = *h = 0;
}

// Step 3: channel sizes; false after a failure (the rest of the step is
// skipped for this pass).
bool update_channel_sizes()
{
    const int s[4] = {thermal_get_initial_param_integer(THERMAL_PARAM_CMOS_SCALEX),
                      thermal_get_initial_param_integer(THERMAL_PARAM_CMOS_SCALEY),
                      thermal_get_initial_param_integer(THERMAL_PARAM_THERMAL_SCALEX),
                      thermal_get_initial_param_integer(THERMAL_PARAM_THERMAL_SCALEY)};
    // Group 0 channel 4 (visible, scaled) and group 1 channel 3 (thermal colour) are sized only
    // when one of the four scale settings differs from the last values seen.
    if (!std::equal(s, s + 4, g_comp.scale))
    {
        std::copy(s, s + 4, g_comp.scale);
        LOG_INFO("(%d  %d)  (%d  %d)", s[0], s[1], s[2], s[3]);
        if (set_ext_size(0, kChnScaled, scaled_size(640, s[0], 1920), scaled_size(480, s[1], 1080)) != HI_SUCCESS)
            return false;
        if (set_ext_size(kThermalGroupColor, kChnFull, scaled_size(640, s[2], 1920), scaled_size(480, s[3], 1080)) !=
            HI_SUCCESS)
            return false;
    }
    int w, h;
    // The grey thermal channel is always kept at 640 x 480, whatever its settings say.
    ext_size(kThermalGroupGrey, kChnFull, &w, &h);
    if (w != 640 || h != 480)
    {
        LOG_INFO("(%d %d) ==> (%d %d)", w, h, 640, 480);
        if (set_ext_size(kThermalGroupGrey, kChnFull, 640, 480) != HI_SUCCESS)
            return false;
    }
    // Stream 0 drives group 3 channel 3, and stream 1 drives group 4 channel 4.
    for (int stream = 0; stream < 2; ++stream)
    {
        int group = stream == 0 ? kGroupPrimary : kGroupSecondary;
        int chn = stream == 0 ? kChnFull : kChnScaled;
        int ew = 0, eh = 0;
        thermal_get_enc_width_height(stream, &ew, &eh);
        // Odd encoder sizes are rounded down to even. A size under 16 in either direction, such as
        // an unset 0 x 0, leaves the channel as it is.
        ew &= ~1;
        eh &= ~1;
        if (ew < 16 || eh < 16)
            continue;
        ext_size(group, chn, &w, &h);
        if (w != ew || h != eh)
        {
            LOG_INFO("Chn_ID = %d  (%d %d) ==> (%d %d)", chn, w, h, ew, eh);
            if (set_ext_size(group, chn, ew, eh) != HI_SUCCESS)
                return false;
        }
    }
    return true;
}

LDC_ATTR_S ldc_attr(int ratio)
{
    LDC_ATTR_S a{};
    a.bAspect = HI_FALSE;
    a.s32XRatio = a.s32YRatio = a.s32XYRatio = 100;
    // The setting is outside input: kept inside what the corrector takes.
    a.s32DistortionRatio = std::clamp(ratio, -300, 500);
    return a;
}

// Step 4; false when the correction cannot be set (the thread then ends).
bool update_ldc()
{
    int cmos = thermal_get_initial_param_integer(THERMAL_PARAM_LDC_RATIO_CMOS);
    int thermal = thermal_get_initial_param_integer(THERMAL_PARAM_LDC_RATIO_THERMAL);
    HI_S32 ret = HI_SUCCESS;
    // The visible correction goes to VI pipe 0 channel 0, and the thermal one to group 1 channel
    // 0. Each is reapplied only when its setting changes.
    if (cmos != g_comp.ldc_cmos)
    {
        g_comp.ldc_cmos = cmos;
        VI_LDC_ATTR_S a{};
        a.bEnable = HI_TRUE;
        a.stAttr = ldc_attr(cmos);
        ret = HI_MPI_VI_SetChnLDCAttr(0, 0, &a);
        if (ret != HI_SUCCESS)
        {
            LOG_ERR("HI_MPI_VI_SetChnLDCAttr failed with %#x", unsigned(ret));
            LOG_ERR("HI3516AV300_VI_Set_LDCAttr err : (0x%x)", unsigned(ret));
        }
    }
    // After a failed visible correction, the thermal one is not tried, and the pass reports
    // failure.
    if (ret == HI_SUCCESS && thermal != g_comp.ldc_thermal)
    {
        g_comp.ldc_thermal = thermal;
        VPSS_LDC_ATTR_S a{};
        a.bEnable = HI_TRUE;
        a.stAttr = ldc_attr(thermal);
        ret = HI_MPI_VPSS_SetChnLDCAttr(kThermalGroupColor, 0, &a);
        if (ret != HI_SUCCESS)
        {
            LOG_ERR("HI_MPI_VPSS_SetChnLDCAttr failed with %#x", unsigned(ret));
            LOG_ERR("HI3516AV300_VPSS_Set_LDCAttr err : (0x%x)", unsigned(ret));
        }
    }
    if (ret != HI_SUCCESS)
    {
        LOG_ERR("HI3516AV300_Thermal_update_vpss_channel err : (0x%x)", unsigned(-1));
        return false;
    }
    return true;
}

struct Frames
{
    VIDEO_FRAME_INFO_S cmos{};  // 0/4
    VIDEO_FRAME_INFO_S color{}; // 1/3
    VIDEO_FRAME_INFO_S bw{};    // 2/3
    VIDEO_FRAME_INFO_S full{};  // 0/3
    // These flags record which frames were actually obtained, so release returns only those.
    // Because it clears them, a second release does nothing.
    bool has_cmos = false, has_color = false, has_bw = false, has_full = false;

    void release()
    {
        if (has_cmos)
            HI3516AV300_Thermal_ReleaseFrame(0, kChnScaled, &cmos);
        if (has_color)
            HI3516AV300_Thermal_ReleaseFrame(kThermalGroupColor, kChnFull, &color);
        if (has_bw)
            HI3516AV300_Thermal_ReleaseFrame(kThermalGroupGrey, kChnFull, &bw);
        if (has_full)
            HI3516AV300_Thermal_ReleaseFrame(0, kChnFull, &full);
        has_cmos = has_color = has_bw = has_full = false;
    }
};

int fw(const VIDEO_FRAME_INFO_S &f)
{
    return int(f.stVFrame.u32Width);
}
int fh(const VIDEO_FRAME_INFO_S &f)
{
    return int(f.stVFrame.u32Height);
}

// Copies luma and chroma of a rectangle between two frames.
void copy_frame_rect(const VIDEO_FRAME_INFO_S &src, int sx, int sy, VIDEO_FRAME_INFO_S &dst, int dx, int dy, int w,
                     int h)
{
    IVE_IMAGE_S s, d;
    HI3516AV300_Thermal_make_image_from_VideoFrame(&s, &src);
    HI3516AV300_Thermal_make_image_from_VideoFrame(&d, &dst);
    HI3516AV300_Thermal_IVE_DMA_Copy(&s, sx, sy, w, h, &d, dx, dy, w, h, 0);
    // Mode 0 copies luma and mode 2 copies the interleaved chroma of the same rectangle.
    HI3516AV300_Thermal_IVE_DMA_Copy(&s, sx, sy, w, h, &d, dx, dy, w, h, 2);
}

// Step 7: composition into 0/3 (visible models).
void compose(Frames &fr, int mode, int mh, int mv, int cmos_mh, int cmos_mv)
{
    VIDEO_FRAME_INFO_S &full = fr.full;
    const int W3 = fw(full), H3 = fh(full);
    const int TW = fw(fr.color), TH = fh(fr.color);
    const int W4 = fw(fr.cmos), H4 = fh(fr.cmos);
    // Mode 1 copies the visible area under the overlay into the overlay position. Modes 2 and 3
    // paste the thermal colour picture at (mh, mv). Mode 4 lays the scaled visible picture at
    // (cmos_mh, cmos_mv) and blends the thermal picture over it at (mh, mv). Sizes are cut to what
    // fits: with W3 1920, mh 1500 and TW 640, the width is 420.
    switch (mode)
    {
    case 1:
    {
        int x = std::max(mh - cmos_mh, 0), y = std::max(mv - cmos_mv, 0);
        copy_frame_rect(fr.cmos, x, y, full, mh, mv, std::min(W4 - x, TW), std::min(H4 - y, TH));
        break;
    }
    case 2:
    case 3:
        copy_frame_rect(fr.color, 0, 0, full, mh, mv, std::min(W3 - mh, TW), std::min(H3 - mv, TH));
        break;
    case 4:
    {
        copy_frame_rect(fr.cmos, 0, 0, full, cmos_mh, cmos_mv, std::min(W3 - cmos_mh, W4), std::min(H3 - cmos_mv, H4));
        uint16_t x, y;
        HI3516AV300_Thermal_blend_weights(thermal_get_initial_param_integer(THERMAL_PARAM_ALPHA_BLENDING), &x, &y);
        int w = std::min(W3 - mh, TW), h = std::min(H3 - mv, TH);
        IVE_IMAGE_S vis, th;
        HI3516AV300_Thermal_make_image_from_VideoFrame(&vis, &full);
        HI3516AV300_Thermal_make_image_from_VideoFrame(&th, &fr.color);
        // The blend works on luma only; the next line then gives the overlay the thermal picture's
        // chroma.
        HI3516AV300_Thermal_IVE_Blend(&vis, mh, mv, w, h, &th, x, y);
        HI3516AV300_Thermal_IVE_DMA_Copy(&th, 0, 0, w, h, &vis, mh, mv, w, h, 2);
        break;
    }
    default:
        LOG_ERR("Invalid composition mode (%d)", mode);
        break;
    }
}

// The picture of a display mode and its crop; false for a mode the stream
// does not have.
bool output_of(Frames &fr, int mode, bool primary, bool visible, int mh, int mv, int cmos_mh, int cmos_mv,
               VIDEO_FRAME_INFO_S **out, int crop[4])
{
    // Example without a visible sensor: mode 2 gives the grey picture; modes 1 to 4 give the
    // colour picture; modes 5 and 6 give the colour picture only on the primary stream.
    if (!visible)
    {
        // Without a visible sensor the modes that name its pictures show the
        // thermal colour picture.
        if (mode == 2)
            *out = &fr.bw;
        else if ((mode >= 1 && mode <= 4) || (primary && (mode == 5 || mode == 6)))
            *out = &fr.color;
        else
            return false;
        crop[0] = crop[1] = 0;
        crop[2] = fw(**out);
        crop[3] = fh(**out);
        return true;
    }
    const int TW = fw(fr.color), TH = fh(fr.color);
    switch (mode)
    {
    // The crop shows the visible area under the thermal overlay: it starts at the overlay's offset
    // from the scaled picture and has the thermal picture's size.
    case 1:
        *out = &fr.cmos;
        crop[0] = std::max(mh - cmos_mh, 0);
        crop[1] = std::max(mv - cmos_mv, 0);
        crop[2] = TW;
        crop[3] = TH;
        return true;
    case 2:
        *out = &fr.bw;
        break;
    case 3:
        *out = &fr.color;
        break;
    case 4:
        *out = &fr.full;
        crop[0] = mh;
        crop[1] = mv;
        crop[2] = TW;
        crop[3] = TH;
        return true;
    case 5:
        if (!primary)
            return false;
        *out = &fr.cmos;
        break;
    case 6:
        if (!primary)
            return false;
        *out = &fr.full;
        break;
    default:
        return false;
    }
    crop[0] = crop[1] = 0;
    crop[2] = fw(**out);
    crop[3] = fh(**out);
    return true;
}

void send_output(Frames &fr, int group, int mode, bool primary, bool visible, int mh, int mv, int cmos_mh,
                 int cmos_mv)
{
    VIDEO_FRAME_INFO_S *pic = nullptr;
    int crop[4];
    if (!output_of(fr, mode, primary, visible, mh, mv, cmos_mh, cmos_mv, &pic, crop))
    {
        LOG_ERR("Invalid comp mode(%d)", mode);
        return;
    }
    // Only the frame description is copied; the buffers stay those of fr and are released by the
    // step after sending.
    VIDEO_FRAME_INFO_S out = *pic;
    // Without a visible sensor the group's crop is not set, so whatever crop it last had stays.
    if (visible)
        HI3516AV300_VPSS_set_crop(group, crop[0], crop[1], crop[2], crop[3]);
    HI3516AV300_Thermal_SendFrame_to_VPSS(group, &out);
}

void name_thread(const char *name)
{
    // Linux refuses names over 15 characters: such a thread keeps its name.
    pthread_setname_np(pthread_self(), name);
}

void *HI3516AV300_Thermal_composite_thread_function(void *)
{
    name_thread("thermalPrimary");
    HI3516AV300_Thermal_composite_reset();
    int w = 0, h = 0;
    thermal_get_enc_width_height(0, &w, &h);
    bool cmos = has_visible_sensor();
    // In test mode, or at an overlay resolution, the primary stream is fed by the composite
    // instead of by the direct binding.
    if (cmos && thermal_get_initial_param_integer(THERMAL_PARAM_OVERLAY_TEST_MODE) == 0 &&
        !check_is_overlay_resolution(w, h))
    {
        if (HI3516A300_COMM_VPSS_Bind_VPSS(0, 0, kGroupPrimary, 0) == HI_SUCCESS)
            g_comp.visible_bound = true;
    }
    LOG_INFO("resolution (%d  %d),  CMOS? (%d)", w, h, cmos ? 1 : 0);
    // The stop word was set to 0 by the starter: a stop asked before this
    // line is seen by the loop and never overwritten here.
    while (gThermalCompositeThreadStop.load() == 0)
    {
        if (HI3516AV300_Thermal_composite_step() < 0)
            break;
    }
    // Unbound before the word reads 2, so stop_threads returns only after the binding is gone.
    if (g_comp.visible_bound)
    {
        HI3516A300_COMM_VPSS_UnBind_VPSS(0, 0, kGroupPrimary, 0);
        g_comp.visible_bound = false;
    }
    LOG_INFO("Exited !!! ");
    // Also reached when a step fails. The thread then reads stopped on its own, and a later stop
    // asks nothing of it.
    gThermalCompositeThreadStop.store(2);
    return nullptr;
}

// Starts one detached thread; on failure its stop word reads "stopped".
void start_thread(pthread_t *slot, void *(*fn)(void *), std::atomic<int> &stop, const char *failure)
{
    // Set to 0 before creation, so that the new thread's loop runs, and so that a stop_threads
    // right after this waits for it.
    stop.store(0);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        perror("Attribute creation failed");
        // On every failure path, the word goes back to 2 so that stop_threads never waits for a
        // thread that does not exist.
        stop.store(2);
        return;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
    {
        perror("Setting detached attribute failed");
        pthread_attr_destroy(&attr);
        stop.store(2);
        return;
    }
    int rc = pthread_create(slot, &attr, fn, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0)
    {
        // pthread_create returns its error code instead of setting errno, and perror prints errno.
        errno = rc;
        perror(failure);
        stop.store(2);
    }
}

void stop_threads()
{
    std::atomic<int> *words[] = {&gThermalCompositeThreadStop, &gPrimaryOSDThreadStop, &gSecondaryOSDThreadStop};
    // All three threads are asked to stop before any is waited for, so they wind down together.
    for (auto *w : words)
    {
        int running = 0;
        w->compare_exchange_strong(running, 1); // a stopped thread stays "stopped"
    }
    // This waits with no time limit until each word reads 2.
    for (auto *w : words)
        while (w->load() != 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
} // namespace

void HI3516AV300_Thermal_composite_reset()
{
    // A fresh state makes the next pass compare the settings against the start values again.
    g_comp = CompositeState{};
}

int HI3516AV300_Thermal_composite_step()
{
    const bool visible = has_visible_sensor();
    // The result is ignored: a failed resize does not stop the pass, and frames are still taken
    // and sent.
    update_channel_sizes();
    // A lens-correction failure is the only result below 0, and it ends the composite thread.
    if (visible && !update_ldc())
        return -1;

    const int mh = thermal_get_initial_param_integer(THERMAL_PARAM_MH);
    const int mv = thermal_get_initial_param_integer(THERMAL_PARAM_MV);
    const int cmos_mh = thermal_get_initial_param_integer(THERMAL_PARAM_CMOS_MH);
    const int cmos_mv = thermal_get_initial_param_integer(THERMAL_PARAM_CMOS_MV);

    // Frames are taken in a fixed order: visible scaled, thermal colour, thermal grey, visible
    // full. Each get waits up to 1 s. On a failure, the frames already held are released, and 0 is
    // returned after a 1 ms pause, so the loop keeps polling.
    Frames fr;
    HI_S32 ret;
    if (visible)
    {
        if ((ret = HI3516AV300_Thermal_GetFrame_from_VPSS(0, kChnScaled, &fr.cmos)) != HI_SUCCESS)
        {
            THERMAL_LOG_REPEATED("Failed to obtain CMOS Frame (error code = 0x%x)", unsigned(ret));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        }
        fr.has_cmos = true;
    }
    if ((ret = HI3516AV300_Thermal_GetFrame_from_VPSS(kThermalGroupColor, kChnFull, &fr.color)) != HI_SUCCESS)
    {
        THERMAL_LOG_REPEATED("Failed to obtain Thermal Color Frame (error code = 0x%x)", unsigned(ret));
        fr.release();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    fr.has_color = true;
    if ((ret = HI3516AV300_Thermal_GetFrame_from_VPSS(kThermalGroupGrey, kChnFull, &fr.bw)) != HI_SUCCESS)
    {
        THERMAL_LOG_REPEATED("Failed to obtain Thermal BW Frame (error code = 0x%x)", unsigned(ret));
        fr.release();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    fr.has_bw = true;
    if (visible)
    {
        if ((ret = HI3516AV300_Thermal_GetFrame_from_VPSS(0, kChnFull, &fr.full)) != HI_SUCCESS)
        {
            THERMAL_LOG_REPEATED("Failed to obtain CMOS Frame (error code = 0x%x)", unsigned(ret));
            fr.release();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        }
        fr.has_full = true;
    }

    const bool test_mode = thermal_get_initial_param_integer(THERMAL_PARAM_OVERLAY_TEST_MODE) == 1;
    int primary_mode = thermal_get_initial_param_integer(THERMAL_PARAM_DISPLAY_MODE_PRIMARY);
    const int secondary_mode = thermal_get_initial_param_integer(THERMAL_PARAM_DISPLAY_MODE_SECONDARY);
    if (visible)
    {
        // Test mode paints the full visible frame a flat 128 in luma and chroma. The selected
        // primary mode is composed on it, and the result is sent to the primary stream as mode 6.
        if (test_mode)
        {
            const VIDEO_FRAME_S &v = fr.full.stVFrame;
            for (HI_U32 r = 0; r < v.u32Height; ++r)
                std::memset(Ptr(v.u64VirAddr[0]) + size_t(r) * v.u32Stride[0], 128, v.u32Width);
            for (HI_U32 r = 0; r < v.u32Height / 2; ++r)
                std::memset(Ptr(v.u64VirAddr[1]) + size_t(r) * v.u32Stride[1], 128, v.u32Width);
        }
        // Outside test mode, the full frame is always the blended composite.
        compose(fr, test_mode ? primary_mode : 4, mh, mv, cmos_mh, cmos_mv);
        if (test_mode)
            primary_mode = 6;
    }

    if (!g_comp.visible_bound)
        send_output(fr, kGroupPrimary, primary_mode, true, visible, mh, mv, cmos_mh, cmos_mv);
    send_output(fr, kGroupSecondary, secondary_mode, false, visible, mh, mv, cmos_mh, cmos_mv);

    fr.release();
    // A 10 µs pause between passes.
    std::this_thread::sleep_for(std::chrono::microseconds(10));
    return 0;
}

int HI3516AV300_Thermal_InitVideo()
{
    // All six channels get the same 1920 x 1080 NV21 attributes. update_channel_sizes later
    // resizes them. A depth of 2 lets frames be taken from them with GetChnFrame.
    VPSS_EXT_CHN_ATTR_S a{};
    a.s32BindChn = 0;
    a.u32Width = 1920;
    a.u32Height = 1080;
    a.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    a.enVideoFormat = VIDEO_FORMAT_LINEAR;
    a.enDynamicRange = DYNAMIC_RANGE_SDR8;
    a.enCompressMode = COMPRESS_MODE_NONE;
    a.u32Depth = 2;
    a.stFrameRate = {-1, -1};
    const int chans[][2] = {{0, kChnFull}, {0, kChnScaled}, {kThermalGroupColor, kChnFull},
                            {kThermalGroupGrey, kChnFull}, {kGroupPrimary, kChnFull}, {kGroupSecondary, kChnScaled}};
    for (const auto &c : chans)
    {
        HI_S32 ret = HI_MPI_VPSS_SetExtChnAttr(c[0], c[1], &a);
        if (ret != HI_SUCCESS)
        {
            if (c[0] == kThermalGroupColor || c[0] == kThermalGroupGrey)
                LOG_ERR("HI_MPI_VPSS_SetExtChnAttr failed with 0x%x", unsigned(ret));
            else
                LOG_ERR("HI_MPI_VPSS_SetExtChnAttr failed with %#x", unsigned(ret));
            // The first failure ends set-up; the channels enabled before it stay enabled.
            return -1;
        }
        if (HI_MPI_VPSS_EnableChn(c[0], c[1]) != HI_SUCCESS)
        {
            LOG_ERR("Enable vpss chn failed!");
            return -1;
        }
    }
    return 0;
}

int HI3516AV300_Thermal_StartVideo()
{
    std::lock_guard lk(g_life_lock);
    // Threads of an earlier start that nobody stopped end first: there is
    // never more than one of each.
    stop_threads();
    start_thread(&g_composite_thread, HI3516AV300_Thermal_composite_thread_function, gThermalCompositeThreadStop,
                 "g_stThermalCompositeThread creation failed");
    start_thread(&g_primary_thread, HI3516AV300_Thermal_OSD_thread_function_primary, gPrimaryOSDThreadStop,
                 "g_stThermalThreadPrimary creation failed");
    start_thread(&g_secondary_thread, HI3516AV300_Thermal_OSD_thread_function_secondary, gSecondaryOSDThreadStop,
                 "g_stThermalOSDThreadSecondary creation failed");
    return 0;
}

int HI3516AV300_Thermal_StopVideo()
{
    LOG_INFO("Enter %s", __func__);
    std::lock_guard lk(g_life_lock);
    stop_threads();
    return 0;
}

int HI3516AV300_Thermal_SetSyncTime()
{
    return 0;
}

int HI3516AV300_Thermal_StartVisibleOnly()
{
    std::lock_guard lk(g_visible_only_lock);
    // A second call while bound does nothing and succeeds.
    if (g_visible_only)
        return 0;
    HI_S32 a = HI3516A300_COMM_VPSS_Bind_VPSS(0, 0, 5, 0);
    HI_S32 b = HI3516A300_COMM_VPSS_Bind_VPSS(0, 0, 6, 0);
    // Both groups are bound or neither is: a single successful binding is undone.
    if (a != HI_SUCCESS || b != HI_SUCCESS)
    {
        if (a == HI_SUCCESS)
            HI3516A300_COMM_VPSS_UnBind_VPSS(0, 0, 5, 0);
        if (b == HI_SUCCESS)
            HI3516A300_COMM_VPSS_UnBind_VPSS(0, 0, 6, 0);
        return -1;
    }
    g_visible_only = true;
    LOG_INFO("visible picture bound to the encoders' groups 5 and 6");
    return 0;
}

int HI3516AV300_Thermal_StopVisibleOnly()
{
    std::lock_guard lk(g_visible_only_lock);
    if (!g_visible_only)
        return 0;
    HI3516A300_COMM_VPSS_UnBind_VPSS(0, 0, 5, 0);
    HI3516A300_COMM_VPSS_UnBind_VPSS(0, 0, 6, 0);
    g_visible_only = false;
    return 0;
}

int HI3516AV300_Thermal_VisibleOnlyBound()
{
    std::lock_guard lk(g_visible_only_lock);
    return g_visible_only ? 1 : 0;
}

int HI3516AV300_Thermal_GetFrame_from_VPSS(int group, int channel, VIDEO_FRAME_INFO_S *frame)
{
    // Waits up to 1000 ms for a frame.
    HI_S32 ret = HI_MPI_VPSS_GetChnFrame(group, channel, frame, 1000);
    if (ret != HI_SUCCESS)
    {
        THERMAL_LOG_REPEATED("Error to get frame (0x%x) (%d, %d)", unsigned(ret), group, channel);
        return ret;
    }
    VIDEO_FRAME_S &v = frame->stVFrame;
    // The NV21 picture is the luma plane plus a half-size chroma plane, so its size is stride x
    // height x 3 / 2. Example: stride 640 and height 480 give 460800 bytes.
    HI_U32 size = v.u32Stride[0] * v.u32Height * 3 / 2;
    void *virt = HI_MPI_SYS_Mmap(v.u64PhyAddr[0], size);
    if (!virt)
    {
        LOG_ERR("Failed to obtain HI_MPI_SYS_Mmap");
        HI_MPI_VPSS_ReleaseChnFrame(group, channel, frame);
        return -1;
    }
    v.u64VirAddr[0] = HI_U64(uintptr_t(virt));
    // The chroma plane's virtual address is taken from its physical distance to the luma plane
    // within the one mapping.
    v.u64VirAddr[1] = v.u64VirAddr[0] + (v.u64PhyAddr[1] - v.u64PhyAddr[0]);
    return HI_SUCCESS;
}

int HI3516AV300_Thermal_ReleaseFrame(int group, int channel, VIDEO_FRAME_INFO_S *frame)
{
    VIDEO_FRAME_S &v = frame->stVFrame;
    // The size is computed exactly as at mapping, so the frame must come from GetFrame_from_VPSS.
    HI_MPI_SYS_Munmap(Ptr(v.u64VirAddr[0]), v.u32Stride[0] * v.u32Height * 3 / 2);
    HI_S32 ret = HI_MPI_VPSS_ReleaseChnFrame(group, channel, frame);
    if (ret != HI_SUCCESS)
        LOG_ERR("Error to release frame (0x%x) (%d, %d)", unsigned(ret), group, channel);
    return ret;
}

int HI3516AV300_Thermal_SendFrame_to_VPSS(int group, VIDEO_FRAME_INFO_S *frame)
{
    HI_S32 ret = HI_MPI_VPSS_SendFrame(group, 0, frame, 1000);
    if (ret != HI_SUCCESS)
        LOG_ERR("Failed to send video frame to VPSS (error code = 0x%x) VpssGrp=%d", unsigned(ret), group);
    return ret;
}

int HI3516AV300_Thermal_make_image_from_VideoFrame(IVE_IMAGE_S *image, const VIDEO_FRAME_INFO_S *frame)
{
    if (!image || !frame)
        return -1;
    const VIDEO_FRAME_S &v = frame->stVFrame;
    // The image is zeroed first, so after a failure its addresses are 0 and the copy and blend
    // calls refuse it.
    std::memset(image, 0, sizeof *image);
    if (!v.u64PhyAddr[0] || !v.u64VirAddr[0])
    {
        LOG_ERR("Failed to make image : Invalid Video Frame");
        return -1;
    }
    image->enType = IVE_IMAGE_TYPE_U8C1;
    image->au64PhyAddr[0] = v.u64PhyAddr[0];
    image->au64VirAddr[0] = v.u64VirAddr[0];
    image->au32Stride[0] = v.u32Stride[0];
    image->au64PhyAddr[1] = v.u64PhyAddr[1];
    image->au64VirAddr[1] = v.u64VirAddr[1];
    image->au32Stride[1] = v.u32Stride[1];
    image->u32Width = v.u32Width;
    image->u32Height = v.u32Height;
    return 0;
}

int HI3516AV300_Thermal_IVE_DMA_Copy(const IVE_IMAGE_S *src, int src_x, int src_y, int src_w, int src_h,
                                     const IVE_IMAGE_S *dst, int dst_x, int dst_y, int dst_w, int dst_h, int mode)
{
    if (mode != 0 && mode != 1 && mode != 2)
    {
        LOG_ERR("Invalid DMA Copy mode (%d) ", mode);
        // An unknown mode returns the mode itself; that is non-zero except for values the check
        // already accepts.
        return mode;
    }
    if (!src || !dst || !src->au64VirAddr[0] || !dst->au64VirAddr[0])
        return -1;
    if (mode == 1)
    {
        // The whole picture: luma, then chroma.
        int r = HI3516AV300_Thermal_IVE_DMA_Copy(src, 0, 0, int(src->u32Width), int(src->u32Height), dst, 0, 0,
                                                 int(dst->u32Width), int(dst->u32Height), 0);
        if (r != 0)
            return r;
        return HI3516AV300_Thermal_IVE_DMA_Copy(src, 0, 0, int(src->u32Width), int(src->u32Height), dst, 0, 0,
                                                int(dst->u32Width), int(dst->u32Height), 2);
    }
    // The copied size is the smaller of the two requested sizes, before clipping.
    int w = std::min(src_w, dst_w), h = std::min(src_h, dst_h);
    int sx = src_x, sy = src_y, dx = dst_x, dy = dst_y;
    if (mode == 2)
    {
        // Chroma rows y/2 .. y/2 + h/2 of the interleaved plane: the rectangle
        // is taken in luma coordinates whose rows start at even lines.
        sy = src_y / 2 * 2;
        dy = dst_y / 2 * 2;
    }
    if (!clip_rect(sx, sy, dx, dy, w, h, int(src->u32Width), int(src->u32Height), int(dst->u32Width),
                   int(dst->u32Height), mode == 2))
        return 0;
    if (mode == 0)
        return dma_rect(Ptr(src->au64VirAddr[0]) + size_t(sy) * src->au32Stride[0] + sx, int(src->au32Stride[0]),
                        Ptr(dst->au64VirAddr[0]) + size_t(dy) * dst->au32Stride[0] + dx, int(dst->au32Stride[0]), w,
                        h);
    if (!src->au64VirAddr[1] || !dst->au64VirAddr[1])
        return -1;
    return dma_rect(Ptr(src->au64VirAddr[1]) + size_t(sy / 2) * src->au32Stride[1] + sx, int(src->au32Stride[1]),
                    Ptr(dst->au64VirAddr[1]) + size_t(dy / 2) * dst->au32Stride[1] + dx, int(dst->au32Stride[1]), w,
                    h / 2);
}

int HI3516AV300_Thermal_IVE_Blend(const IVE_IMAGE_S *visible, int vx, int vy, int w, int h,
                                  const IVE_IMAGE_S *thermal, uint16_t weight_x, uint16_t weight_y)
{
    if (!visible || !thermal || !visible->au64VirAddr[0] || !thermal->au64VirAddr[0])
        return -1;
    int sx = 0, sy = 0, dx = vx, dy = vy;
    // The thermal picture, taken from its corner, is cut to where it lands on the visible picture.
    if (!clip_rect(sx, sy, dx, dy, w, h, int(thermal->u32Width), int(thermal->u32Height), int(visible->u32Width),
                   int(visible->u32Height), false))
        return 0;
    auto sub = [&](const IVE_IMAGE_S &img, int x, int y) {
        IVE_IMAGE_S r{};
        r.enType = IVE_IMAGE_TYPE_U8C1;
        r.au64VirAddr[0] = img.au64VirAddr[0] + HI_U64(y) * img.au32Stride[0] + HI_U64(x);
        r.au64PhyAddr[0] = img.au64PhyAddr[0] + HI_U64(y) * img.au32Stride[0] + HI_U64(x);
        r.au32Stride[0] = img.au32Stride[0];
        r.u32Width = HI_U32(w);
        r.u32Height = HI_U32(h);
        return r;
    };
    // The destination is the visible area itself, so the blend is written in place.
    IVE_IMAGE_S a = sub(*visible, dx, dy), b = sub(*thermal, sx, sy), d = a;
    IVE_ADD_CTRL_S ctrl{weight_x, weight_y};
    IVE_HANDLE handle;
    HI_S32 ret = HI_MPI_IVE_Add(&handle, &a, &b, &d, &ctrl, HI_TRUE);
    if (ret != HI_SUCCESS)
    {
        LOG_ERR("HI_MPI_IVE_Add failed,ret=0x%x!", unsigned(ret));
        return ret;
    }
    return ive_wait(handle, nullptr);
}

void HI3516AV300_Thermal_blend_weights(int alpha_x1000, uint16_t *weight_x, uint16_t *weight_y)
{
    // The second weight fills the rest of 65536; for x 0 it is 65535, the largest uint16. Example:
    // 16384 gives x 16384 and y 49152.
    int x = std::clamp(alpha_x1000, 0, 65000);
    if (weight_x)
        *weight_x = uint16_t(x);
    if (weight_y)
        *weight_y = uint16_t(x == 0 ? 65535 : 65536 - x);
}

int HI3516AV300_VPSS_set_crop(int group, int x, int y, int w, int h)
{
    x = std::max(x, 0);
    y = std::max(y, 0);
    VPSS_CROP_INFO_S c{};
    HI_S32 ret = HI_MPI_VPSS_GetGrpCrop(group, &c);
    // The crop is rewritten only when it differs from the one set; a failed read always leads to a
    // write.
    if (ret == HI_SUCCESS && c.bEnable && c.enCropCoordinate == VPSS_CROP_ABS_COOR && c.stCropRect.s32X == x &&
        c.stCropRect.s32Y == y && int(c.stCropRect.u32Width) == w && int(c.stCropRect.u32Height) == h)
        return 0;
    c.bEnable = HI_TRUE;
    c.enCropCoordinate = VPSS_CROP_ABS_COOR;
    c.stCropRect.s32X = x;
    c.stCropRect.s32Y = y;
    // A negative size becomes 0.
    c.stCropRect.u32Width = HI_U32(std::max(w, 0));
    c.stCropRect.u32Height = HI_U32(std::max(h, 0));
    ret = HI_MPI_VPSS_SetGrpCrop(group, &c);
    if (ret != HI_SUCCESS)
    {
        LOG_ERR("HI_MPI_VPSS_SetGrpCrop fail (0x%x)", unsigned(ret));
        return -1;
    }
    return 0;
}
