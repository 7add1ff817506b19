// The video-send thread: neutral grey before the first frame, the published
// pictures afterwards, to VPSS groups 1 and 2 about every 33 ms.
#include "platform/mpp/frame_grid.h"
#include "thermal/thermal_device.h"
#include "thermal/thermal_glue.h"
#include "thermal/thermal_image.h"
#include "thermal_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
struct Sent
{
    int group, width, height, stride;
    std::vector<uint8_t> data;
    uint64_t pts_us;     // the picture's capture time
    uint64_t handed_us;  // the monotonic clock when the sink got it
};

std::mutex g_lock;
std::vector<Sent> g_sent;

int record_sink(int group, int width, int height, int stride, const uint8_t *nv21, uint64_t pts_us)
{
    Sent s{group, width, height, stride, {}, pts_us, mpp::MonoUs()};
    s.data.assign(nv21, nv21 + size_t(width) * height * 3 / 2);
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_sent.size() < 2000)
        g_sent.push_back(std::move(s));
    return 0;
}

std::vector<Sent> take_sent()
{
    std::lock_guard<std::mutex> lk(g_lock);
    std::vector<Sent> out;
    out.swap(g_sent);
    return out;
}

bool all_bytes(const std::vector<uint8_t> &v, uint8_t b)
{
    return std::all_of(v.begin(), v.end(), [b](uint8_t x) { return x == b; });
}

