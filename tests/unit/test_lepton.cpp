// Lepton back-end and radiometry against the simulated Lepton core: the
// command layer over the I2C port, the radiometric round trip scene ->
// counts -> published temperature, and the capture thread with its resets.
#include "initval.h"
#include "ini_file.h"
#include "platform/sensors/sim_lepton.h"
#include "platform/sensors/sim_thermal_scene.h"
#include "thermal/lepton_device.h"
#include "thermal/lepton_sdk.h"
#include "thermal/lepton_temperature.h"
#include "thermal/thermal_api.h"
#include "thermal/thermal_image.h"
#include "test_support.h"
#include "thermal_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

namespace
{
SIMLEP_STATE core_state()
{
    SIMLEP_STATE s{};
    SIMLEP_GetState(&s);
    return s;
}

class LeptonTest : public DeviceRootTest
{
  protected:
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
        SIMLEP_Stop();
        DeviceRootTest::TearDown();
    }
};
} // namespace

// The command layer: values set through the I2C port read back, an error of
// the core comes back as its result code, a missing bus is an I2C failure.
TEST_F(LeptonTest, CommandLayerOverI2c)
{
    LEP_CAMERA_PORT_DESC_T d{};
    DEV_I2C_MasterClose();
    EXPECT_EQ(LEP_OpenPort(0, LEP_CCI_TWI, 100, &d), LEP_ERROR_I2C_FAIL); // no core attached yet
    ASSERT_EQ(SIMLEP_Start(), 0);
    ASSERT_EQ(LEP_OpenPort(0, LEP_CCI_TWI, 100, &d), LEP_OK);
    EXPECT_EQ(d.deviceAddress, 0x2A);

    EXPECT_EQ(LEP_SetSysGainMode(&d, LEP_SYS_GAIN_MODE_LOW), LEP_OK);
    LEP_SYS_GAIN_MODE_E gain = LEP_SYS_GAIN_MODE_HIGH;
    EXPECT_EQ(LEP_GetSysGainMode(&d, &gain), LEP_OK);
    EXPECT_EQ(gain, LEP_SYS_GAIN_MODE_LOW);

    LEP_SYS_FFC_SHUTTER_MODE_OBJ_T ffc{};
    ASSERT_EQ(LEP_GetSysFfcShutterModeObj(&d, &ffc), LEP_OK);
    EXPECT_EQ(ffc.desiredFfcPeriod, 300000u);
    ffc.desiredFfcPeriod = 180000;
    ASSERT_EQ(LEP_SetSysFfcShutterModeObj(&d, ffc), LEP_OK);
    EXPECT_EQ(core_state().ffc_period_ms, 180000u);

    LEP_RAD_RBFO_T k{};
    ASSERT_EQ(LEP_GetRadRBFOExternal0(&d, &k), LEP_OK);
    SIMLEP_RBFO want = SIMLEP_DefaultRbfo();
    EXPECT_EQ(k.RBFO_R, want.r);
    EXPECT_EQ(k.RBFO_B, want.b);
    EXPECT_EQ(k.RBFO_F, want.f);
    EXPECT_EQ(k.RBFO_O, want.o);

    SIMLEP_SetFpaKelvin100(31015);
    LEP_SYS_FPA_TEMPERATURE_KELVIN_T fpa = 0;
    EXPECT_EQ(LEP_GetSysFpaTemperatureKelvin(&d, &fpa), LEP_OK);
    EXPECT_EQ(fpa, 31015);

    SIMLEP_SetFault(SIMLEP_FAULT_CCI, true);
    EXPECT_EQ(LEP_GetSysFpaTemperatureKelvin(&d, &fpa), LEP_ERROR);
    SIMLEP_SetFault(SIMLEP_FAULT_CCI, false);
    EXPECT_EQ(LEP_GetSysFpaTemperatureKelvin(&d, &fpa), LEP_OK);
    EXPECT_EQ(LEP_GetSysGainMode(nullptr, &gain), LEP_BAD_ARG_POINTER_ERROR);

    // Another address on the bus answers nobody.
    uint16_t w = 0, n = 0;
    EXPECT_EQ(DEV_I2C_MasterReadData(0, 0x50, 2, &w, 1, &n), -1);
    EXPECT_EQ(DEV_I2C_MasterReadData(0, 0x2A, 2, &w, 1, &n), 0);
    EXPECT_EQ(n, 1);
    DEV_I2C_MasterClose();
}

