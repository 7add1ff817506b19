// System, video buffers, memory zones and bindings of the media-platform stand-in.
#include "mpp_internal.h"

#include <algorithm>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace mpp
{
namespace
{
// One video-buffer block: 64-byte aligned memory, its requested size, the pool it counts against,
// and a reference count. The block is freed when that count reaches 0.
struct Block
{
    HI_U8 *data = nullptr;
    HI_U64 size = 0;
    VB_POOL pool = VB_INVALID_POOLID;
    // Every change to refs in this file is made while gVbLock is held.
    std::atomic<int> refs{0};
};

// used turns false after DestroyPool or VB_Exit. inUse counts the live blocks of the pool, and
// GetBlock keeps it below cfg.u32BlkCnt.
struct Pool
{
    bool used = false;
    VB_POOL_CONFIG_S cfg{};
    HI_U32 inUse = 0;
};

// Pool VB_PRIVATE_POOL serves pictures larger than every configured block:
// the stand-in has memory for what is used, not a fixed carve-out.
constexpr VB_POOL kPrivatePool = 0x7fff;

// gVbLock guards the pools, the blocks, the spare list, the readiness flags and the VI-VPSS mode.
std::mutex gVbLock;
bool gVbConfigured = false;
bool gVbReady = false;
bool gSysReady = false;
VB_CONFIG_S gVbConfig{};
std::vector<Pool> gPools;
// FreeBlockLocked nulls the slot and pushes its index onto gFreeHandles for reuse, so a handle
// that has been released can later name a different block.
std::vector<Block *> gBlocks; // index = VB_BLK
std::vector<VB_BLK> gFreeHandles;
// Maps the start address of a block's memory, which doubles as its physical address, to its
// handle; PhysAddr2Handle looks handles up here.
std::unordered_map<HI_U64, VB_BLK> gByAddr;

// gBindLock guards gBindings alone, apart from gVbLock.
std::mutex gBindLock;
struct Binding
{
    MPP_CHN_S src, dst;
};
std::vector<Binding> gBindings;

bool SameChn(const MPP_CHN_S &a, const MPP_CHN_S &b)
{
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

// Memory of released blocks, kept for the next block of the same size: a
// picture a frame costs no fresh pages from the kernel (and no page faults
// while it is written). Bounded in count and bytes; the oldest goes first.
struct Spare
{
    HI_U8 *data;
    HI_U64 bytes;
};
std::deque<Spare> gSpare;
HI_U64 gSpareBytes = 0;
constexpr size_t kMaxSpareBlocks = 16;
constexpr HI_U64 kMaxSpareBytes = 96ull << 20;

// aligned_alloc needs a size that is a multiple of the alignment; for example, 1000 becomes 1024.
// Spares are matched by this rounded size.
HI_U64 BlockBytes(HI_U64 size) { return (size + 63) / 64 * 64; }

// The first spare of exactly this byte count is reused; otherwise fresh 64-byte aligned memory is
// taken. The result is null when that allocation fails.
HI_U8 *TakeSpareLocked(HI_U64 bytes)
{
    for (auto it = gSpare.begin(); it != gSpare.end(); ++it)
        if (it->bytes == bytes) {
            HI_U8 *d = it->data;
            gSpareBytes -= bytes;
            gSpare.erase(it);
            return d;
        }
    return static_cast<HI_U8 *>(std::aligned_alloc(64, bytes));
}

// Memory larger than the byte cap is freed at once. Other memory is appended, and the oldest
// spares are freed until at most 16 blocks and 96 MiB remain.
void KeepSpareLocked(HI_U8 *data, HI_U64 bytes)
{
    if (bytes > kMaxSpareBytes) {
        std::free(data);
        return;
    }
    gSpare.push_back({data, bytes});
    gSpareBytes += bytes;
    while (gSpare.size() > kMaxSpareBlocks || gSpareBytes > kMaxSpareBytes) {
        std::free(gSpare.front().data);
        gSpareBytes -= gSpare.front().bytes;
        gSpare.pop_front();
    }
}

// Used by VB_Exit to return every spare to the heap.
void FreeSparesLocked()
{
    for (const Spare &sp : gSpare)
        std::free(sp.data);
    gSpare.clear();
    gSpareBytes = 0;
}

// A new block starts with one reference, the caller's. A pool index that is not in gPools (such as
// the private pool) is counted in no pool's inUse.
VB_BLK NewBlockLocked(VB_POOL pool, HI_U64 size)
{
    auto *b = new Block;
    b->data = TakeSpareLocked(BlockBytes(size));
    if (!b->data) {
        delete b;
        return VB_INVALID_HANDLE;
    }
    b->size = size;
    b->pool = pool;
    b->refs = 1;
    VB_BLK h;
    // A freed handle is reused before the table grows.
    if (!gFreeHandles.empty()) {
        h = gFreeHandles.back();
        gFreeHandles.pop_back();
        gBlocks[h] = b;
    } else {
        h = (VB_BLK)gBlocks.size();
        gBlocks.push_back(b);
    }
    gByAddr[(HI_U64)(uintptr_t)b->data] = h;
    if (pool < gPools.size())
        gPools[pool].inUse++;
    return h;
}

// Called when the last reference goes. The memory moves to the spare list and the handle to the
// free list.
void FreeBlockLocked(VB_BLK h)
{
    Block *b = gBlocks[h];
    gByAddr.erase((HI_U64)(uintptr_t)b->data);
    // The inUse check keeps the counter from wrapping below 0.
    if (b->pool < gPools.size() && gPools[b->pool].inUse)
        gPools[b->pool].inUse--;
    KeepSpareLocked(b->data, BlockBytes(b->size));
    delete b;
    gBlocks[h] = nullptr;
    gFreeHandles.push_back(h);
}

// Null for a handle past the table or for a block already freed.
Block *BlockLocked(VB_BLK h) { return h < gBlocks.size() ? gBlocks[h] : nullptr; }
} // namespace

bool SysReady()
{
    std::lock_guard lk(gVbLock);
    return gSysReady;
}

// Does nothing for an unknown handle.
void VbAddRef(VB_BLK blk)
{
    std::lock_guard lk(gVbLock);
    if (Block *b = BlockLocked(blk))
        b->refs++;
}

// Dropping the last reference frees the block.
void VbUnref(VB_BLK blk)
{
    std::lock_guard lk(gVbLock);
    Block *b = BlockLocked(blk);
    if (b && --b->refs == 0)
        FreeBlockLocked(blk);
}

// Luma uses a stride of Align(w, 16) and Align(h, 2) rows, and the VU plane follows it directly.
// Example: 100x75 gives stride 112 and luma of 112*76 = 8512 bytes, so VU starts at addr + 8512
// and the block is 12768 bytes.
VB_BLK AllocFrame(HI_U32 w, HI_U32 h, VIDEO_FRAME_INFO_S *frame)
{
    HI_U64 size = Nv21Size(w, h);
    // VB_INVALID_POOLID lets GetBlock choose the smallest common pool that fits, or private
    // memory.
    VB_BLK blk = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, size, nullptr);
    if (blk == VB_INVALID_HANDLE)
        return blk;
    HI_U64 addr = HI_MPI_VB_Handle2PhysAddr(blk);
    std::memset(frame, 0, sizeof(*frame));
    VIDEO_FRAME_S &v = frame->stVFrame;
    v.u32Width = w;
    v.u32Height = h;
    v.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    v.u32Stride[0] = v.u32Stride[1] = Align(w, 16);
    // Virtual and physical addresses are the same pointer value here.
    v.u64PhyAddr[0] = v.u64VirAddr[0] = addr;
    v.u64PhyAddr[1] = v.u64VirAddr[1] = addr + (HI_U64)v.u32Stride[0] * Align(h, 2);
    frame->u32PoolId = HI_MPI_VB_Handle2PoolId(blk);
    return blk;
}

FramePtr HoldFrame(const VIDEO_FRAME_INFO_S &f)
{
    const VIDEO_FRAME_S &v = f.stVFrame;
    // Only NV21 is accepted, with both plane addresses set, each side up to 8192, and strides at
    // least the width.
    if (v.enPixelFormat != PIXEL_FORMAT_YVU_SEMIPLANAR_420 || v.u32Width == 0 || v.u32Height == 0 ||
        v.u32Width > 8192 || v.u32Height > 8192 || v.u64VirAddr[0] == 0 || v.u64VirAddr[1] == 0 ||
        v.u32Stride[0] < v.u32Width || v.u32Stride[1] < v.u32Width)
        return nullptr;
    auto out = std::make_shared<Frame>();
    // Only a luma address that starts a block is shared by reference. Any other address, including
    // a view into a block such as CropFrame makes, is copied.
    VB_BLK blk = HI_MPI_VB_PhysAddr2Handle(v.u64PhyAddr[0]);
    if (blk != VB_INVALID_HANDLE) {
        VbAddRef(blk);
        out->blk = blk;
        // The caller's whole description is kept, including its strides and pool id.
        out->info = f;
        return out;
    }
    // A picture in the caller's own memory: copy it into a block of ours.
    out->blk = AllocFrame(v.u32Width, v.u32Height, &out->info);
    if (out->blk == VB_INVALID_HANDLE)
        return nullptr;
    VIDEO_FRAME_S &d = out->info.stVFrame;
    for (HI_U32 y = 0; y < v.u32Height; y++)
        std::memcpy((HI_U8 *)(uintptr_t)d.u64VirAddr[0] + (size_t)y * d.u32Stride[0],
                    (const HI_U8 *)(uintptr_t)v.u64VirAddr[0] + (size_t)y * v.u32Stride[0], v.u32Width);
    // The VU plane has (h + 1) / 2 rows.
    for (HI_U32 y = 0; y < (v.u32Height + 1) / 2; y++)
        std::memcpy((HI_U8 *)(uintptr_t)d.u64VirAddr[1] + (size_t)y * d.u32Stride[1],
                    (const HI_U8 *)(uintptr_t)v.u64VirAddr[1] + (size_t)y * v.u32Stride[1], v.u32Width);
    // Only TimeRef and PTS carry over; every other field keeps what AllocFrame set.
    d.u32TimeRef = v.u32TimeRef;
    d.u64PTS = v.u64PTS;
    return out;
}

// No pixels are touched. The new frame links to Pixels(f) rather than to f, so deferring a
// deferred frame adds no level. When the size already matches, the pixel frame itself is returned.
FramePtr DeferScale(const FramePtr &f, HI_U32 w, HI_U32 h)
{
    const FramePtr &px = Pixels(f);
    const VIDEO_FRAME_S &s = px->info.stVFrame;
    if (s.u32Width == w && s.u32Height == h)
        return px;
    auto out = std::make_shared<Frame>();
    out->source = px;
    VIDEO_FRAME_S &d = out->info.stVFrame;
    d.u32Width = w;
    d.u32Height = h;
    d.enPixelFormat = s.enPixelFormat;
    d.u32TimeRef = s.u32TimeRef;
    d.u64PTS = s.u64PTS;
    out->info.enModId = px->info.enModId;
    return out;
}

// A frame without a source is returned as it is. Otherwise the result of scaling is returned,
// which is null on failure.
FramePtr Materialize(const FramePtr &f, void **ctx)
{
    if (!f->source)
        return f;
    return ScaleFrame(f->source, f->info.stVFrame.u32Width, f->info.stVFrame.u32Height, ctx);
}

// When the size matches, the pixel frame itself is returned and shared, not copied. Otherwise a
// new block is scaled in full with bilinear filtering. On an early return the block already taken
// is released when out goes away.
FramePtr ScaleFrame(const FramePtr &f, HI_U32 w, HI_U32 h, void **ctx)
{
    const FramePtr &src = Pixels(f);
    const VIDEO_FRAME_S &s = src->info.stVFrame;
    if (s.u32Width == w && s.u32Height == h)
        return src;
    auto out = std::make_shared<Frame>();
    out->blk = AllocFrame(w, h, &out->info);
    if (out->blk == VB_INVALID_HANDLE)
        return nullptr;
    VIDEO_FRAME_S &d = out->info.stVFrame;
    // *ctx is replaced with whatever the cached-context call returns, so the next call starts from
    // it.
    SwsContext *sws = sws_getCachedContext(static_cast<SwsContext *>(*ctx), (int)s.u32Width, (int)s.u32Height,
                                           AV_PIX_FMT_NV21, (int)w, (int)h, AV_PIX_FMT_NV21, SWS_BILINEAR,
                                           nullptr, nullptr, nullptr);
    *ctx = sws;
    if (!sws)
        return nullptr;
    const uint8_t *sp[4] = {(const uint8_t *)(uintptr_t)s.u64VirAddr[0], (const uint8_t *)(uintptr_t)s.u64VirAddr[1],
                            nullptr, nullptr};
    int ss[4] = {(int)s.u32Stride[0], (int)s.u32Stride[1], 0, 0};
    uint8_t *dp[4] = {(uint8_t *)(uintptr_t)d.u64VirAddr[0], (uint8_t *)(uintptr_t)d.u64VirAddr[1], nullptr, nullptr};
    int ds[4] = {(int)d.u32Stride[0], (int)d.u32Stride[1], 0, 0};
    sws_scale(sws, sp, ss, 0, (int)s.u32Height, dp, ds);
    d.u32TimeRef = s.u32TimeRef;
    d.u64PTS = s.u64PTS;
    return out;
}

namespace
{
// Copies w x h of src at (x, y) into a new block (x and y even).
FramePtr CopyRect(const FramePtr &src, HI_U32 x, HI_U32 y, HI_U32 w, HI_U32 h)
{
    const VIDEO_FRAME_S &s = src->info.stVFrame;
    auto out = std::make_shared<Frame>();
    out->blk = AllocFrame(w, h, &out->info);
    if (out->blk == VB_INVALID_HANDLE)
        return nullptr;
    VIDEO_FRAME_S &d = out->info.stVFrame;
    for (HI_U32 r = 0; r < h; r++)
        std::memcpy((HI_U8 *)(uintptr_t)d.u64VirAddr[0] + (size_t)r * d.u32Stride[0],
                    (const HI_U8 *)(uintptr_t)s.u64VirAddr[0] + (size_t)(y + r) * s.u32Stride[0] + x, w);
    for (HI_U32 r = 0; r < (h + 1) / 2; r++)
        std::memcpy((HI_U8 *)(uintptr_t)d.u64VirAddr[1] + (size_t)r * d.u32Stride[1],
                    (const HI_U8 *)(uintptr_t)s.u64VirAddr[1] + (size_t)(y / 2 + r) * s.u32Stride[1] + x, w);
    d.u32TimeRef = s.u32TimeRef;
    d.u64PTS = s.u64PTS;
    return out;
}
} // namespace

// Unlike ScaleFrame, a matching size still yields a fresh copy, so the result never shares src's
// block.
FramePtr ScaleOrCopyFrame(const FramePtr &src, HI_U32 w, HI_U32 h, void **ctx)
{
    const FramePtr &px = Pixels(src);
    const VIDEO_FRAME_S &s = px->info.stVFrame;
    if (s.u32Width == w && s.u32Height == h)
        return CopyRect(px, 0, 0, w, h);
    return ScaleFrame(px, w, h, ctx);
}

// Example: a rect at (-3, 5) of 100x50 on a 64x48 picture gives x0 = 0, y0 = 4, x1 = 64 and y1 =
// 48, so the crop is 64x44. Rounding the start down can take in one extra row or column before the
// rectangle.
FramePtr CropFrame(const FramePtr &src, const RECT_S &rect)
{
    const VIDEO_FRAME_S &s = src->info.stVFrame;
    int64_t x0 = std::max<int64_t>(rect.s32X, 0) & ~1LL, y0 = std::max<int64_t>(rect.s32Y, 0) & ~1LL;
    int64_t x1 = std::min<int64_t>((int64_t)rect.s32X + rect.u32Width, s.u32Width);
    int64_t y1 = std::min<int64_t>((int64_t)rect.s32Y + rect.u32Height, s.u32Height);
    int64_t w = (x1 - x0) & ~1LL, h = (y1 - y0) & ~1LL;
    if (w < 2 || h < 2)
        return nullptr;
    // A crop covering the whole picture returns src itself.
    if (x0 == 0 && y0 == 0 && w == s.u32Width && h == s.u32Height)
        return src;
    if (src->blk == VB_INVALID_HANDLE)
        return CopyRect(src, (HI_U32)x0, (HI_U32)y0, (HI_U32)w, (HI_U32)h);
    // The view shares src's block under an extra reference and keeps src's strides, so each row
    // still steps over the full source width. The VU offset uses y0 / 2 because that plane has
    // half the rows.
    auto out = std::make_shared<Frame>();
    VbAddRef(src->blk);
    out->blk = src->blk;
    out->info = src->info;
    VIDEO_FRAME_S &d = out->info.stVFrame;
    d.u32Width = (HI_U32)w;
    d.u32Height = (HI_U32)h;
    const HI_U64 lumaAt = (HI_U64)y0 * s.u32Stride[0] + (HI_U64)x0, chromaAt = (HI_U64)y0 / 2 * s.u32Stride[1] + (HI_U64)x0;
    d.u64VirAddr[0] += lumaAt;
    d.u64PhyAddr[0] += lumaAt;
    d.u64VirAddr[1] += chromaAt;
    d.u64PhyAddr[1] += chromaAt;
    return out;
}

namespace
{
// A free callback that does nothing: the wrapped planes stay owned by whoever allocated them.
void KeepPlanes(void *, uint8_t *) {}

// An NV21 picture in memory that someone else owns, as a frame the scaler
// takes by reference (it would copy a frame without buffers). Null when
// memory is short.
AVFrame *WrapNv21(uint8_t *y, uint8_t *vu, int stride_y, int stride_vu, HI_U32 w, HI_U32 h)
{
    AVFrame *f = av_frame_alloc();
    if (!f)
        return nullptr;
    f->format = AV_PIX_FMT_NV21;
    f->width = (int)w;
    f->height = (int)h;
    f->data[0] = y;
    f->data[1] = vu;
    f->linesize[0] = stride_y;
    f->linesize[1] = stride_vu;
    f->buf[0] = av_buffer_create(y, (size_t)stride_y * h, KeepPlanes, nullptr, 0);
    f->buf[1] = av_buffer_create(vu, (size_t)stride_vu * ((h + 1) / 2), KeepPlanes, nullptr, 0);
    // av_frame_free nulls f, so any failed buffer makes the result null.
    if (!f->buf[0] || !f->buf[1])
        av_frame_free(&f);
    return f;
}
} // namespace

namespace
{
// Scales the rows [lo, lo + n) of dst from the whole of in. Some versions
// of the scaler put such a slice's luma rows at lo / 2 (the chroma rows'
// place): shift_luma hands them a picture that starts lo - lo / 2 rows
// further down, so they land at lo.
bool ScaleSlice(SwsContext *sws, AVFrame *in, AVFrame *dst, HI_U32 lo, HI_U32 n, bool shift_luma)
{
    AVFrame *view = WrapNv21(dst->data[0] + (shift_luma ? (size_t)(lo - lo / 2) * dst->linesize[0] : 0), dst->data[1],
                             dst->linesize[0], dst->linesize[1], (HI_U32)dst->width, (HI_U32)dst->height);
    bool ok = view && sws_frame_start(sws, view, in) >= 0;
    if (ok) {
        ok = sws_send_slice(sws, 0, (unsigned)in->height) >= 0 && sws_receive_slice(sws, lo, n) >= 0;
        // Each started frame is ended, whether or not the slice calls succeeded.
        sws_frame_end(sws);
    }
    av_frame_free(&view);
    return ok;
}

// How this scaler library places slices of an NV21 picture: 0 where asked,
// 1 luma at half the row, -1 neither (slices are then not used). Found once
// by scaling a small picture whole and in slices.
int SlicePlacement()
{
    static const int placement = [] {
        const HI_U32 sw = 64, sh = 32, dw = 64, dh = 72;
        std::vector<uint8_t> src(sw * sh * 3 / 2), whole(dw * dh * 3 / 2), part(dw * dh * 3 / 2);
        for (size_t i = 0; i < src.size(); i++)
            src[i] = (uint8_t)(i * 37 + i / sw * 11);
        SwsContext *sws = sws_getContext((int)sw, (int)sh, AV_PIX_FMT_NV21, (int)dw, (int)dh, AV_PIX_FMT_NV21,
                                         SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        AVFrame *in = WrapNv21(src.data(), src.data() + sw * sh, (int)sw, (int)sw, sw, sh);
        AVFrame *w = WrapNv21(whole.data(), whole.data() + dw * dh, (int)dw, (int)dw, dw, dh);
        AVFrame *p = WrapNv21(part.data(), part.data() + dw * dh, (int)dw, (int)dw, dw, dh);
        int found = -1;
        if (sws && in && w && p && sws_scale_frame(sws, w, in) >= 0)
            for (int mode = 0; mode < 2 && found < 0; mode++) {
                std::fill(part.begin(), part.end(), 0);
                if (ScaleSlice(sws, in, p, 20, 16, mode == 1) && ScaleSlice(sws, in, p, 48, 12, mode == 1) &&
                    std::memcmp(&part[20 * dw], &whole[20 * dw], 16 * dw) == 0 &&
                    std::memcmp(&part[48 * dw], &whole[48 * dw], 12 * dw) == 0 &&
                    std::memcmp(&part[dw * dh + 10 * dw], &whole[dw * dh + 10 * dw], 8 * dw) == 0 &&
                    std::memcmp(&part[dw * dh + 24 * dw], &whole[dw * dh + 24 * dw], 6 * dw) == 0 &&
                    std::all_of(part.begin(), part.begin() + 20 * dw, [](uint8_t v) { return v == 0; }))
                    found = mode;
            }
        av_frame_free(&in);
        av_frame_free(&w);
        av_frame_free(&p);
        sws_freeContext(sws);
        return found;
    }();
    return placement;
}
} // namespace

// Example: src_h 480 and dst_h 240 give reach 6. Band [100, 110) maps to [50, 55), widens to [44,
// 61), and aligns to 2 as [44, 62). Bands that overlap or touch are merged after sorting.
std::vector<std::pair<HI_U32, HI_U32>> DstBands(const ChangedRows &a, const ChangedRows &b, HI_U32 src_h,
                                                HI_U32 dst_h, HI_U32 align)
{
    std::vector<std::pair<HI_U32, HI_U32>> out;
    const uint64_t reach = ScalerReach(src_h, dst_h);
    for (const ChangedRows *r : {&a, &b})
        for (int i = 0; i < r->bands; i++) {
            auto [lo, hi] = ScaledSpan(r->from[i], r->to[i], src_h, dst_h, reach);
            lo = lo / align * align;
            hi = std::min<uint64_t>((hi + align - 1) / align * align, dst_h);
            if (lo < hi)
                out.push_back({(HI_U32)lo, (HI_U32)hi});
        }
    std::sort(out.begin(), out.end());
    std::vector<std::pair<HI_U32, HI_U32>> merged;
    // Uses <=, so a band starting where the last one ends is joined to it.
    for (auto &band : out)
        if (!merged.empty() && band.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, band.second);
        else
            merged.push_back(band);
    return merged;
}

// Rescaling only changed rows needs both descriptions to share a nonzero still, NV21 output,
// strides that are multiples of kSliceStride, and a known slice placement. A failure partway falls
// back to scaling the whole picture, which overwrites every row.
bool ScaleInto(SwsContext *sws, const VIDEO_FRAME_S &s, AVFrame *dst, const ChangedRows *a, const ChangedRows *b)
{
    const uint8_t *sp[4] = {(const uint8_t *)(uintptr_t)s.u64VirAddr[0], (const uint8_t *)(uintptr_t)s.u64VirAddr[1],
                            nullptr, nullptr};
    int ss[4] = {(int)s.u32Stride[0], (int)s.u32Stride[1], 0, 0};
    // The scaler writes whole vectors: a row of a stride that is no multiple
    // of them spills into the next, which only a whole scaling writes again.
    const bool aligned = dst->linesize[0] % kSliceStride == 0 && dst->linesize[1] % kSliceStride == 0;
    if (a && b && a->still && a->still == b->still && dst->format == AV_PIX_FMT_NV21 && aligned &&
        SlicePlacement() >= 0) {
        // Only the rows that changed.
        AVFrame *in = WrapNv21((uint8_t *)sp[0], (uint8_t *)sp[1], ss[0], ss[1], s.u32Width, s.u32Height);
        bool ok = in != nullptr;
        // The alignment is at least 1, so DstBands never divides by 0.
        const HI_U32 align = std::max(sws_receive_slice_alignment(sws), 1u);
        if (ok)
            for (auto [lo, hi] : DstBands(*a, *b, s.u32Height, (HI_U32)dst->height, align))
                if (!(ok = ScaleSlice(sws, in, dst, lo, hi - lo, SlicePlacement() == 1)))
                    break;
        av_frame_free(&in);
        if (ok)
            return true;
        // The whole picture then.
    }
    // Succeeds only when the scaler reports all dst->height rows written.
    return sws_scale(sws, sp, ss, 0, (int)s.u32Height, dst->data, dst->linesize) == dst->height;
}

namespace
{
// Rows of a picture (w wide, h rows, chroma rows at half) that two images
// with their own strides both have.
struct Planes
{
    const HI_U8 *y, *vu;
    size_t strideY, strideVu;
};

Planes PlanesOf(const VIDEO_FRAME_S &s)
{
    return {(const HI_U8 *)(uintptr_t)s.u64VirAddr[0], (const HI_U8 *)(uintptr_t)s.u64VirAddr[1], s.u32Stride[0],
            s.u32Stride[1]};
}

// The rows in which the picture s differs from copy (a packed copy of the
// last picture of that size), as bands (near ones joined); the rows that
// differ are copied into copy, so that it holds s afterwards.
ChangedRows DiffAndKeep(const VIDEO_FRAME_S &s, std::vector<HI_U8> &copy)
{
    const HI_U32 w = s.u32Width, h = s.u32Height;
    const size_t luma = (size_t)w * h;
    const Planes p = PlanesOf(s);
    std::vector<bool> differs(h, false);
    for (HI_U32 r = 0; r < h; r++)
        if (std::memcmp(&copy[(size_t)r * w], p.y + (size_t)r * p.strideY, w) != 0) {
            std::memcpy(&copy[(size_t)r * w], p.y + (size_t)r * p.strideY, w);
            differs[r] = true;
        }
    for (HI_U32 r = 0; r < (h + 1) / 2; r++)
        if (std::memcmp(&copy[luma + (size_t)r * w], p.vu + (size_t)r * p.strideVu, w) != 0) {
            std::memcpy(&copy[luma + (size_t)r * w], p.vu + (size_t)r * p.strideVu, w);
            differs[2 * r] = true;
            if (2 * r + 1 < h)
                differs[2 * r + 1] = true;
        }
    ChangedRows out;
    // With still 1 on both, ScaleInto treats diff and an empty description as two views of the
    // same still picture.
    out.still = 1; // stands for "the last picture"
    const HI_U32 join = 16; // rows of a gap that one band spans
    // Gaps of up to 16 unchanged rows are spanned. Rows 3 and 15 give one band [3, 16), while rows
    // 3 and 30 give two. Beyond 8 bands, Add counts the whole picture. No difference leaves 0
    // bands.
    for (HI_U32 r = 0; r < h;) {
        if (!differs[r]) {
            r++;
            continue;
        }
        HI_U32 end = r + 1, gap = 0;
        for (HI_U32 q = r + 1; q < h && gap <= join; q++)
            if (differs[q]) {
                end = q + 1;
                gap = 0;
            } else
                gap++;
        out.Add(r, end, h);
        r = end;
    }
    return out;
}

// Packs s into w-byte rows, luma followed by VU.
void KeepCopy(const VIDEO_FRAME_S &s, std::vector<HI_U8> &copy)
{
    const HI_U32 w = s.u32Width, h = s.u32Height;
    const size_t luma = (size_t)w * h;
    const Planes p = PlanesOf(s);
    copy.resize(luma + (size_t)w * ((h + 1) / 2));
    for (HI_U32 r = 0; r < h; r++)
        std::memcpy(&copy[(size_t)r * w], p.y + (size_t)r * p.strideY, w);
    for (HI_U32 r = 0; r < (h + 1) / 2; r++)
        std::memcpy(&copy[luma + (size_t)r * w], p.vu + (size_t)r * p.strideVu, w);
}
} // namespace

// A matching size gives a plain copy and leaves the cache untouched. Otherwise the picture is
// scaled into cache.out and copied into a new block, so cache.out is never handed out.
FramePtr ScaleOrCopyCached(const FramePtr &src, HI_U32 w, HI_U32 h, ScaleCache &cache)
{
    const FramePtr &px = Pixels(src);
    const VIDEO_FRAME_S &s = px->info.stVFrame;
    if (s.u32Width == w && s.u32Height == h)
        return CopyRect(px, 0, 0, w, h);
    auto out = std::make_shared<Frame>();
    out->blk = AllocFrame(w, h, &out->info);
    if (out->blk == VB_INVALID_HANDLE)
        return nullptr;
    // sizes holds when both the input and output sizes repeat those of the last scaling, the only
    // case in which cache.out and its records are reused.
    const bool sizes = cache.outW == w && cache.outH == h && cache.srcW == s.u32Width && cache.srcH == s.u32Height;
    // A picture that does not say what it changed is compared with a copy of
    // the last one: only the rows that differ are scaled again (none when
    // it is the same picture).
    const bool described = px->changed.still != 0;
    ChangedRows diff;
    if (!described && sizes && !cache.src.empty())
        diff = DiffAndKeep(s, cache.src);
    const HI_U32 stride = Align(w, kSliceStride);
    // Scaling is skipped only when a diff was taken and found no changed row; cache.out then
    // already holds this picture.
    if (!diff.still || diff.bands) {
        SwsContext *sws = sws_getCachedContext(static_cast<SwsContext *>(cache.sws), (int)s.u32Width,
                                               (int)s.u32Height, AV_PIX_FMT_NV21, (int)w, (int)h, AV_PIX_FMT_NV21,
                                               SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        cache.sws = sws;
        if (!sws) {
            cache.outW = cache.outH = 0;
            return nullptr;
        }
        if (!sizes) {
            // Example: w 100 and h 50 give stride 128 and a zeroed buffer of 9600 bytes. rows is
            // cleared so an older description is never applied.
            cache.out.assign((size_t)stride * h * 3 / 2, 0);
            cache.rows = ChangedRows{};
        }
        AVFrame *dst = WrapNv21(cache.out.data(), cache.out.data() + (size_t)stride * h, (int)stride, (int)stride, w, h);
        ChangedRows none;
        none.still = diff.still;
        // A diff rescales its bands against an empty description. Two described pictures of the
        // same size rescale the rows either changed, and ScaleInto checks the shared still.
        // Anything else is scaled whole.
        bool ok = dst && (diff.still                           ? ScaleInto(sws, s, dst, &diff, &none)
                          : sizes && described ? ScaleInto(sws, s, dst, &cache.rows, &px->changed)
                                               : ScaleInto(sws, s, dst));
        av_frame_free(&dst);
        cache.outW = w;
        cache.outH = h;
        cache.srcW = s.u32Width;
        cache.srcH = s.u32Height;
        // Records how this picture differs from its still, for the next described picture. On
        // failure the zeroed sizes force a whole scaling next time.
        cache.rows = ok ? px->changed : ChangedRows{};
        if (!ok) {
            cache.outW = cache.outH = 0; // made anew next time
            cache.src.clear();
            return nullptr;
        }
        // Described pictures drop the kept copy. Pictures without a diff (first picture or new
        // sizes) store a full copy; after a diff, DiffAndKeep has already updated it.
        if (described)
            cache.src.clear();
        else if (!diff.still)
            KeepCopy(s, cache.src);
    }
    VIDEO_FRAME_S &d = out->info.stVFrame;
    for (HI_U32 r = 0; r < h; r++)
        std::memcpy((HI_U8 *)(uintptr_t)d.u64VirAddr[0] + (size_t)r * d.u32Stride[0], &cache.out[(size_t)r * stride], w);
    for (HI_U32 r = 0; r < h / 2; r++)
        std::memcpy((HI_U8 *)(uintptr_t)d.u64VirAddr[1] + (size_t)r * d.u32Stride[1],
                    &cache.out[(size_t)stride * h + (size_t)r * stride], w);
    d.u32TimeRef = s.u32TimeRef;
    d.u64PTS = s.u64PTS;
    return out;
}

// Safe to call with an empty context; the pointer is left null.
void FreeScaler(void **ctx)
{
    if (*ctx)
        sws_freeContext(static_cast<SwsContext *>(*ctx));
    *ctx = nullptr;
}

// The lock is held only while the bindings are searched.
bool HasReceiver(const MPP_CHN_S &src)
{
    std::lock_guard lk(gBindLock);
    for (const auto &b : gBindings)
        if (SameChn(b.src, src))
            return true;
    return false;
}

// Destinations are collected under the lock and called without it, so a receiver that binds,
// unbinds or delivers further does not block on gBindLock. VPSS is addressed by group (device id),
// VENC by channel; other modules are skipped.
void Deliver(const MPP_CHN_S &src, const FramePtr &f)
{
    std::vector<MPP_CHN_S> dsts;
    {
        std::lock_guard lk(gBindLock);
        for (const auto &b : gBindings)
            if (SameChn(b.src, src))
                dsts.push_back(b.dst);
    }
    for (const auto &d : dsts) {
        if (d.enModId == HI_ID_VPSS)
            VpssReceive(d.s32DevId, f);
        else if (d.enModId == HI_ID_VENC)
            VencReceive(d.s32ChnId, f);
    }
}
} // namespace mpp

using namespace mpp;

// Requires VB_Init first. Raising the library log threshold happens only when it is below
// warnings.
HI_S32 HI_MPI_SYS_Init(void)
{
    std::lock_guard lk(gVbLock);
    if (!gVbReady)
        return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_NOT_PERM);
    // The encoders' statistics lines are not wanted on the camera's console.
    if (av_log_get_level() > AV_LOG_WARNING)
        av_log_set_level(AV_LOG_WARNING);
    gSysReady = true;
    return HI_SUCCESS;
}

// Succeeds at once when the system is not ready. Modules are reset before the bindings are
// cleared, without gVbLock held.
HI_S32 HI_MPI_SYS_Exit(void)
{
    {
        std::lock_guard lk(gVbLock);
        if (!gSysReady)
            return HI_SUCCESS;
    }
    VencReset();
    VpssReset();
    ViReset();
    {
        std::lock_guard lk(gBindLock);
        gBindings.clear();
    }
    std::lock_guard lk(gVbLock);
    gSysReady = false;
    return HI_SUCCESS;
}

// The pool count is capped at VB_MAX_COMM_POOLS, and the configuration cannot change once VB_Init
// has run.
HI_S32 HI_MPI_VB_SetConfig(const VB_CONFIG_S *cfg)
{
    if (!cfg)
        return MPP_DEF_ERR(HI_ID_VB, EN_ERR_NULL_PTR);
    if (cfg->u32MaxPoolCnt > VB_MAX_COMM_POOLS)
        return MPP_DEF_ERR(HI_ID_VB, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lk(gVbLock);
    if (gVbReady)
        return MPP_DEF_ERR(HI_ID_VB, EN_ERR_NOT_PERM);
    gVbConfig = *cfg;
    gVbConfigured = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_GetConfig(VB_CONFIG_S *cfg)
{
    if (!cfg)
        return MPP_DEF_ERR(HI_ID_VB, EN_ERR_NULL_PTR);
    std::lock_guard lk(gVbLock);
    if (!gVbConfigured)
        return MPP_DEF_ERR(HI_ID_VB, EN_ERR_NOT_CONFIG);
    *cfg = gVbConfig;
    return HI_SUCCESS;
}

// Rebuilds gPools with one pool per configured common pool, discarding pools created before. A
// second call while ready does nothing.
HI_S32 HI_MPI_VB_Init(void)
{
    std::lock_guard lk(gVbLock);
    if (!gVbConfigured)
        return MPP_DEF_ERR(HI_ID_VB, EN_ERR_NOT_CONFIG);
    if (gVbReady)
        return HI_SUCCESS;
    gPools.clear();
    for (HI_U32 i = 0; i < gVbConfig.u32MaxPoolCnt; i++) {
        Pool p;
        p.used = true;
        p.cfg = gVbConfig.astCommPool[i];
        gPools.push_back(p);
    }
    gVbReady = true;
    return HI_SUCCESS;
}

// Refused while the system is ready. With every pool unused, later automatic requests fall back to
// private memory. Spares are freed.
HI_S32 HI_MPI_VB_Exit(void)
{
    std::lock_guard lk(gVbLock);
    if (gSysReady)
        return MPP_DEF_ERR(HI_ID_VB, EN_ERR_BUSY);
    // Blocks still referenced stay valid until their last release.
    for (auto &p : gPools)
        p.used = false;
    gVbReady = false;
    FreeSparesLocked();
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_ExitModCommPool(HI_U32) { return HI_SUCCESS; }

// The new pool is appended, and pool indices are never reused.
VB_POOL HI_MPI_VB_CreatePool(const VB_POOL_CONFIG_S *cfg)
{
    if (!cfg || cfg->u64BlkSize == 0 || cfg->u32BlkCnt == 0)
        return VB_INVALID_POOLID;
    std::lock_guard lk(gVbLock);
    Pool p;
    p.used = true;
    p.cfg = *cfg;
    gPools.push_back(p);
    return (VB_POOL)(gPools.size() - 1);
}

// Refused while any block of the pool is alive.
HI_S32 HI_MPI_VB_DestroyPool(VB_POOL pool)
{
    std::lock_guard lk(gVbLock);
    if (pool >= gPools.size() || !gPools[pool].used)
        return MPP_DEF_ERR(HI_ID_VB, EN_ERR_UNEXIST);
    if (gPools[pool].inUse)
        return MPP_DEF_ERR(HI_ID_VB, EN_ERR_BUSY);
    gPools[pool].used = false;
    return HI_SUCCESS;
}

// Requests of 0 bytes or more than 2 GiB fail. Example: with 1 MiB and 4 MiB pools, a 2 MiB
// request takes the 4 MiB pool, fails while that pool is full, and an 8 MiB request uses private
// memory.
VB_BLK HI_MPI_VB_GetBlock(VB_POOL pool, HI_U64 size, const HI_CHAR *)
{
    if (size == 0 || size > (1ull << 31))
        return VB_INVALID_HANDLE;
    std::lock_guard lk(gVbLock);
    if (pool == VB_INVALID_POOLID) {
        // The smallest common pool with room; else private memory.
        VB_POOL best = VB_INVALID_POOLID;
        for (VB_POOL i = 0; i < gPools.size(); i++) {
            const Pool &p = gPools[i];
            if (p.used && p.cfg.u64BlkSize >= size && p.inUse < p.cfg.u32BlkCnt &&
                (best == VB_INVALID_POOLID || p.cfg.u64BlkSize < gPools[best].cfg.u64BlkSize))
                best = i;
        }
        bool anyFits = false;
        for (const auto &p : gPools)
            anyFits |= p.used && p.cfg.u64BlkSize >= size;
        if (best == VB_INVALID_POOLID) {
            if (anyFits)
                return VB_INVALID_HANDLE; // pools exhausted, as the device would be
            best = kPrivatePool;
        }
        return NewBlockLocked(best, size);
    }
    // An explicit pool must exist, be in use, have big enough blocks and have room.
    if (pool >= gPools.size() || !gPools[pool].used || gPools[pool].cfg.u64BlkSize < size ||
        gPools[pool].inUse >= gPools[pool].cfg.u32BlkCnt)
        return VB_INVALID_HANDLE;
    return NewBlockLocked(pool, size);
}

// Drops one reference; the block stays while others still hold it.
HI_S32 HI_MPI_VB_ReleaseBlock(VB_BLK blk)
{
    std::lock_guard lk(gVbLock);
    Block *b = BlockLocked(blk);
    if (!b)
        return MPP_DEF_ERR(HI_ID_VB, EN_ERR_ILLEGAL_PARAM);
    if (--b->refs == 0)
        FreeBlockLocked(blk);
    return HI_SUCCESS;
}

// Returns 0 for an unknown or freed handle.
HI_U64 HI_MPI_VB_Handle2PhysAddr(VB_BLK blk)
{
    std::lock_guard lk(gVbLock);
    Block *b = BlockLocked(blk);
    return b ? (HI_U64)(uintptr_t)b->data : 0;
}

VB_POOL HI_MPI_VB_Handle2PoolId(VB_BLK blk)
{
    std::lock_guard lk(gVbLock);
    Block *b = BlockLocked(blk);
    return b ? b->pool : VB_INVALID_POOLID;
}

// Only the exact start address of a live block is found.
VB_BLK HI_MPI_VB_PhysAddr2Handle(HI_U64 phys)
{
    std::lock_guard lk(gVbLock);
    auto it = gByAddr.find(phys);
    return it == gByAddr.end() ? VB_INVALID_HANDLE : it->second;
}

// Plain 64-byte aligned heap memory, with len rounded up to 64. Physical and virtual addresses are
// the same value.
HI_S32 HI_MPI_SYS_MmzAlloc(HI_U64 *phys, HI_VOID **virt, const HI_CHAR *, const HI_CHAR *, HI_U32 len)
{
    if (!phys || !virt)
        return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_NULL_PTR);
    if (len == 0)
        return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_ILLEGAL_PARAM);
    void *p = std::aligned_alloc(64, Align(len, 64));
    if (!p)
        return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_NOMEM);
    *virt = p;
    *phys = (HI_U64)(uintptr_t)p;
    return HI_SUCCESS;
}

// Requires the matching pair from MmzAlloc.
HI_S32 HI_MPI_SYS_MmzFree(HI_U64 phys, HI_VOID *virt)
{
    if (!virt || (HI_U64)(uintptr_t)virt != phys)
        return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_ILLEGAL_PARAM);
    std::free(virt);
    return HI_SUCCESS;
}

