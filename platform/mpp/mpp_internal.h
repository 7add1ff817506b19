// Internals shared by the files of the media-platform stand-in.
#pragma once
#include "hi_mpp.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace mpp
{
// Platform log line (kept apart from the application's own logging).
#define MPP_TRACE(fmt, ...) std::fprintf(stderr, "[mpp:%s] " fmt "\n", __func__ __VA_OPT__(, ) __VA_ARGS__)

inline constexpr HI_U32 Align(HI_U32 v, HI_U32 a) { return (v + a - 1) / a * a; }

// Bytes of an NV21 picture with our stride rule (width rounded up to 16).
inline HI_U64 Nv21Size(HI_U32 w, HI_U32 h) { return (HI_U64)Align(w, 16) * Align(h, 2) * 3 / 2; }

bool SysReady();

// Video-buffer blocks: reference counts for frames handed on by reference.
void VbAddRef(VB_BLK blk);
void VbUnref(VB_BLK blk);
// A block holding an NV21 picture of w x h, described in *frame; VB_INVALID_HANDLE
// when the pools are exhausted.
VB_BLK AllocFrame(HI_U32 w, HI_U32 h, VIDEO_FRAME_INFO_S *frame);

// One picture held by a module: keeps its block alive while shared. Frames
// that do not live in a block (a caller's own memory) are copied on arrival.
struct Frame
{
    VIDEO_FRAME_INFO_S info{};
    VB_BLK blk = VB_INVALID_HANDLE;
    Frame() = default;
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    ~Frame()
    {
        if (blk != VB_INVALID_HANDLE)
            VbUnref(blk);
    }
};
using FramePtr = std::shared_ptr<Frame>;

// Takes a reference on the frame's block, or copies the picture into a new
// block when it has none. Null when the frame is unusable or memory is short.
FramePtr HoldFrame(const VIDEO_FRAME_INFO_S &f);
// A copy of src scaled to w x h (NV21, libswscale); shares src when the size matches.
// *ctx caches the scaler between calls (SwsContext).
FramePtr ScaleFrame(const FramePtr &src, HI_U32 w, HI_U32 h, void **ctx);
void FreeScaler(void **ctx);

// Bindings: hands a frame produced at src to every bound receiver.
void Deliver(const MPP_CHN_S &src, const FramePtr &f);
// Whether anything is bound to src (a picture nobody takes need not be made).
bool HasReceiver(const MPP_CHN_S &src);

// Receivers, called by Deliver.
void VpssReceive(VPSS_GRP grp, const FramePtr &f);
void VencReceive(VENC_CHN chn, const FramePtr &f);

// Frame-rate control: keeps dst of every src pictures (src or dst <= 0: all).
struct RateCtrl
{
    long acc = 0;
    bool Keep(HI_S32 src, HI_S32 dst)
    {
        if (src <= 0 || dst <= 0 || dst >= src)
            return true;
        acc += dst;
        if (acc >= src) {
            acc -= src;
            return true;
        }
        return false;
    }
};

// Resets of the module tables (HI_MPI_SYS_Exit).
void VpssReset();
void VencReset();
void ViReset();
} // namespace mpp
