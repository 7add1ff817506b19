// The video interface over the media bring-up.
#include "QX_VIO_Export.h"
#include "hi3516a300_comm.h"
#include "hi_api.h"
#include "model_property.h"
#include "qx_log.h"
#include "resolution.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace
{
// Per encoder channel: the mutex keeps a frame fetch apart from a start or a
// stop. A stop also waits until no fetch still polls the channel's descriptor
// (the descriptor is closed when the channel is destroyed, and its number may
// be reused at once); it wakes such a poll through the channel's own eventfd.
struct VioChannel
{
    std::mutex lock;
    std::condition_variable cond;
    // The number of fetches that have registered and not yet finished their poll. A stop waits
    // until this is 0.
    int pollers = 0;
    // Set for the length of a stop. A fetch waits up to 100 ms for it to clear and otherwise
    // returns 0.
    bool stopping = false;
    // A non-blocking eventfd. A stop writes it to end a pending poll early and drains it
    // afterwards.
    int wakefd = -1;
};

std::atomic<bool> gInitialised{false};
std::atomic<QX_VIO_SNAPSHOT_CALLBACK> gSnapShotCallback{nullptr};
// Sends pictures with index first through first + count - 1 to its callback. A slot with a null
// callback is empty.
struct SnapShotRange
{
    int first = 0, count = 0;
    QX_VIO_SNAPSHOT_CALLBACK callback = nullptr;
};
std::mutex gSnapRangeLock;
SnapShotRange gSnapRanges[4];

// The callback for a picture of `index`: its range's, else the general one.
QX_VIO_SNAPSHOT_CALLBACK SnapShotCallbackFor(int index)
{
    {
        std::lock_guard lk(gSnapRangeLock);
        for (const auto &r : gSnapRanges)
            if (r.callback && index >= r.first && (long long)index - r.first < r.count)
                return r.callback;
    }
    return gSnapShotCallback.load();
}
// The wait given to hi_venc_snapshot for each picture. A request may ask for 1 to 16 frames at an
// interval of 0 to 10000 ms.
constexpr int kSnapShotWaitMs = 2000;
constexpr int kSnapShotMaxFrames = 16;
constexpr int kSnapShotMaxInterval = 10000;
VioChannel gChn[HI_VENC_CHANNELS];

bool ValidChannel(int channel) { return channel >= 0 && channel < HI_VENC_CHANNELS; }

// Every model but the thermal-only ones has a visible picture on the video
// input (an image sensor, or a camera module on the evaluation board's input).
bool VisibleInputModel() { return get_model_supported_video_type() != MODEL_VIDEO_TYPE_THERMAL_ONLY; }
} // namespace

int QX_VIO_Initialization()
{
    // A second call returns success and does nothing. The eventfds are made before the bring-up,
    // and a retry after a failure reuses the ones already open.
    if (gInitialised)
        return QX_VIO_OK;
    for (auto &c : gChn)
        if (c.wakefd < 0)
            c.wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Runs in this order: system, video input (visible models only), VPSS, then the input-to-VPSS
    // bind. The first failure returns with gInitialised still false.
    if (hi_sys_init() < 0) {
        LOG_ERR("hi_venc_sys_init error");
        return QX_VIO_FAIL;
    }
    if (VisibleInputModel() && hi_vi_init() < 0) {
        LOG_ERR("hi_vi_init error");
        return QX_VIO_FAIL;
    }
    if (hi_vpss_init() < 0) {
        LOG_ERR("hi_vpss_init error");
        return QX_VIO_FAIL;
    }
    if (VisibleInputModel() && hi_vi_bind_vpss() < 0) {
        LOG_ERR("hi_vi_bind_vpss error");
        return QX_VIO_FAIL;
    }
    gInitialised = true;
    return QX_VIO_OK;
}

int QX_VIO_Termination()
{
    // The exchange lets exactly one caller do the teardown. A wake descriptor is closed only when
    // no fetch is polling on it.
    if (gInitialised.exchange(false)) {
        HI3516A300_COMM_ISP_Stop(0);
        hi_sys_exit();
        for (auto &c : gChn) {
            std::lock_guard lk(c.lock);
            if (c.wakefd >= 0 && c.pollers == 0) {
                close(c.wakefd);
                c.wakefd = -1;
            }
        }
    }
    return QX_VIO_OK;
}

