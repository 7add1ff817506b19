// Thermal API: settings accessors, life cycle, dispatcher and the simulated
// core end to end (capture thread -> frame store -> video-send thread).
#include "platform/mpp/hi_mpp.h"
#include "platform/sensors/sim_thermal_scene.h"
#include "thermal/QX_THERMAL_Export.h"
#include "thermal/thermal_api.h"
#include "thermal/thermal_device.h"
#include "thermal/thermal_glue.h"
#include "thermal/thermal_image.h"
#include "platform/sensors/sim_tiny1c.h"
#include "thermal/tiny_device.h"
#include "thermal_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

namespace
{
// Tests the thermal settings accessors, the thermal start-up and the simulated Tiny1-C capture
// running end to end. The settings tests write raw values at fixed offsets of the shared settings
// record through `set_record_field`, then check what the integer, double, reference-point and
// encoder-size getters derive from them. The life-cycle test checks the refusals before
// initialisation, a model without a thermal core and a failed allocation. It then starts the
// simulated module and checks frame sizes, hot-spot readings, the gain switch and stop/start
// behaviour. It ends by stopping every thread it started.
template <typename T> void set_field(size_t offset, T v)
{
    set_record_field(offset, v);
}

// Polls every 10 ms until the timeout, then checks once more, so a condition that turns true
// during the last sleep still counts; with the default 5000 ms that is at most 500 sleeps.
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000)
{
    for (int waited = 0; waited < timeout_ms; waited += 10)
    {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Indexed by group number directly, so slot 0 stays unused; the counters are atomic because the
// video-send thread calls the sink while the test reads them.
std::atomic<int> g_group_count[3];
int counting_sink(int group, int width, int height, int stride, const uint8_t *nv21, uint64_t)
{
    // Only packed frames (stride equal to width) with data on groups 1 and 2 are counted; anything
    // else is ignored but still answered with 0.
    if (group >= 1 && group <= 2 && nv21 && width > 0 && stride == width)
        g_group_count[group].fetch_add(1);
    return 0;
}

// Stays -1 until the registered callback is called, so the test can tell a call with 0 from no
// call at all.
int g_last_alarm = -1;
void alarm_cb(int active)
{
    g_last_alarm = active;
}
} // namespace

TEST(ThermalSettings, IntegerAccessors)
{
    // The kind picks the width and sign of the field written at the offset; `stored` is a double
    // so one table holds every kind, and the switch below narrows it.
    struct Case
    {
        const char *what;
        size_t offset;
        enum
        {
            U8,
            U16,
            I16,
            I32,
            F64
        } kind;
        double stored;
        unsigned index;
        int expected;
    };
    // The expected values are readings in hundredths of kelvin where temperatures are involved:
    // 50.0 becomes (50 + 273.15) × 100 = 32315, -10.5 becomes 26265, and 1e300 is clamped to
    // INT_MAX. The odd/even pairs show that odd values are raised to the next even one: 7 becomes
    // 8, and 65535 becomes 65536.
    const Case cases[] = {
        {"CMOS MH odd", 37096, Case::U16, 7, THERMAL_PARAM_CMOS_MH, 8},
        {"CMOS MH even", 37096, Case::U16, 8, THERMAL_PARAM_CMOS_MH, 8},
        {"MV odd", 37094, Case::U16, 65535, THERMAL_PARAM_MV, 65536},
        {"CMOS scale x -3", 37190, Case::I16, -3, THERMAL_PARAM_CMOS_SCALEX, -2},
        {"CMOS scale x -2", 37190, Case::I16, -2, THERMAL_PARAM_CMOS_SCALEX, 0},
        {"CMOS scale x 5", 37190, Case::I16, 5, THERMAL_PARAM_CMOS_SCALEX, 6},
        {"thermal scale y 4", 37196, Case::I16, 4, THERMAL_PARAM_THERMAL_SCALEY, 4},
        {"alarm upper 50.0", 37152, Case::F64, 50.0, THERMAL_PARAM_ALARM_UPPER_RANGE, 32315},
        {"alarm upper -10.5", 37152, Case::F64, -10.5, THERMAL_PARAM_ALARM_UPPER_RANGE, 26265},
        {"alarm lower 36.99", 37144, Case::F64, 36.99, THERMAL_PARAM_ALARM_LOWER_RANGE, 31014},
        {"alarm lower -10.555", 37144, Case::F64, -10.555, THERMAL_PARAM_ALARM_LOWER_RANGE, 26260},
        {"alarm lower absurd", 37144, Case::F64, 1e300, THERMAL_PARAM_ALARM_LOWER_RANGE, 2147483647},
        {"TMAX 40", 37104, Case::I32, 40, THERMAL_PARAM_TMAX, 31315},
        {"TMIN -20", 37108, Case::I32, -20, THERMAL_PARAM_TMIN, 25315},
        {"alpha 3", 37174, Case::U8, 3, THERMAL_PARAM_ALPHA_BLENDING, 3000},
        {"palette 6", 37163, Case::U8, 6, THERMAL_PARAM_COLORBAR, 6},
        {"gain mode", 37165, Case::U8, 1, THERMAL_PARAM_SYS_GAIN_MODE, 1},
        {"LDC ratio thermal", 37176, Case::I32, -123, THERMAL_PARAM_LDC_RATIO_THERMAL, -123},
        {"relay type (serial page)", 1803, Case::U8, 2, THERMAL_PARAM_RELAY_TYPE, 2},
        {"stream 0 resolution", 313, Case::U8, 17, THERMAL_PARAM_RESOLUTION, 17},
        {"raw frame rate", 37198, Case::U16, 500, THERMAL_PARAM_RAWDATA_FRAMERATE, 500},
        {"TLinear", 36961, Case::U8, 1, THERMAL_PARAM_TLINEAR_ENABLE, 1},
        {"flickerless", 37167, Case::U8, 1, THERMAL_PARAM_FLICKERLESS, 1},
    };
    // Each case writes only its own field into the shared record, so earlier fields stay set and
    // later cases at the same offset overwrite them.
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        switch (c.kind)
        {
        case Case::U8:
            set_field<uint8_t>(c.offset, uint8_t(c.stored));
            break;
        case Case::U16:
            set_field<uint16_t>(c.offset, uint16_t(c.stored));
            break;
        case Case::I16:
            set_field<int16_t>(c.offset, int16_t(c.stored));
            break;
        case Case::I32:
            set_field<int32_t>(c.offset, int32_t(c.stored));
            break;
        case Case::F64:
            set_field<double>(c.offset, c.stored);
            break;
        }
        EXPECT_EQ(thermal_get_initial_param_integer(c.index), c.expected);
    }
    // Indices the getter does not handle return 0.
    EXPECT_EQ(thermal_get_initial_param_integer(46), 0);
    EXPECT_EQ(thermal_get_initial_param_integer(1000), 0);
}

