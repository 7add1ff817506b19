// USB thermal module back-end against its simulated module behind the V4L2
// device stand-in: the thermometry's fixed points, the round trip scene ->
// counts -> Celsius over both measuring ranges and the three module sizes,
// the capture and parameter threads with the frame store, and the faults
// (broken frames, failing commands, a driver of another frame size).
#include "initval.h"
#include "ini_file.h"
#include "platform/sensors/sim_device.h"
#include "platform/sensors/sim_kmodule.h"
#include "platform/sensors/sim_thermal_scene.h"
#include "thermal/kmodule.h"
#include "thermal/kmodule_device.h"
#include "thermal/kmodule_thermometry.h"
#include "thermal/thermal_device.h"
#include "thermal/thermal_image.h"
#include "test_support.h"
#include "thermal_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

namespace
{
constexpr uint8_t MAC_KMODULE_T6 = 0xDC; // RNV4420-PD-72, 640 x 512

bool wait_until(const std::function<bool()> &pred, int timeout_ms = 60000)
{
    for (int waited = 0; waited < timeout_ms; waited += 10)
    {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

SIMKMOD_STATE module_state()
{
    SIMKMOD_STATE s{};
    SIMKMOD_GetState(&s);
    return s;
}

// A scene that stands still.
void still_scene(double background, double hot, double cold = 6.0, double body = 34.0)
{
    SIMTHERM_SCENE s = SIMTHERM_DefaultScene();
    s.background_c = background;
    s.hot_peak_c = hot;
    s.cold_c = cold;
    s.body_c = body;
    s.period_s = 1e9;
    SIMTHERM_SetScene(s);
}

// The first frame the set-up module delivers in one piece.
const float *capture(int tries = 50)
{
    for (int i = 0; i < tries; ++i)
        if (const float *t = kmodule_capture_frame())
            return t;
    return nullptr;
}

std::vector<uint16_t> float_words(int position, float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::vector<uint16_t> w;
    for (int i = 0; i < 4; ++i)
        w.push_back(uint16_t((position + i) * 256 + ((bits >> (8 * i)) & 0xFF)));
    return w;
}

bool contains(const std::vector<uint16_t> &log, const std::vector<uint16_t> &seq)
{
    return std::search(log.begin(), log.end(), seq.begin(), seq.end()) != log.end();
}

class KmoduleTest : public DeviceRootTest
{
  protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        INI_PatchDefaults();
        gInitVal = gDefaultVal;
        SIMKMOD_Reset();
        thermal_image_set_thermal_multiply_unit(100);
        rangeMode.store(120);
        still_scene(22.0, 85.0);
    }
    void TearDown() override
    {
        kmodule_device_capture_stop();
        kmodule_capture_stop();
        SIMKMOD_Stop();
        thermal_image_set_frame_buf_id(-1);
        thermal_image_set_thermal_multiply_unit(100);
        SIMTHERM_SetScene(SIMTHERM_DefaultScene());
        DeviceRootTest::TearDown();
    }
    // The model by MAC and its module at /dev/video0.
    void Module(uint8_t mac)
    {
        ASSERT_NO_FATAL_FAILURE(select_model_by_mac(mac));
        ASSERT_EQ(SIMKMOD_StartForModel(), 0);
        ASSERT_EQ(module_state().attached, 1);
    }
    unsigned frames0 = 0, sends0 = 0;
    // Frames published and parameter passes that sent, since StartBackend.
    unsigned frames() const { return kmodule_device_frame_count() - frames0; }
    unsigned sends() const { return kmodule_device_parameter_sends() - sends0; }
    // The model's module with these settings, and the back-end started.
    void StartWith(uint8_t mac, double emissivity, double trefl, double tatm)
    {
        ASSERT_NO_FATAL_FAILURE(Module(mac));
        gInitVal.NET_THERMAL_E = emissivity;
        gInitVal.NET_THERMAL_TREFL = trefl;
        gInitVal.NET_THERMAL_TATM = tatm;
        ASSERT_NO_FATAL_FAILURE(StartBackend());
    }
    // The store and the back-end's threads, as the dispatcher starts them.
    void StartBackend()
    {
        frames0 = kmodule_device_frame_count();
        sends0 = kmodule_device_parameter_sends();
        const THERMAL_SENSOR_PROPERTY *p = get_thermal_sensor_property();
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(thermal_image_buffer_init(p->width, p->height), 0);
        thermal_image_set_frame_buf_id(-1);
        ASSERT_EQ(kmodule_device_init(p->width, p->height), 0);
        ASSERT_EQ(kmodule_device_open(), 1);
        ASSERT_EQ(kmodule_device_capture_start(), 0);
    }
};
} // namespace

// The fixed points of the thermometry and of the kelvin conversion.
TEST_F(KmoduleTest, ThermometryFixedPoints)
{
    float fpa = 0;
    ASSERT_TRUE(kmodule_fpa_celsius(256, 8617, &fpa));
    EXPECT_FLOAT_EQ(fpa, 20.0f);
    EXPECT_EQ(GetFix(fpa, 120, 256), 170);
    EXPECT_EQ(GetFix(80.0f, 120, 256), 170); // whatever the FPA temperature
    ASSERT_TRUE(kmodule_fpa_celsius(384, 7836, &fpa));
    EXPECT_FLOAT_EQ(fpa, 19.0f);
    EXPECT_EQ(GetFix(fpa, 120, 384), 256);
    EXPECT_EQ(GetFix(60.0f, 120, 640), 0); // negative: 0
    for (int w : {256, 384, 640})
        EXPECT_EQ(GetFix(19.0f, 400, w), 0);
    fpa = 12.5f;
    EXPECT_FALSE(kmodule_fpa_celsius(300, 7000, &fpa));
    EXPECT_FLOAT_EQ(fpa, 12.5f);

    // Distance factor with the camera's lens: f x (t - air) / 100 added.
    const struct
    {
        double distance, f;
    } dist[] = {{20, 15.875}, {10, 7.375}, {0, -1.125}, {100, 15.875}};
    for (const auto &d : dist)
        EXPECT_NEAR(distanceFix(125.0, d.distance, 25.0, KMOD_LENS_CODE), 125.0 + d.f, 1e-9) << d.distance;
    EXPECT_NEAR(distanceFix(125.0, 20, 25.0, 68), 125.0 + (0.85 * 20 + 1.125), 1e-9);

    // Kelvin x unit of Celsius x 100.
    const struct
    {
        int raw, unit, want;
    } k[] = {{2500, 100, 29815}, {2500, 10, 2981}, {-4000, 100, 23315}, {-4000, 10, 2331},
             {40000, 10, 6731},  {40000, 100, 65535}, {-30000, 100, 0}};
    for (const auto &c : k)
        EXPECT_EQ(kmodule_device_raw2absolute100(c.raw, c.unit), c.want) << c.raw << " unit " << c.unit;

    // A perfect black body in a clear atmosphere needs no correction.
    const float in[3] = {-20.0f, 36.6f, 450.0f};
    float out[3];
    thermFix(in, 3, out, 25.0f, 25.0f, 1.0f, 1.0f);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(out[i], in[i], 0.01);
}

// A frame built by hand: the table, the header, the counts at the table's
// end and below the calibration curve, and the second coefficient set of the
// 640-wide module in the wide range.
TEST_F(KmoduleTest, TableAndFrameConversion)
{
    for (int width : {256, 384, 640})
    {
        SCOPED_TRACE(width);
        const int height = 8 + 4;
        std::vector<uint16_t> frame(size_t(width) * height, 6000);
        uint16_t *l = frame.data() + size_t(width) * 8;
        uint16_t *c = l + kmodule_calib_offset(width);
        auto put = [](uint16_t *w, float f) {
            uint32_t b;
            std::memcpy(&b, &f, sizeof b);
            w[0] = uint16_t(b & 0xFFFF);
            w[1] = uint16_t(b >> 16);
        };
        l[KMOD_L_FPA] = width == 256 ? 8617 : width == 384 ? 7800 : 6867; // 20 C
        c[KMOD_C_SHUTTER_RAW] = 5000;
        c[KMOD_C_SHUTTER_TEMP] = 3031; // 29.95 C
        const float normal[5] = {1.0f, 60.0f, 0.0f, 0.0f, 1.0f}, wide[5] = {0.02f, 20.0f, 0.0f, 0.0f, 1.0f};
        for (int i = 0; i < 5; ++i)
        {
            put(c + KMOD_C_COEF + 2 * i, normal[i]);
            if (width == 640)
                put(c + KMOD_C_COEF_WIDE640 + 2 * i, wide[i]);
        }
        put(c + KMOD_C_CORRECTION, 0.5f);
        put(c + KMOD_C_REFLECTED, 25.0f);
        put(c + KMOD_C_AIR, 25.0f);
        put(c + KMOD_C_HUMIDITY, 0.0f);
        put(c + KMOD_C_EMISSIVITY, 1.0f);
        c[KMOD_C_DISTANCE] = 0;
        for (int off : {KMOD_L_POINT1_RAW, KMOD_L_POINT2_RAW, KMOD_L_POINT3_RAW, KMOD_L_POINT4_RAW, KMOD_L_POINT5_RAW,
                        KMOD_L_POINT6_RAW})
            l[off] = 5000;
        l[KMOD_L_POINT1_X] = 7;
        l[KMOD_L_POINT1_Y] = 3;

        std::vector<float> table(KMOD_TABLE_SIZE);
        float fpa = 0, corr, refl, air, hum, emis, dist;
        thermometryT4Line(width, height, table.data(), l, &fpa, &corr, &refl, &air, &hum, &emis, &dist,
                          KMOD_LENS_CODE, 0.0f, 120);
        EXPECT_NEAR(fpa, 20.0f, 1e-4);
        EXPECT_FLOAT_EQ(corr, 0.5f);
        EXPECT_FLOAT_EQ(emis, 1.0f);
        const int fix = GetFix(fpa, 120, width);
        EXPECT_NEAR(fix, width == 256 ? 170 : 249, 1); // trunc(390 - 7.05 x 20)
        // The shutter count less the fix reads as the shutter temperature
        // (less the 1.125 % distance term of distance 0).
        const double ts = 3031 / 10.0 - 273.15;
        EXPECT_NEAR(table[5000 - fix], ts - 1.125 * (ts - 25.0) / 100.0, 0.01);
        // Below the vertex of the curve (about 3,600 counts under the
        // shutter): -273.
        EXPECT_FLOAT_EQ(table[1000], -273.0f);
        EXPECT_GT(table[2000], -100.0f);
        EXPECT_TRUE(std::is_sorted(table.begin() + 2000, table.end()));

        std::vector<float> out(KMOD_HEADER_VALUES + size_t(width) * 8, -1.0f);
        frame[5] = 16383; // the table's last count is converted
        ASSERT_EQ(thermometrySearch(width, height, table.data(), frame.data(), out.data(), 120, 4), 0);
        EXPECT_FLOAT_EQ(out[0], table[5000] + 0.5f);
        EXPECT_FLOAT_EQ(out[1], 7.0f);
        EXPECT_FLOAT_EQ(out[2], 3.0f);
        EXPECT_FLOAT_EQ(out[KMOD_HEADER_VALUES + 5], table[16383] + 0.5f);
        EXPECT_FLOAT_EQ(out[KMOD_HEADER_VALUES + 6], table[6000] + 0.5f);

        // The reported points in the record of thermometrySearchCMM: each
        // point its own count, so that a mix-up shows.
        {
            const int pts[6] = {KMOD_L_POINT1_RAW, KMOD_L_POINT2_RAW, KMOD_L_POINT3_RAW,
                                KMOD_L_POINT4_RAW, KMOD_L_POINT5_RAW, KMOD_L_POINT6_RAW};
            for (int i = 0; i < 6; ++i)
                l[pts[i]] = uint16_t(9000 + 700 * i);
            l[KMOD_L_POINT2_X] = 11;
            l[KMOD_L_POINT2_Y] = 12;
            KMOD_CMM_RECORD r{};
            ASSERT_EQ(thermometrySearchCMM(width, height, table.data(), l, &r), 0);
            EXPECT_FLOAT_EQ(r.point1_temp, table[9000] + 0.5f);
            EXPECT_FLOAT_EQ(r.point2_temp, table[9700] + 0.5f);
            EXPECT_FLOAT_EQ(r.point3_temp, table[10400] + 0.5f);
            EXPECT_FLOAT_EQ(r.point4_temp, table[11100] + 0.5f);
            EXPECT_FLOAT_EQ(r.point5_temp, table[11800] + 0.5f);
            EXPECT_FLOAT_EQ(r.point6_temp, table[12500] + 0.5f);
            EXPECT_EQ(std::tuple(r.point1_x, r.point1_y, r.point2_x, r.point2_y),
                      std::tuple(uint16_t(7), uint16_t(3), uint16_t(11), uint16_t(12)));
            // A reported count outside the table leaves the record as it was.
            l[KMOD_L_POINT5_RAW] = 16384;
            KMOD_CMM_RECORD before = r;
            EXPECT_EQ(thermometrySearchCMM(width, height, table.data(), l, &r), -1);
            EXPECT_EQ(0, std::memcmp(&before, &r, sizeof r));
            for (int off : pts)
                l[off] = 5000;
        }
        frame[0] = 0; // below the curve: -273 plus the correction
        ASSERT_EQ(thermometrySearch(width, height, table.data(), frame.data(), out.data(), 120, 4), 0);
        EXPECT_FLOAT_EQ(out[KMOD_HEADER_VALUES], -272.5f);

        // A count outside the table stops the conversion and is reported.
        std::fill(out.begin(), out.end(), -1.0f);
        frame[9] = 16384;
        EXPECT_EQ(thermometrySearch(width, height, table.data(), frame.data(), out.data(), 120, 4), -1);
        EXPECT_FLOAT_EQ(out[KMOD_HEADER_VALUES + 8], table[6000] + 0.5f);
        EXPECT_FLOAT_EQ(out[KMOD_HEADER_VALUES + 9], -1.0f);
        frame[9] = 6000;
        l[KMOD_L_POINT4_RAW] = 20000; // a reported point outside the table
        EXPECT_EQ(thermometrySearch(width, height, table.data(), frame.data(), out.data(), 120, 4), -1);
        l[KMOD_L_POINT4_RAW] = 5000;

        // The wide range: no fix; the 640-wide module takes its second set.
        std::vector<float> wide_table(KMOD_TABLE_SIZE);
        thermometryT4Line(width, height, wide_table.data(), l, &fpa, &corr, &refl, &air, &hum, &emis, &dist,
                          KMOD_LENS_CODE, 0.0f, 400);
        EXPECT_NEAR(wide_table[5000], ts - 1.125 * (ts - 25.0) / 100.0, 0.01);
        // 1000 counts above the shutter: 1000 = c0 (t^2 - ts^2) + c1 (t - ts).
        const float *k = width == 640 ? wide : normal;
        double rhs = 1000 + k[0] * ts * ts + k[1] * ts;
        double t = (-k[1] + std::sqrt(double(k[1]) * k[1] + 4 * k[0] * rhs)) / (2 * k[0]);
        EXPECT_NEAR(wide_table[6000], t - 1.125 * (t - 25.0) / 100.0, 0.01);
    }
}

// Scene temperature -> counts of the simulated module -> Celsius of the
// back-end, within 0.1 K over both ranges of each module size, for the
// environment parameters the module reports.
TEST_F(KmoduleTest, CaptureRoundTrip)
{
    struct Case
    {
        const char *what;
        uint8_t mac;
        bool wide;
        SIMKMOD_PARAMS params;
        double core, background, hot, cold;
    } cases[] = {
        {"256, module defaults", MAC_KMODULE_S0, false, SIMKMOD_DefaultParams(), 30.0, 22.0, 85.0, 6.0},
        {"256, black body, cold scene", MAC_KMODULE_S0, false, {0, 25, 25, 0.3f, 1.0f, 0}, 18.0, -10.0, 150.0, -20.0},
        {"256, wide, haze at 15 m", MAC_KMODULE_S0, true, {0, 40, 10, 0.8f, 0.9f, 15}, 35.0, 100.0, 550.0, 20.0},
        {"384, correction", MAC_KMODULE_T3, false, {1.5f, 30, 20, 0.5f, 0.97f, 3}, 35.0, 25.0, 120.0, 0.0},
        {"384, wide", MAC_KMODULE_T3, true, {0, 25, 25, 0.45f, 0.95f, 5}, 28.0, 50.0, 400.0, 10.0},
        {"640, normal", MAC_KMODULE_T6, false, {0, 22, 22, 0.6f, 0.98f, 2}, 32.0, 20.0, 100.0, 5.0},
        {"640, wide: second coefficient set", MAC_KMODULE_T6, true, {0, 25, 25, 0.45f, 0.95f, 1}, 32.0, 80.0, 580.0,
         30.0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Module(c.mac));
        SIMKMOD_SetParams(c.params);
        SIMKMOD_SetCoreCelsius(c.core);
        still_scene(c.background, c.hot, c.cold);
        ASSERT_EQ(kmodule_capture_init(), 1);
        const int w = IMAGEWIDTH, h = IMAGEHEIGHT - 4;
        rangeMode.store(120);
        if (c.wide)
        {
            ASSERT_EQ(v4l2_control(KMOD_CMD_RANGE_WIDE), 1);
            rangeMode.store(400);
        }
        setNeedRecal();
        const float *t = capture();
        ASSERT_NE(t, nullptr);
        double worst = 0;
        const double now = SIMTHERM_Now();
        for (int y = 0; y < h; y += 3)
            for (int x = 0; x < w; x += 3)
            {
                double want = SIMTHERM_CelsiusAt(now, w, h, x, y);
                double got = t[size_t(y) * w + x];
                worst = std::max(worst, std::fabs(got - want));
                ASSERT_NEAR(got, want, 0.1) << "pixel " << x << "," << y;
            }
        // The hottest point the module reports is the hot spot.
        KMODULE_PARAM p = kmodule_get_prev_param();
        EXPECT_EQ(p.valid, 1);
        EXPECT_NEAR(p.header[0], c.hot, 0.1);
        EXPECT_FLOAT_EQ(p.emissivity, c.params.emissivity);
        EXPECT_EQ(p.distance, c.params.distance);
        EXPECT_NEAR(p.core_temp, c.core, 0.06);
        EXPECT_STREQ(p.version, "KM-SIM 1.00");
        std::printf("%s: largest error %.3f K\n", c.what, worst);
        kmodule_capture_stop();
        SIMKMOD_Stop();
        SIMKMOD_Reset();
    }
}

// The frame counter, the periodic shutter and the frames the capture throws
// back to the driver.
TEST_F(KmoduleTest, FrameCounterShutterAndThrownFrames)
{
    ASSERT_NO_FATAL_FAILURE(Module(MAC_KMODULE_S0));
    ASSERT_EQ(kmodule_capture_init(), 1);
    EXPECT_EQ(SIMKMOD_Commands(), std::vector<uint16_t>{KMOD_CMD_OUTPUT_MODE4});
    // The first frame already has a table of the module's calibration:
    // nothing of a table of zeros (the correction alone) is ever shown.
    const float *t = capture(1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(delayy, 1);
    EXPECT_NEAR(*std::max_element(t, t + 256 * 192), 85.0, 0.1);

    delayy = 29;
    ASSERT_NE(capture(1), nullptr);
    EXPECT_EQ(module_state().shutters, 1u);
    delayy = 9000;
    ASSERT_NE(capture(1), nullptr);
    EXPECT_EQ(delayy, 0);
    ASSERT_NE(capture(1), nullptr);
    EXPECT_EQ(delayy, 1);

    // Frames two bytes short are thrown and handed back: more of them than
    // there are buffers, and capture goes on afterwards.
    SIMKMOD_SetFault(SIMKMOD_FAULT_BROKEN_FRAME, true);
    for (int i = 0; i < 6; ++i)
    {
        int why = KMOD_FRAME_OK;
        EXPECT_EQ(kmodule_capture_frame(&why), nullptr);
        EXPECT_EQ(why, KMOD_FRAME_BROKEN);
    }
    EXPECT_EQ(delayy, 7); // thrown frames count
    SIMKMOD_SetFault(SIMKMOD_FAULT_BROKEN_FRAME, false);
    EXPECT_NE(capture(1), nullptr);

    // A count beyond 14 bits breaks the frame.
    SIMKMOD_SetFault(SIMKMOD_FAULT_BAD_COUNT, true);
    int why = KMOD_FRAME_OK;
    EXPECT_EQ(kmodule_capture_frame(&why), nullptr);
    EXPECT_EQ(why, KMOD_FRAME_BROKEN);
    SIMKMOD_SetFault(SIMKMOD_FAULT_BAD_COUNT, false);

    // A failing dequeue gives no frame.
    SIMKMOD_SetFault(SIMKMOD_FAULT_STALL, true);
    EXPECT_EQ(kmodule_capture_frame(&why), nullptr);
    EXPECT_EQ(why, KMOD_FRAME_NONE);
    SIMKMOD_SetFault(SIMKMOD_FAULT_STALL, false);
    EXPECT_NE(capture(1), nullptr);
}

// The parameter commands: a float as four position bytes, a save, the
// module's report echoing them.
TEST_F(KmoduleTest, CommandWords)
{
    ASSERT_NO_FATAL_FAILURE(Module(MAC_KMODULE_S0));
    ASSERT_EQ(kmodule_capture_init(), 1);
    ASSERT_EQ(sendEmissivity(0.95f), 1);
    ASSERT_EQ(sendDistance(0x0312), 1);
    ASSERT_EQ(sendReflection(-12.25f), 1);
    savePara();
    std::vector<uint16_t> want{KMOD_CMD_OUTPUT_MODE4};
    for (uint16_t w : float_words(KMOD_POS_EMISSIVITY, 0.95f))
        want.push_back(w);
    want.push_back(uint16_t(KMOD_POS_DISTANCE * 256 + 0x12));
    want.push_back(uint16_t((KMOD_POS_DISTANCE + 1) * 256 + 0x03));
    for (uint16_t w : float_words(KMOD_POS_REFLECTED, -12.25f))
        want.push_back(w);
    want.push_back(KMOD_CMD_SAVE);
    EXPECT_EQ(SIMKMOD_Commands(), want);
    ASSERT_NE(capture(), nullptr);
    KMODULE_PARAM p = kmodule_get_prev_param();
    EXPECT_FLOAT_EQ(p.emissivity, 0.95f);
    EXPECT_EQ(p.distance, 0x0312);
    EXPECT_FLOAT_EQ(p.reflected, -12.25f);

    // A refused command is reported and ends the float.
    SIMKMOD_SetFault(SIMKMOD_FAULT_COMMAND, true);
    EXPECT_EQ(sendAmb(30.0f), 0);
    EXPECT_EQ(module_state().command_failures, 1u);
    SIMKMOD_SetFault(SIMKMOD_FAULT_COMMAND, false);
}

// The running back-end: frames reach the frame store, the module's
// parameters follow the thermal settings and stay put once they agree.
TEST_F(KmoduleTest, BackendFollowsSettings)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(MAC_KMODULE_S0, 0.97, 303.15, 293.15));
    ASSERT_TRUE(wait_until([this] {
        SIMKMOD_PARAMS p = module_state().params;
        return p.emissivity == 0.97f && p.reflected == 30.0f && p.air == 20.0f && frames() > 2 && sends() == 1;
    })) << module_state().params.emissivity;
    EXPECT_EQ(module_state().saves, 1u); // one save for the three values

