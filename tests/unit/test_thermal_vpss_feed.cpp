// The video-send thread through the media platform: VPSS groups 1 and 2 get
// the thermal pictures (neutral grey before the first frame) about every
// 33 ms, through the thermal feed and HI_MPI_VPSS_SendFrame.
#include "platform/mpp/hi_mpp.h"
#include "thermal/hi3516av300_thermal.h"
#include "thermal/thermal_device.h"
#include "thermal/thermal_image.h"
#include "thermal_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{
constexpr int kW = 256, kH = 192; // the Tiny1-C model's core

// Copies a VPSS output picture into a packed NV21 buffer.
std::vector<uint8_t> packed(const VIDEO_FRAME_INFO_S &f)
{
    const VIDEO_FRAME_S &v = f.stVFrame;
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < v.u32Height; ++y)
    {
        auto *row =
            reinterpret_cast<const uint8_t *>(uintptr_t(v.u64VirAddr[0])) + size_t(y) * v.u32Stride[0];
        out.insert(out.end(), row, row + v.u32Width);
    }
    for (uint32_t y = 0; y < v.u32Height / 2; ++y)
    {
        auto *row =
            reinterpret_cast<const uint8_t *>(uintptr_t(v.u64VirAddr[1])) + size_t(y) * v.u32Stride[1];
        out.insert(out.end(), row, row + v.u32Width);
    }
    return out;
}

class VpssFeedTest : public DeviceRootTest
{
  protected:
    // The media platform is brought up once for the program, as start-up
    // does once per process (the feed keeps its pool for the process's life).
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(StartMediaPlatform({1, 2}));
        for (int grp : {1, 2})
        {
            VPSS_CHN_ATTR_S ca{};
            ca.enChnMode = VPSS_CHN_MODE_USER;
            ca.u32Width = kW;
            ca.u32Height = kH;
            ca.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
            ca.stFrameRate = {-1, -1};
            ca.u32Depth = 4;
            ASSERT_EQ(HI_MPI_VPSS_SetChnAttr(grp, 0, &ca), HI_SUCCESS);
            ASSERT_EQ(HI_MPI_VPSS_EnableChn(grp, 0), HI_SUCCESS);
        }
    }
    static void TearDownTestSuite()
    {
        for (int grp : {1, 2})
        {
            HI_MPI_VPSS_DisableChn(grp, 0);
            HI_MPI_VPSS_StopGrp(grp);
            HI_MPI_VPSS_DestroyGrp(grp);
        }
        HI_MPI_SYS_Exit();
        HI_MPI_VB_Exit();
    }
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        select_model_by_mac(MAC_TINY1_C);
        ASSERT_EQ(thermal_image_buffer_init(kW, kH), 0);
        thermal_device_set_video_sink(nullptr); // the thermal feed into the VPSS
    }
    void TearDown() override
    {
        EXPECT_EQ(thermal_device_video_send_stop(), 0);
        thermal_image_uninit();
        DeviceRootTest::TearDown();
    }

    // Pictures group `grp` puts out during `ms` milliseconds.
    static int count_pictures(int grp, int ms)
    {
        int n = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
        {
            VIDEO_FRAME_INFO_S f;
            if (HI_MPI_VPSS_GetChnFrame(grp, 0, &f, 100) != HI_SUCCESS)
                continue;
            ++n;
            HI_MPI_VPSS_ReleaseChnFrame(grp, 0, &f);
        }
        return n;
    }
};
} // namespace

