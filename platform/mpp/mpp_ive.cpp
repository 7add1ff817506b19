// IVE of the media-platform stand-in: DMA copies and weighted image addition,
// done at once on the caller's thread.
#include "mpp_internal.h"

#include <atomic>
#include <cstring>

namespace
{
// Every IVE error code carries the IVE module id.
HI_S32 Err(MPP_ERR_CODE_E e) { return MPP_DEF_ERR(HI_ID_IVE, e); }
// Handles are issued from 0 upward, one per call that succeeds; Query accepts any handle below the
// next one to be issued.
std::atomic<IVE_HANDLE> gNextHandle{0};

HI_U8 *Ptr(HI_U64 v) { return (HI_U8 *)(uintptr_t)v; }

// A data block is usable when it has an address and a nonzero size, its rows are no wider than its
// stride, and each side is at most 65535.
bool DataOk(const IVE_DATA_S &d)
{
    return d.u64VirAddr && d.u32Width && d.u32Height && d.u32Width <= d.u32Stride && d.u32Width <= 65535 &&
           d.u32Height <= 65535;
}

// Rows of the plane p of an image: the chroma plane of 4:2:0 has half the rows.
HI_U32 PlaneRows(const IVE_IMAGE_S &img, int p)
{
    return p == 0 ? img.u32Height : (img.u32Height + 1) / 2;
}

// Only YUV420SP (two planes) and U8C1 (one plane) are known; any other type gets 0 planes, which
// ImageOk rejects.
int PlaneCount(IVE_IMAGE_TYPE_E t) { return t == IVE_IMAGE_TYPE_YUV420SP ? 2 : t == IVE_IMAGE_TYPE_U8C1 ? 1 : 0; }

// Each side must be 1 to 8192, and every plane the type has needs an address and a stride of at
// least the width.
bool ImageOk(const IVE_IMAGE_S &img)
{
    int planes = PlaneCount(img.enType);
    if (!planes || img.u32Width == 0 || img.u32Height == 0 || img.u32Width > 8192 || img.u32Height > 8192)
        return false;
    for (int p = 0; p < planes; p++)
        if (!img.au64VirAddr[p] || img.au32Stride[p] < img.u32Width)
            return false;
    return true;
}
} // namespace

