// Temperature-frame server: the pause between frames, the 40-byte header and
// one client thread on a socket pair (chunk marks of the 160 x 120 form, the
// private copy, refusal in low gain, the end of the thread when the peer goes).
#include "initval.h"
#include "thermal/thermal_image.h"
#include "thermal/thermal_vms_server.h"
#include "test_support.h"
#include "thermal_test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

// A rate up to 25 gives one second divided by the rate (9 gives 111111 us), any higher rate is
// held at the 25-per-second pause, and zero or negative rates get the one-second pause of rate 1.
TEST(ThermalVms, FramePause)
{
    struct
    {
        int rate;
        long pause;
    } cases[] = {{9, 111111}, {24, 41666}, {25, 40000}, {30, 40000}, {100, 40000}, {1, 1000000}, {0, 1000000},
                 {-3, 1000000}};
    for (auto &c : cases)
        EXPECT_EQ(thermal_vms_frame_pause_us(c.rate), c.pause) << c.rate;
}

TEST(ThermalVms, HeaderBytes)
{
    THERMAL_VMS_FRAME_HEADER h{};
    h.width = 256;
    h.height = 192;
    h.counter = 0x1234;
    h.hottest = 0x00018A2B;
    h.hottest_x = 7;
    h.hottest_y = 0x0102;
    h.coldest = 27315;
    h.coldest_x = 255;
    h.coldest_y = 191;
    h.unit_flag = 1;
    uint8_t b[THERMAL_VMS_HEADER_SIZE];
    thermal_vms_pack_header(h, b);
    const uint8_t want[THERMAL_VMS_HEADER_SIZE] = {
        0xAA, 0xBB, 0xCC, 0xDD, 36,   0, 3, 0,    0x00, 0x01, 192, 0, 0, 2, 0x34, 0x12, 0x2B, 0x8A, 0x01, 0x00,
        7,    0,    0x02, 0x01, 0xB3, 0x6A, 0, 0, 255,  0,    191, 0, 1, 0, 0,    0,    0,    0,    0,    0};
    // Every byte of the packed header is compared, so a field moved by even one position fails.
    for (size_t i = 0; i < sizeof want; ++i)
        EXPECT_EQ(b[i], want[i]) << "byte " << i;
}

class ThermalVmsClient : public DeviceRootTest
{
  protected:
    int fds[2] = {-1, -1};
    std::thread client;

