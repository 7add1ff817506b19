// Internals shared by the files of the media-platform stand-in.
#pragma once
#include "hi_mpp.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

struct SwsContext;
struct AVFrame;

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

// Where a picture differs from a still picture that its source repeats: the
// rows in the ranges [from, to) (at most kMaxBands of them), and within each
// range only some columns; every other pixel equals that still picture.
// still is 0 when the picture is not described so (it may differ anywhere). A module that keeps a picture made from an
// earlier one of the same still picture redoes only the rows either of them
// changed.
struct ChangedRows
{
    static constexpr int kMaxBands = 8;
    uint64_t still = 0;
    int bands = 0;
    // Band i: rows [from, to), and within them only columns [left, right)
    // (0 and UINT32_MAX: the whole width).
    HI_U32 from[kMaxBands] = {}, to[kMaxBands] = {};
    HI_U32 left[kMaxBands] = {}, right[kMaxBands] = {};
    // Adds [a, b) (clipped to the picture's h rows), columns [x0, x1); too
    // many bands: the whole picture is counted as changed.
    void Add(HI_U32 a, HI_U32 b, HI_U32 h, HI_U32 x0 = 0, HI_U32 x1 = UINT32_MAX)
    {
        b = std::min(b, h);
        if (a >= b || x0 >= x1)
            return;
        if (bands == kMaxBands) {
            from[0] = 0;
            to[0] = h;
            left[0] = 0;
            right[0] = UINT32_MAX;
            bands = 1;
            return;
        }
        from[bands] = a;
        to[bands] = b;
        left[bands] = x0;
        right[bands] = x1;
        bands++;
    }
};

