// VPSS groups and channels of the media-platform stand-in: a group crops the
// picture it takes (when a crop is set), every enabled channel (physical or
// extended) takes it at its own size (libswscale), hands it at once to what
// is bound and keeps up to its queue depth for HI_MPI_VPSS_GetChnFrame. A
// queued picture is scaled when it is fetched, into a buffer of the
// fetcher's own, so pictures that nobody fetches cost nothing and a fetched
// picture may be drawn on.
#include "mpp_internal.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace mpp
{
namespace
{
// A picture waiting in a channel's queue, scaled when fetched.
struct Pending
{
    FramePtr src;
    HI_U32 w = 0, h = 0;
};

struct Chn
{
    bool attrSet = false;
    bool enabled = false;
    VPSS_CHN_ATTR_S attr{};
    VPSS_CHN bindChn = 0; // extended channels: the physical channel named
    RateCtrl rate;
    std::deque<Pending> queue;      // for GetChnFrame
    std::vector<FramePtr> userHeld; // fetched, not yet released
    VPSS_LDC_ATTR_S ldc{};
};

struct Grp
{
    bool created = false;
    bool started = false;
    VPSS_GRP_ATTR_S attr{};
    VPSS_CROP_INFO_S crop{};
    RateCtrl rate;
    Chn chn[VPSS_MAX_CHN_NUM];
};

std::mutex gLock;
// One per group: a picture arriving wakes only the fetchers of its group.
std::condition_variable gCond[VPSS_MAX_GRP_NUM];
Grp gGrp[VPSS_MAX_GRP_NUM];

// Scalers of the fetch path, one per channel, each with its own lock so that
// fetches of different channels scale at the same time.
std::mutex gFetchLock[VPSS_MAX_GRP_NUM][VPSS_MAX_CHN_NUM];
// Never destroyed: a fetching thread may outlive static destruction at exit.
ScaleCache (*const gFetchCache)[VPSS_MAX_CHN_NUM] = new ScaleCache[VPSS_MAX_GRP_NUM][VPSS_MAX_CHN_NUM];

HI_S32 Err(MPP_ERR_CODE_E e) { return MPP_DEF_ERR(HI_ID_VPSS, e); }
bool GrpOk(VPSS_GRP g) { return g >= 0 && g < VPSS_MAX_GRP_NUM; }
bool ChnOk(VPSS_CHN c) { return c >= 0 && c < VPSS_MAX_CHN_NUM; }
bool PhyChn(VPSS_CHN c) { return c >= 0 && c < VPSS_MAX_PHY_CHN_NUM; }
bool ExtChn(VPSS_CHN c) { return c >= VPSS_MAX_PHY_CHN_NUM && c < VPSS_MAX_CHN_NUM; }

void ClearChn(Chn &c)
{
    c.queue.clear();
    c.userHeld.clear();
}

bool LdcOk(const VPSS_LDC_ATTR_S &a)
{
    const LDC_ATTR_S &l = a.stAttr;
    auto in = [](HI_S32 v, HI_S32 lo, HI_S32 hi) { return v >= lo && v <= hi; };
    return in(l.s32XRatio, 0, 100) && in(l.s32YRatio, 0, 100) && in(l.s32XYRatio, 0, 100) &&
           in(l.s32CenterXOffset, -511, 511) && in(l.s32CenterYOffset, -511, 511) &&
           in(l.s32DistortionRatio, -300, 500);
}

// The crop rectangle of a group in absolute coordinates of a w x h picture.
RECT_S AbsCrop(const VPSS_CROP_INFO_S &c, HI_U32 w, HI_U32 h)
{
    if (c.enCropCoordinate == VPSS_CROP_ABS_COOR)
        return c.stCropRect;
    RECT_S r;
    r.s32X = (HI_S32)((int64_t)c.stCropRect.s32X * w / 1000);
    r.s32Y = (HI_S32)((int64_t)c.stCropRect.s32Y * h / 1000);
    r.u32Width = (HI_U32)((uint64_t)c.stCropRect.u32Width * w / 1000);
    r.u32Height = (HI_U32)((uint64_t)c.stCropRect.u32Height * h / 1000);
    return r;
}
// A picture arriving at a group, from a user or from what the group is bound
// to. Bound channels pass it on unscaled (DeferScale): the module that takes
// the pixels scales them once to the size it needs; fetches scale when fetched.
// Whether the group takes a picture of w x h now (HI_SUCCESS, and its crop
// settings in *crop).
HI_S32 AcceptErr(VPSS_GRP grp, HI_U32 w, HI_U32 h, VPSS_CROP_INFO_S *crop)
{
    std::lock_guard lk(gLock);
    const Grp &g = gGrp[grp];
    if (!g.created)
        return Err(EN_ERR_UNEXIST);
    if (!g.started)
        return Err(EN_ERR_NOT_PERM);
    if (w > g.attr.u32MaxW || h > g.attr.u32MaxH)
        return Err(EN_ERR_ILLEGAL_PARAM);
    *crop = g.crop;
    return HI_SUCCESS;
}

HI_S32 GroupReceive(VPSS_GRP grp, FramePtr in)
{
    VPSS_CROP_INFO_S crop;
    if (HI_S32 r = AcceptErr(grp, in->info.stVFrame.u32Width, in->info.stVFrame.u32Height, &crop))
        return r;
    if (crop.bEnable) {
        // The rectangle is in the picture's own coordinates: scale first.
        if (in->source) {
            void *ctx = nullptr;
            in = Materialize(in, &ctx);
            FreeScaler(&ctx);
            if (!in)
                return Err(EN_ERR_NOBUF);
        }
        // A rectangle reaching past the picture takes what lies inside it.
        in = CropFrame(in, AbsCrop(crop, in->info.stVFrame.u32Width, in->info.stVFrame.u32Height));
        if (!in)
            return Err(EN_ERR_ILLEGAL_PARAM);
    }
    FramePtr out[VPSS_MAX_CHN_NUM];
    {
        std::lock_guard lk(gLock);
        Grp &g = gGrp[grp];
        if (!g.created || !g.started)
            return Err(EN_ERR_NOT_PERM);
        if (!g.rate.Keep(g.attr.stFrameRate.s32SrcFrameRate, g.attr.stFrameRate.s32DstFrameRate))
            return HI_SUCCESS;
        for (int i = 0; i < VPSS_MAX_CHN_NUM; i++) {
            Chn &c = g.chn[i];
            if (!c.enabled || !c.rate.Keep(c.attr.stFrameRate.s32SrcFrameRate, c.attr.stFrameRate.s32DstFrameRate))
                continue;
            PushBounded(c.queue, c.attr.u32Depth, Pending{in, c.attr.u32Width, c.attr.u32Height});
            if (HasReceiver(MPP_CHN_S{HI_ID_VPSS, grp, i}))
                out[i] = DeferScale(in, c.attr.u32Width, c.attr.u32Height);
        }
    }
    gCond[grp].notify_all();
    for (int i = 0; i < VPSS_MAX_CHN_NUM; i++)
        if (out[i])
            Deliver(MPP_CHN_S{HI_ID_VPSS, grp, i}, out[i]);
    return HI_SUCCESS;
}
} // namespace

void VpssReceive(VPSS_GRP grp, const FramePtr &f)
{
    if (GrpOk(grp))
        GroupReceive(grp, f);
}

void VpssReset()
{
    std::lock_guard lk(gLock);
    for (auto &g : gGrp) {
        for (auto &c : g.chn)
            ClearChn(c);
        g = Grp{};
    }
}
} // namespace mpp