TEST(ThermalSettings, DoubleAccessors)
{
    struct Case
    {
        size_t offset;
        double stored;
        unsigned index;
        double expected;
    };
    // Emissivity is scaled to 128: 0.95 × 128 = 121.6. Values above 1, below 0 or NaN read as 128,
    // while exactly 0.0 gives 0.
    const Case cases[] = {
        {36920, 0.95, THERMAL_PARAM_D_EMISSIVITY, 121.6}, {36920, 1.0, THERMAL_PARAM_D_EMISSIVITY, 128.0},
        {36920, 0.0, THERMAL_PARAM_D_EMISSIVITY, 0.0},    {36920, 1.2, THERMAL_PARAM_D_EMISSIVITY, 128.0},
        {36920, -0.1, THERMAL_PARAM_D_EMISSIVITY, 128.0}, {36920, NAN, THERMAL_PARAM_D_EMISSIVITY, 128.0},
        {37112, -1.25, THERMAL_PARAM_D_OFFSET, -1.25},    {36888, 16556.0, THERMAL_PARAM_D_R, 16556.0},
        {36936, 21.5, THERMAL_PARAM_D_TATM, 21.5},        {36992, 22.5, THERMAL_PARAM_D_TREFL, 22.5},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.stored);
        set_field<double>(c.offset, c.stored);
        EXPECT_NEAR(thermal_get_initial_param_double(c.index), c.expected, 1e-9);
    }
    EXPECT_EQ(thermal_get_initial_param_double(10), 0.0);
    // The record persists across tests in the process, and the life-cycle test depends on this
    // offset being 0.
    set_field<double>(37112, 0.0);
}

