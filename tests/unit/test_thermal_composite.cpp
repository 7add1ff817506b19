// The thermal picture path end to end on the embedded default model
// (QS5503-TR: Lepton core and imx307 sensor), as start-up and the encoder
// start bring it up: simulated core -> frame store -> video-send thread ->
// VPSS groups 1 and 2 -> composite -> OSD threads -> groups 5 and 6 ->
// encoders. Encoded frames are drained as a data thread does, decoded with
// ffmpeg, written as PNG files (thermal_frames/ in the working folder) and
// checked at known pixels: colour bar, hottest-spot cross, labels, reference
// points, display modes and the blinking alarm box.
#include "AVman.h"
#include "QX_VIO_Export.h"
#include "ini_file.h"
#include "initval.h"
#include "media_test_util.h"
#include "model_property.h"
#include "platform/sensors/sim_thermal_scene.h"
#include "thermal/QX_THERMAL_Export.h"
#include "thermal/hi3516av300_thermal.h"
#include "thermal/thermal_device.h"
#include "thermal/thermal_image.h"
#include "thermal/thermal_osd.h"
#include "platform/sensors/sim_lepton.h"
#include "thermal/lepton_device.h"
#include "cmdrun.h"
#include "devroot.h"
#include "tools/osd_font_assets.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

using namespace mediatest;

namespace
{
constexpr int W = 640, H = 480;       // both encoders on this model's defaults
constexpr int kSensorW = 160, kSensorH = 120;

std::atomic<int> g_alarm_calls[2];
void on_alarm(int active)
{
    g_alarm_calls[active ? 1 : 0].fetch_add(1);
}

// One decoded picture in planar 4:2:0.
struct Picture
{
    std::vector<uint8_t> yuv;
    bool ok() const { return yuv.size() == size_t(W) * H * 3 / 2; }
    int Y(int x, int y) const { return yuv[size_t(y) * W + x]; }
    int U(int x, int y) const { return yuv[size_t(W) * H + size_t(y / 2) * (W / 2) + x / 2]; }
    int V(int x, int y) const { return yuv[size_t(W) * H * 5 / 4 + size_t(y / 2) * (W / 2) + x / 2]; }
};

// Drains one encoder as a data thread does, from its next key frame on, for
// `seconds` and at least `least` frames, into an H.264 file.
std::string DrainToFile(int channel, double seconds, size_t least, const std::string &path, size_t *count)
{
    std::ofstream out(path, std::ios::binary);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::chrono::steady_clock::time_point end{};
    size_t n = 0;
    for (;;)
    {
        auto now = std::chrono::steady_clock::now();
        if ((n > 0 && now >= end && n >= least) || now >= limit)
            break;
        char *data = nullptr;
        int not_key = -1;
        uint32_t ts = 0;
        int len = QX_VIO_EncGetData(channel, &data, &not_key, &ts);
        if (len > 0 && (n > 0 || not_key == 0))
        {
            if (n == 0)
                end = now + std::chrono::milliseconds(int(seconds * 1000));
            out.write(data, len);
            ++n;
        }
        std::free(data);
    }
    *count = n;
    return path;
}

// Every picture of an H.264 file, decoded; the last one also as a PNG.
std::vector<Picture> DecodeAll(const std::string &h264, const std::string &png)
{
    std::string raw = h264 + ".yuv";
    Run("ffmpeg -v error -y -i '" + h264 + "' -f rawvideo -pix_fmt yuv420p '" + raw + "' 2>&1");
    Run("ffmpeg -v error -y -i '" + h264 + "' -update 1 '" + png + "' 2>&1");
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    const size_t one = size_t(W) * H * 3 / 2;
    std::vector<Picture> pics;
    for (size_t off = 0; off + one <= all.size(); off += one)
        pics.push_back(Picture{std::vector<uint8_t>(all.begin() + long(off), all.begin() + long(off + one))});
    return pics;
}

Picture Last(const std::vector<Picture> &pics)
{
    return pics.empty() ? Picture{} : pics.back();
}

// Frame position of the hottest pixel, as the overlay computes it.
void HotInFrame(int *X, int *Y)
{
    int x = 0, y = 0;
    thermal_image_get_max_position(&x, &y);
    *X = (W * x / kSensorW + (W / kSensorW) / 2 + 1) & ~1;
    *Y = (H * y / kSensorH + (H / kSensorH) / 2 + 1) & ~1;
}

bool IsRed(const Picture &p, int x, int y)
{
    return p.V(x, y) > 180 && p.Y(x, y) < 140;
}

// A red pixel within r pixels of (x, y) (the picture was scaled and coded).
bool RedNear(const Picture &p, int x, int y, int r = 3)
{
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
            if (x + dx >= 0 && x + dx < W && y + dy >= 0 && y + dy < H && IsRed(p, x + dx, y + dy))
                return true;
    return false;
}

class ThermalPipeline : public ::testing::Test
{
  protected:
    static std::string root, out;

    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/ipcam-thermal-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        DEV_SetRoot(root);
        ASSERT_EQ(DEV_PrepareRoot(), 0);
        ASSERT_EQ(BENV_Set("ethaddr", "00:1C:63:D6:00:01"), 0);
        ASSERT_EQ(detect_model_by_mac(), 0);
        ASSERT_STREQ(get_model_name(), "QS5503-TR");
        INI_PatchDefaults();
        gInitVal = gDefaultVal;
        ASSERT_GT(osd_assets::write_all(DEV_Path(THERMAL_OSD_ASSETS)), 0);
        out = "thermal_frames";
        ::mkdir(out.c_str(), 0755);
        // A hot spot that stays where it is.
        SIMTHERM_SCENE s = SIMTHERM_DefaultScene();
        s.period_s = 1e9;
        SIMTHERM_SetScene(s);
        // Reference point 0 at the sensor's (40, 30).
        gInitVal.NET_THERMAL_TEMP[0].COL = 1;
        gInitVal.NET_THERMAL_TEMP[0].X = 40;
        gInitVal.NET_THERMAL_TEMP[0].Y = 30;
        QX_THERMAL_RegisterEventCallback(on_alarm);

