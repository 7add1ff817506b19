// Tiny1-C back-end against its simulated module: the command transport's
// block layout, range checks and completion poll, the settings kept in step,
// the raw conversion, and the capture path from the SPI driver into the frame
// store, with broken frames, wrong frame sizes and failing commands.
#include "ini_file.h"
#include "initval.h"
#include "platform/sensors/sim_thermal_scene.h"
#include "platform/sensors/sim_tiny1c.h"
#include "platform/sensors/tiny1c_bus.h"
#include "thermal/thermal_device.h"
#include "thermal/thermal_image.h"
#include "thermal/tiny_cmd.h"
#include "thermal/tiny_device.h"
#include "test_support.h"
#include "thermal_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace
{
SIMTINY_STATE module_state()
{
    SIMTINY_STATE s{};
    SIMTINY_GetState(&s);
    return s;
}

// Settings record offsets of the thermal page.
constexpr size_t kOfsEmissivity = 36920, kOfsTatm = 36936, kOfsTrefl = 36992, kOfsGain = 37165,
                 kOfsOffset = 37112;

class TinyTest : public DeviceRootTest
{
  protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        select_model_by_mac(MAC_TINY1_C);
        INI_PatchDefaults();
        gInitVal = gDefaultVal;
        set_record_field<double>(kOfsOffset, 0.0);
        SIMTINY_Reset();
        SIMTINY_Register();
    }
    void TearDown() override
    {
        SIMTINY_Stop();
        DeviceRootTest::TearDown();
    }
    // The transport as the open sequence binds it, without the frame driver.
    static void BindTransport(int polls = 10000)
    {
        ASSERT_EQ(vdcmd_init_by_type(2), 0);
        ASSERT_EQ(vdcmd_set_polling_wait_time(polls), 0);
        ASSERT_EQ(register_i2c_device_node(TINY_I2C_DEVICE), 0);
        SIMTINY_TakeWrites();
    }
};

std::string hex_writes(const std::vector<SIMTINY_WRITE> &w)
{
    std::ostringstream o;
    for (const SIMTINY_WRITE &x : w)
        o << std::hex << x.reg << "/" << std::dec << x.data.size() << " ";
    return o.str();
}
} // namespace

// Before the transport is bound nothing is sent; before the preview runs no
// frame is read.
TEST_F(TinyTest, NothingBeforeBindingAndPreview)
{
    uint16_t v = 7;
    EXPECT_EQ(get_prop_tpd_params(TINY_TPD_AMBIENT, &v), -13);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(set_prop_tpd_params(TINY_TPD_AMBIENT, 300), -13);
    EXPECT_EQ(TinyGetAmb(), 300); // the fall-back of a failed read
    EXPECT_EQ(TinyGetEmissivity(), 128);
    EXPECT_EQ(TinyGetGainMode(), 0);
    EXPECT_EQ(vdcmd_rw_handle_register(3), -14);
    EXPECT_EQ(tiny_capture_frame(1), nullptr);
    EXPECT_EQ(module_state().commands, 0u);
}

