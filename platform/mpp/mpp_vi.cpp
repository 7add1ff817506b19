// Video input, ISP, 3A registration, the imx307 sensor object and the MIPI
// receiver driver of the media-platform stand-in. An enabled VI channel runs a
// thread that takes pictures from the picture source at the sensor's rate,
// stamps them (microseconds on a regular grid) and hands them to what is bound.
#include "devroot.h"
#include "frame_grid.h"
#include "mpp_internal.h"
#include "picture_source.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace mpp
{
namespace
{
// Errors made here carry the VI module id, while IspErr below carries the ISP id, so a caller can
// tell which layer refused a call.
HI_S32 Err(MPP_ERR_CODE_E e) { return MPP_DEF_ERR(HI_ID_VI, e); }
HI_S32 IspErr(MPP_ERR_CODE_E e) { return MPP_DEF_ERR(HI_ID_ISP, e); }

// Per-channel state: attrSet and attr come from SetChnAttr, and EnableChn starts worker.
// StopChnLocked joins it and empties both frame lists.
struct ViChn
{
    bool attrSet = false;
    bool enabled = false;
    VI_CHN_ATTR_S attr{};
    std::thread worker;
    // Atomic because SourceThread polls it once per loop without holding gLock.
    std::atomic<bool> stop{false};
    // Frames kept by the rate control wait here for HI_MPI_VI_GetChnFrame. SourceThread fills it
    // under gLock, and PushBounded caps it by u32Depth.
    std::deque<FramePtr> queue;
    // Frames handed out by GetChnFrame and not yet released. Its size goes to FetchErr, and
    // ReleaseHeld removes entries from it.
    std::vector<FramePtr> userHeld;
};

// A channel can be enabled only on a pipe that is both created and started.
struct Pipe
{
    bool created = false;
    bool started = false;
    VI_PIPE_ATTR_S attr{};
    ViChn chn[VI_MAX_CHN_NUM];
};

// attrSet must be true before EnableDev succeeds, and bind is accepted only while the device is
// enabled.
struct Dev
{
    bool attrSet = false;
    bool enabled = false;
    VI_DEV_ATTR_S attr{};
    VI_DEV_BIND_PIPE_S bind{};
};

// Setup runs memInit, then pubSet, then inited. running is true while a caller is blocked in
// HI_MPI_ISP_Run, and exitReq releases it.
struct Isp
{
    bool memInit = false;
    bool pubSet = false;
    bool inited = false;
    bool running = false;
    bool exitReq = false;
    ISP_PUB_ATTR_S pub{};
    ISP_CTRL_PARAM_S ctrl{1, 0, 0, 0, 0};
    ISP_EXPOSURE_ATTR_S exposure{};
    bool aeReg = false, awbReg = false;
};

// gLock guards every table in this file. gCond is notified on new frames, channel stops and ISP
// exit, and each waiter rechecks its own predicate.
std::mutex gLock;
std::condition_variable gCond;
Dev gDev[VI_MAX_DEV_NUM];
// Never destroyed: a source thread may outlive static destruction at exit.
Pipe *const gPipe = new Pipe[VI_MAX_PIPE_NUM];
Isp gIsp[VI_MAX_PIPE_NUM];

// Negative ids fail too, because both bounds are checked.
bool PipeOk(VI_PIPE p) { return p >= 0 && p < VI_MAX_PIPE_NUM; }
bool ChnOk(VI_CHN c) { return c >= 0 && c < VI_MAX_CHN_NUM; }

// Argument checks of the channel calls, in the order they report them: pipe,
// channel, pointer.
HI_S32 CheckArgs(VI_PIPE pipe, VI_CHN chn, bool ptrOk = true) { return ArgErr(HI_ID_VI, PipeOk(pipe), ChnOk(chn), ptrOk); }
// The same for the ISP calls of a pipe.
HI_S32 CheckIspArgs(VI_PIPE pipe, bool ptrOk = true) { return ArgErr(HI_ID_ISP, PipeOk(pipe), true, ptrOk); }

// The word "stall" in <root>/tmp/simvi makes the sensor deliver no pictures
// (looked at every 200 ms); removing it brings them back.
class StallSwitch
{
  public:
    // The file is reread at most once per 200 ms, and the cached answer is returned in between.
    // Each reread starts from false, so a missing file or no matching word clears the stall. Words
    // are read at up to 31 characters, so a longer word is split into pieces.
    bool Stalled()
    {
        auto now = std::chrono::steady_clock::now();
        if (now >= next_) {
            next_ = now + std::chrono::milliseconds(200);
            stalled_ = false;
            if (FILE *f = DEV_fopen("/tmp/simvi", "r")) {
                char word[32];
                while (!stalled_ && std::fscanf(f, "%31s", word) == 1)
                    stalled_ = std::strcmp(word, "stall") == 0;
                std::fclose(f);
            }
        }
        return stalled_;
    }

  private:
    std::chrono::steady_clock::time_point next_{};
    bool stalled_ = false;
};

// Size and rate are read once under the lock, so changes to the ISP frame rate take effect only
// after the channel is re-enabled. Odd sizes are rounded down to even, for example 1921x1081
// becomes 1920x1080. fps stays at 30 unless a public attribute with a rate between 1 and 120 is
// set.
void SourceThread(VI_PIPE pipe, VI_CHN chn)
{
    ViChn *c;
    HI_U32 w, h;
    double fps = 30.0;
    {
        std::lock_guard lk(gLock);
        // The pointer stays usable: gPipe is never freed, and SetChnAttr refuses while the channel
        // is enabled, so attr is stable for the thread's life.
        c = &gPipe[pipe].chn[chn];
        w = c->attr.stSize.u32Width & ~1u;
        h = c->attr.stSize.u32Height & ~1u;
        if (gIsp[pipe].pubSet && gIsp[pipe].pub.f32FrameRate >= 1.0f && gIsp[pipe].pub.f32FrameRate <= 120.0f)
            fps = gIsp[pipe].pub.f32FrameRate;
    }
    char name[16];
    std::snprintf(name, sizeof name, "viSource%d", pipe);
    pthread_setname_np(pthread_self(), name);
    std::unique_ptr<PictureSource> src;
    // A non-empty environment variable selects a V4L2 device. If the variable is unset or empty,
    // or the device source cannot be made, a test pattern is used.
    if (const char *dev = std::getenv("IPCAM_V4L2_DEVICE"); dev && *dev)
        src = MakeV4l2Source(dev, w, h);
    if (!src)
        src = MakeTestPattern(w, h);
    RateCtrl rate;
    // Capture times lie on the sensor's frame grid.
    const FrameGrid grid(fps);
    // One frame period, used only for the stall sleep. For example, 25 fps gives 40,000,000 ns.
    const uint64_t periodNs = (uint64_t)(1e9 / fps);
    uint64_t n = 0;
    StallSwitch stall;
    while (!c->stop.load()) {
        // A source that does not pace itself is timed by the grid, and n takes the value grid.Wait
        // returns.
        if (!src->Paced())
            n = grid.Wait(n);
        VIDEO_FRAME_INFO_S info;
        // While stalled, no buffer is allocated and nothing is delivered. A paced source sleeps
        // one period instead of reading, so the loop does not spin.
        bool stalled = stall.Stalled();
        if (stalled && src->Paced())
            std::this_thread::sleep_for(std::chrono::nanoseconds(periodNs)); // the device is not read
        VB_BLK blk = stalled ? VB_INVALID_HANDLE : AllocFrame(w, h, &info);
        if (blk != VB_INVALID_HANDLE) {
            auto f = std::make_shared<Frame>();
            f->blk = blk;
            f->info = info;
            f->info.enModId = HI_ID_VI;
            if (src->Fill(f->info.stVFrame, n, &f->changed)) {
                // The time reference is twice the frame index: n = 0, 1, 2 gives 0, 2, 4.
                f->info.stVFrame.u32TimeRef = (HI_U32)(n * 2);
                // Paced sources are stamped with the monotonic clock at fill time. The others use
                // the grid time of n, so their stamps are evenly spaced.
                f->info.stVFrame.u64PTS = src->Paced() ? MonoUs() : grid.At(n);
                bool keep;
                {
                    std::lock_guard lk(gLock);
                    // The rate decision and the push share the lock with SetChnAttr and
                    // GetChnFrame, which read the same attributes and queue.
                    keep = rate.Keep(c->attr.stFrameRate.s32SrcFrameRate, c->attr.stFrameRate.s32DstFrameRate);
                    if (keep)
                        PushBounded(c->queue, c->attr.u32Depth, f);
                }
                // Waking readers and delivering to bound receivers happen after the lock is
                // dropped.
                if (keep) {
                    gCond.notify_all();
                    Deliver(MPP_CHN_S{HI_ID_VI, pipe, chn}, f);
                }
            }
        }
        // n advances even when the loop was stalled, Fill failed or the rate control dropped the
        // frame.
        n++;
    }
}

// The caller holds lk. The lock is released during the join, because the worker takes gLock for
// every frame and would deadlock otherwise. The thread is moved out first, so a second caller
// finds nothing joinable. Finally, waiters in GetChnFrame are woken and see the channel disabled.
void StopChnLocked(std::unique_lock<std::mutex> &lk, ViChn &c)
{
    c.enabled = false;
    c.stop = true;
    if (c.worker.joinable()) {
        std::thread t = std::move(c.worker);
        lk.unlock();
        t.join();
        lk.lock();
    }
    c.queue.clear();
    c.userHeld.clear();
    gCond.notify_all();
}
} // namespace

// Every channel thread is stopped before the tables are cleared. Each ISP gets exitReq, so a
// blocked Run returns. The running flag, AE/AWB registration, ctrl and exposure are left as they
// are.
void ViReset()
{
    std::unique_lock lk(gLock);
    for (int pi = 0; pi < VI_MAX_PIPE_NUM; pi++)
        for (auto &c : gPipe[pi].chn)
            StopChnLocked(lk, c);
    for (int pi = 0; pi < VI_MAX_PIPE_NUM; pi++) {
        Pipe &p = gPipe[pi];
        p.created = p.started = false;
        for (auto &c : p.chn)
            c.attrSet = false;
    }
    for (auto &d : gDev)
        d = Dev{};
    for (auto &i : gIsp) {
        i.exitReq = true;
        i.memInit = i.pubSet = i.inited = false;
    }
    gCond.notify_all();
}
} // namespace mpp