    // The published picture: the hot spot where the scene has it.
    int x = 0, y = 0, hx = 0, hy = 0;
    ASSERT_TRUE(wait_until([&, this] {
        return std::abs(thermal_image_get_max_position(&x, &y) - (27315 + 8500)) <= 11;
    })) << thermal_image_get_max_position(&x, &y);
    SIMTHERM_HotSpotCenter(SIMTHERM_Now(), 256, 192, &hx, &hy);
    EXPECT_LE(std::abs(x - hx), 2);
    EXPECT_LE(std::abs(y - hy), 2);

    // Agreed: no further sends while frames keep coming.
    unsigned sent = sends(), seen = frames();
    ASSERT_TRUE(wait_until([&, this] { return frames() >= seen + 30; }));
    EXPECT_EQ(sends(), sent);

    // A new emissivity goes out as the bytes of the float, then a save.
    gInitVal.NET_THERMAL_E = 0.95;
    ASSERT_TRUE(wait_until([] { return module_state().params.emissivity == 0.95f; }));
    std::vector<uint16_t> seq = float_words(KMOD_POS_EMISSIVITY, 0.95f);
    seq.push_back(KMOD_CMD_SAVE);
    ASSERT_TRUE(wait_until([&, this] { return contains(SIMKMOD_Commands(), seq); }));
}