// Standard writes: the block, then the data in pieces of 256 bytes, 64 bytes
// per unpolled write and the last 8 bytes of each piece polled.
TEST_F(TinyTest, StandardWriteSplitsItsData)
{
    ASSERT_NO_FATAL_FAILURE(BindTransport());
    struct Case
    {
        unsigned length;
        std::vector<std::pair<uint16_t, size_t>> writes; // register, bytes
    };
    const Case cases[] = {
        {8, {{0x9D00, 8}, {0x1D08, 8}}},
        {5, {{0x9D00, 8}, {0x1D08, 5}}},
        {20, {{0x9D00, 8}, {0x9D08, 12}, {0x1D14, 8}}},
        {300,
         {{0x9D00, 8},
          {0x9D08, 64},
          {0x9D48, 64},
          {0x9D88, 64},
          {0x9DC8, 56},
          {0x1E00, 8},
          {0x9D00, 8},
          {0x9D08, 36},
          {0x1D2C, 8}}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> data(c.length);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 7);
        uint8_t block[8] = {0x7E, 0x01, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(standard_cmd_write(block, c.length, data.data()), 0);
        auto w = SIMTINY_TakeWrites();
        ASSERT_EQ(w.size(), c.writes.size()) << hex_writes(w);
        size_t offset = 0;
        for (size_t i = 0; i < w.size(); ++i)
        {
            EXPECT_EQ(w[i].reg, c.writes[i].first) << i;
            EXPECT_EQ(w[i].data.size(), c.writes[i].second) << i;
            if (w[i].reg == 0x9D00)
                continue;
            EXPECT_EQ(0, std::memcmp(w[i].data.data(), data.data() + offset, w[i].data.size())) << i;
            offset += w[i].data.size();
        }
        EXPECT_EQ(offset, c.length);
    }
    // The second piece of the 300 bytes: address 256, length 44.
    uint8_t block[8] = {0x7E, 0x01, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> data(300);
    ASSERT_EQ(standard_cmd_write(block, 300, data.data()), 0);
    auto w = SIMTINY_TakeWrites();
    ASSERT_EQ(w.size(), 9u);
    EXPECT_EQ(w[6].data, (std::vector<uint8_t>{0x7E, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x2C}));
    EXPECT_EQ(w[0].data, (std::vector<uint8_t>{0x7E, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
}

// Temperature-parameter writes: out-of-range values are refused before
// anything reaches the bus; accepted ones arrive in the module.
TEST_F(TinyTest, ParameterWritesAreRangeChecked)
{
    ASSERT_NO_FATAL_FAILURE(BindTransport());
    struct Case
    {
        unsigned kind, value;
        bool sent;
    };
    const Case cases[] = {
        {TINY_TPD_EMISSIVITY, 0, false},
        {TINY_TPD_EMISSIVITY, 129, false},
        {TINY_TPD_EMISSIVITY, 1, true},
        {TINY_TPD_EMISSIVITY, 128, true},
        {TINY_TPD_REFLECTED, 229, false},
        {TINY_TPD_REFLECTED, 901, false},
        {TINY_TPD_REFLECTED, 230, true},
        {TINY_TPD_REFLECTED, 900, true},
        {TINY_TPD_AMBIENT, 229, false},
        {TINY_TPD_AMBIENT, 900, true},
        {TINY_TPD_DISTANCE, 32768, false},
        {TINY_TPD_DISTANCE, 32767, true},
        {TINY_TPD_TRANSMITTANCE, 0, false},
        {TINY_TPD_TRANSMITTANCE, 128, true},
        {TINY_TPD_GAIN, 0, true},
        {6, 1, false},
        {9, 1, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " value " << c.value);
        EXPECT_EQ(set_prop_tpd_params(c.kind, c.value), c.sent ? 0 : -1);
        auto w = SIMTINY_TakeWrites();
        if (!c.sent)
        {
            EXPECT_TRUE(w.empty()) << hex_writes(w);
            continue;
        }
        // Long block: bytes 0-7 unpolled, 8-15 polled.
        ASSERT_EQ(w.size(), 2u) << hex_writes(w);
        EXPECT_EQ(w[0].reg, 0x9D00);
        EXPECT_EQ(w[1].reg, 0x1D08);
        EXPECT_EQ(module_state().tpd[c.kind], c.value);
    }
}

// Reads: the answer's byte order, the refused kinds, the length limit.
TEST_F(TinyTest, ParameterReads)
{
    ASSERT_NO_FATAL_FAILURE(BindTransport());
    uint16_t v = 0;
    SIMTINY_SetNextAnswer(0x01, 0x2C);
    EXPECT_EQ(get_prop_tpd_params(TINY_TPD_AMBIENT, &v), 0);
    EXPECT_EQ(v, 300);
    EXPECT_EQ(get_prop_tpd_params(TINY_TPD_EMISSIVITY, &v), 0);
    EXPECT_EQ(v, 128);
    v = 5;
    EXPECT_EQ(get_prop_tpd_params(6, &v), -1);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(get_prop_tpd_params(8, &v), -26);
    EXPECT_EQ(v, 1);
    SIMTINY_TakeWrites();
    uint8_t block[16] = {}, out[256];
    EXPECT_EQ(long_cmd_read(block, 1, 0, 0, 249, out), -17);
    EXPECT_TRUE(SIMTINY_TakeWrites().empty());

    // Through the command entry: the value arrives through the pointer.
    v = 0;
    EXPECT_EQ(tiny_cmd_send(TINY_DEVICE_GET_CMD_REF_TEMP, &v), 0);
    EXPECT_EQ(v, 300);
    EXPECT_EQ(tiny_cmd_send(999, &v), 0); // no meaning: only a line
}

// The completion poll: which status bytes end it, and that a failing command
// gives the transport back at once instead of after the whole poll time.
TEST_F(TinyTest, CompletionPoll)
{
    const int polls = 40;
    ASSERT_NO_FATAL_FAILURE(BindTransport(polls));
    struct Case
    {
        int done_status; // what the module answers once the command ran
        int result;
        unsigned max_status_reads;
    };
    const Case cases[] = {
        {0x00, 0, 4},       {0x04, 0, 4},                       // bits 0 and 1 clear: done
        {0x01, -16, polls},                                     // busy to the end
        {0x02, -16, polls}, {0x03, -16, polls}, {0x06, -16, 4}, // an error status ends the wait at once
        {0x0A, -16, 4},
    };
    SIMTINY_SetBusyPolls(2);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.done_status);
        SIMTINY_SetDoneStatus(c.done_status);
        unsigned before = module_state().status_reads;
        EXPECT_EQ(spi_config_save(12), c.result);
        unsigned reads = module_state().status_reads - before;
        EXPECT_LE(reads, c.max_status_reads);
        if (c.max_status_reads == unsigned(polls))
            EXPECT_EQ(reads, unsigned(polls));
    }
    SIMTINY_SetDoneStatus(-1);

    // A module that fails its commands: the write is refused after a few
    // status reads, and nothing is saved.
    SIMTINY_SetFault(SIMTINY_FAULT_CMD_FAIL, true);
    const unsigned saves = module_state().saves;
    unsigned before = module_state().status_reads;
    uint16_t v = 100;
    EXPECT_EQ(tiny_cmd_send(TINY_DEVICE_SET_CMD_EMISSIVITY, &v), -1);
    EXPECT_LE(module_state().status_reads - before, 4u);
    EXPECT_EQ(module_state().saves, saves);
    EXPECT_EQ(TinyGetEmissivity(), 128); // the read fails too: the fall-back
    SIMTINY_SetFault(SIMTINY_FAULT_CMD_FAIL, false);

    // A successful write is followed by a configuration save.
    EXPECT_EQ(tiny_cmd_send(TINY_DEVICE_SET_CMD_EMISSIVITY, &v), 0);
    EXPECT_EQ(module_state().tpd[TINY_TPD_EMISSIVITY], 100);
    EXPECT_EQ(module_state().saves, saves + 1);
    EXPECT_EQ(tiny_cmd_send(TINY_DEVICE_CMD_RESTORE_DEFAULT, nullptr), 0);
    EXPECT_EQ(module_state().restores, 1u);
    EXPECT_EQ(module_state().tpd[TINY_TPD_EMISSIVITY], 128);

    // No module on the bus: every transfer fails without a poll.
    SIMTINY_Stop();
    EXPECT_LT(spi_config_save(12), 0);
}

// Raw counts of 1/64 kelvin to kelvin x unit.
TEST_F(TinyTest, RawToAbsolute)
{
    struct Case
    {
        int raw, unit, expected;
    };
    const Case cases[] = {
        {19200, 100, 30000},
        {19200, 10, 3000},
        {52672, 10, 8230},
        {63, 100, 98},
        {0x10000 + 19200, 100, 30000}, // low 16 bits only
        {52672, 100, 65535},           // 823 K does not fit at unit 100: saturated, not wrapped
        {0, 100, 0},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(tiny_device_raw2absolute100(c.raw, c.unit), c.expected) << c.raw << " " << c.unit;
        EXPECT_EQ(thermal_device_raw2absolute100(c.raw, c.unit), c.expected) << c.raw << " " << c.unit;
    }
}

// The four module settings follow the thermal page: a change is sent once,
// a refused value is not sent again, the gain switches the multiply unit.
TEST_F(TinyTest, SettingsKeptInStep)
{
    ASSERT_NO_FATAL_FAILURE(BindTransport());
    set_record_field<double>(kOfsTrefl, 300.0);
    set_record_field<double>(kOfsTatm, 300.0);
    set_record_field<double>(kOfsEmissivity, 1.0);
    set_record_field<uint8_t>(kOfsGain, 0);
    thermal_image_set_thermal_multiply_unit(10);
    tiny_device_init_parameter();
    EXPECT_EQ(gTiny_prev_param.reflection, 300);
    EXPECT_EQ(gTiny_prev_param.emissivity, 128);
    EXPECT_EQ(gTiny_prev_param.gain_mode, 0); // module gain 1: high gain
    EXPECT_EQ(thermal_image_get_thermal_multiply_unit(), 100);
    const unsigned idle = module_state().commands;
    tiny_device_update_parameter();
    EXPECT_EQ(module_state().commands, idle); // nothing changed, nothing sent

    struct Step
    {
        const char *what;
        size_t offset;
        double value;
        int kind;
        int module_value; // after the step
        bool sent;
    };
    const Step steps[] = {
        {"emissivity 0.5", kOfsEmissivity, 0.5, TINY_TPD_EMISSIVITY, 64, true},
        {"emissivity 1.2 is out of 0..1", kOfsEmissivity, 1.2, TINY_TPD_EMISSIVITY, 128, true},
        {"reflected 299.9", kOfsTrefl, 299.9, TINY_TPD_REFLECTED, 299, true},
        {"reflected 299.2 is still 299", kOfsTrefl, 299.2, TINY_TPD_REFLECTED, 299, false},
        {"ambient 229 is refused", kOfsTatm, 229.0, TINY_TPD_AMBIENT, 300, false},
        {"emissivity 0 is refused", kOfsEmissivity, 0.0, TINY_TPD_EMISSIVITY, 128, false},
    };
    for (const Step &s : steps)
    {
        SCOPED_TRACE(s.what);
        set_record_field<double>(s.offset, s.value);
        unsigned before = module_state().saves;
        tiny_device_update_parameter();
        EXPECT_EQ(module_state().tpd[s.kind], s.module_value);
        EXPECT_EQ(module_state().saves - before, s.sent ? 1u : 0u);
        // Whatever happened, the same setting is not sent again.
        unsigned commands = module_state().commands;
        tiny_device_update_parameter();
        EXPECT_EQ(module_state().commands, commands);
    }

    // Low gain (the wide range): module gain 0 and unit 10; back: 1 and 100.
    set_record_field<uint8_t>(kOfsGain, 1);
    tiny_device_update_parameter();
    EXPECT_EQ(module_state().tpd[TINY_TPD_GAIN], 0);
    EXPECT_EQ(thermal_image_get_thermal_multiply_unit(), 10);
    set_record_field<uint8_t>(kOfsGain, 0);
    tiny_device_update_parameter();
    EXPECT_EQ(module_state().tpd[TINY_TPD_GAIN], 1);
    EXPECT_EQ(thermal_image_get_thermal_multiply_unit(), 100);
}

// The frame reader: a broken transfer or a wrong chunk size gives no frame;
// the next good frame is read whole.
TEST_F(TinyTest, ReaderRefusesBrokenFrames)
{
    ASSERT_EQ(tiny_open(), 0);
    SIMTINY_STATE s = module_state();
    EXPECT_EQ(s.streaming, 1);
    EXPECT_EQ(s.spi_attached, 1);
    EXPECT_EQ(s.preview_width, 256);
    EXPECT_EQ(s.preview_height, 384);
    EXPECT_EQ(s.preview_fps, 25);
    EXPECT_EQ(s.preview_mode, 8);
    // The kit's versions land under the device root.
    std::ifstream versions(DEV_Path("/tmp/libs_version.txt"));
    std::string first;
    EXPECT_TRUE(std::getline(versions, first));
    EXPECT_EQ(first, "libirsample 1.2.0");

    SIMTHERM_SCENE scene = SIMTHERM_DefaultScene();
    scene.period_s = 1e9;
    SIMTHERM_SetScene(scene);
    auto plausible = [](const uint8_t *f)
    {
        for (int i = 0; i < TINY_FRAME_WIDTH * TINY_FRAME_HEIGHT; i += 97)
        {
            int c = f[2 * i] | f[2 * i + 1] << 8;
            if (c < (273 - 10) * 64 || c > (273 + 90) * 64)
                return false;
        }
        return true;
    };
    const uint8_t *f = tiny_capture_frame(1);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(plausible(f));
    // The last bytes of the half came from the last chunk.
    EXPECT_NE(f[TINY_HALF_BYTES - 1] | f[TINY_HALF_BYTES - 2], 0);

    SIMTINY_SetFault(SIMTINY_FAULT_BROKEN_FRAME, true);
    EXPECT_EQ(tiny_capture_frame(1), nullptr);
    ASSERT_NE(f = tiny_capture_frame(1), nullptr); // the fault hits one frame
    EXPECT_TRUE(plausible(f));

    SIMTINY_SetFault(SIMTINY_FAULT_FRAME_SIZE, true);
    EXPECT_EQ(tiny_capture_frame(1), nullptr);
    EXPECT_EQ(tiny_capture_frame(1), nullptr);
    SIMTINY_SetFault(SIMTINY_FAULT_FRAME_SIZE, false);
    ASSERT_NE(f = tiny_capture_frame(1), nullptr);
    EXPECT_TRUE(plausible(f));
    EXPECT_EQ(tiny_capture_frame(2), nullptr);
}

// The back-end end to end: pins, open, capture; the published temperatures
// match the scene within 0.1 K over the module's range; broken frames and
// failing commands leave the last picture published and the capture going.
TEST_F(TinyTest, CaptureFollowsTheScene)
{
    ASSERT_EQ(thermal_image_buffer_init(256, 192), 0);
    ASSERT_EQ(tiny_device_init(256, 192), 0);
    {
        std::ifstream log(DEV_Path("/var/log/commands.log"));
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("[\"himm\",\"0x112F0000\",\"0x501\"]"), std::string::npos) << text;
        EXPECT_NE(text.find("[\"himm\",\"0x112F0030\",\"0x601\"]"), std::string::npos) << text;
    }
    SIMTINY_Stop(); // the module is not on the bus: the open fails and is tried again
    EXPECT_EQ(tiny_device_open(), -1);
    ASSERT_EQ(SIMTINY_AttachBus(), 0);
    ASSERT_EQ(tiny_device_open(), 0);
    EXPECT_EQ(tiny_device_open(), 0);
    ASSERT_EQ(tiny_device_capture_start(), 0);
    EXPECT_EQ(tiny_device_capture_start(), 0); // once

    struct Row
    {
        double background_c, peak_c;
        int gain; // settings value
    };
    const Row rows[] = {
        {-20.0, 20.0, 0},  {0.0, 60.0, 0},    {25.0, 85.0, 0},
        {100.0, 150.0, 0}, {300.0, 350.0, 0}, {350.0, 600.0, 1}, // wide range: kelvin x 10
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(testing::Message() << r.background_c << " .. " << r.peak_c << " C, gain " << r.gain);
        SIMTHERM_SCENE scene = SIMTHERM_DefaultScene();
        scene.background_c = scene.body_c = scene.cold_c = r.background_c;
        scene.hot_peak_c = r.peak_c;
        scene.period_s = 1e9;
        SIMTHERM_SetScene(scene);
        set_record_field<uint8_t>(kOfsGain, uint8_t(r.gain));
        const int unit = r.gain ? 10 : 100;
        ASSERT_TRUE(wait_for_state([&] { return thermal_image_get_thermal_multiply_unit() == unit; }));
        // Two frames rendered after the change.
        unsigned target = tiny_device_frame_count() + 2;
        ASSERT_TRUE(wait_for_state([&] { return tiny_device_frame_count() >= target; }));
        int id = thermal_image_get_frame_buf_id();
        ASSERT_GE(id, 0);
        const uint16_t *t = thermal_image_get_temperature_buffer(id);
        std::vector<uint16_t> copy(t, t + 256 * 192);
        const double tolerance =
            unit == 100 ? 0.1 : 0.1 + 1.0 / 64; // one unit of the store plus the module's step
        double worst = 0;
        for (int y = 0; y < 192; y += 3)
            for (int x = 0; x < 256; x += 5)
            {
                double truth = SIMTHERM_CelsiusAt(SIMTHERM_Now(), 256, 192, x, y) + 273.15;
                double got = double(copy[size_t(y) * 256 + x]) / unit;
                worst = std::max(worst, std::abs(got - truth));
            }
        EXPECT_LE(worst, tolerance);
        int hottest = thermal_image_get_max_position(nullptr, nullptr);
        EXPECT_NEAR(double(hottest) / unit, r.peak_c + 273.15, 0.2);
    }
    set_record_field<uint8_t>(kOfsGain, 0);

    // Frames of the wrong size: none is published, the last picture stays.
    const unsigned delivered = module_state().frames;
    SIMTINY_SetFault(SIMTINY_FAULT_FRAME_SIZE, true);
    ASSERT_TRUE(wait_for_state([&] { return module_state().frames >= delivered + 2; }));
    const unsigned published = tiny_device_frame_count();
    const int id = thermal_image_get_frame_buf_id();
    ASSERT_TRUE(wait_for_state([&] { return module_state().frames >= delivered + 7; }));
    EXPECT_EQ(tiny_device_frame_count(), published);
    EXPECT_EQ(thermal_image_get_frame_buf_id(), id);
    SIMTINY_SetFault(SIMTINY_FAULT_FRAME_SIZE, false);
    EXPECT_TRUE(wait_for_state([&] { return tiny_device_frame_count() >= published + 3; }));

    // A broken frame: one frame fewer, the capture goes on.
    SIMTINY_SetFault(SIMTINY_FAULT_BROKEN_FRAME, true);
    const unsigned before = tiny_device_frame_count();
    EXPECT_TRUE(wait_for_state([&] { return tiny_device_frame_count() >= before + 5; }));

    // A failing command: the setting is not applied, frames keep coming.
    SIMTINY_SetFault(SIMTINY_FAULT_CMD_FAIL, true);
    set_record_field<double>(kOfsEmissivity, 0.5);
    const unsigned commands = module_state().commands;
    ASSERT_TRUE(wait_for_state([&] { return module_state().commands > commands; }));
    const unsigned after = tiny_device_frame_count();
    EXPECT_TRUE(wait_for_state([&] { return tiny_device_frame_count() >= after + 5; }));
    EXPECT_EQ(module_state().tpd[TINY_TPD_EMISSIVITY], 128);

    EXPECT_EQ(tiny_device_capture_stop(), 0);
    thermal_image_uninit();
}
