// VPSS groups and channels of the media-platform stand-in: every enabled
// channel takes the group's picture at its own size (libswscale), keeps up to
// its queue depth for HI_MPI_VPSS_GetChnFrame and hands it to what is bound.
#include "mpp_internal.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace mpp
{
namespace
{
struct Chn
{
    bool attrSet = false;
    bool enabled = false;
    VPSS_CHN_ATTR_S attr{};
    RateCtrl rate;
    void *scaler = nullptr;
    std::deque<FramePtr> queue;    // for GetChnFrame
    std::vector<FramePtr> userHeld; // fetched, not yet released
};

struct Grp
{
    bool created = false;
    bool started = false;
    VPSS_GRP_ATTR_S attr{};
    RateCtrl rate;
    Chn chn[VPSS_MAX_PHY_CHN_NUM];
};

std::mutex gLock;
std::condition_variable gCond;
Grp gGrp[VPSS_MAX_GRP_NUM];

HI_S32 Err(MPP_ERR_CODE_E e) { return MPP_DEF_ERR(HI_ID_VPSS, e); }
bool GrpOk(VPSS_GRP g) { return g >= 0 && g < VPSS_MAX_GRP_NUM; }
bool ChnOk(VPSS_CHN c) { return c >= 0 && c < VPSS_MAX_PHY_CHN_NUM; }

void ClearChn(Chn &c)
{
    c.queue.clear();
    c.userHeld.clear();
    FreeScaler(&c.scaler);
}
} // namespace

void VpssReceive(VPSS_GRP grp, const FramePtr &f) { HI_MPI_VPSS_SendFrame(grp, 0, &f->info, 0); }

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

HI_S32 HI_MPI_VPSS_CreateGrp(VPSS_GRP grp, const VPSS_GRP_ATTR_S *attr)
{
    if (!GrpOk(grp))
        return Err(EN_ERR_INVALID_DEVID);
    if (!attr)
        return Err(EN_ERR_NULL_PTR);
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
    if (!GrpOk(grp))
        return Err(EN_ERR_INVALID_DEVID);
    std::lock_guard lk(gLock);
    Grp &g = gGrp[grp];
    if (!g.created)
        return Err(EN_ERR_UNEXIST);
    for (auto &c : g.chn)
        ClearChn(c);
    g = Grp{};
    gCond.notify_all();
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_StartGrp(VPSS_GRP grp)
{
    if (!GrpOk(grp))
        return Err(EN_ERR_INVALID_DEVID);
    std::lock_guard lk(gLock);
    if (!gGrp[grp].created)
        return Err(EN_ERR_UNEXIST);
    gGrp[grp].started = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_StopGrp(VPSS_GRP grp)
{
    if (!GrpOk(grp))
        return Err(EN_ERR_INVALID_DEVID);
    std::lock_guard lk(gLock);
    if (!gGrp[grp].created)
        return Err(EN_ERR_UNEXIST);
    gGrp[grp].started = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_SetChnAttr(VPSS_GRP grp, VPSS_CHN chn, const VPSS_CHN_ATTR_S *attr)
{
    if (!GrpOk(grp))
        return Err(EN_ERR_INVALID_DEVID);
    if (!ChnOk(chn))
        return Err(EN_ERR_INVALID_CHNID);
    if (!attr)
        return Err(EN_ERR_NULL_PTR);
    std::lock_guard lk(gLock);
    Grp &g = gGrp[grp];
    if (!g.created)
        return Err(EN_ERR_UNEXIST);
    if (attr->enPixelFormat != PIXEL_FORMAT_YVU_SEMIPLANAR_420 || attr->u32Width < 2 || attr->u32Height < 2 ||
        attr->u32Width > g.attr.u32MaxW || attr->u32Height > g.attr.u32MaxH || attr->u32Depth > 8)
        return Err(EN_ERR_ILLEGAL_PARAM);
    Chn &c = g.chn[chn];
    c.attr = *attr;
    c.attr.u32Width &= ~1u;
    c.attr.u32Height &= ~1u;
    c.attrSet = true;
    while (c.queue.size() > c.attr.u32Depth)
        c.queue.pop_front();
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_GetChnAttr(VPSS_GRP grp, VPSS_CHN chn, VPSS_CHN_ATTR_S *attr)
{
    if (!GrpOk(grp))
        return Err(EN_ERR_INVALID_DEVID);
    if (!ChnOk(chn))
        return Err(EN_ERR_INVALID_CHNID);
    if (!attr)
        return Err(EN_ERR_NULL_PTR);
    std::lock_guard lk(gLock);
    const Grp &g = gGrp[grp];
    if (!g.created || !g.chn[chn].attrSet)
        return Err(EN_ERR_UNEXIST);
    *attr = g.chn[chn].attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_EnableChn(VPSS_GRP grp, VPSS_CHN chn)
{
    if (!GrpOk(grp))
        return Err(EN_ERR_INVALID_DEVID);
    if (!ChnOk(chn))
        return Err(EN_ERR_INVALID_CHNID);
    std::lock_guard lk(gLock);
    Grp &g = gGrp[grp];
    if (!g.created)
        return Err(EN_ERR_UNEXIST);
    if (!g.chn[chn].attrSet)
        return Err(EN_ERR_NOT_CONFIG);
    g.chn[chn].enabled = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_DisableChn(VPSS_GRP grp, VPSS_CHN chn)
{
    if (!GrpOk(grp))
        return Err(EN_ERR_INVALID_DEVID);
    if (!ChnOk(chn))
        return Err(EN_ERR_INVALID_CHNID);
    std::lock_guard lk(gLock);
    Grp &g = gGrp[grp];
    if (!g.created)
        return Err(EN_ERR_UNEXIST);
    g.chn[chn].enabled = false;
    g.chn[chn].queue.clear();
    gCond.notify_all();
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_SendFrame(VPSS_GRP grp, VPSS_GRP_PIPE, const VIDEO_FRAME_INFO_S *frame, HI_S32)
{
    if (!GrpOk(grp))
        return Err(EN_ERR_INVALID_DEVID);
    if (!frame)
        return Err(EN_ERR_NULL_PTR);
    {
        std::lock_guard lk(gLock);
        const Grp &g = gGrp[grp];
        if (!g.created)
            return Err(EN_ERR_UNEXIST);
        if (!g.started)
            return Err(EN_ERR_NOT_PERM);
        if (frame->stVFrame.u32Width > g.attr.u32MaxW || frame->stVFrame.u32Height > g.attr.u32MaxH)
            return Err(EN_ERR_ILLEGAL_PARAM);
    }
    FramePtr in = HoldFrame(*frame);
    if (!in)
        return Err(frame->stVFrame.enPixelFormat == PIXEL_FORMAT_YVU_SEMIPLANAR_420 ? EN_ERR_NOBUF
                                                                                    : EN_ERR_ILLEGAL_PARAM);
    FramePtr out[VPSS_MAX_PHY_CHN_NUM];
    {
        std::lock_guard lk(gLock);
        Grp &g = gGrp[grp];
        if (!g.created || !g.started)
            return Err(EN_ERR_NOT_PERM);
        if (!g.rate.Keep(g.attr.stFrameRate.s32SrcFrameRate, g.attr.stFrameRate.s32DstFrameRate))
            return HI_SUCCESS;
        for (int i = 0; i < VPSS_MAX_PHY_CHN_NUM; i++) {
            Chn &c = g.chn[i];
            if (!c.enabled || !c.rate.Keep(c.attr.stFrameRate.s32SrcFrameRate, c.attr.stFrameRate.s32DstFrameRate))
                continue;
            // A channel that queues nothing and feeds nothing needs no scaled picture.
            if (c.attr.u32Depth == 0 && !HasReceiver(MPP_CHN_S{HI_ID_VPSS, grp, i}))
                continue;
            out[i] = ScaleFrame(in, c.attr.u32Width, c.attr.u32Height, &c.scaler);
            if (!out[i])
                continue; // no buffer: the picture is lost for this channel
            if (c.attr.u32Depth) {
                if (c.queue.size() >= c.attr.u32Depth)
                    c.queue.pop_front();
                c.queue.push_back(out[i]);
            }
        }
    }
    gCond.notify_all();
    for (int i = 0; i < VPSS_MAX_PHY_CHN_NUM; i++)
        if (out[i])
            Deliver(MPP_CHN_S{HI_ID_VPSS, grp, i}, out[i]);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_GetChnFrame(VPSS_GRP grp, VPSS_CHN chn, VIDEO_FRAME_INFO_S *frame, HI_S32 milli)
{
    if (!GrpOk(grp))
        return Err(EN_ERR_INVALID_DEVID);
    if (!ChnOk(chn))
        return Err(EN_ERR_INVALID_CHNID);
    if (!frame)
        return Err(EN_ERR_NULL_PTR);
    std::unique_lock lk(gLock);
    auto ready = [&] {
        const Grp &g = gGrp[grp];
        return !g.created || !g.chn[chn].enabled || !g.chn[chn].queue.empty();
    };
    if (milli < 0)
        gCond.wait(lk, ready);
    else
        gCond.wait_for(lk, std::chrono::milliseconds(milli), ready);
    Grp &g = gGrp[grp];
    if (!g.created)
        return Err(EN_ERR_UNEXIST);
    Chn &c = g.chn[chn];
    if (!c.enabled || c.attr.u32Depth == 0)
        return Err(EN_ERR_NOT_PERM);
    if (c.queue.empty())
        return Err(EN_ERR_BUF_EMPTY);
    if (c.userHeld.size() >= 8)
        return Err(EN_ERR_NOBUF);
    FramePtr f = c.queue.front();
    c.queue.pop_front();
    c.userHeld.push_back(f);
    *frame = f->info;
    frame->enModId = HI_ID_VPSS;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_ReleaseChnFrame(VPSS_GRP grp, VPSS_CHN chn, const VIDEO_FRAME_INFO_S *frame)
{
    if (!GrpOk(grp))
        return Err(EN_ERR_INVALID_DEVID);
    if (!ChnOk(chn))
        return Err(EN_ERR_INVALID_CHNID);
    if (!frame)
        return Err(EN_ERR_NULL_PTR);
    std::lock_guard lk(gLock);
    auto &held = gGrp[grp].chn[chn].userHeld;
    for (auto it = held.begin(); it != held.end(); ++it)
        if ((*it)->info.stVFrame.u64PhyAddr[0] == frame->stVFrame.u64PhyAddr[0]) {
            held.erase(it);
            return HI_SUCCESS;
        }
    return Err(EN_ERR_ILLEGAL_PARAM);
}