        ASSERT_EQ(QX_VIO_Initialization(), 0);
        SIMLEP_Register(); // the model's Lepton core appears with its driver module
        ASSERT_EQ(QX_THERMAL_Initialize(), 0);
        ASSERT_EQ(AVMAN_Set(), 1);
        ASSERT_EQ(AVMAN_Start(), 1);
    }

    static void TearDownTestSuite()
    {
        AVMAN_Stop();
        QX_THERMAL_RegisterEventCallback(nullptr);
        // The capture and video-send threads live for the process: end them
        // before the platform goes, so nothing runs into it at exit.
        thermal_device_video_send_stop();
        lepton_device_capture_stop();
        QX_VIO_Termination();
        std::string cmd = "rm -rf '" + root + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << root;
    }

    // The last picture of about `seconds` of both encoders.
    static std::pair<Picture, Picture> Grab(const std::string &name, double seconds = 2.0)
    {
        size_t n0 = 0, n1 = 0;
        std::string f0 = out + "/" + name + "_primary.h264", f1 = out + "/" + name + "_secondary.h264";
        std::thread t([&] { DrainToFile(1, seconds, 10, f1, &n1); });
        DrainToFile(0, seconds, 10, f0, &n0);
        t.join();
        EXPECT_GE(n0, 10u);
        EXPECT_GE(n1, 10u);
        Picture p0 = Last(DecodeAll(f0, out + "/" + name + "_primary.png"));
        Picture p1 = Last(DecodeAll(f1, out + "/" + name + "_secondary.png"));
        EXPECT_TRUE(p0.ok()) << f0;
        EXPECT_TRUE(p1.ok()) << f1;
        return {p0, p1};
    }
};
std::string ThermalPipeline::root, ThermalPipeline::out;
} // namespace