// A module that does not take a setting (every command refused), or a
// setting that is no number: a bounded number of sends, not one every pass.
TEST_F(KmoduleTest, NoEndlessResends)
{
    // What the module holds: nothing to send.
    ASSERT_NO_FATAL_FAILURE(StartWith(MAC_KMODULE_S0, 0.95, 296.15, 296.15));
    // Past the first periodic shutter (frame 30), so that only parameter
    // commands are refused below.
    ASSERT_TRUE(wait_until([this] { return frames() > 35; }));
    EXPECT_EQ(module_state().shutters, 1u);
    EXPECT_EQ(sends(), 0u);

    SIMKMOD_SetFault(SIMKMOD_FAULT_COMMAND, true);
    gInitVal.NET_THERMAL_E = 0.9;
    ASSERT_TRUE(wait_until([this] { return sends() >= 3; }));
    unsigned seen = frames();
    ASSERT_TRUE(wait_until([&, this] { return frames() >= seen + 50; }));
    EXPECT_EQ(sends(), 3u);
    unsigned failures = module_state().command_failures;
    EXPECT_EQ(failures, 6u); // three first bytes and three saves

    // A changed setting is tried again; the module takes it once it works.
    SIMKMOD_SetFault(SIMKMOD_FAULT_COMMAND, false);
    gInitVal.NET_THERMAL_E = 0.91;
    ASSERT_TRUE(wait_until([this] { return module_state().params.emissivity == 0.91f && sends() == 4; }));

    // Not a number: never sent.
    unsigned sent = sends();
    gInitVal.NET_THERMAL_TATM = NAN;
    seen = frames();
    ASSERT_TRUE(wait_until([&, this] { return frames() >= seen + 30; }));
    EXPECT_EQ(sends(), sent);
    EXPECT_FLOAT_EQ(module_state().params.air, 23.0f);
}