TEST(ThermalSettings, ReferencePointsAndEncoderSizes)
{
    // Point 3: x 100, y 50, enabled.
    set_field<uint16_t>(37032 + 6 * 3, 100);
    // Reference points are 6-byte entries from 37032: x and y as 16-bit values, then two bytes;
    // point 3 starts at 37032 + 18 = 37050.
    set_field<uint16_t>(37032 + 6 * 3 + 2, 50);
    set_field<uint8_t>(37032 + 6 * 3 + 4, 7);
    set_field<uint8_t>(37032 + 6 * 3 + 5, 1);
    int x = -1, y = -1;
    EXPECT_EQ(thermal_get_10point_position(3, &x, &y), 1);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 50);
    // Negative, past-the-end and huge indices return 0 and zero both outputs.
    for (int n : {-1, 10, 1 << 30})
    {
        x = y = -1;
        EXPECT_EQ(thermal_get_10point_position(n, &x, &y), 0) << n;
        EXPECT_EQ(x, 0);
        EXPECT_EQ(y, 0);
    }

    // Resolution code 17 is stored as 1920 × 1088, but the getter reports the visible 1080 lines
    // and returns the height.
    set_field<uint8_t>(313, 17); // 1920 x 1088, 8 lines over
    set_field<uint8_t>(397, 16); // 1280 x 720
    int w = 0, h = 0;
    EXPECT_EQ(thermal_get_enc_width_height(0, &w, &h), 1080);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    EXPECT_EQ(thermal_get_enc_width_height(1, &w, &h), 720);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    // An unknown stream index leaves both outputs as they were.
    w = 11;
    h = 22;
    thermal_get_enc_width_height(2, &w, &h);
    EXPECT_EQ(w, 11);
    EXPECT_EQ(h, 22);
}

// Life cycle: refusals before initialisation, a failing start-up, then the
// Tiny1-C back-end on its simulated module end to end. One test, because the
// subsystem starts once per process.
class ThermalLifecycle : public DeviceRootTest
{
};