// Physical and virtual addresses are the same value here, so mapping returns the address as a
// pointer and unmapping has nothing to do.
HI_VOID *HI_MPI_SYS_Mmap(HI_U64 phys, HI_U32) { return (HI_VOID *)(uintptr_t)phys; }
HI_S32 HI_MPI_SYS_Munmap(HI_VOID *, HI_U32) { return HI_SUCCESS; }

// VENC ends must use device 0; every other module is rejected.
static bool ValidEnd(const MPP_CHN_S &c)
{
    switch (c.enModId) {
    case HI_ID_VI:
        return c.s32DevId >= 0 && c.s32DevId < VI_MAX_PIPE_NUM && c.s32ChnId >= 0 && c.s32ChnId < VI_MAX_CHN_NUM;
    case HI_ID_VPSS:
        return c.s32DevId >= 0 && c.s32DevId < VPSS_MAX_GRP_NUM && c.s32ChnId >= 0 &&
               c.s32ChnId < VPSS_MAX_CHN_NUM;
    case HI_ID_VENC:
        return c.s32DevId == 0 && c.s32ChnId >= 0 && c.s32ChnId < VENC_MAX_CHN_NUM;
    default:
        return false;
    }
}

// VI cannot be a destination and VENC cannot be a source. The arguments are checked before system
// readiness.
HI_S32 HI_MPI_SYS_Bind(const MPP_CHN_S *src, const MPP_CHN_S *dst)
{
    if (!src || !dst)
        return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_NULL_PTR);
    if (!ValidEnd(*src) || !ValidEnd(*dst) || dst->enModId == HI_ID_VI || src->enModId == HI_ID_VENC)
        return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_ILLEGAL_PARAM);
    if (!SysReady())
        return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_SYS_NOTREADY);
    std::lock_guard lk(gBindLock);
    // A VPSS group takes a single binding, whatever the channel asked for.
    for (const auto &b : gBindings) {
        // A receiver takes pictures from one source only.
        if (SameChn(b.dst, *dst) || (dst->enModId == HI_ID_VPSS && b.dst.enModId == HI_ID_VPSS &&
                                     b.dst.s32DevId == dst->s32DevId))
            return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_EXIST);
    }
    gBindings.push_back({*src, *dst});
    return HI_SUCCESS;
}