// Waits until the sink has seen a picture for which pred holds.
template <typename Pred> bool wait_for(Pred pred, int timeout_ms = 3000)
{
    for (int waited = 0; waited < timeout_ms; waited += 10)
    {
        {
            std::lock_guard<std::mutex> lk(g_lock);
            for (const Sent &s : g_sent)
                if (pred(s))
                    return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Converts a synthetic frame into the unpublished slot and publishes it.
int publish_frame(int w, int h)
{
    std::vector<int16_t> raw(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            raw[size_t(y) * w + x] = int16_t(29000 + 40 * x + 10 * y);
    int slot = thermal_image_get_frame_buf_id() == 0 ? 1 : 0;
    if (thermal_image_convert_raw2temperature2yuv(raw.data(), thermal_image_get_frame(slot),
                                                  thermal_image_get_image(slot, 1),
                                                  thermal_image_get_image(slot, 0)) != 0)
        return -1;
    return thermal_image_set_frame_buf_id(slot);
}

class VideoSendTest : public DeviceRootTest
{
  protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        take_sent();
        thermal_device_set_video_sink(record_sink);
    }
    void TearDown() override
    {
        EXPECT_EQ(thermal_device_video_send_stop(), 0);
        EXPECT_EQ(thermal_device_video_send_state(), 2);
        thermal_device_set_video_sink(nullptr);
        thermal_image_uninit();
        take_sent();
        DeviceRootTest::TearDown();
    }
};
} // namespace

TEST_F(VideoSendTest, GreyBeforeFirstFrameThenPublishedPictures)
{
    const int w = 256, h = 192;
    select_model_by_mac(MAC_TINY1_C);
    ASSERT_EQ(thermal_image_buffer_init(w, h), 0);
    // Mark slot 0: the grey fill must never write into a store slot (the
    // capture thread fills slot 0 first).
    THERMAL_IMAGE *slot0 = thermal_image_get_image(0, 1);
    std::memset(slot0->data, 0x55, size_t(w) * h * 3 / 2);

    ASSERT_EQ(thermal_device_video_send_start(), 0);
    EXPECT_EQ(thermal_device_video_send_start(), 0); // already running: no second thread
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto grey = take_sent();

    // About 30 pictures a second to each group (generous bounds: this is no
    // timing test, but a second thread or a missing sleep would show).
    int per_group[3] = {};
    for (const Sent &s : grey)
    {
        ASSERT_TRUE(s.group == 1 || s.group == 2) << s.group;
        ++per_group[s.group];
        EXPECT_EQ(s.width, w);
        EXPECT_EQ(s.height, h);
        EXPECT_EQ(s.stride, w);
        EXPECT_TRUE(all_bytes(s.data, 128)) << "group " << s.group;
    }
    EXPECT_GE(per_group[1], 12);
    EXPECT_LE(per_group[1], 45);
    EXPECT_GE(per_group[2], 12);
    EXPECT_LE(per_group[2], 45);
    EXPECT_LE(std::abs(per_group[1] - per_group[2]), 1);
    EXPECT_TRUE(all_bytes(std::vector<uint8_t>(slot0->data, slot0->data + size_t(w) * h * 3 / 2), 0x55));

    // The first frame: the published colour picture to group 1, grey to 2.
    int slot = publish_frame(w, h);
    ASSERT_EQ(slot, 0);
    const THERMAL_IMAGE *colour = thermal_image_get_image(slot, 1);
    const THERMAL_IMAGE *bw = thermal_image_get_image(slot, 0);
    std::vector<uint8_t> want_colour(colour->data, colour->data + size_t(w) * h * 3 / 2);
    std::vector<uint8_t> want_grey(bw->data, bw->data + size_t(w) * h * 3 / 2);
    EXPECT_TRUE(wait_for([&](const Sent &s) { return s.group == 1 && s.data == want_colour; }));
    EXPECT_TRUE(wait_for([&](const Sent &s) { return s.group == 2 && s.data == want_grey; }));

    // A lost picture (unpublished) brings the neutral grey back.
    take_sent();
    thermal_image_set_frame_buf_id(-1);
    EXPECT_TRUE(wait_for([&](const Sent &s) { return s.group == 1 && all_bytes(s.data, 128); }));
}

// The 80 x 60 core's pictures are scaled to 160 x 120 before they are sent.
TEST_F(VideoSendTest, SmallCoreIsScaledTo160x120)
{
    const int w = 80, h = 60;
    select_model_by_mac(MAC_LEPTON_20_25);
    ASSERT_EQ(thermal_image_buffer_init(w, h), 0);
    ASSERT_EQ(thermal_device_video_send_start(), 0);

    EXPECT_TRUE(wait_for(
        [](const Sent &s) {
            return s.group == 2 && s.width == 160 && s.height == 120 && s.stride == 160 &&
                   all_bytes(s.data, 128);
        }));

    int slot = publish_frame(w, h);
    ASSERT_GE(slot, 0);
    std::vector<uint8_t> want(160 * 120 * 3 / 2);
    ASSERT_EQ(sw_scaling_nv21(thermal_image_get_image(slot, 1)->data, w, h, want.data(), 160, 120), 0);
    EXPECT_TRUE(wait_for([&](const Sent &s) { return s.group == 1 && s.data == want; }));
    for (const Sent &s : take_sent())
    {
        EXPECT_EQ(s.width, 160);
        EXPECT_EQ(s.height, 120);
    }
}

// The thread can be asked to stop and restarted; a stop of a stopped thread
// is harmless.
TEST_F(VideoSendTest, StopAndRestart)
{
    select_model_by_mac(MAC_LEPTON_30_35);
    ASSERT_EQ(thermal_image_buffer_init(160, 120), 0);
    ASSERT_EQ(thermal_device_video_send_start(), 0);
    EXPECT_TRUE(wait_for([](const Sent &s) { return s.group == 1; }));
    EXPECT_EQ(thermal_device_video_send_stop(), 0);
    EXPECT_EQ(thermal_device_video_send_stop(), 0);
    take_sent();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(take_sent().empty());
    ASSERT_EQ(thermal_device_video_send_start(), 0);
    EXPECT_TRUE(wait_for([](const Sent &s) { return s.group == 2 && s.width == 160; }));
}

// Both pictures of a frame carry the frame's capture time on a 30 frames/s
// grid: in the 90 kHz clock of RTP (microseconds x 9 / 100, as the encoder
// stamps its streams) consecutive pictures of a group differ by whole frame
// periods of 3,000 ticks, however late the thread ran, and no picture is
// stamped after the moment it was handed on.
TEST_F(VideoSendTest, PicturesAreStampedOnTheFrameGrid)
{
    select_model_by_mac(MAC_TINY1_C);
    ASSERT_EQ(thermal_image_buffer_init(256, 192), 0);
    ASSERT_EQ(thermal_device_video_send_start(), 0);
    auto sent_count = [] {
        std::lock_guard<std::mutex> lk(g_lock);
        return g_sent.size();
    };
    for (int waited = 0; waited < 60000 && sent_count() < 60; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(thermal_device_video_send_stop(), 0);
    std::vector<Sent> sent = take_sent();
    ASSERT_GE(sent.size(), 60u);
    constexpr uint64_t kTicksPerFrame = 90000 / THERMAL_VIDEO_SEND_FPS;
    uint64_t last[3] = {0, 0, 0};
    int steps = 0;
    for (size_t i = 0; i < sent.size(); ++i)
    {
        const Sent &s = sent[i];
        ASSERT_TRUE(s.group == 1 || s.group == 2) << s.group;
        EXPECT_LE(s.pts_us, s.handed_us) << "picture " << i << " stamped ahead of the clock";
        if (s.group == 2 && i > 0)
            EXPECT_EQ(s.pts_us, sent[i - 1].pts_us) << "the grey picture of a frame has the colour picture's time";
        const uint64_t ticks = s.pts_us * 9 / 100;
        if (last[s.group] != 0)
        {
            const uint64_t step = ticks - last[s.group];
            EXPECT_TRUE(step > 0 && step % kTicksPerFrame == 0)
                << "group " << s.group << " picture " << i << ": step of " << step << " ticks";
            ++steps;
        }
        last[s.group] = ticks;
    }
    EXPECT_GE(steps, 50);
}