// Scene temperature -> counts of the simulated core -> published temperature,
// within 0.1 K from -10 to 140 degrees Celsius, for window, atmosphere and
// emissivity settings of the kinds the camera is set up with.
TEST_F(LeptonTest, RadiometricRoundTrip)
{
    ASSERT_EQ(SIMLEP_Start(), 0);
    ASSERT_EQ(LEP_OpenPort(0, LEP_CCI_TWI, 100, lepton_device_port_desc()), LEP_OK);
    ASSERT_EQ(lepton_temp_memory_init(1), 0);
    LEPTON_RBFO k = lepton_temp_get_rbfo();
    EXPECT_EQ(k.r, 395653);
    EXPECT_EQ(k.b, 1428);
    EXPECT_EQ(k.f, 1);
    EXPECT_EQ(k.o, 728);

    struct Case
    {
        const char *what;
        double e, tauwin, tauatm, gammawin, tbkg, tatm, trefl;
        int fpa;
    } cases[] = {
        {"defaults, core at 298.15 K", 1.0, 1.0, 1.0, 0.0, 298.15, 298.15, 298.15, 29815},
        {"core at 310.15 K", 1.0, 0.836, 1.0, 0.0, 298.15, 298.15, 298.15, 31015},
        {"skin behind haze", 0.98, 0.836, 0.92, 0.0, 300.15, 290.15, 298.15, 30515},
        {"painted metal", 0.85, 0.836, 1.0, 0.0, 295.15, 298.15, 305.15, 30215},
        {"reflecting window", 0.95, 0.75, 0.95, 0.05, 298.15, 288.15, 310.15, 32015},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        gInitVal.NET_THERMAL_E = c.e;
        gInitVal.NET_THERMAL_TAUWIN = c.tauwin;
        gInitVal.NET_THERMAL_TAUATM = c.tauatm;
        gInitVal.NET_THERMAL_GAMMAWIN = c.gammawin;
        gInitVal.NET_THERMAL_TBKG = c.tbkg;
        gInitVal.NET_THERMAL_TATM = c.tatm;
        gInitVal.NET_THERMAL_TREFL = c.trefl;
        calc_P1P2(c.fpa);
        const double twin = c.fpa <= 30000 ? 300.0 : c.fpa / 100.0;
        EXPECT_DOUBLE_EQ(gInitVal.NET_THERMAL_TWIN, twin);
        const double tauwin = c.tauwin >= 1.0 ? 0.836 : c.tauwin;
        EXPECT_DOUBLE_EQ(gInitVal.NET_THERMAL_TAUWIN, tauwin);
        EXPECT_DOUBLE_EQ(gInitVal.NET_THERMAL_R, 395653.0);
        SIMLEP_SetOptics(SIMLEP_OPTICS{c.e, tauwin, c.tauatm, c.gammawin, c.tbkg, c.tatm, c.trefl, twin});
        double worst = 0;
        for (double t = 263.15; t <= 413.15; t += 0.25)
        {
            int raw = SIMLEP_CountsFor(t);
            double got = lepton_device_raw2absolute100(raw, 100) / 100.0;
            worst = std::max(worst, std::fabs(got - t));
            ASSERT_NEAR(got, t, 0.1) << "raw " << raw;
        }
        std::printf("%s: largest error %.3f K\n", c.what, worst);
    }
}