// Broken frames and a module that stops sending: "no reading", not a frozen
// picture; the picture comes back with the frames.
TEST_F(KmoduleTest, FrameFaultsPublishNoReading)
{
    ASSERT_NO_FATAL_FAILURE(Module(MAC_KMODULE_S0));
    ASSERT_NO_FATAL_FAILURE(StartBackend());
    for (int fault : {SIMKMOD_FAULT_BROKEN_FRAME, SIMKMOD_FAULT_STALL, SIMKMOD_FAULT_BAD_COUNT})
    {
        SCOPED_TRACE(fault);
        ASSERT_TRUE(wait_until([] { return thermal_device_working() == 1; }));
        SIMKMOD_SetFault(fault, true);
        ASSERT_TRUE(wait_until([] { return thermal_image_get_frame_buf_id() == -1; }));
        int x, y;
        EXPECT_EQ(thermal_image_get_max_position(&x, &y), THERMAL_NO_READING);
        SIMKMOD_SetFault(fault, false);
    }
    ASSERT_TRUE(wait_until([] { return thermal_device_working() == 1; }));
}

// A driver whose frame size is not the sensor's, and no driver at all: the
// set-up fails before any module command, nothing is published.
TEST_F(KmoduleTest, SetupFailures)
{
    ASSERT_NO_FATAL_FAILURE(select_model_by_mac(MAC_KMODULE_S0));
    ASSERT_EQ(SIMKMOD_Start(384, 288), 0); // a 384 x 288 module on a 256 x 192 camera
    EXPECT_EQ(kmodule_capture_init(), 0);
    EXPECT_TRUE(SIMKMOD_Commands().empty());
    SIMKMOD_Stop();

    ASSERT_EQ(SIMKMOD_Start(256, 190), 0); // two lines short
    ASSERT_NO_FATAL_FAILURE(StartBackend());
    kmodule_device_capture_stop();
    EXPECT_TRUE(SIMKMOD_Commands().empty());
    EXPECT_EQ(thermal_device_working(), 0);
    SIMKMOD_Stop();

    EXPECT_EQ(kmodule_capture_init(), 0); // no /dev/video0
    EXPECT_TRUE(SIMKMOD_Commands().empty());
    EXPECT_EQ(module_state().frames, 0u);
}