    void SetUp() override
    {
        DeviceRootTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(select_model_by_mac(MAC_LEPTON_30_35));
        ASSERT_EQ(thermal_image_buffer_init(160, 120), 0);
        // fds[0] is the test's end; fds[1] becomes the server thread's end in Start.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        gInitVal.NET_THERMAL_SYS_GAIN_MODE = 0;
        gInitVal.NET_THERMAL_RAWDATA_FRAMERATE = 25;
    }
    void Start()
    {
        int fd = fds[1];
        // The descriptor now belongs to the client thread, so TearDown closes fds[1] only when
        // Start never ran.
        fds[1] = -1;
        client = std::thread([fd] { thermal_vms_client_thread_function(reinterpret_cast<void *>(intptr_t(fd))); });
    }
    void TearDown() override
    {
        // The test's end is closed before the join so the thread's next write fails and the join
        // can return.
        if (fds[0] >= 0)
            ::close(fds[0]);
        if (client.joinable())
            client.join(); // ends at its first failed write
        if (fds[1] >= 0)
            ::close(fds[1]);
        thermal_image_set_frame_buf_id(-1);
        thermal_image_uninit();
        DeviceRootTest::TearDown();
    }
    // Loops over short reads; returns false on end of stream or error, so a closed connection
    // fails the caller's assertion.
    bool ReadExact(uint8_t *p, size_t n)
    {
        while (n)
        {
            ssize_t r = ::read(fds[0], p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
};

TEST_F(ThermalVmsClient, FourMarkedChunksFromAPrivateCopy)
{
    THERMAL_FRAME *f = thermal_image_get_frame(0);
    ASSERT_NE(f, nullptr);
    // Pixel 1 holds 29001, which is checked below as bytes 2 and 3, low byte first.
    for (int i = 0; i < 160 * 120; ++i)
        f->temperature[i] = uint16_t(29000 + i % 1000);
    // 19200 pixels split into four chunks of 4800, each 9600 bytes; pixels 0 and 4800 start chunks
    // 0 and 1, and their low two bits carry the chunk number, so 0xBC arrives as 0xBC and 0xBD.
    f->temperature[0] = 0x7ABC;
    f->temperature[4800] = 0x7ABC;
    f->filled = 1;
    ASSERT_EQ(thermal_image_set_frame_buf_id(0), 0);
    Start();
    // 160 x 120 pixels at two bytes each.
    std::vector<uint8_t> frame(38400);
    // Two frames show that the same stored slot is sent again with the same marks.
    for (int n = 0; n < 2; ++n)
    {
        ASSERT_TRUE(ReadExact(frame.data(), frame.size()));
        EXPECT_EQ(frame[0], 0xBC);           // chunk 0
        EXPECT_EQ(frame[1], 0x7A);
        EXPECT_EQ(frame[9600], 0xBD);        // pixel 4800 starts chunk 1
        EXPECT_EQ(frame[19200] & 3, 2);
        EXPECT_EQ(frame[28800] & 3, 3);
        EXPECT_EQ(frame[2], uint8_t(29001 & 0xFF));
        EXPECT_EQ(frame[3], uint8_t(29001 >> 8));
    }
    EXPECT_EQ(f->temperature[4800], 0x7ABC); // the store keeps its values
}

// A wide-range slot (kelvin x 10) reaches a class-2 client in kelvin x 100;
// a value that does not fit 16 bits there closes the connection instead.
TEST_F(ThermalVmsClient, WideRangeSlotsAreSentInKelvin100)
{
    THERMAL_FRAME *f = thermal_image_get_frame(0);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 160 * 120; ++i)
        f->temperature[i] = uint16_t(2900 + i % 600);
    f->filled = 1;
    thermal_image_set_thermal_multiply_unit(10);
    ASSERT_EQ(thermal_image_set_frame_buf_id(0), 0);
    Start();
    std::vector<uint8_t> frame(38400);
    ASSERT_TRUE(ReadExact(frame.data(), frame.size()));
    for (int i : {1, 2, 599, 4801, 19199})
        EXPECT_EQ(frame[2 * i] | frame[2 * i + 1] << 8, (2900 + i % 600) * 10) << i;
    EXPECT_EQ(f->temperature[1], 2901); // the store keeps its unit

    // The next slot holds 655.4 K.
    THERMAL_FRAME *g = thermal_image_get_frame(1);
    ASSERT_NE(g, nullptr);
    for (int i = 0; i < 160 * 120; ++i)
        g->temperature[i] = 2900;
    // 6554 x 10 is 65540, above 65535, so this slot cannot be sent.
    g->temperature[777] = 6554;
    g->filled = 1;
    ASSERT_EQ(thermal_image_set_frame_buf_id(1), 1);
    uint8_t b[4096];
    ssize_t r;
    // Frames from slot 0 may still be in flight, so everything is drained until the end of the
    // stream.
    while ((r = ::read(fds[0], b, sizeof b)) > 0)
    {
    }
    EXPECT_EQ(r, 0); // closed
    // Puts the unit back to kelvin x 100 for the tests that follow.
    thermal_image_set_thermal_multiply_unit(100);
}

TEST_F(ThermalVmsClient, RefusedInLowGain)
{
    // In low gain the server closes the connection before sending anything.
    gInitVal.NET_THERMAL_SYS_GAIN_MODE = 1;
    Start();
    uint8_t b;
    EXPECT_EQ(::read(fds[0], &b, 1), 0); // closed without data
}