using namespace mpp;

// A zero width or height is rejected. Attributes cannot change while the device is enabled.
HI_S32 HI_MPI_VI_SetDevAttr(VI_DEV dev, const VI_DEV_ATTR_S *attr)
{
    if (dev < 0 || dev >= VI_MAX_DEV_NUM)
        return Err(EN_ERR_INVALID_DEVID);
    if (!attr)
        return Err(EN_ERR_NULL_PTR);
    if (attr->stSize.u32Width == 0 || attr->stSize.u32Height == 0)
        return Err(EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lk(gLock);
    if (gDev[dev].enabled)
        return Err(EN_ERR_NOT_PERM);
    gDev[dev].attr = *attr;
    gDev[dev].attrSet = true;
    return HI_SUCCESS;
}

// Needs SysReady and attributes set first. Enabling an already enabled device succeeds.
HI_S32 HI_MPI_VI_EnableDev(VI_DEV dev)
{
    if (dev < 0 || dev >= VI_MAX_DEV_NUM)
        return Err(EN_ERR_INVALID_DEVID);
    if (!SysReady())
        return Err(EN_ERR_SYS_NOTREADY);
    std::lock_guard lk(gLock);
    if (!gDev[dev].attrSet)
        return Err(EN_ERR_NOT_CONFIG);
    gDev[dev].enabled = true;
    return HI_SUCCESS;
}

// Succeeds for any valid id, even one never enabled, and keeps attr and bind.
HI_S32 HI_MPI_VI_DisableDev(VI_DEV dev)
{
    if (dev < 0 || dev >= VI_MAX_DEV_NUM)
        return Err(EN_ERR_INVALID_DEVID);
    std::lock_guard lk(gLock);
    gDev[dev].enabled = false;
    return HI_SUCCESS;
}

// The pipe count must be between 1 and VI_MAX_PIPE_NUM, and each listed id must be valid. The
// device must already be enabled, and the whole struct is copied.
HI_S32 HI_MPI_VI_SetDevBindPipe(VI_DEV dev, const VI_DEV_BIND_PIPE_S *bind)
{
    if (dev < 0 || dev >= VI_MAX_DEV_NUM)
        return Err(EN_ERR_INVALID_DEVID);
    if (!bind)
        return Err(EN_ERR_NULL_PTR);
    if (bind->u32Num == 0 || bind->u32Num > VI_MAX_PIPE_NUM)
        return Err(EN_ERR_ILLEGAL_PARAM);
    for (HI_U32 i = 0; i < bind->u32Num; i++)
        if (!PipeOk(bind->PipeId[i]))
            return Err(EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lk(gLock);
    if (!gDev[dev].enabled)
        return Err(EN_ERR_NOT_PERM);
    gDev[dev].bind = *bind;
    return HI_SUCCESS;
}

// An invalid pipe reports EN_ERR_INVALID_DEVID, and a second create reports EN_ERR_EXIST.
HI_S32 HI_MPI_VI_CreatePipe(VI_PIPE pipe, const VI_PIPE_ATTR_S *attr)
{
    if (!PipeOk(pipe))
        return Err(EN_ERR_INVALID_DEVID);
    if (!attr)
        return Err(EN_ERR_NULL_PTR);
    if (attr->u32MaxW == 0 || attr->u32MaxH == 0)
        return Err(EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lk(gLock);
    if (gPipe[pipe].created)
        return Err(EN_ERR_EXIST);
    gPipe[pipe].created = true;
    gPipe[pipe].attr = *attr;
    return HI_SUCCESS;
}

// Refused while started. Channel attributes survive the destroy.
HI_S32 HI_MPI_VI_DestroyPipe(VI_PIPE pipe)
{
    if (!PipeOk(pipe))
        return Err(EN_ERR_INVALID_DEVID);
    std::lock_guard lk(gLock);
    if (!gPipe[pipe].created)
        return Err(EN_ERR_UNEXIST);
    if (gPipe[pipe].started)
        return Err(EN_ERR_NOT_PERM);
    gPipe[pipe].created = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_StartPipe(VI_PIPE pipe)
{
    if (!PipeOk(pipe))
        return Err(EN_ERR_INVALID_DEVID);
    std::lock_guard lk(gLock);
    if (!gPipe[pipe].created)
        return Err(EN_ERR_UNEXIST);
    // Starting again succeeds and changes nothing.
    gPipe[pipe].started = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_StopPipe(VI_PIPE pipe)
{
    if (!PipeOk(pipe))
        return Err(EN_ERR_INVALID_DEVID);
    std::unique_lock lk(gLock);
    if (!gPipe[pipe].created)
        return Err(EN_ERR_UNEXIST);
    // Each channel thread is joined before the pipe stops counting as started.
    for (auto &c : gPipe[pipe].chn)
        StopChnLocked(lk, c);
    gPipe[pipe].started = false;
    return HI_SUCCESS;
}

// Only YVU semiplanar 4:2:0 is accepted, with each side from 16 to 8192 and a depth from 0 to 8.
// The pipe must exist and the channel must be disabled. The pointer check works on attr converted
// to bool.
HI_S32 HI_MPI_VI_SetChnAttr(VI_PIPE pipe, VI_CHN chn, const VI_CHN_ATTR_S *attr)
{
    if (HI_S32 r = CheckArgs(pipe, chn, attr))
        return r;
    if (attr->enPixelFormat != PIXEL_FORMAT_YVU_SEMIPLANAR_420 || attr->stSize.u32Width < 16 ||
        attr->stSize.u32Height < 16 || attr->stSize.u32Width > 8192 || attr->stSize.u32Height > 8192 ||
        attr->u32Depth > 8)
        return Err(EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lk(gLock);
    if (!gPipe[pipe].created)
        return Err(EN_ERR_UNEXIST);
    ViChn &c = gPipe[pipe].chn[chn];
    if (c.enabled)
        return Err(EN_ERR_NOT_PERM);
    c.attr = *attr;
    c.attrSet = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_GetChnAttr(VI_PIPE pipe, VI_CHN chn, VI_CHN_ATTR_S *attr)
{
    if (HI_S32 r = CheckArgs(pipe, chn, attr))
        return r;
    std::lock_guard lk(gLock);
    // Reports EN_ERR_NOT_CONFIG until SetChnAttr has succeeded.
    if (!gPipe[pipe].chn[chn].attrSet)
        return Err(EN_ERR_NOT_CONFIG);
    *attr = gPipe[pipe].chn[chn].attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_EnableChn(VI_PIPE pipe, VI_CHN chn)
{
    if (HI_S32 r = CheckArgs(pipe, chn))
        return r;
    std::lock_guard lk(gLock);
    Pipe &p = gPipe[pipe];
    ViChn &c = p.chn[chn];
    // A missing pipe or channel attribute reports EN_ERR_NOT_CONFIG, while a stopped pipe reports
    // EN_ERR_NOT_PERM.
    if (!p.created || !c.attrSet)
        return Err(EN_ERR_NOT_CONFIG);
    if (!p.started)
        return Err(EN_ERR_NOT_PERM);
    // A second enable returns success without starting another thread.
    if (c.enabled)
        return HI_SUCCESS;
    c.enabled = true;
    // stop is cleared before the thread starts; left set from an earlier stop, the new thread
    // would exit at once.
    c.stop = false;
    c.worker = std::thread(SourceThread, pipe, chn);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_DisableChn(VI_PIPE pipe, VI_CHN chn)
{
    if (HI_S32 r = CheckArgs(pipe, chn))
        return r;
    std::unique_lock lk(gLock);
    StopChnLocked(lk, gPipe[pipe].chn[chn]);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_GetChnFrame(VI_PIPE pipe, VI_CHN chn, VIDEO_FRAME_INFO_S *frame, HI_S32 milli)
{
    if (HI_S32 r = CheckArgs(pipe, chn, frame))
        return r;
    std::unique_lock lk(gLock);
    ViChn &c = gPipe[pipe].chn[chn];
    // Waits up to milli for a frame or a disable. FetchErr then picks the error from the enabled
    // flag, depth, an empty queue and the held count.
    WaitReady(gCond, lk, milli, [&] { return !c.enabled || !c.queue.empty(); });
    if (HI_S32 r = FetchErr(HI_ID_VI, c.enabled, c.attr.u32Depth, c.queue.empty(), c.userHeld.size()))
        return r;
    // On success the frame moves from the queue to userHeld, and the caller gets a copy of its
    // info.
    FramePtr f = c.queue.front();
    c.queue.pop_front();
    c.userHeld.push_back(f);
    *frame = f->info;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_ReleaseChnFrame(VI_PIPE pipe, VI_CHN chn, const VIDEO_FRAME_INFO_S *frame)
{
    if (HI_S32 r = CheckArgs(pipe, chn, frame))
        return r;
    std::lock_guard lk(gLock);
    // A frame that does not match a held entry is reported as an illegal parameter.
    return ReleaseHeld(gPipe[pipe].chn[chn].userHeld, *frame) ? HI_SUCCESS : Err(EN_ERR_ILLEGAL_PARAM);
}

// ---------------------------------------------------------------- ISP

HI_S32 HI_MPI_ISP_MemInit(VI_PIPE pipe)
{
    if (!PipeOk(pipe))
        return IspErr(EN_ERR_INVALID_DEVID);
    std::lock_guard lk(gLock);
    // This is the first ISP setup step, and repeating it is harmless.
    gIsp[pipe].memInit = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_SetPubAttr(VI_PIPE pipe, const ISP_PUB_ATTR_S *attr)
{
    if (HI_S32 r = CheckIspArgs(pipe, attr))
        return r;
    // Rates above 0 and up to 120 are accepted, but SourceThread uses the rate only when it is at
    // least 1.
    if (attr->stWndRect.u32Width == 0 || attr->stWndRect.u32Height == 0 || attr->f32FrameRate <= 0.0f ||
        attr->f32FrameRate > 120.0f)
        return IspErr(EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lk(gLock);
    if (!gIsp[pipe].memInit)
        return IspErr(EN_ERR_NOT_PERM);
    gIsp[pipe].pub = *attr;
    gIsp[pipe].pubSet = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_GetPubAttr(VI_PIPE pipe, ISP_PUB_ATTR_S *attr)
{
    if (HI_S32 r = CheckIspArgs(pipe, attr))
        return r;
    std::lock_guard lk(gLock);
    if (!gIsp[pipe].pubSet)
        return IspErr(EN_ERR_NOT_CONFIG);
    *attr = gIsp[pipe].pub;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_Init(VI_PIPE pipe)
{
    if (!PipeOk(pipe))
        return IspErr(EN_ERR_INVALID_DEVID);
    std::lock_guard lk(gLock);
    Isp &i = gIsp[pipe];
    // Needs MemInit and SetPubAttr. Clearing exitReq makes a later Run block.
    if (!i.memInit || !i.pubSet)
        return IspErr(EN_ERR_NOT_CONFIG);
    i.inited = true;
    i.exitReq = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_Run(VI_PIPE pipe)
{
    if (!PipeOk(pipe))
        return IspErr(EN_ERR_INVALID_DEVID);
    std::unique_lock lk(gLock);
    Isp &i = gIsp[pipe];
    // Run after Exit, without a new Init, reports EN_ERR_NOT_PERM. A second concurrent Run on the
    // same pipe reports EN_ERR_BUSY.
    if (!i.inited)
        return IspErr(EN_ERR_NOT_PERM);
    if (i.running)
        return IspErr(EN_ERR_BUSY);
    i.running = true;
    // The wait releases gLock, so the rest of the API keeps working while Run blocks, until Exit
    // or ViReset sets exitReq.
    gCond.wait(lk, [&] { return i.exitReq; });
    i.running = false;
    gCond.notify_all();
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_Exit(VI_PIPE pipe)
{
    if (!PipeOk(pipe))
        return IspErr(EN_ERR_INVALID_DEVID);
    std::lock_guard lk(gLock);
    Isp &i = gIsp[pipe];
    // The setup flags are cleared, so the next round must start again from MemInit.
    i.exitReq = true;
    i.inited = false;
    i.memInit = false;
    i.pubSet = false;
    gCond.notify_all();
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_GetCtrlParam(VI_PIPE pipe, ISP_CTRL_PARAM_S *param)
{
    if (HI_S32 r = CheckIspArgs(pipe, param))
        return r;
    std::lock_guard lk(gLock);
    *param = gIsp[pipe].ctrl;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_SetCtrlParam(VI_PIPE pipe, const ISP_CTRL_PARAM_S *param)
{
    if (HI_S32 r = CheckIspArgs(pipe, param))
        return r;
    // A statistics interval of 0 is rejected.
    if (param->u32StatIntvl == 0)
        return IspErr(EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lk(gLock);
    if (gIsp[pipe].inited)
        return IspErr(EN_ERR_NOT_PERM); // set before the ISP starts
    gIsp[pipe].ctrl = *param;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_GetExposureAttr(VI_PIPE pipe, ISP_EXPOSURE_ATTR_S *attr)
{
    if (HI_S32 r = CheckIspArgs(pipe, attr))
        return r;
    std::lock_guard lk(gLock);
    // Exposure can be read or written only while inited, and nothing else in this file reads it.
    if (!gIsp[pipe].inited)
        return IspErr(EN_ERR_NOT_PERM);
    *attr = gIsp[pipe].exposure;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_SetExposureAttr(VI_PIPE pipe, const ISP_EXPOSURE_ATTR_S *attr)
{
    if (HI_S32 r = CheckIspArgs(pipe, attr))
        return r;
    std::lock_guard lk(gLock);
    if (!gIsp[pipe].inited)
        return IspErr(EN_ERR_NOT_PERM);
    gIsp[pipe].exposure = *attr;
    return HI_SUCCESS;
}

// The lib id must equal the pipe, and the name must match the expected one, compared only within
// acLibName. Registering twice reports EN_ERR_EXIST, and removing an unregistered library reports
// EN_ERR_UNEXIST.
static HI_S32 AlgRegister(VI_PIPE pipe, const ALG_LIB_S *lib, bool ae, bool on)
{
    if (HI_S32 r = CheckIspArgs(pipe, lib))
        return r;
    const char *want = ae ? "hisi_ae_lib" : "hisi_awb_lib";
    if (lib->s32Id != pipe || std::strncmp(lib->acLibName, want, sizeof lib->acLibName) != 0)
        return IspErr(EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lk(gLock);
    bool &flag = ae ? gIsp[pipe].aeReg : gIsp[pipe].awbReg;
    if (on && flag)
        return IspErr(EN_ERR_EXIST);
    if (!on && !flag)
        return IspErr(EN_ERR_UNEXIST);
    flag = on;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_AE_Register(VI_PIPE pipe, const ALG_LIB_S *lib) { return AlgRegister(pipe, lib, true, true); }
HI_S32 HI_MPI_AE_UnRegister(VI_PIPE pipe, const ALG_LIB_S *lib) { return AlgRegister(pipe, lib, true, false); }
HI_S32 HI_MPI_AWB_Register(VI_PIPE pipe, const ALG_LIB_S *lib) { return AlgRegister(pipe, lib, false, true); }
HI_S32 HI_MPI_AWB_UnRegister(VI_PIPE pipe, const ALG_LIB_S *lib) { return AlgRegister(pipe, lib, false, false); }

// ---------------------------------------------------------------- the imx307 sensor library

namespace
{
// Per-pipe sensor registration flag and bus number. They are atomic because they are written
// without gLock.
std::atomic<int> gSnsRegistered[VI_MAX_PIPE_NUM];
std::atomic<int> gSnsBus[VI_MAX_PIPE_NUM];

// Only records the registration; ae and awb are checked for null and not otherwise used.
HI_S32 Imx307Register(VI_PIPE pipe, ALG_LIB_S *ae, ALG_LIB_S *awb)
{
    if (!PipeOk(pipe) || !ae || !awb)
        return IspErr(EN_ERR_ILLEGAL_PARAM);
    gSnsRegistered[pipe] = 1;
    return HI_SUCCESS;
}

HI_S32 Imx307Unregister(VI_PIPE pipe, ALG_LIB_S *ae, ALG_LIB_S *awb)
{
    if (!PipeOk(pipe) || !ae || !awb)
        return IspErr(EN_ERR_ILLEGAL_PARAM);
    gSnsRegistered[pipe] = 0;
    return HI_SUCCESS;
}

HI_S32 Imx307SetBus(VI_PIPE pipe, ISP_SNS_COMMBUS_U bus)
{
    if (!PipeOk(pipe))
        return IspErr(EN_ERR_ILLEGAL_PARAM);
    // Only the s8I2cDev member of the bus union is kept.
    gSnsBus[pipe] = bus.s8I2cDev;
    return HI_SUCCESS;
}
} // namespace

// Filled positionally, so the order must match the member order of ISP_SNS_OBJ_S: register,
// unregister, set bus.
ISP_SNS_OBJ_S stSnsImx307Obj = {Imx307Register, Imx307Unregister, Imx307SetBus};

// ---------------------------------------------------------------- MIPI receiver driver

int MIPI_DEV_Open(const char *path, int flags)
{
    // Only this exact path opens; any other path fails with ENOENT.
    if (!path || std::strcmp(path, "/dev/hi_mipi") != 0) {
        errno = ENOENT;
        return -1;
    }
    // A real descriptor, so that close() and descriptor accounting behave.
    return open("/dev/null", (flags & O_ACCMODE) | O_CLOEXEC);
}

// fd is checked only for being negative. Each known request reads one HI_U32 from the start of arg
// through memcpy, so alignment does not matter. Values above 1 give EINVAL, unknown requests give
// ENOTTY, and nothing is stored.
int MIPI_DEV_Ioctl(int fd, unsigned long request, const void *arg)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    switch (request) {
    case HI_MIPI_SET_DEV_ATTR: {
        HI_U32 dev;
        std::memcpy(&dev, arg, sizeof dev);
        if (dev > 1) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    case HI_MIPI_SET_HS_MODE: {
        HI_U32 mode;
        std::memcpy(&mode, arg, sizeof mode);
        if (mode > 1) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    case HI_MIPI_RESET_SENSOR:
    case HI_MIPI_UNRESET_SENSOR:
    case HI_MIPI_RESET_MIPI:
    case HI_MIPI_UNRESET_MIPI:
    case HI_MIPI_ENABLE_MIPI_CLOCK:
    case HI_MIPI_DISABLE_MIPI_CLOCK:
    case HI_MIPI_ENABLE_SENSOR_CLOCK:
    case HI_MIPI_DISABLE_SENSOR_CLOCK: {
        HI_U32 v;
        std::memcpy(&v, arg, sizeof v);
        if (v > 1) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

// Closes the /dev/null descriptor that MIPI_DEV_Open returned.
int MIPI_DEV_Close(int fd) { return close(fd); }