// Only the exact source and destination pair is removed.
HI_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S *src, const MPP_CHN_S *dst)
{
    if (!src || !dst)
        return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_NULL_PTR);
    std::lock_guard lk(gBindLock);
    for (auto it = gBindings.begin(); it != gBindings.end(); ++it)
        if (SameChn(it->src, *src) && SameChn(it->dst, *dst)) {
            gBindings.erase(it);
            return HI_SUCCESS;
        }
    return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_UNEXIST);
}

// Returns the first binding found for that destination.
HI_S32 HI_MPI_SYS_GetBindbyDest(const MPP_CHN_S *dst, MPP_CHN_S *src)
{
    if (!src || !dst)
        return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_NULL_PTR);
    std::lock_guard lk(gBindLock);
    for (const auto &b : gBindings)
        if (SameChn(b.dst, *dst)) {
            *src = b.src;
            return HI_SUCCESS;
        }
    return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_UNEXIST);
}

// Guarded by gVbLock.
static VI_VPSS_MODE_S gViVpssMode{};

HI_S32 HI_MPI_SYS_GetVIVPSSMode(VI_VPSS_MODE_S *mode)
{
    if (!mode)
        return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_NULL_PTR);
    std::lock_guard lk(gVbLock);
    *mode = gViVpssMode;
    return HI_SUCCESS;
}

// Every entry must lie within the mode range before any is stored.
HI_S32 HI_MPI_SYS_SetVIVPSSMode(const VI_VPSS_MODE_S *mode)
{
    if (!mode)
        return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_NULL_PTR);
    for (auto m : mode->aenMode)
        if (m < VI_OFFLINE_VPSS_OFFLINE || m > VI_PARALLEL_VPSS_PARALLEL)
            return MPP_DEF_ERR(HI_ID_SYS, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lk(gVbLock);
    gViVpssMode = *mode;
    return HI_SUCCESS;
}

// There is no video output on these machines; disabling it always succeeds.
HI_S32 HI_MPI_VO_DisableChn(HI_S32, HI_S32) { return HI_SUCCESS; }
HI_S32 HI_MPI_VO_DisableVideoLayer(HI_S32) { return HI_SUCCESS; }
HI_S32 HI_MPI_VO_Disable(HI_S32) { return HI_SUCCESS; }