// One picture held by a module: keeps its block alive while shared. Frames
// that do not live in a block (a caller's own memory) are copied on arrival.
// A frame with a source stands for that picture scaled to the size in info
// (which has no planes): bound modules pass pictures on unscaled, and the one
// that needs the pixels scales once, from the source, to the size it needs.
struct Frame
{
    VIDEO_FRAME_INFO_S info{};
    VB_BLK blk = VB_INVALID_HANDLE;
    std::shared_ptr<Frame> source;
    ChangedRows changed; // set by the picture source on the pictures it makes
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
// Row strides (bytes) that scaling only some rows needs.
inline constexpr HI_U32 kSliceStride = 64;
// How far (in output pixels, one plane's rows or columns) a source pixel
// reaches when scaling src pixels to dst; the chroma pairs of NV21 reach
// twice that across.
inline uint64_t ScalerReach(uint64_t src, uint64_t dst) { return 2 * ((dst + src - 1) / src) + 4; }
// The output pixels [lo, hi) of dst that scaling from src pixels redoes when
// the source pixels [a, b) changed, widened by reach both ways; lo == hi when
// none.
inline std::pair<uint64_t, uint64_t> ScaledSpan(uint64_t a, uint64_t b, uint64_t src, uint64_t dst, uint64_t reach)
{
    b = std::min(b, src);
    if (a >= b)
        return {0, 0};
    uint64_t lo = a * dst / src, hi = (b * dst + src - 1) / src;
    return {lo > reach ? lo - reach : 0, std::min(hi + reach, dst)};
}
// The rows of a dst_h-row picture that scaling from src_h rows redoes when
// the source rows of a and b changed: each band widened by the scaler's
// reach (both ways, chroma at half the rows), aligned, sorted and merged.
// Outside them, pictures made from a and b are the same.
std::vector<std::pair<HI_U32, HI_U32>> DstBands(const ChangedRows &a, const ChangedRows &b, HI_U32 src_h,
                                                HI_U32 dst_h, HI_U32 align);
// Scales the NV21 picture src into dst (allocated, of the scaler's output size
// and format). With a and b (two descriptions of src's rows against the same
// still picture, dst made from the one that a describes), only the rows of
// dst that the rows either changed reach are redone. False when scaling failed.
bool ScaleInto(SwsContext *sws, const VIDEO_FRAME_S &src, AVFrame *dst, const ChangedRows *a = nullptr,
               const ChangedRows *b = nullptr);
// The frame that holds the pixels of f.
inline const FramePtr &Pixels(const FramePtr &f) { return f->source ? f->source : f; }
// f standing for a picture of w x h: its pixels when they have that size,
// else a frame whose source they are (not scaled yet).
FramePtr DeferScale(const FramePtr &f, HI_U32 w, HI_U32 h);
// The pixels of f at the size f stands for (scaled now when f has a source).
FramePtr Materialize(const FramePtr &f, void **ctx);
// A picture of its own at w x h: scaled, or copied when src has that size.
FramePtr ScaleOrCopyFrame(const FramePtr &src, HI_U32 w, HI_U32 h, void **ctx);
// A scaler that keeps the last picture it made (in memory of its own, never
// handed out): the next picture of the same still picture is made by scaling
// only the rows either of them changed; a picture that does not say what it
// changed is compared with a copy of the last one, and only the rows that
// differ are scaled again (none when the pixels are the same).
struct ScaleCache
{
    void *sws = nullptr;
    std::vector<HI_U8> out; // NV21, stride outW rounded up to kSliceStride
    HI_U32 outW = 0, outH = 0;
    HI_U32 srcW = 0, srcH = 0;
    ChangedRows rows;         // how the source of out differs from its still picture
    std::vector<HI_U8> src;   // or the source's pixels (packed), when it says nothing
};
// ScaleOrCopyFrame through the cache.
FramePtr ScaleOrCopyCached(const FramePtr &src, HI_U32 w, HI_U32 h, ScaleCache &cache);
// The rectangle (clipped to the picture, even coordinates) as a picture: a
// view into src's block (pictures handed on are only read), or a copy when
// src has no block; null when nothing of it lies inside or memory is short.
FramePtr CropFrame(const FramePtr &src, const RECT_S &rect);

// The error of the first argument check that fails, in the order the calls
// report them: device (group, pipe), channel, pointer. HI_SUCCESS when all pass.
inline HI_S32 ArgErr(MOD_ID_E mod, bool devOk, bool chnOk = true, bool ptrOk = true)
{
    if (!devOk)
        return MPP_DEF_ERR(mod, EN_ERR_INVALID_DEVID);
    if (!chnOk)
        return MPP_DEF_ERR(mod, EN_ERR_INVALID_CHNID);
    if (!ptrOk)
        return MPP_DEF_ERR(mod, EN_ERR_NULL_PTR);
    return HI_SUCCESS;
}

// Waits on cond until ready() holds: at most milli ms, without limit when milli < 0.
template <class Pred>
void WaitReady(std::condition_variable &cond, std::unique_lock<std::mutex> &lk, HI_S32 milli, Pred ready)
{
    if (milli < 0)
        cond.wait(lk, ready);
    else
        cond.wait_for(lk, std::chrono::milliseconds(milli), ready);
}

// Queues v for a channel fetch that keeps up to depth pictures, the oldest
// dropped first; a channel of depth 0 keeps none.
template <class T> void PushBounded(std::deque<T> &q, HI_U32 depth, T v)
{
    if (!depth)
        return;
    if (q.size() >= depth)
        q.pop_front();
    q.push_back(std::move(v));
}

// Pictures a user may hold from one channel at a time.
inline constexpr size_t kMaxUserHeld = 8;

// Why a fetch from a channel's queue cannot go on now; HI_SUCCESS when it can.
inline HI_S32 FetchErr(MOD_ID_E mod, bool enabled, HI_U32 depth, bool queueEmpty, size_t held)
{
    if (!enabled || depth == 0)
        return MPP_DEF_ERR(mod, EN_ERR_NOT_PERM);
    if (queueEmpty)
        return MPP_DEF_ERR(mod, EN_ERR_BUF_EMPTY);
    if (held >= kMaxUserHeld)
        return MPP_DEF_ERR(mod, EN_ERR_NOBUF);
    return HI_SUCCESS;
}

// Gives back a fetched picture (found by its address); false when the user
// holds none there.
inline bool ReleaseHeld(std::vector<FramePtr> &held, const VIDEO_FRAME_INFO_S &frame)
{
    for (auto it = held.begin(); it != held.end(); ++it)
        if ((*it)->info.stVFrame.u64PhyAddr[0] == frame.stVFrame.u64PhyAddr[0]) {
            held.erase(it);
            return true;
        }
    return false;
}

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