using namespace mpp;

namespace
{
// Argument checks of the calls, in the order they report them: group,
// channel, pointer.
HI_S32 CheckArgs(VPSS_GRP grp, bool chnOk = true, bool ptrOk = true)
{
    return ArgErr(HI_ID_VPSS, GrpOk(grp), chnOk, ptrOk);
}

// Runs fn on a created group under gLock; EN_ERR_UNEXIST when it is not created.
template <class Fn> HI_S32 WithGrp(VPSS_GRP grp, Fn fn)
{
    std::lock_guard lk(gLock);
    Grp &g = gGrp[grp];
    if (!g.created)
        return Err(EN_ERR_UNEXIST);
    return fn(g);
}

// Shared by the physical and extended attribute calls; gLock held.
HI_S32 SetChn(Grp &g, Chn &c, const VPSS_CHN_ATTR_S &attr)
{
    if (attr.enPixelFormat != PIXEL_FORMAT_YVU_SEMIPLANAR_420 || attr.u32Width < 2 || attr.u32Height < 2 ||
        attr.u32Width > g.attr.u32MaxW || attr.u32Height > g.attr.u32MaxH || attr.u32Depth > 8)
        return Err(EN_ERR_ILLEGAL_PARAM);
    c.attr = attr;
    c.attr.u32Width &= ~1u;
    c.attr.u32Height &= ~1u;
    c.attrSet = true;
    while (c.queue.size() > c.attr.u32Depth)
        c.queue.pop_front();
    for (auto &p : c.queue) {
        p.w = c.attr.u32Width;
        p.h = c.attr.u32Height;
    }
    return HI_SUCCESS;
}
} // namespace