TEST_F(ThermalPipeline, EncodersCarryTheFinishedPictures)
{
    gInitVal.NET_THERMAL_DISPLAY_MODE_PRIMARY = 4;
    gInitVal.NET_THERMAL_DISPLAY_MODE_SECONDARY = 1;
    auto [p, s] = Grab("composite");
    ASSERT_TRUE(p.ok() && s.ok());
    EXPECT_EQ(ProbeStream(out + "/composite_primary.h264"), "codec_name=h264\nprofile=Main\nwidth=640\nheight=480\n");

    // Colour bar (palette of NET_THERMAL_COLORBAR) at columns 592-623, rows
    // 63-414, hot end at the top.
    const uint8_t *pal = thermal_image_get_color_bar(gInitVal.NET_THERMAL_COLORBAR);
    ASSERT_NE(pal, nullptr);
    for (int row : {80, 150, 240, 330, 400})
    {
        int e = (row - 63) * 256 / 352;
        EXPECT_NEAR(p.Y(607, row), pal[e * 3], 24) << "bar luma at row " << row;
        EXPECT_NEAR(p.U(607, row), pal[e * 3 + 1], 24) << "bar U at row " << row;
        EXPECT_NEAR(p.V(607, row), pal[e * 3 + 2], 24) << "bar V at row " << row;
    }

    // Hottest-spot cross in red, on both streams (mode 1 draws it too).
    int X, Y;
    HotInFrame(&X, &Y);
    for (const Picture *pic : {&p, &s})
    {
        EXPECT_TRUE(RedNear(*pic, X, Y - 7)) << "vertical arm above the centre " << X << "," << Y;
        EXPECT_TRUE(RedNear(*pic, X - 6, Y)) << "horizontal arm left of the centre";
    }

    // Labels: "MAX"/"MIN" and the two values in white near the lower right.
    auto bright = [&](int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += p.Y(x, y) > 200;
        return n;
    };
    EXPECT_GT(bright(W - 96, H - 38, W - 64, H - 23), 10) << "MAX";
    EXPECT_GT(bright(W - 96, H - 19, W - 64, H - 4), 10) << "MIN";
    EXPECT_GT(bright(W - 64, H - 38, W - 8, H - 23), 20) << "hottest value";
    // Reference point 0: white cross at the frame position of (40, 30).
    EXPECT_GT(p.Y(162, 122 - 3), 190) << "reference cross";
    EXPECT_GT(bright(60, H - 38, 124, H - 23), 20) << "reference table entry 0";

    // The secondary stream (mode 1) has no colour bar: its column follows
    // the visible picture, not the palette ramp.
    int differing = 0;
    for (int row : {80, 150, 240, 330, 400})
    {
        int e = (row - 63) * 256 / 352;
        differing += std::abs(s.Y(607, row) - pal[e * 3]) > 24 || std::abs(s.V(607, row) - pal[e * 3 + 2]) > 24;
    }
    EXPECT_GE(differing, 2) << "no palette bar on a mode 1 stream";
}

TEST_F(ThermalPipeline, DisplayModesFollowTheSettingsWithoutARestart)
{
    // Primary grey thermal picture: grey bar (white at the hot end), no
    // colour anywhere but in the red cross.
    gInitVal.NET_THERMAL_DISPLAY_MODE_PRIMARY = 2;
    gInitVal.NET_THERMAL_DISPLAY_MODE_SECONDARY = 3;
    auto [p, s] = Grab("grey_colour");
    ASSERT_TRUE(p.ok() && s.ok());
    EXPECT_GT(p.Y(607, 66), 225) << "grey bar top";
    EXPECT_LT(p.Y(607, 410), 40) << "grey bar bottom";
    EXPECT_NEAR(p.U(100, 200), 128, 8);
    EXPECT_NEAR(p.V(100, 200), 128, 8);
    int X, Y;
    HotInFrame(&X, &Y);
    // Secondary colour thermal picture with the palette bar.
    const uint8_t *pal = thermal_image_get_color_bar(gInitVal.NET_THERMAL_COLORBAR);
    EXPECT_NEAR(s.Y(607, 240), pal[(240 - 63) * 256 / 352 * 3], 24);
    EXPECT_TRUE(RedNear(s, X, Y - 7));

    // Back to the defaults.
    gInitVal.NET_THERMAL_DISPLAY_MODE_PRIMARY = 4;
    gInitVal.NET_THERMAL_DISPLAY_MODE_SECONDARY = 1;
}