int QX_VIO_SetVideoEnc(int device, int channel, int video_source, const QX_VIO_ENC_SETTINGS *s)
{
    if (!gInitialised || !ValidChannel(channel) || !s)
        return QX_VIO_FAIL;
    // Disabled settings are accepted and change nothing on the platform.
    if (s->enable == 0) {
        LOG_INFO("[%d:%d] is not Enable", device, channel);
        return QX_VIO_OK;
    }
    if (s->profile > 2)
        return QX_VIO_BAD_PROFILE;
    HI_VENC_PARAMS p{};
    // Codec 0 is passed as 0 and any other codec as 1.
    p.codec = s->codec == 0 ? 0 : 1;
    int32_t w = 0, h = 0;
    int crop = util_get_width_height_from_resolution(&w, &h, s->resolution);
    // A positive result is the number of lines cut from the height.
    if (crop > 0)
        h -= crop;
    p.width = w;
    p.height = h;
    // Preference 0 selects rate mode 1, and any other preference selects 0.
    p.rate_mode = s->preference == 0 ? 1 : 0;
    static const int kProfile[3] = {2, 0, 1}; // High, Baseline, Main -> platform numbering
    p.profile = kProfile[s->profile];
    p.gop = s->iinterval;
    p.frame_rate = (int)util_get_real_fps_from_fps(s->framerate);
    p.quality = s->quality;
    p.bitrate = s->bandwidth;
    LOG_INFO("ch=%d, id=%d, video_input=%d (%d %d %d) (%d %d)", device, channel, video_source, p.frame_rate,
             p.rate_mode, p.bitrate, p.width, p.height);
    hi_video_encoder_params_set(channel, &p);
    return QX_VIO_OK;
}

int QX_VIO_VideoEncStart(int device, int channel)
{
    if (!gInitialised || !ValidChannel(channel))
        return QX_VIO_FAIL;
    // Holding the channel lock keeps a fetch from reading between the start and the bind.
    std::lock_guard lk(gChn[channel].lock);
    if (hi_venc_start(channel) < 0) {
        LOG_ERR("hi_venc_start error");
        return QX_VIO_FAIL;
    }
    if (hi_vpss_bind_venc((unsigned)channel) < 0) {
        LOG_ERR("hi_vpss_bind_venc error");
        return QX_VIO_FAIL;
    }
    return QX_VIO_OK;
}

int QX_VIO_VideoEncStop(int device, int channel)
{
    if (!gInitialised || !ValidChannel(channel))
        return QX_VIO_FAIL;
    VioChannel &c = gChn[channel];
    std::unique_lock lk(c.lock);
    // Marks the stop so that new fetches wait, wakes any poll through the eventfd, then waits
    // until no fetch is polling.
    c.stopping = true;
    uint64_t one = 1;
    if (c.pollers && write(c.wakefd, &one, sizeof one) < 0)
        LOG_WARN("wake of channel %d failed", channel);
    // The wait releases the lock, so polling fetches can take it to lower pollers.
    c.cond.wait(lk, [&] { return c.pollers == 0; });
    uint64_t v;
    // Drains the counter until the non-blocking read fails, so the next poll does not wake at
    // once.
    while (read(c.wakefd, &v, sizeof v) > 0) {
    }
    int ret = QX_VIO_OK;
    if (hi_vpss_unbind_venc((unsigned)channel) < 0) {
        LOG_ERR("hi_vpps_unbind_venc error");
        ret = QX_VIO_FAIL;
    } else if (hi_venc_stop(channel) < 0) {
        LOG_ERR("hi_venc_stop error");
        ret = QX_VIO_FAIL;
    }
    // Cleared on failure too, so fetches waiting on the condition can go on.
    c.stopping = false;
    c.cond.notify_all();
    return ret;
}