TEST_F(VpssFeedTest, GroupsOneAndTwoGetGreyThenTheThermalPictures)
{
    ASSERT_EQ(thermal_device_video_send_start(), 0);

    // Before the first frame: neutral grey pictures of the sensor's size.
    for (int grp : {1, 2})
    {
        VIDEO_FRAME_INFO_S f;
        ASSERT_EQ(HI_MPI_VPSS_GetChnFrame(grp, 0, &f, 2000), HI_SUCCESS) << grp;
        EXPECT_EQ(f.stVFrame.u32Width, uint32_t(kW));
        EXPECT_EQ(f.stVFrame.u32Height, uint32_t(kH));
        std::vector<uint8_t> pic = packed(f);
        HI_MPI_VPSS_ReleaseChnFrame(grp, 0, &f);
        ASSERT_EQ(pic.size(), size_t(kW) * kH * 3 / 2);
        EXPECT_EQ(std::count(pic.begin(), pic.end(), 128), long(pic.size())) << "group " << grp;
    }

    // About 30 pictures a second into each group (generous bounds).
    for (int grp : {1, 2})
    {
        int n = count_pictures(grp, 1000);
        EXPECT_GE(n, 12) << grp;
        EXPECT_LE(n, 45) << grp;
    }

    // The first frame: a gradient; its colour picture reaches group 1 and its
    // grey picture group 2.
    std::vector<int16_t> raw(size_t(kW) * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            raw[size_t(y) * kW + x] = int16_t(29000 + 10 * x + y);
    ASSERT_EQ(thermal_image_convert_raw2temperature2yuv(raw.data(), thermal_image_get_frame(0),
                                                        thermal_image_get_image(0, 1),
                                                        thermal_image_get_image(0, 0)),
              0);
    ASSERT_EQ(thermal_image_set_frame_buf_id(0), 0);
    const THERMAL_IMAGE *colour = thermal_image_get_image(0, 1);
    const THERMAL_IMAGE *grey = thermal_image_get_image(0, 0);
    std::vector<uint8_t> want_colour(colour->data, colour->data + size_t(kW) * kH * 3 / 2);
    std::vector<uint8_t> want_grey(grey->data, grey->data + size_t(kW) * kH * 3 / 2);
    for (int grp : {1, 2})
    {
        const std::vector<uint8_t> &want = grp == 1 ? want_colour : want_grey;
        bool seen = false;
        for (int i = 0; i < 60 && !seen; ++i)
        {
            VIDEO_FRAME_INFO_S f;
            if (HI_MPI_VPSS_GetChnFrame(grp, 0, &f, 200) != HI_SUCCESS)
                continue;
            seen = packed(f) == want;
            HI_MPI_VPSS_ReleaseChnFrame(grp, 0, &f);
        }
        EXPECT_TRUE(seen) << "group " << grp;
    }
}

// A group that is not running refuses the picture; the feed reports it and
// the next picture goes through again, with the capture time it was given.
TEST_F(VpssFeedTest, FeedReportsRefusedPictures)
{
    VIDEO_FRAME_INFO_S f;
    while (HI_MPI_VPSS_GetChnFrame(1, 0, &f, 0) == HI_SUCCESS) // what the previous test left
        HI_MPI_VPSS_ReleaseChnFrame(1, 0, &f);
    std::vector<uint8_t> pic(size_t(kW) * kH * 3 / 2, 128);
    const uint64_t pts = 123456789;
    EXPECT_NE(HI3516AV300_Thermal_Send_Video_toVPSS(9, kW, kH, kW, pic.data(), pts), 0);
    EXPECT_NE(HI3516AV300_Thermal_Send_Video_toVPSS(1, kW, kH, kW, nullptr, pts), 0);
    EXPECT_NE(HI_MPI_VPSS_GetChnFrame(1, 0, &f, 0), HI_SUCCESS); // nothing went through
    EXPECT_EQ(HI3516AV300_Thermal_Send_Video_toVPSS(1, kW, kH, kW, pic.data(), pts), 0);
    ASSERT_EQ(HI_MPI_VPSS_GetChnFrame(1, 0, &f, 1000), HI_SUCCESS);
    EXPECT_EQ(f.stVFrame.u64PTS, pts);
    HI_MPI_VPSS_ReleaseChnFrame(1, 0, &f);
}