TEST_F(ThermalPipeline, HotSpotRaisesTheAlarmAndTheBoxBlinks)
{
    gInitVal.NET_THERMAL_EVENT_ON = 1;
    gInitVal.NET_THERMAL_ALARM_TIMEA = 0;
    gInitVal.NET_THERMAL_DUAL_MAX_KELVIN = 100.0;
    g_alarm_calls[0] = g_alarm_calls[1] = 0;
    SIMTHERM_SCENE s = SIMTHERM_GetScene();
    s.hot_peak_c = 130.0;
    SIMTHERM_SetScene(s);
    for (int i = 0; i < 3000 && !HI3516AV300_Thermal_alarm_active(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(HI3516AV300_Thermal_alarm_active(), 1);
    EXPECT_EQ(g_alarm_calls[1].load(), 1);
    EXPECT_EQ(thermal_device_get_event_status(), 1);

    // The red box (left edge at columns 20-23) shows in about half the pictures.
    size_t n = 0;
    std::string f = out + "/alarm_primary.h264";
    DrainToFile(0, 2.0, 16, f, &n);
    ASSERT_GE(n, 16u);
    std::vector<Picture> pics = DecodeAll(f, out + "/alarm_primary.png");
    ASSERT_GE(pics.size(), 16u);
    int with_box = 0, checked = 0;
    for (size_t i = pics.size() - 16; i < pics.size(); ++i, ++checked)
        with_box += IsRed(pics[i], 21, 240) && IsRed(pics[i], 320, 21);
    EXPECT_GT(with_box, 0) << "box shown";
    EXPECT_LT(with_box, checked) << "box hidden in between";

    // The spot cools: the alarm ends, once.
    s.hot_peak_c = 60.0;
    SIMTHERM_SetScene(s);
    for (int i = 0; i < 3000 && HI3516AV300_Thermal_alarm_active(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(HI3516AV300_Thermal_alarm_active(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(g_alarm_calls[0].load(), 1);
    EXPECT_EQ(g_alarm_calls[1].load(), 1);
    EXPECT_EQ(thermal_device_get_event_status(), 0);
    gInitVal.NET_THERMAL_EVENT_ON = 0;
    s.hot_peak_c = SIMTHERM_DefaultScene().hot_peak_c;
    SIMTHERM_SetScene(s);
}

TEST_F(ThermalPipeline, StopAlwaysEndsAndRestartsFeedTheEncodersAgain)
{
    // Stops right after starts (threads possibly not yet running), double
    // stops and starts over running threads all return.
    auto cycle = std::async(std::launch::async, [] {
        for (int i = 0; i < 10; ++i)
        {
            HI3516AV300_Thermal_StartVideo();
            HI3516AV300_Thermal_StopVideo();
            HI3516AV300_Thermal_StopVideo();
        }
        HI3516AV300_Thermal_StartVideo();
        HI3516AV300_Thermal_StartVideo();
        return 0;
    });
    ASSERT_EQ(cycle.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "stop handshake hangs";
    EXPECT_EQ(gThermalCompositeThreadStop.load(), 0);
    EXPECT_EQ(gPrimaryOSDThreadStop.load(), 0);
    EXPECT_EQ(gSecondaryOSDThreadStop.load(), 0);
    // The encoder restart path (stop then start) still delivers pictures.
    ASSERT_EQ(AVMAN_Stop(), 1);
    EXPECT_EQ(gThermalCompositeThreadStop.load(), 2);
    EXPECT_EQ(gPrimaryOSDThreadStop.load(), 2);
    EXPECT_EQ(gSecondaryOSDThreadStop.load(), 2);
    ASSERT_EQ(AVMAN_Set(), 1);
    ASSERT_EQ(AVMAN_Start(), 1);
    size_t n = 0;
    DrainToFile(0, 1.0, 5, out + "/restart_primary.h264", &n);
    EXPECT_GE(n, 5u);
}