// Returns -1 on error, 0 when no frame is ready (a stop lasting over 100 ms, a poll timeout, or a
// wake), and otherwise the result of hi_venc_get_stream.
int QX_VIO_EncGetData(int channel, char **data, int *not_key, uint32_t *ts90k)
{
    if (!gInitialised || !data)
        return -1;
    *data = nullptr;
    if (!ValidChannel(channel))
        return -1;
    VioChannel &c = gChn[channel];
    int fd;
    {
        std::unique_lock lk(c.lock);
        if (!c.cond.wait_for(lk, std::chrono::milliseconds(100), [&] { return !c.stopping; }))
            return 0;
        fd = hi_venc_get_fd(channel);
        if (fd < 0) {
            LOG_WARN("hi_venc_get_fd() error");
            return -1;
        }
        // The poller count is raised under the lock, so a stop cannot tear the channel down until
        // this poll has ended.
        c.pollers++;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {c.wakefd, POLLIN, 0}};
    // The poll runs without the lock, so a stop can take it and write the eventfd; the timeout is
    // 100 ms.
    int r = poll(p, 2, 100);
    {
        std::lock_guard lk(c.lock);
        // The last poller to finish wakes a stop that is waiting for pollers to reach 0.
        if (--c.pollers == 0)
            c.cond.notify_all();
    }
    if (r < 0) {
        LOG_WARN("poll() error");
        return -1;
    }
    // Readiness of the eventfd alone counts as no frame.
    if (r == 0 || !(p[0].revents & POLLIN))
        return 0;
    // The lock is held for the fetch, so a stop cannot run between the poll and the read.
    std::lock_guard lk(c.lock);
    return hi_venc_get_stream(channel, data, not_key, ts90k);
}

int QX_VIO_SetManualExposure(int enable, int value)
{
    // Thermal-only models have no visible picture; a camera module sets its own
    // exposure (over its control line), the SoC's ISP does not run for it.
    if (get_model_supported_video_type() == MODEL_VIDEO_TYPE_THERMAL_ONLY ||
        hi_get_sns_type() == CAMERA_MODULE_BT1120_2M_30FPS_8BIT)
        return 0;
    if (!gInitialised)
        return QX_VIO_FAIL;
    // HI_SUCCESS gives 0 and any other result -1.
    return isp_set_manual_exposure(0, enable, (HI_U32)value) == HI_SUCCESS ? 0 : -1;
}

int QX_VIO_Config_Change(int which, int ch, int id, int param)
{
    LOG_ERR("QX_VIO_Config_Change(which=%d, ch=%d, id=%d, param=%d\n", which, ch, id, param);
    return 0;
}

int QX_VIO_DetectVideo()
{
    LOG_ERR("[NO_IMPL_FUNC:%s]", "QX_VIO_DetectVideo");
    return 0;
}

int QX_VIO_RegistSnapShotCallback(QX_VIO_SNAPSHOT_CALLBACK callback)
{
    gSnapShotCallback = callback;
    return 0;
}

int QX_VIO_RegistSnapShotRange(int first, int count, QX_VIO_SNAPSHOT_CALLBACK callback)
{
    std::lock_guard lk(gSnapRangeLock);
    // Any range with the same first index is removed first, so a null callback only unregisters.
    for (auto &r : gSnapRanges)
        if (r.callback && r.first == first)
            r = {};
    if (!callback)
        return QX_VIO_OK;
    // The count is checked after the removal, so a bad count still removes the old range.
    if (count <= 0)
        return QX_VIO_FAIL;
    // At most four ranges can be held; when all slots are taken the call fails.
    for (auto &r : gSnapRanges)
        if (!r.callback) {
            r = {first, count, callback};
            return QX_VIO_OK;
        }
    return QX_VIO_FAIL;
}

int QX_VIO_SnapShot(int index, int frames, int stream, int interval)
{
    // The callback is chosen before the checks, so an index with no range and no general callback
    // fails.
    QX_VIO_SNAPSHOT_CALLBACK deliver = SnapShotCallbackFor(index);
    if (!gInitialised || !deliver || !ValidChannel(stream) || frames < 1 || frames > kSnapShotMaxFrames ||
        interval < 0 || interval > kSnapShotMaxInterval)
        return QX_VIO_FAIL;
    for (int i = 0; i < frames; i++) {
        // The interval is waited only between pictures: 3 frames at 500 ms sleep twice, about 1 s
        // plus capture time.
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        char *jpeg = nullptr;
        int n = hi_venc_snapshot(stream, kSnapShotWaitMs, &jpeg);
        if (n <= 0) {
            // A result of 0 means no picture came within the wait, and a negative result means the
            // encoder is not running. Pictures already delivered stay delivered.
            LOG_WARN("snapshot of stream %d: %s", stream, n == 0 ? "no picture in time" : "encoder not running");
            return QX_VIO_FAIL;
        }
        deliver(index, jpeg, n);
        // The picture is freed right after the callback returns, so the callback must copy
        // anything it keeps.
        std::free(jpeg);
    }
    return QX_VIO_OK;
}