HI_S32 HI_MPI_IVE_DMA(IVE_HANDLE *handle, const IVE_SRC_DATA_S *src, const IVE_DST_DATA_S *dst,
                      const IVE_DMA_CTRL_S *ctrl, HI_BOOL)
{
    if (!handle || !dst || !ctrl)
        return Err(EN_ERR_NULL_PTR);
    if (!DataOk(*dst))
        return Err(EN_ERR_ILLEGAL_PARAM);
    switch (ctrl->enMode) {
    case IVE_DMA_MODE_DIRECT_COPY:
        // Direct copy needs equal sizes. Each row is moved with memmove, so source and destination
        // rows that overlap still copy correctly.
        if (!src || !DataOk(*src) || src->u32Width != dst->u32Width || src->u32Height != dst->u32Height)
            return Err(EN_ERR_ILLEGAL_PARAM);
        for (HI_U32 y = 0; y < src->u32Height; y++)
            std::memmove(Ptr(dst->u64VirAddr) + (size_t)y * dst->u32Stride,
                         Ptr(src->u64VirAddr) + (size_t)y * src->u32Stride, src->u32Width);
        break;
    case IVE_DMA_MODE_INTERVAL_COPY: {
        // Of every segment of u8HorSegSize bytes, the first u8ElemSize are kept;
        // of every u8VerSegRows rows, the first.
        if (!src || !DataOk(*src) || ctrl->u8HorSegSize == 0 || ctrl->u8ElemSize == 0 ||
            ctrl->u8ElemSize > ctrl->u8HorSegSize || ctrl->u8VerSegRows == 0)
            return Err(EN_ERR_ILLEGAL_PARAM);
        // Example: width 100, segment 8, element 2 gives 12 whole segments and 24 bytes per output
        // row; the 4 trailing bytes are dropped, as are the rows after the last whole group of
        // u8VerSegRows.
        HI_U32 segs = src->u32Width / ctrl->u8HorSegSize;
        HI_U32 rows = src->u32Height / ctrl->u8VerSegRows;
        if (dst->u32Width < segs * ctrl->u8ElemSize || dst->u32Height < rows)
            return Err(EN_ERR_ILLEGAL_PARAM);
        for (HI_U32 r = 0; r < rows; r++) {
            const HI_U8 *s = Ptr(src->u64VirAddr) + (size_t)r * ctrl->u8VerSegRows * src->u32Stride;
            HI_U8 *d = Ptr(dst->u64VirAddr) + (size_t)r * dst->u32Stride;
            for (HI_U32 i = 0; i < segs; i++)
                std::memcpy(d + (size_t)i * ctrl->u8ElemSize, s + (size_t)i * ctrl->u8HorSegSize, ctrl->u8ElemSize);
        }
        break;
    }
    case IVE_DMA_MODE_SET_3BYTE:
    case IVE_DMA_MODE_SET_8BYTE: {
        // The fill repeats the first 3 or 8 bytes of u64Val, in memory order, across each row,
        // starting again at column 0 of every row.
        HI_U32 unit = ctrl->enMode == IVE_DMA_MODE_SET_3BYTE ? 3 : 8;
        HI_U8 val[8];
        std::memcpy(val, &ctrl->u64Val, sizeof val);
        for (HI_U32 y = 0; y < dst->u32Height; y++) {
            HI_U8 *d = Ptr(dst->u64VirAddr) + (size_t)y * dst->u32Stride;
            for (HI_U32 x = 0; x < dst->u32Width; x++)
                d[x] = val[x % unit];
        }
        break;
    }
    default:
        return Err(EN_ERR_ILLEGAL_PARAM);
    }
    *handle = gNextHandle++;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_IVE_Add(IVE_HANDLE *handle, const IVE_SRC_IMAGE_S *src1, const IVE_SRC_IMAGE_S *src2,
                      const IVE_DST_IMAGE_S *dst, const IVE_ADD_CTRL_S *ctrl, HI_BOOL)
{
    if (!handle || !src1 || !src2 || !dst || !ctrl)
        return Err(EN_ERR_NULL_PTR);
    if (!ImageOk(*src1) || !ImageOk(*src2) || !ImageOk(*dst) || src1->enType != src2->enType ||
        src1->enType != dst->enType || src1->u32Width != src2->u32Width || src1->u32Width != dst->u32Width ||
        src1->u32Height != src2->u32Height || src1->u32Height != dst->u32Height)
        return Err(EN_ERR_ILLEGAL_PARAM);
    // The Q16 weights must add up to 65535 or 65536.
    HI_U32 sum = (HI_U32)ctrl->u0q16X + ctrl->u0q16Y;
    if (sum != 65535 && sum != 65536)
        return Err(EN_ERR_ILLEGAL_PARAM);
    // dst = (X * src1 + Y * src2 + 0.5) >> 16, never above 255 as X + Y <= 65536.
    // The weights and width are read once: a byte store could alias them.
    const HI_U32 wx = ctrl->u0q16X, wy = ctrl->u0q16Y, width = src1->u32Width;
    // Both planes are walked at the full width, because the interleaved VU plane of 4:2:0 is as
    // many bytes wide as the luma plane. Example: X = Y = 32768 with both pixels at 255 gives
    // (16711680 + 32768) >> 16 = 255.
    for (int p = 0; p < PlaneCount(src1->enType); p++)
        for (HI_U32 y = 0; y < PlaneRows(*src1, p); y++) {
            const HI_U8 *a = Ptr(src1->au64VirAddr[p]) + (size_t)y * src1->au32Stride[p];
            const HI_U8 *b = Ptr(src2->au64VirAddr[p]) + (size_t)y * src2->au32Stride[p];
            HI_U8 *d = Ptr(dst->au64VirAddr[p]) + (size_t)y * dst->au32Stride[p];
            for (HI_U32 x = 0; x < width; x++)
                d[x] = (HI_U8)((wx * a[x] + wy * b[x] + 32768) >> 16);
        }
    *handle = gNextHandle++;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_IVE_Query(IVE_HANDLE handle, HI_BOOL *finish, HI_BOOL)
{
    if (!finish)
        return Err(EN_ERR_NULL_PTR);
    // The work is done before a handle is issued, so every valid handle reports finished.
    if (handle < 0 || handle >= gNextHandle.load())
        return Err(EN_ERR_ILLEGAL_PARAM);
    *finish = HI_TRUE;
    return HI_SUCCESS;
}
