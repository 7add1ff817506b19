// The Lepton's gain change with a temperature-frame client connected over
// TCP: the 160 x 120 core (transfer class 2, no unit on the wire) keeps
// sending kelvin x 100 when the back-end switches its store to kelvin x 10.
#include "initval.h"
#include "ini_file.h"
#include "platform/sensors/sim_lepton.h"
#include "platform/sensors/sim_thermal_scene.h"
#include "thermal/lepton_device.h"
#include "thermal/lepton_sdk.h"
#include "thermal/thermal_image.h"
#include "thermal/thermal_vms_server.h"
#include "test_support.h"
#include "thermal_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
SIMLEP_STATE core_state()
{
    SIMLEP_STATE s{};
    SIMLEP_GetState(&s);
    return s;
}

// A frame of the class-2 form: 19,200 little-endian values; the low two bits
// of each chunk's first value carry the chunk number.
struct Frame
{
    std::vector<uint16_t> v;
    bool AllInTens() const
    {
        for (size_t i = 0; i < v.size(); ++i)
            if (i % 4800 != 0 && v[i] % 10 != 0)
                return false;
        return true;
    }
    uint16_t Max() const { return *std::max_element(v.begin(), v.end()); }
};

class LeptonVmsGainTest : public DeviceRootTest
{
  protected:
    int client_fd = -1;
    std::thread server;
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        INI_PatchDefaults();
        gInitVal = gDefaultVal;
        SIMLEP_Reset();
        SIMLEP_Register();
        DEV_I2C_MasterClose();
    }
    void TearDown() override
    {
        if (client_fd >= 0)
            ::close(client_fd);
        if (server.joinable())
            server.join(); // ends at its first failed write
        lepton_device_capture_stop();
        lepton_device_close();
        thermal_image_set_frame_buf_id(-1);
        thermal_image_set_thermal_multiply_unit(100);
        SIMLEP_Stop();
        DeviceRootTest::TearDown();
    }
    // A TCP connection on the loopback whose server side runs the client
    // thread of the temperature-frame server.
    void Connect()
    {
        int lis = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(lis, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(lis, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(lis, 1), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(::getsockname(lis, reinterpret_cast<sockaddr *>(&a), &len), 0);
        client_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(client_fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        int conn = ::accept(lis, nullptr, nullptr);
        ::close(lis);
        ASSERT_GE(conn, 0);
        server = std::thread([conn] { thermal_vms_client_thread_function(reinterpret_cast<void *>(intptr_t(conn))); });
    }
    bool ReadFrame(Frame *f)
    {
        std::vector<uint8_t> b(38400);
        size_t got = 0;
        while (got < b.size())
        {
            struct pollfd p = {client_fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1)
                return false;
            ssize_t r = ::read(client_fd, b.data() + got, b.size() - got);
            if (r <= 0)
                return false;
            got += size_t(r);
        }
        f->v.resize(19200);
        for (size_t i = 0; i < f->v.size(); ++i)
            f->v[i] = uint16_t(b[2 * i] | b[2 * i + 1] << 8);
        return true;
    }
};

TEST_F(LeptonVmsGainTest, ClientKeepsKelvin100AcrossTheGainChange)
{
    ASSERT_NO_FATAL_FAILURE(select_model_by_mac(MAC_LEPTON_30_35));
    SIMTHERM_SCENE scene = SIMTHERM_DefaultScene();
    scene.period_s = 1e9; // the hot spot stays where it is
    SIMTHERM_SetScene(scene);
    SIMLEP_SetFpaKelvin100(31015);
    gInitVal.NET_THERMAL_RAWDATA_FRAMERATE = 25;
    gInitVal.NET_THERMAL_TLINEAR_ENABLE = 1; // the gain setting applies with TLinear on
    ASSERT_EQ(thermal_image_buffer_init(160, 120), 0);
    ASSERT_EQ(lepton_device_init(160, 120), 0);
    ASSERT_EQ(lepton_device_open(), 1);
    unsigned f0 = lepton_device_frame_count();
    ASSERT_EQ(lepton_device_capture_start(), 0);
    ASSERT_TRUE(wait_for_state([&] { return lepton_device_frame_count() >= f0 + 2; }));
    ASSERT_EQ(core_state().tlinear, 1);
    ASSERT_NO_FATAL_FAILURE(Connect());

    // High gain: the hot spot of about 85 degrees in kelvin x 100.
    const int hot100 = 27315 + 8500;
    Frame f;
    ASSERT_TRUE(ReadFrame(&f));
    EXPECT_NEAR(f.Max(), hot100, 30);

    // Low gain: the store switches to kelvin x 10 while the client stays
    // connected.
    gInitVal.NET_THERMAL_SYS_GAIN_MODE = 1;
    ASSERT_TRUE(wait_for_state([] { return thermal_image_get_thermal_multiply_unit() == 10; }));
    // Every frame the client reads is in kelvin x 100: those sent before the
    // switch as they were, those after it converted (multiples of ten).
    bool converted = false;
    for (int n = 0; n < 200 && !converted; ++n)
    {
        ASSERT_TRUE(ReadFrame(&f)) << "frame " << n;
        ASSERT_NEAR(f.Max(), hot100, 40) << "frame " << n;
        converted = f.AllInTens();
    }
    EXPECT_TRUE(converted);
    ASSERT_TRUE(ReadFrame(&f));
    EXPECT_NEAR(f.Max(), hot100, 40);
    EXPECT_GT(*std::min_element(f.v.begin(), f.v.end()), 25000); // no value ten times too small

    // Back to high gain: the same client, still kelvin x 100.
    gInitVal.NET_THERMAL_SYS_GAIN_MODE = 0;
    ASSERT_TRUE(wait_for_state([] { return thermal_image_get_thermal_multiply_unit() == 100; }));
    for (int n = 0; n < 10; ++n)
    {
        ASSERT_TRUE(ReadFrame(&f));
        ASSERT_NEAR(f.Max(), hot100, 40);
    }
    EXPECT_EQ(core_state().gain_mode, 0);
}
} // namespace