int QX_VIO_SnapShot2(int index, int frames, int stream) { return QX_VIO_SnapShot(index, frames, stream, 0); }

int QX_VIO_Reset() { return 0; }
int QX_VIO_Tick() { return 0; }
int QX_VIO_ForceI(int, int stream)
{
    if (!gInitialised || !ValidChannel(stream))
        return QX_VIO_FAIL;
    // The first argument is ignored; only the stream selects the encoder.
    return hi_venc_request_idr(stream) == 0 ? QX_VIO_OK : QX_VIO_FAIL;
}
int QX_VIO_Get_Audio_Sample_Rate(int) { return 0; }
int QX_VIO_SetAudioEnc(int, int, const void *) { return 0; }
int QX_VIO_AudioEncStart(int, int) { return 0; }
int QX_VIO_AudioEncStop(int, int) { return 0; }
int QX_VIO_SetAudioGain(int, int, int) { return 0; }
int QX_VIO_Set_Audio_Loopback(int) { return 0; }
int QX_VIO_InputSource(int, int) { return 0; }
int QX_VIO_Get_Input_Width(int) { return 0; }
int QX_VIO_Get_Input_Height(int) { return 0; }
int QX_VIO_Get_Encode_Width(int) { return 0; }
int QX_VIO_Get_Encode_Height(int) { return 0; }
int QX_VIO_SetAVDec(int, int, const void *) { return 0; }
int QX_VIO_AVDecStart(int, int) { return 0; }
int QX_VIO_AVDecStop(int, int) { return 0; }
int QX_VIO_DecPutData(int, const char *, int, int, uint32_t) { return 0; }
int QX_VIO_SetOutput(int, const void *) { return 0; }
int QX_VIO_OutputStart(int) { return 0; }
int QX_VIO_OutputStop(int) { return 0; }
int QX_VIO_GetEncVideoFrameCount(int) { return 0; }
int QX_VIO_GetEncVideoBitRate(int) { return 0; }
int QX_VIO_GetDecVideoFrameCount(int) { return 0; }
int QX_VIO_GetDecVideoBitRate(int) { return 0; }
int QX_VIO_GetEncAudioBitRate(int) { return 0; }
int QX_VIO_GetDecAudioBitRate(int) { return 0; }
int QX_VIO_GetDecAudioAlgorithm(int) { return 0; }
int QX_VIO_GetDecAudioSamplerate(int) { return 0; }
int QX_VIO_GetEncVideoMinFrameCount(int) { return 0; }
int QX_VIO_GetEncVideoMaxFrameCount(int) { return 0; }
int QX_VIO_GetEncVideoMinBitRate(int) { return 0; }
int QX_VIO_GetEncVideoMaxBitRate(int) { return 0; }

// Sets each non-null output to 0, so every burn-in position reads as 0, 0.
static int NoPlace(int *first, int *second)
{
    if (first)
        *first = 0;
    if (second)
        *second = 0;
    return 0;
}
int QX_VIO_GetBurnInOSDPosX(int, int, int, int, int, int *first, int *second) { return NoPlace(first, second); }
int QX_VIO_GetBurnInOSDPosY(int, int, int, int, int, int *first, int *second) { return NoPlace(first, second); }
int QX_VIO_BurnInOSDPut(int, int, int, int, int, const char *, int) { return 0; }
int QX_VIO_BurnInOSDErase(int, int, int) { return 0; }
int QX_VIO_CompositeSetBCS(int, int, int) { return 0; }
int QX_VIO_SetMotionDetection(int, int, int, const uint8_t *, int, int, int, int, const uint8_t *, uint8_t, int, int)
{
    return 0;
}
int QX_VIO_RegistMotionCallback(void (*)(int, int)) { return 0; }
int QX_VIO_MotionCallback(int, int) { return 0; }
int QX_VIO_set_privacy_mask_region(int, int, int, int, int, int, int) { return 0; }
int QX_VIO_RegistThermalCallback(void (*)(int)) { return 0; }
int QX_VIO_ThermalCallback(int) { return 0; }