// The order matters: the refusals need an uninitialised subsystem, and the failed start-up must
// leave `QX_THERMAL_IsInitialized` at 0 so that the later start-up can succeed.
TEST_F(ThermalLifecycle, StartUpCaptureAndVideoSend)
{
    // Before initialisation everything but the callback registration refuses.
    EXPECT_EQ(QX_THERMAL_InitVideo(), -1);
    EXPECT_EQ(QX_THERMAL_StartVideo(), -1);
    EXPECT_EQ(QX_THERMAL_StopVideo(), -1);
    EXPECT_EQ(QX_THERMAL_RestartVideo(), -1);
    EXPECT_EQ(QX_THERMAL_Apply_Changes(0), -1);
    EXPECT_EQ(QX_THERMAL_RegisterEventCallback(alarm_cb), 0);
    ASSERT_EQ(qx_thermal_event_callback_fn, alarm_cb);
    qx_thermal_event_callback_fn(1);
    EXPECT_EQ(g_last_alarm, 1);

    // A model without a thermal core.
    select_model_by_mac(MAC_NO_THERMAL);
    EXPECT_EQ(QX_THERMAL_Initialize(), -1);
    EXPECT_EQ(thermal_device_open(), -1);
    EXPECT_EQ(thermal_device_capture_start(), -1);

    // A store that cannot be allocated fails the start-up.
    select_model_by_mac(MAC_TINY1_C);
    SIMTINY_Register(); // the model's Tiny1-C module on its bus
    // With this failure injected the start-up must fail; -1 is passed before anything else runs.
    thermal_glue_fail_alloc_after(3);
    EXPECT_EQ(QX_THERMAL_Initialize(), -1);
    thermal_glue_fail_alloc_after(-1);
    EXPECT_EQ(QX_THERMAL_IsInitialized(), 0);
    EXPECT_EQ(QX_THERMAL_InitVideo(), -1);

    // A scene whose hot spot barely moves, so the test can find it.
    SIMTHERM_SCENE scene = SIMTHERM_DefaultScene();
    // A very long period keeps the simulated hot spot nearly still, so its position can be
    // compared after capture.
    scene.period_s = 1e6;
    SIMTHERM_SetScene(scene);
    set_field<uint8_t>(37165, 0); // high gain
    set_field<double>(37112, 0.0);

    for (auto &c : g_group_count)
        c = 0;
    thermal_device_set_video_sink(counting_sink);
    // The composite path sets up its VPSS channels at InitVideo: the groups
    // the media pipeline makes must exist.
    ASSERT_NO_FATAL_FAILURE(StartMediaPlatform({0, 1, 2, 3, 4, 5, 6}));

    ASSERT_EQ(QX_THERMAL_Initialize(), 0);
    EXPECT_EQ(thermal_device_get_width(), 256);
    EXPECT_EQ(thermal_device_get_height(), 192);
    EXPECT_EQ(thermal_device_working(), 0);
    int x, y;
    // Before capture the hottest reading is 30315, i.e. 30.00 °C in hundredths of kelvin.
    EXPECT_EQ(thermal_image_get_max_position(&x, &y), 30315);
    EXPECT_EQ(QX_THERMAL_InitVideo(), 0);
    // A second call must succeed as well.
    EXPECT_EQ(QX_THERMAL_InitVideo(), 0); // every encoder configuration opens again
    EXPECT_EQ(QX_THERMAL_StartVideo(), 0);

    // Three captured frames show that the capture loop runs, not just a single frame.
    ASSERT_TRUE(wait_until([] { return tiny_device_frame_count() >= 3; }));
    EXPECT_EQ(thermal_device_working(), 1);

    // The hottest pixel is the hot spot: about 85 degrees where the scene has it.
    int hx = 0, hy = 0;
    SIMTHERM_HotSpotCenter(SIMTHERM_Now(), 256, 192, &hx, &hy);
    int hottest = thermal_image_get_max_position(&x, &y);
    // 27315 + 8500 is 85.00 °C; the tolerance of 30 is 0.3 degrees, and unit 2 gives 185, the same
    // temperature in Fahrenheit.
    EXPECT_NEAR(hottest, 27315 + 8500, 30);
    EXPECT_LE(std::abs(x - hx), 2);
    EXPECT_LE(std::abs(y - hy), 2);
    EXPECT_NEAR(thermal_image_get_temperature(x, y, 1), 85.0, 0.3);
    EXPECT_NEAR(thermal_image_get_temperature(x, y, 2), 185.0, 0.6);
    int coldest = thermal_image_get_min_position(&x, &y);
    EXPECT_NEAR(coldest, 27315 + 600, 30);
    int centre = thermal_image_get_center_position(&x, &y);
    EXPECT_EQ(x, 128);
    EXPECT_EQ(y, 96);
    EXPECT_GT(centre, 27315);
    EXPECT_LT(centre, 27315 + 8600);

    // Low gain (the wide range): the back-end switches the multiply unit to 10.
    set_field<uint8_t>(37165, 1);
    // In low gain the reading drops to tenths of kelvin: 3582 is 358.2 K, the same 85 °C hot spot,
    // once the multiply unit reads 10.
    EXPECT_TRUE(wait_until(
        []
        {
            return thermal_image_get_thermal_multiply_unit() == 10 &&
                   std::abs(thermal_image_get_max_position(nullptr, nullptr) - 3582) <= 2;
        }))
        << thermal_image_get_max_position(nullptr, nullptr);
    EXPECT_NEAR(thermal_image_get_temperature(x, y, 0) * 100, thermal_image_get_center_position(&x, &y), 1.0);
    set_field<uint8_t>(37165, 0);
    EXPECT_TRUE(wait_until([] { return thermal_image_get_thermal_multiply_unit() == 100; }));

    // Stop and start again, as the encoders do: the capture, the server and
    // the video-send thread are started once only.
    EXPECT_EQ(QX_THERMAL_StopVideo(), 0);
    EXPECT_EQ(QX_THERMAL_StartVideo(), 0);
    EXPECT_EQ(QX_THERMAL_RestartVideo(), 0);
    EXPECT_EQ(QX_THERMAL_Apply_Changes(1), 0);
    // The counters are cleared after the restarts, so the one-second window measures only the
    // steady state.
    for (auto &c : g_group_count)
        c = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    int g1 = g_group_count[1].load(), g2 = g_group_count[2].load();
    // At least 12 frames a second per group shows that frames are still delivered after the
    // restart.
    EXPECT_GE(g1, 12);
    EXPECT_LE(g1, 45); // a second video-send thread would double this
    EXPECT_GE(g2, 12);
    EXPECT_LE(g2, 45);

    EXPECT_EQ(thermal_device_set_event_status(1), 1);
    EXPECT_EQ(thermal_device_get_event_status(), 1);
    thermal_device_set_event_status(0);

    // Leave no thread running into the test program's exit.
    EXPECT_EQ(thermal_device_video_send_stop(), 0);
    EXPECT_EQ(tiny_device_capture_stop(), 0);
    SIMTINY_Stop();
    thermal_device_set_video_sink(nullptr);
}