// The wide range from the start: range command, two shutters about 11 s
// apart, then kelvin x 10, and a 400 degree spot reads as such.
TEST_F(KmoduleTest, WideRangeAtStart)
{
    still_scene(60.0, 400.0);
    gInitVal.NET_THERMAL_SYS_GAIN_MODE = 1;
    ASSERT_NO_FATAL_FAILURE(StartWith(MAC_KMODULE_S0, 0.95, 296.15, 296.15));
    ASSERT_TRUE(wait_until([] { return thermal_image_get_thermal_multiply_unit() == 10; }, 60000));
    std::vector<uint16_t> log = SIMKMOD_Commands();
    std::vector<uint16_t> want{KMOD_CMD_OUTPUT_MODE4, KMOD_CMD_RANGE_WIDE, KMOD_CMD_SHUTTER, KMOD_CMD_SHUTTER};
    log.erase(std::remove_if(log.begin(), log.end(), [](uint16_t w) { return w < 0x8000; }), log.end());
    ASSERT_GE(log.size(), 4u);
    log.resize(4);
    EXPECT_EQ(log, want);
    EXPECT_EQ(rangeMode.load(), 400);
    EXPECT_EQ(module_state().wide, 1);
    ASSERT_TRUE(wait_until([] { return std::abs(thermal_image_get_max_position(nullptr, nullptr) - 6731) <= 2; }))
        << thermal_image_get_max_position(nullptr, nullptr);
}

// The 640-wide module takes commands once it has delivered its first 25
// frames after set-up: its parameters then follow the settings like the
// others'.
TEST_F(KmoduleTest, WideModuleTakesCommandsAfterItsFirstFrames)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(MAC_KMODULE_T6, 0.97, 296.15, 296.15));
    ASSERT_TRUE(wait_until([] { return module_state().params.emissivity == 0.97f; }));
    EXPECT_GE(module_state().frames, 25u);
    std::vector<uint16_t> seq = float_words(KMOD_POS_EMISSIVITY, 0.97f);
    seq.push_back(KMOD_CMD_SAVE);
    ASSERT_TRUE(wait_until([&] { return contains(SIMKMOD_Commands(), seq); }));
    EXPECT_EQ(SIMKMOD_Commands().front(), KMOD_CMD_OUTPUT_MODE4);
}