HI_S32 HI_MPI_VPSS_CreateGrp(VPSS_GRP grp, const VPSS_GRP_ATTR_S *attr)
{
    if (HI_S32 r = CheckArgs(grp, true, attr))
        return r;
    if (attr->enPixelFormat != PIXEL_FORMAT_YVU_SEMIPLANAR_420 || attr->u32MaxW == 0 || attr->u32MaxH == 0 ||
        attr->u32MaxW > 8192 || attr->u32MaxH > 8192)
        return Err(EN_ERR_ILLEGAL_PARAM);
    if (!SysReady())
        return Err(EN_ERR_SYS_NOTREADY);
    std::lock_guard lk(gLock);
    Grp &g = gGrp[grp];
    if (g.created)
        return Err(EN_ERR_EXIST);
    g = Grp{};
    g.created = true;
    g.attr = *attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_DestroyGrp(VPSS_GRP grp)
{
    if (HI_S32 r = CheckArgs(grp))
        return r;
    return WithGrp(grp, [&](Grp &g) {
        for (auto &c : g.chn)
            ClearChn(c);
        g = Grp{};
        gCond[grp].notify_all();
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_StartGrp(VPSS_GRP grp)
{
    if (HI_S32 r = CheckArgs(grp))
        return r;
    return WithGrp(grp, [](Grp &g) {
        g.started = true;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_StopGrp(VPSS_GRP grp)
{
    if (HI_S32 r = CheckArgs(grp))
        return r;
    return WithGrp(grp, [](Grp &g) {
        g.started = false;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_SetChnAttr(VPSS_GRP grp, VPSS_CHN chn, const VPSS_CHN_ATTR_S *attr)
{
    if (HI_S32 r = CheckArgs(grp, PhyChn(chn), attr))
        return r;
    return WithGrp(grp, [&](Grp &g) { return SetChn(g, g.chn[chn], *attr); });
}

HI_S32 HI_MPI_VPSS_GetChnAttr(VPSS_GRP grp, VPSS_CHN chn, VPSS_CHN_ATTR_S *attr)
{
    if (HI_S32 r = CheckArgs(grp, PhyChn(chn), attr))
        return r;
    return WithGrp(grp, [&](Grp &g) {
        if (!g.chn[chn].attrSet)
            return Err(EN_ERR_UNEXIST);
        *attr = g.chn[chn].attr;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_SetExtChnAttr(VPSS_GRP grp, VPSS_CHN chn, const VPSS_EXT_CHN_ATTR_S *attr)
{
    if (HI_S32 r = CheckArgs(grp, ExtChn(chn), attr))
        return r;
    if (!PhyChn(attr->s32BindChn))
        return Err(EN_ERR_ILLEGAL_PARAM);
    return WithGrp(grp, [&](Grp &g) {
        VPSS_CHN_ATTR_S a{};
        a.enChnMode = VPSS_CHN_MODE_USER;
        a.u32Width = attr->u32Width;
        a.u32Height = attr->u32Height;
        a.enVideoFormat = attr->enVideoFormat;
        a.enPixelFormat = attr->enPixelFormat;
        a.enDynamicRange = attr->enDynamicRange;
        a.enCompressMode = attr->enCompressMode;
        a.stFrameRate = attr->stFrameRate;
        a.u32Depth = attr->u32Depth;
        HI_S32 r = SetChn(g, g.chn[chn], a);
        if (r == HI_SUCCESS)
            g.chn[chn].bindChn = attr->s32BindChn;
        return r;
    });
}

HI_S32 HI_MPI_VPSS_GetExtChnAttr(VPSS_GRP grp, VPSS_CHN chn, VPSS_EXT_CHN_ATTR_S *attr)
{
    if (HI_S32 r = CheckArgs(grp, ExtChn(chn), attr))
        return r;
    return WithGrp(grp, [&](Grp &g) {
        const Chn &c = g.chn[chn];
        if (!c.attrSet)
            return Err(EN_ERR_UNEXIST);
        *attr = VPSS_EXT_CHN_ATTR_S{};
        attr->s32BindChn = c.bindChn;
        attr->u32Width = c.attr.u32Width;
        attr->u32Height = c.attr.u32Height;
        attr->enVideoFormat = c.attr.enVideoFormat;
        attr->enPixelFormat = c.attr.enPixelFormat;
        attr->enDynamicRange = c.attr.enDynamicRange;
        attr->enCompressMode = c.attr.enCompressMode;
        attr->u32Depth = c.attr.u32Depth;
        attr->stFrameRate = c.attr.stFrameRate;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_SetGrpCrop(VPSS_GRP grp, const VPSS_CROP_INFO_S *crop)
{
    if (HI_S32 r = CheckArgs(grp, true, crop))
        return r;
    if (crop->bEnable &&
        (crop->stCropRect.u32Width < 2 || crop->stCropRect.u32Height < 2 || crop->stCropRect.s32X < 0 ||
         crop->stCropRect.s32Y < 0 ||
         (crop->enCropCoordinate != VPSS_CROP_ABS_COOR && crop->enCropCoordinate != VPSS_CROP_RATIO_COOR)))
        return Err(EN_ERR_ILLEGAL_PARAM);
    return WithGrp(grp, [&](Grp &g) {
        g.crop = *crop;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_GetGrpCrop(VPSS_GRP grp, VPSS_CROP_INFO_S *crop)
{
    if (HI_S32 r = CheckArgs(grp, true, crop))
        return r;
    return WithGrp(grp, [&](Grp &g) {
        *crop = g.crop;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_SetChnLDCAttr(VPSS_GRP grp, VPSS_CHN chn, const VPSS_LDC_ATTR_S *attr)
{
    if (HI_S32 r = CheckArgs(grp, PhyChn(chn), attr))
        return r;
    if (!LdcOk(*attr))
        return Err(EN_ERR_ILLEGAL_PARAM);
    return WithGrp(grp, [&](Grp &g) {
        g.chn[chn].ldc = *attr;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_GetChnLDCAttr(VPSS_GRP grp, VPSS_CHN chn, VPSS_LDC_ATTR_S *attr)
{
    if (HI_S32 r = CheckArgs(grp, PhyChn(chn), attr))
        return r;
    return WithGrp(grp, [&](Grp &g) {
        *attr = g.chn[chn].ldc;
        return HI_SUCCESS;
    });
}

namespace
{
std::mutex gViLdcLock;
VI_LDC_ATTR_S gViLdc[VI_MAX_PIPE_NUM][VI_MAX_CHN_NUM];
} // namespace

HI_S32 HI_MPI_VI_SetChnLDCAttr(VI_PIPE pipe, VI_CHN chn, const VI_LDC_ATTR_S *attr)
{
    if (pipe < 0 || pipe >= VI_MAX_PIPE_NUM || chn < 0 || chn >= VI_MAX_CHN_NUM)
        return MPP_DEF_ERR(HI_ID_VI, EN_ERR_INVALID_CHNID);
    if (!attr)
        return MPP_DEF_ERR(HI_ID_VI, EN_ERR_NULL_PTR);
    if (!LdcOk(*attr))
        return MPP_DEF_ERR(HI_ID_VI, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lk(gViLdcLock);
    gViLdc[pipe][chn] = *attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_GetChnLDCAttr(VI_PIPE pipe, VI_CHN chn, VI_LDC_ATTR_S *attr)
{
    if (pipe < 0 || pipe >= VI_MAX_PIPE_NUM || chn < 0 || chn >= VI_MAX_CHN_NUM)
        return MPP_DEF_ERR(HI_ID_VI, EN_ERR_INVALID_CHNID);
    if (!attr)
        return MPP_DEF_ERR(HI_ID_VI, EN_ERR_NULL_PTR);
    std::lock_guard lk(gViLdcLock);
    *attr = gViLdc[pipe][chn];
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_EnableChn(VPSS_GRP grp, VPSS_CHN chn)
{
    if (HI_S32 r = CheckArgs(grp, ChnOk(chn)))
        return r;
    return WithGrp(grp, [&](Grp &g) {
        if (!g.chn[chn].attrSet)
            return Err(EN_ERR_NOT_CONFIG);
        g.chn[chn].enabled = true;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_DisableChn(VPSS_GRP grp, VPSS_CHN chn)
{
    if (HI_S32 r = CheckArgs(grp, ChnOk(chn)))
        return r;
    return WithGrp(grp, [&](Grp &g) {
        g.chn[chn].enabled = false;
        g.chn[chn].queue.clear();
        gCond[grp].notify_all();
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VPSS_SendFrame(VPSS_GRP grp, VPSS_GRP_PIPE, const VIDEO_FRAME_INFO_S *frame, HI_S32)
{
    if (HI_S32 r = CheckArgs(grp, true, frame))
        return r;
    VPSS_CROP_INFO_S crop;
    if (HI_S32 r = AcceptErr(grp, frame->stVFrame.u32Width, frame->stVFrame.u32Height, &crop))
        return r;
    FramePtr in = HoldFrame(*frame);
    if (!in)
        return Err(frame->stVFrame.enPixelFormat == PIXEL_FORMAT_YVU_SEMIPLANAR_420 ? EN_ERR_NOBUF
                                                                                    : EN_ERR_ILLEGAL_PARAM);
    return GroupReceive(grp, std::move(in));
}

HI_S32 HI_MPI_VPSS_GetChnFrame(VPSS_GRP grp, VPSS_CHN chn, VIDEO_FRAME_INFO_S *frame, HI_S32 milli)
{
    if (HI_S32 r = CheckArgs(grp, ChnOk(chn), frame))
        return r;
    Pending p;
    {
        std::unique_lock lk(gLock);
        WaitReady(gCond[grp], lk, milli, [&] {
            const Grp &g = gGrp[grp];
            return !g.created || !g.chn[chn].enabled || !g.chn[chn].queue.empty();
        });
        Grp &g = gGrp[grp];
        if (!g.created)
            return Err(EN_ERR_UNEXIST);
        Chn &c = g.chn[chn];
        if (HI_S32 r = FetchErr(HI_ID_VPSS, c.enabled, c.attr.u32Depth, c.queue.empty(), c.userHeld.size()))
            return r;
        p = std::move(c.queue.front());
        c.queue.pop_front();
    }
    FramePtr f;
    {
        std::lock_guard sl(gFetchLock[grp][chn]);
        f = ScaleOrCopyCached(p.src, p.w, p.h, gFetchCache[grp][chn]);
    }
    if (!f)
        return Err(EN_ERR_NOBUF);
    {
        std::lock_guard lk(gLock);
        gGrp[grp].chn[chn].userHeld.push_back(f);
    }
    *frame = f->info;
    frame->enModId = HI_ID_VPSS;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_ReleaseChnFrame(VPSS_GRP grp, VPSS_CHN chn, const VIDEO_FRAME_INFO_S *frame)
{
    if (HI_S32 r = CheckArgs(grp, ChnOk(chn), frame))
        return r;
    std::lock_guard lk(gLock);
    return ReleaseHeld(gGrp[grp].chn[chn].userHeld, *frame) ? HI_SUCCESS : Err(EN_ERR_ILLEGAL_PARAM);
}