// What the compensation and the lookup do at their edges.
TEST_F(LeptonTest, CompensationEdges)
{
    ASSERT_EQ(SIMLEP_Start(), 0);
    ASSERT_EQ(LEP_OpenPort(0, LEP_CCI_TWI, 100, lepton_device_port_desc()), LEP_OK);
    ASSERT_EQ(lepton_temp_memory_init(1), 0);

    // Window temperature from the focal plane: 300 K up to 300 K, then the
    // core's own, and above 550 K the stored value stays.
    struct
    {
        double fpa, before, after;
    } twin[] = {{0.0, 290.0, 300.0}, {29815, 290.0, 300.0}, {31015, 290.0, 310.15}, {56000, 305.0, 305.0}};
    for (auto &c : twin)
    {
        gInitVal.NET_THERMAL_TWIN = c.before;
        calc_P1P2(c.fpa);
        EXPECT_DOUBLE_EQ(gInitVal.NET_THERMAL_TWIN, c.after) << c.fpa;
    }

    // Beyond the table's ends the end entries are read.
    gInitVal.NET_THERMAL_P1 = 1.0;
    gInitVal.NET_THERMAL_P2 = -5000.0;
    EXPECT_EQ(lepton_temp_get_kelvin100(100), 0); // signal 1 is below the offset
    gInitVal.NET_THERMAL_P2 = 1e9;
    int top = lepton_temp_get_kelvin100(100);
    EXPECT_GT(top, 40000);
    gInitVal.NET_THERMAL_P2 = 2e9;
    EXPECT_EQ(lepton_temp_get_kelvin100(65535), top);

    // Zero emissivity or transmission: no NaN or infinity reaches a pixel.
    for (double *zero : {&gInitVal.NET_THERMAL_E, &gInitVal.NET_THERMAL_TAUATM, &gInitVal.NET_THERMAL_TAUWIN})
    {
        gInitVal = gDefaultVal;
        *zero = 0.0;
        calc_P1P2(30015);
        EXPECT_TRUE(std::isfinite(gInitVal.NET_THERMAL_P1));
        EXPECT_TRUE(std::isfinite(gInitVal.NET_THERMAL_P2));
        int v = lepton_device_raw2absolute100(SIMLEP_CountsFor(310.0), 100);
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 65535);
    }
    gInitVal.NET_THERMAL_P1 = std::nan("");
    gInitVal.NET_THERMAL_P2 = INFINITY;
    EXPECT_EQ(lepton_temp_get_kelvin100(5000), 0);

    // TLinear output is already kelvin x 100.
    gInitVal = gDefaultVal;
    gInitVal.NET_THERMAL_TLINEAR_ENABLE = 1;
    EXPECT_EQ(lepton_temp_get_temperature_from_table(30115), 30115);
    // In the wide range (unit 10) a hot TLinear value does not wrap.
    EXPECT_EQ(lepton_device_raw2absolute100(65000, 10), 6500);
    EXPECT_EQ(lepton_device_raw2absolute100(65000, 100), 65000);
}

