// The thermal feed: one NV21 picture into a VPSS group (groups 1 and 2 take
// the colour and grey thermal pictures from the video-send thread).
//
// Weak, so that the composite module's own definition replaces it when that
// module is linked.
#include "hi3516av300_thermal.h"

#include "platform/mpp/hi_mpp.h"
#include "qx_log.h"

#include <cstdio>
#include <cstring>

namespace
{
// One pool for the feed, made on the first send for the first picture's size
// and kept for the life of the process. Only the video-send thread sends.
VB_POOL g_pool = VB_INVALID_POOLID;
uint32_t g_pool_block = 0;
uint32_t g_time_ref = 0;
HI_S32 g_last_error[8] = {};
} // namespace

int HI3516AV300_Thermal_Send_Video_toVPSS(int group, int width, int height, int stride, const uint8_t *nv21,
                                          uint64_t pts_us)
{
    (void)stride; // the picture is packed: every stride equals the width
    if (!nv21 || width <= 0 || height <= 0 || (width & 1) || (height & 1))
        return -1;
    const uint32_t size = uint32_t(width) * uint32_t(height) * 3 / 2;
    if (g_pool == VB_INVALID_POOLID)
    {
        VB_POOL_CONFIG_S cfg{};
        cfg.u64BlkSize = size;
        cfg.u32BlkCnt = 32;
        g_pool = HI_MPI_VB_CreatePool(&cfg);
        if (g_pool == VB_INVALID_POOLID)
        {
            LOG_ERR("HI_MPI_VB_CreatePool failed!");
            return -1;
        }
        g_pool_block = size;
    }
    if (size > g_pool_block)
    {
        LOG_ERR("picture of %u bytes does not fit the feed's blocks (%u)", size, g_pool_block);
        return -1;
    }
    VB_BLK blk = HI_MPI_VB_GetBlock(g_pool, size, nullptr);
    if (blk == VB_INVALID_HANDLE)
    {
        std::printf("[%s:%d]HI_MPI_VB_GetBlock err! size:%u\n", __func__, __LINE__, size);
        return -1;
    }
    HI_U64 phys = HI_MPI_VB_Handle2PhysAddr(blk);
    if (!phys)
    {
        LOG_ERR("HI_MPI_VB_Handle2PhysAddr err!");
        HI_MPI_VB_ReleaseBlock(blk);
        return -1;
    }
    auto *virt = static_cast<uint8_t *>(HI_MPI_SYS_Mmap(phys, size));
    if (!virt)
    {
        LOG_ERR("HI_MPI_SYS_Mmap err!");
        HI_MPI_VB_ReleaseBlock(blk);
        return -1;
    }
    VB_POOL pool = HI_MPI_VB_Handle2PoolId(blk);
    if (pool == VB_INVALID_POOLID)
    {
        LOG_ERR("HI_MPI_VB_Handle2PoolId err!");
        HI_MPI_SYS_Munmap(virt, size);
        HI_MPI_VB_ReleaseBlock(blk);
        return -1;
    }

    VIDEO_FRAME_INFO_S frame;
    std::memset(&frame, 0, sizeof frame);
    VIDEO_FRAME_S &v = frame.stVFrame;
    v.u32Width = uint32_t(width);
    v.u32Height = uint32_t(height);
    v.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    v.enVideoFormat = VIDEO_FORMAT_LINEAR;
    v.enCompressMode = COMPRESS_MODE_NONE;
    v.enDynamicRange = DYNAMIC_RANGE_SDR8;
    v.u32Stride[0] = v.u32Stride[1] = v.u32Stride[2] = uint32_t(width);
    const HI_U64 luma = HI_U64(width) * HI_U64(height);
    v.u64PhyAddr[0] = phys;
    v.u64PhyAddr[1] = phys + luma;
    v.u64PhyAddr[2] = phys + luma * 5 / 4;
    v.u64VirAddr[0] = HI_U64(uintptr_t(virt));
    v.u64VirAddr[1] = HI_U64(uintptr_t(virt)) + luma;
    v.u64VirAddr[2] = HI_U64(uintptr_t(virt)) + luma * 5 / 4;
    v.u64PTS = HI_U64(pts_us);
    v.u32TimeRef = g_time_ref;
    g_time_ref += 2;
    frame.u32PoolId = pool;
    frame.enModId = HI_ID_VPSS;

    std::memcpy(virt, nv21, size);
    HI_S32 rc = HI_MPI_VPSS_SendFrame(group, 0, &frame, 1000);
    // Sixty pictures a second: a group that keeps refusing them is logged
    // when its error changes, not for every picture.
    if (rc != HI_SUCCESS && (group < 0 || group >= 8 || g_last_error[group] != rc))
        LOG_ERR("Failed to HI_MPI_VPSS_SendFrame (0x%x)", unsigned(rc));
    if (group >= 0 && group < 8)
        g_last_error[group] = rc;
    if (HI_MPI_SYS_Munmap(virt, size) != HI_SUCCESS)
        LOG_ERR("HI_MPI_SYS_Munmap failure!");
    HI_MPI_VB_ReleaseBlock(blk);
    return rc;
}