// The back-end end to end: open, synchronisation, capture at the core's rate,
// following the TLinear and gain settings, a reset after a lost
// synchronisation with its dated log line, failing commands, clean stop. One
// test: the back-end opens once per process.
TEST_F(LeptonTest, BackendCaptureResetAndStop)
{
    ASSERT_NO_FATAL_FAILURE(select_model_by_mac(MAC_LEPTON_30_35));
    SIMTHERM_SCENE scene = SIMTHERM_DefaultScene();
    scene.period_s = 1e9; // the hot spot stays where it is
    SIMTHERM_SetScene(scene);
    SIMLEP_SetFpaKelvin100(31015);
    EXPECT_EQ(lepton_device_open(), -1); // not initialised
    EXPECT_EQ(lepton_device_capture_start(), -1);
    ASSERT_EQ(thermal_image_buffer_init(160, 120), 0);

    ASSERT_EQ(lepton_device_init(160, 120), 0);
    EXPECT_EQ(core_state().attached, 1); // insmod loaded the driver module
    // Constants that cannot be read leave no temperature table: no open.
    SIMLEP_SetFault(SIMLEP_FAULT_CCI, true);
    EXPECT_EQ(lepton_device_open(), -1);
    SIMLEP_SetFault(SIMLEP_FAULT_CCI, false);
    ASSERT_EQ(lepton_device_open(), 1);
    SIMLEP_STATE s = core_state();
    EXPECT_EQ(s.core_type, 1);
    EXPECT_EQ(s.rad_enable, 1);
    EXPECT_EQ(s.gpio_mode, 5);
    EXPECT_EQ(s.ffc_period_ms, 180000u);
    EXPECT_EQ(s.gain_mode, 0);
    EXPECT_EQ(s.tlinear, 0);
    EXPECT_EQ(lepton_device_open(), 1); // again: the core is not touched
    EXPECT_EQ(core_state().cci_commands, s.cci_commands);

    auto t0 = std::chrono::steady_clock::now();
    unsigned f0 = lepton_device_frame_count();
    ASSERT_EQ(lepton_device_capture_start(), 0);
    ASSERT_TRUE(wait_for_state([&] { return lepton_device_frame_count() >= f0 + 10; }));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 9 / 9.0 * 0.9) << "frames faster than the core delivers them";
    EXPECT_DOUBLE_EQ(gInitVal.NET_THERMAL_TWIN, 310.15);

    // The hot spot of the scene, about 85 degrees, is the hottest pixel.
    int x = 0, y = 0;
    int hottest = thermal_image_get_max_position(&x, &y);
    EXPECT_NEAR(hottest, 27315 + 8500, 15);
    EXPECT_NEAR(thermal_image_get_temperature(x, y, 1), SIMTHERM_CelsiusAt(SIMTHERM_Now(), 160, 120, x, y), 0.1);
    EXPECT_EQ(thermal_image_get_thermal_multiply_unit(), 100);

    // TLinear on: the core delivers kelvin x 100 and follows the gain setting;
    // low gain is kept in kelvin x 10. Off again: high gain.
    gInitVal.NET_THERMAL_TLINEAR_ENABLE = 1;
    gInitVal.NET_THERMAL_SYS_GAIN_MODE = 1;
    ASSERT_TRUE(wait_for_state([] { return core_state().tlinear == 1 && core_state().gain_mode == 1; }));
    ASSERT_TRUE(wait_for_state([] { return thermal_image_get_thermal_multiply_unit() == 10; }));
    unsigned f1 = lepton_device_frame_count();
    ASSERT_TRUE(wait_for_state([&] { return lepton_device_frame_count() >= f1 + 2; }));
    EXPECT_NEAR(thermal_image_get_max_position(&x, &y), 2731 + 850, 3);
    gInitVal.NET_THERMAL_TLINEAR_ENABLE = 0;
    ASSERT_TRUE(wait_for_state([] { return core_state().tlinear == 0 && core_state().gain_mode == 0; }));
    ASSERT_TRUE(wait_for_state([] { return thermal_image_get_thermal_multiply_unit() == 100; }));
    gInitVal.NET_THERMAL_SYS_GAIN_MODE = 0;

    // A lost synchronisation: a reset of the core, a dated log line, frames again.
    const std::string log = DEV_Path("/config/lepton.log");
    SIMLEP_SetFault(SIMLEP_FAULT_SYNC_LOSS, true);
    ASSERT_TRUE(wait_for_state([] { return core_state().reset_done >= 1; }));
    EXPECT_EQ(core_state().resets, 1u);
    std::string text = ReadFile(log);
    EXPECT_NE(text.find("\n\nData&Time ==> "), std::string::npos) << text;
    EXPECT_NE(text.find("Reset Lepton !!!!! \n"), std::string::npos) << text;
    unsigned f2 = lepton_device_frame_count();
    ASSERT_TRUE(wait_for_state([&] { return lepton_device_frame_count() >= f2 + 3; }));
    EXPECT_EQ(core_state().rad_enable, 1);
    EXPECT_EQ(core_state().gpio_mode, 5);

    // A log of 1 MiB starts anew; a smaller one is appended to.
    {
        FILE *f = std::fopen(log.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::string mib(1048576, 'x');
        std::fwrite(mib.data(), 1, mib.size(), f);
        std::fclose(f);
    }
    SIMLEP_SetFault(SIMLEP_FAULT_SYNC_LOSS, true);
    ASSERT_TRUE(wait_for_state([] { return core_state().reset_done >= 2; }));
    text = ReadFile(log);
    EXPECT_LT(text.size(), 200u);
    EXPECT_EQ(text.rfind("\n\nData&Time ==> ", 0), 0u);
    SIMLEP_SetFault(SIMLEP_FAULT_SYNC_LOSS, true);
    ASSERT_TRUE(wait_for_state([] { return core_state().reset_done >= 3; }));
    std::string twice = ReadFile(log);
    EXPECT_EQ(twice.compare(0, text.size(), text), 0);
    EXPECT_GT(twice.size(), text.size());

    // Failing commands: logged, the window falls back to 300 K, frames go on.
    SIMLEP_SetFault(SIMLEP_FAULT_CCI, true);
    unsigned fail0 = core_state().cci_failures;
    unsigned f3 = lepton_device_frame_count();
    ASSERT_TRUE(wait_for_state([&] { return lepton_device_frame_count() >= f3 + 3 && core_state().cci_failures > fail0; }));
    EXPECT_DOUBLE_EQ(gInitVal.NET_THERMAL_TWIN, 300.0);
    SIMLEP_SetFault(SIMLEP_FAULT_CCI, false);
    ASSERT_TRUE(wait_for_state([] { return gInitVal.NET_THERMAL_TWIN == 310.15; }));

    // A stalled driver: the last frame stays published and the thread still
    // ends when asked (capture stop joins it).
    SIMLEP_SetFault(SIMLEP_FAULT_STALL, true);
    EXPECT_GE(thermal_image_get_frame_buf_id(), 0);
    EXPECT_EQ(lepton_device_capture_stop(), 0);
    SIMLEP_SetFault(SIMLEP_FAULT_STALL, false);
    lepton_device_close();
}
