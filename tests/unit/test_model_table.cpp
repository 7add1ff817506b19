// Model table: selection by MAC address, accessors, palettes and the texts
// that several threads read.
#include "cmdrun.h"
#include "model_property.h"
#include "test_support.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Fixture that resets the model table after the base set-up and before the base tear-down, so a
// row selected or patched in one test never carries into the next.
class ModelTableTest : public DeviceRootTest
{
  protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        MODEL_ResetTable();
    }
    void TearDown() override
    {
        MODEL_ResetTable();
        DeviceRootTest::TearDown();
    }
    // Selects the row as the device would at start: by the boot environment's MAC.
    static void Detect(const std::string &mac)
    {
        // Writes ethaddr into the boot environment and runs detection, which reads it back; in
        // this void helper a failed ASSERT ends only the helper, not the calling test.
        ASSERT_EQ(BENV_Set("ethaddr", mac), 0);
        ASSERT_EQ(detect_model_by_mac(), 0);
    }
};

TEST_F(ModelTableTest, MacAddressSelectsTheModel)
{
    // Only byte 3 of the MAC picks the row, in either hex case; model ids are not unique (0x1005
    // belongs to both D1 and 4A), so names are checked too, and byte 0x99 matches no row and
    // leaves the row a reset chose, KT5503-VL.
    struct Case
    {
        const char *mac;
        const char *name;
        int model_id;
    } cases[] = {
        {"00:11:22:D6:00:01", "QS5503-TR", 0x100F},       {"00:11:22:d6:00:01", "QS5503-TR", 0x100F},
        {"00:11:22:00:00:01", "PX410_EVK", 0x2001},       {"00:11:22:01:34:56", "PX410_QUENDA", 0x2002},
        {"00:11:22:02:34:56", "PX410_MIPI_TEST", 0x2004}, {"00:11:22:03:34:56", "PX410_QUENDA_HD", 0x2003},
        {"00:11:22:04:34:56", "PX410_TOF_TEST", 0x2005},  {"00:11:22:F5:34:56", "KT5503-VL", 0x1001},
        {"00:11:22:F4:34:56", "KT5502-VL", 0x1002},       {"00:11:22:4A:34:56", "RNV4410-PD-71", 0x1005},
        {"00:11:22:DC:34:56", "RNV4420-PD-72", 0x100D},   {"00:11:22:D1:34:56", "RN4430-PD-73", 0x1005},
        {"00:11:22:EC:34:56", "RN4440-PD-74", 0x1009},    {"00:11:22:D4:34:56", "RN4450-PD", 0x100B},
        {"00:11:22:1A:34:56", "KT5501-VL", 0x100E},       {"00:11:22:99:34:56", "KT5503-VL", 0x1001},
    };
    for (const auto &c : cases)
    {
        // Reset per case, so an unmatched address is judged against the reset's row and not
        // against the previous case's row.
        MODEL_ResetTable();
        // stderr is captured around detection to find the line naming the chosen model and, only
        // for the :99: address, the not-found line.
        CaptureStderr();
        Detect(c.mac);
        std::string log = GetCapturedStderr();
        EXPECT_STREQ(get_model_name(), c.name) << c.mac;
        EXPECT_EQ(get_model_id(), c.model_id) << c.mac;
        EXPECT_EQ(std::string(get_model_onvif_scope()), std::string("onvif://www.onvif.org/name/") + c.name);
        EXPECT_NE(log.find("Model [" + std::string(c.name) + "]"), std::string::npos) << log;
        EXPECT_EQ(log.find("Model not found") != std::string::npos,
                  std::string(c.mac).find(":99:") != std::string::npos)
            << log;
    }
    // The address is read with the boot-environment tool.
    std::string commands = ReadFile(DEV_Path(CMD_LogPath()));
    // Detection runs /bin/fw_printenv -n ethaddr, as the command log records it.
    EXPECT_NE(commands.find(R"(["/bin/fw_printenv","-n","ethaddr"])"), std::string::npos) << commands;
}

TEST_F(ModelTableTest, UnreadableMacIsReadAsZeroAndSelectsTheEvaluationBoard)
{
    // No ethaddr at all: the zeroed address's byte 3 (0) selects the row with MAC id 0.
    ASSERT_EQ(detect_model_by_mac(), 0);
    // With no ethaddr the address reads as all zeros, so byte 3 is 0 and the evaluation board row
    // (0x2001) is chosen.
    EXPECT_STREQ(get_model_name(), "PX410_EVK");
    // A malformed address cannot be read either: the same row, whatever was selected before.
    for (const char *bad : {"", "zz:11:22:D6:00:01", "00:11:22", "00:11:22:D6:00:01:02", "0:11:22:D6:00:01",
                            "00-11-22-D6-00-01"})
    {
        // Each malformed address (empty, non-hex, too few or too many octets, a one-digit octet,
        // dashes) starts from QS5503-TR, which shows that it is replaced by the zero-address row
        // rather than kept.
        Detect("00:11:22:D6:00:01");
        ASSERT_STREQ(get_model_name(), "QS5503-TR");
        ASSERT_EQ(BENV_Set("ethaddr", bad), 0);
        EXPECT_EQ(detect_model_by_mac(), 0);
        EXPECT_STREQ(get_model_name(), "PX410_EVK") << bad;
        EXPECT_EQ(get_model_id(), 0x2001);
    }
    // A readable address that no row claims keeps the current row.
    Detect("00:11:22:D6:00:01");
    // Byte 0x77 is readable but claimed by no row, so unlike a malformed address it leaves
    // QS5503-TR selected.
    Detect("00:11:22:77:00:01");
    EXPECT_STREQ(get_model_name(), "QS5503-TR");
}

TEST_F(ModelTableTest, RowProperties)
{
    struct Case
    {
        const char *mac;
        int thermal, lens, image_sensor, video_type, board, colorbar_type, inputs, mode0, mode1;
    } cases[] = {
        {"00:00:00:00:00:00", 0x20000000, 54, 0x10001001, 0, 0x20000000, 0, 1, 0, 0},
        {"00:00:00:01:00:00", 0x20000000, 54, 0x10000000, 3, 0x30000000, 0, 2, 0, 0},
        {"00:00:00:F5:00:00", 0x21000002, 56, 0x10001002, 1, 0x10000000, 1, 1, 4, 3},
        {"00:00:00:F4:00:00", 0x21000001, 56, 0x10001002, 1, 0x10000000, 1, 1, 4, 3},
        {"00:00:00:DC:00:00", 0x22000003, 33, 0x10001002, 4, 0x10000000, 2, 0, 4, 3},
        {"00:00:00:D1:00:00", 0x22000002, 28, 0x10001002, 2, 0x10000000, 1, 1, 1, 3},
        {"00:00:00:1A:00:00", 0x24000001, 56, 0x10001002, 1, 0x10000000, 1, 0, 4, 3},
        {"00:00:00:D6:00:00", 0x21000002, 56, 0x10001002, 1, 0x10000000, 1, 1, 4, 1},
    };
    // All MACs here carry a 00:00:00 prefix, unlike the first test's 00:11:22, which shows again
    // that only byte 3 matters.
    for (const auto &c : cases)
    {
        MODEL_ResetTable();
        Detect(c.mac);
        SCOPED_TRACE(get_model_name());
        EXPECT_EQ(get_model_thermal_sensor(), c.thermal);
        // The sensor property lookups return null exactly for the rows whose thermal code is
        // 0x20000000 or whose image code is 0x10000000.
        EXPECT_EQ(get_thermal_sensor_property() != nullptr, c.thermal != 0x20000000);
        EXPECT_EQ(get_model_thermal_lens(), c.lens);
        EXPECT_EQ(get_model_image_sensor(), c.image_sensor);
        EXPECT_EQ(get_image_sensor_property() != nullptr, c.image_sensor != 0x10000000);
        EXPECT_EQ(get_model_video_type(), c.video_type);
        // For each built-in row here the supported video type equals the row's video type.
        EXPECT_EQ(get_model_supported_video_type(), c.video_type);
        EXPECT_EQ(get_model_board_type(), c.board);
        EXPECT_EQ(get_model_colorbar_type(), c.colorbar_type);
        EXPECT_EQ(get_model_video_input_num(), c.inputs);
        EXPECT_EQ(get_model_default_video_mode(0), c.mode0);
        EXPECT_EQ(get_model_default_video_mode(1), c.mode1);
        // Frame rate, minimum bitrate, EEPROM path and OEM index are the same for all eight rows.
        EXPECT_EQ(get_model_max_fps(), 30);
        EXPECT_EQ(get_model_bitrate_min(), 32);
        EXPECT_STREQ(get_model_eeprom(), "/config/config.cfg");
        EXPECT_STREQ(get_model_oem_index(), "100");
    }
}

TEST_F(ModelTableTest, CameraModuleInputs)
{
    Detect("00:11:22:01:00:00"); // PX410_QUENDA: zoom module and thermal module
    // PX410_QUENDA has two inputs, each with a device path and a source code; input 1 also has
    // link 2.
    const VIDEO_INPUT *in0 = get_model_video_input(0);
    const VIDEO_INPUT *in1 = get_model_video_input(1);
    ASSERT_NE(in0, nullptr);
    ASSERT_NE(in1, nullptr);
    EXPECT_STREQ(in0->device, "/dev/ttyPXU2");
    EXPECT_EQ(in0->source, 1);
    EXPECT_STREQ(in1->device, "/dev/ttyPXU1");
    EXPECT_EQ(in1->source, 3);
    EXPECT_EQ(in1->link, 2);
    struct Case
    {
        int input, zoom, focus, protocol;
    } cases[] = {{0, 1, 1, 1}, {1, 0, 0, 2}, {2, 0, 0, 0}, {-1, 0, 0, 0}};
    // Inputs 2 and -1 lie outside the row's two inputs: the capability accessors answer 0 for them
    // instead of failing, and the input lookup gives null.
    for (const auto &c : cases)
    {
        EXPECT_EQ(get_model_video_input_zoom_support(c.input), c.zoom) << c.input;
        EXPECT_EQ(get_model_video_input_focus_support(c.input), c.focus) << c.input;
        EXPECT_EQ(get_model_video_input_ctrl_if_protocol(c.input), c.protocol) << c.input;
    }
    EXPECT_EQ(get_model_video_input(2), nullptr);
    EXPECT_EQ(get_model_video_input(-1), nullptr);

    // An image-sensor input has no module to control.
    MODEL_ResetTable();
    Detect("00:11:22:04:00:00"); // PX410_TOF_TEST: imx307 and the ToF module
    EXPECT_EQ(get_model_image_sensor(), 0x10001002);
    EXPECT_EQ(get_model_video_input_zoom_support(0), 0);
    EXPECT_EQ(get_model_video_input_ctrl_if_protocol(1), 0);
}

TEST_F(ModelTableTest, ResolutionListsOfTheCurrentModel)
{
    struct Case
    {
        const char *mac;
        int plist, slist, pdefault, sdefault, pmax, smax;
        const char *primary, *secondary;
    } cases[] = {
        {"00:00:00:F5:00:00", 16, 17, 8, 8, 17, 8, "640X480|8|1280X720|16|1920X1080|17", "640X480|8"},
        {"00:00:00:00:00:00", 18, 19, 62, 8, 62, 16,
         "640X480|8|1024X768|10|1280X720|16|1600X1200|47|2048X1536|23|2592X1944|62",
         "640X480|8|1024X768|10|1280X720|16"},
        {"00:00:00:03:00:00", 15, 97, 17, 12, 17, 12, "640X480|8|1024X768|10|1280X720|16|1920X1080|17",
         "1280X720|63|1280X1024|12"},
        {"00:00:00:01:00:00", 15, 89, 17, 8, 17, 8, "640X480|8|1024X768|10|1280X720|16|1920X1080|17",
         "320X240|22|640X480|8"},
        {"00:00:00:DC:00:00", 96, 95, 17, 8, 17, 10, "640X480|8|1024X768|10|1920X1080|17",
         "640X480|8|1024X768|10"},
    };
    for (const auto &c : cases)
    {
        MODEL_ResetTable();
        Detect(c.mac);
        SCOPED_TRACE(get_model_name());
        // plist and slist are indexes into resolution_list; each stream's string lists pairs of
        // width x height and resolution code, joined by bars.
        EXPECT_EQ(get_model_resolution_limit(0, 0), c.plist);
        EXPECT_EQ(get_model_resolution_limit(0, 1), c.slist);
        EXPECT_EQ(get_resolution_list(0, 0), resolution_list[c.plist]);
        EXPECT_EQ(get_resolution_list(0, 1), resolution_list[c.slist]);
        EXPECT_EQ(get_model_primary_default_resolution(), c.pdefault);
        EXPECT_EQ(get_model_secondary_default_resolution(), c.sdefault);
        // The maximum is the last entry of the list, not the largest code: the secondary list
        // 1280X720|63|1280X1024|12 gives 12, and 320X240|22|640X480|8 gives 8.
        EXPECT_EQ(get_model_max_resolution(), c.pmax);
        EXPECT_EQ(get_model_primary_ch_max_resolution(), c.pmax);
        EXPECT_EQ(get_model_secondary_ch_max_resolution(), c.smax);
        EXPECT_STREQ(get_primary_stream_resolutions_string(), c.primary);
        EXPECT_STREQ(get_secondary_stream_resolutions_string(), c.secondary);
    }
}

TEST_F(ModelTableTest, ResolutionChecksAndPositions)
{
    Detect("00:00:00:F5:00:00"); // KT5503-VL: primary 8, 16, 17; secondary 8
    struct Check
    {
        int secondary;
        uint8_t code, after;
        int result;
    } checks[] = {{1, 17, 8, -1}, {1, 8, 8, 0},    {0, 16, 16, 0},
                  {0, 17, 17, 0}, {0, 10, 17, -1}, {0, 0, 17, -1}};
    for (const auto &c : checks)
    {
        uint8_t code = c.code;
        // A code in the stream's list is accepted unchanged with 0; any other code gives -1 and is
        // replaced by the list's last entry, so secondary 17 becomes 8 and primary 10 becomes 17.
        EXPECT_EQ(check_model_resolution(0, &code, c.secondary), c.result) << int(c.code);
        EXPECT_EQ(code, c.after) << int(c.code);
    }
    EXPECT_EQ(check_model_resolution(0, nullptr, 0), -1);

    struct Position
    {
        int position, code;
    } positions[] = {{0, 8}, {1, 16}, {2, 17}, {3, -1}, {4, -1}, {-1, -1}, {64, -1}, {65, -1}};
    // Positions map to codes in list order (0, 1, 2 give 8, 16, 17); any position past the last
    // entry, or a negative one, gives -1.
    for (const auto &p : positions)
        EXPECT_EQ(get_model_primary_resolution_code_by_index(p.position), p.code) << p.position;
    EXPECT_EQ(get_model_secondary_resolution_code_by_index(0), 8);
    EXPECT_EQ(get_model_secondary_resolution_code_by_index(1), -1);

    struct Index
    {
        int code, position;
    } indexes[] = {{8, 0}, {16, 1}, {17, 2}, {10, -1}, {0, -1}, {-1, -1}};
    // The inverse lookup gives -1 for codes outside the list, such as 10, which the primary check
    // above also refused.
    for (const auto &i : indexes)
        EXPECT_EQ(get_model_primary_resolution_index_by_code(i.code), i.position) << i.code;
    EXPECT_EQ(get_model_secondary_resolution_index_by_code(8), 0);
    EXPECT_EQ(get_model_secondary_resolution_index_by_code(17), -1);

    // Overlay sizes: width and visible height of the overlay codes.
    EXPECT_EQ(check_is_overlay_resolution(640, 480), 1);
    EXPECT_EQ(check_is_overlay_resolution(1280, 720), 0);
    MODEL_ResetTable();
    Detect("00:00:00:4A:00:00"); // RNV4410-PD-71 has no overlay sizes
    EXPECT_EQ(check_is_overlay_resolution(640, 480), 0);
}

TEST_F(ModelTableTest, PaletteListsAndTheirEnds)
{
    Detect("00:00:00:F5:00:00"); // ten palettes, end mark at position 10
    // This row's list starts at code 2, so codes 0 and 1, which the twelve-palette list below
    // places first, have no position here.
    EXPECT_STREQ(
        get_thermal_colorbar_string(),
        "WhiteRainbow|RainBlack|BlueRainbow|BluePurple|Rainbow|RedSky|BlueRainPink|SunsetGlow|YellowAqua|"
        "OrangeNavy");
    struct Index
    {
        int code, position;
    } indexes[] = {{2, 0}, {11, 9}, {0, -1}, {1, -1}, {12, -1}, {-1, -1}, {-5, -1}};
    for (const auto &i : indexes)
        EXPECT_EQ(get_thermal_colorbar_index_by_code(i.code), i.position) << i.code;
    struct Code
    {
        int position, code;
    } codes[] = {{0, 2}, {9, 11}, {10, -1}, {11, 0}, {15, 0}, {16, -1}, {-1, -1}};
    // Position 10 holds the end mark and reads -1 rather than a code.
    for (const auto &c : codes)
        EXPECT_EQ(get_thermal_colorbar_code_by_index(c.position), c.code) << c.position;

    MODEL_ResetTable();
    Detect("00:00:00:DC:00:00"); // six palettes
    EXPECT_STREQ(get_thermal_colorbar_string(),
                 "White Hot|Black Hot|Iron Rainbow|Lava|White Rainbow|Red Hot");
    // On this row each palette's code equals its position, 0 to 5, and 6 is past the end.
    EXPECT_EQ(get_thermal_colorbar_index_by_code(0), 0);
    EXPECT_EQ(get_thermal_colorbar_index_by_code(5), 5);
    EXPECT_EQ(get_thermal_colorbar_index_by_code(6), -1);

    MODEL_ResetTable();
    Detect("00:00:00:00:00:00"); // evaluation board: no palettes
    EXPECT_EQ(get_thermal_colorbar_string(), nullptr);
    EXPECT_EQ(get_thermal_colorbar_index_by_code(2), -1);
    EXPECT_EQ(get_thermal_colorbar_code_by_index(0), -1);
}

// What the model-information file does to the row at start-up.
TEST_F(ModelTableTest, ModelInformationPatches)
{
    Detect("00:00:00:DC:00:00"); // RNV4420-PD-72, video type 4
    // The current name is kept as the default before the model-information file renames the row.
    set_default_model_name();
    const char *long_name = "ABCDEFGHIJKLMNOPQRST"; // 20 characters
    set_model_name(long_name);
    set_model_onvif_scope(long_name);
    // The model name is cut to 15 characters, while the scope built from the same 20-character
    // text keeps it whole.
    EXPECT_STREQ(get_model_name(), "ABCDEFGHIJKLMNO");
    EXPECT_STREQ(get_default_model_name(), "RNV4420-PD-72");
    EXPECT_STREQ(get_model_onvif_scope(), "onvif://www.onvif.org/name/ABCDEFGHIJKLMNOPQRST");

    set_model_company_long("Other Maker Co.");
    EXPECT_STREQ(get_model_company_long(), "Other Maker Co.");
    EXPECT_EQ(set_model_thermal_lens(24), 24);
    EXPECT_EQ(get_model_thermal_lens(), 24);
    EXPECT_EQ(set_model_video_type(2), 2);
    set_model_default_video_mode(0, 1);
    set_model_default_video_mode(1, 3);
    EXPECT_EQ(get_model_video_type(), 2);
    EXPECT_EQ(get_model_default_video_mode(0), 1);

    // The thermal-only patch.
    set_model_video_type(4);
    set_model_resolution_limit(0, 17);
    set_model_resolution_limit(1, 17);
    set_model_default_resolution(0, 8);
    set_model_default_resolution(1, 8);
    set_model_colorbar(colorbar_zvr_10colors_single);
    // With limit 17 on both streams the primary list shrinks to 640X480|8, so its last entry, 8,
    // becomes the maximum.
    EXPECT_STREQ(get_primary_stream_resolutions_string(), "640X480|8");
    EXPECT_EQ(get_model_max_resolution(), 8);
    // The single-list palette table gives colorbar type 0 and codes equal to positions 0 to 11,
    // with WhiteHot and BlackHot first.
    EXPECT_EQ(get_model_colorbar_type(), 0);
    EXPECT_EQ(get_thermal_colorbar_index_by_code(0), 0);
    EXPECT_EQ(get_thermal_colorbar_index_by_code(11), 11);
    EXPECT_STREQ(get_thermal_colorbar_string(),
                 "WhiteHot|BlackHot|WhiteRainbow|RainBlack|BlueRainbow|BluePurple|"
                 "Rainbow|RedSky|BlueRainPink|SunsetGlow|YellowAqua|OrangeNavy");
    // A list index outside the table is refused.
    set_model_resolution_limit(0, 98);
    set_model_resolution_limit(1, -1);
    // The out-of-range indexes 98 and -1 leave both streams at 17.
    EXPECT_EQ(get_model_resolution_limit(0, 0), 17);
    EXPECT_EQ(get_model_resolution_limit(0, 1), 17);

    // The built-in row is back after a reset.
    MODEL_ResetTable();
    Detect("00:00:00:DC:00:00");
    // A reset brings back the built-in name, list 96 and colorbar type 2, so none of the patches
    // outlives a reset.
    EXPECT_STREQ(get_model_name(), "RNV4420-PD-72");
    EXPECT_EQ(get_model_resolution_limit(0, 0), 96);
    EXPECT_EQ(get_model_colorbar_type(), 2);
}

TEST_F(ModelTableTest, MakerTexts)
{
    EXPECT_STREQ(get_model_company(), "Zvr");
    EXPECT_STREQ(get_model_company_long(), "Zvr Co., Ltd.");
    EXPECT_STREQ(get_model_company_short(), "Zvr");
    EXPECT_NE(std::strlen(get_model_homepage()), 0u);
    std::string long_text(200, 'x');
    set_model_company(long_text.c_str());
    set_model_homepage("http://example.invalid/");
    set_model_company_short(nullptr); // ignored
    // A 200-character company name is cut to 127 characters, while a null short name is ignored
    // and the old text stays.
    EXPECT_EQ(std::string(get_model_company()), std::string(127, 'x'));
    EXPECT_STREQ(get_model_homepage(), "http://example.invalid/");
    EXPECT_STREQ(get_model_company_short(), "Zvr");
    // Module detail, PTZ type, module type and the unsupported-function value are all 0 after a
    // reset with no detection run.
    EXPECT_EQ(get_model_module_detail(), 0);
    EXPECT_EQ(get_model_ptz_type(), 0);
    EXPECT_EQ(get_model_module_type(), 0);
    EXPECT_EQ(get_model_not_support_function(), 0);
}

// A text one thread holds is not changed by another thread's call.
TEST_F(ModelTableTest, DerivedTextsBelongToTheCallingThread)
{
    Detect("00:00:00:D6:00:00");
    set_model_onvif_scope("FIRST");
    std::string held_before, held_after;
    std::atomic<int> step{0};
    // The holder reads the scope and keeps the pointer; after the main thread sets and reads a new
    // scope, the text behind that same pointer must be unchanged, since the derived text belongs
    // to the calling thread.
    std::thread holder(
        [&]
        {
            const char *scope = get_model_onvif_scope();
            held_before = scope;
            step = 1;
            // step orders three phases: the holder has read (1), the main thread has changed and
            // read the scope (2), then the holder reads again.
            while (step != 2)
                std::this_thread::yield();
            held_after = scope;
        });
    while (step != 1)
        std::this_thread::yield();
    set_model_onvif_scope("SECOND");
    EXPECT_STREQ(get_model_onvif_scope(), "onvif://www.onvif.org/name/SECOND");
    step = 2;
    holder.join();
    EXPECT_EQ(held_before, "onvif://www.onvif.org/name/FIRST");
    EXPECT_EQ(held_after, held_before);
}

TEST_F(ModelTableTest, ConcurrentCallsNeverMixTexts)
{
    Detect("00:00:00:F5:00:00");
    // Texts of different lengths (60 and 90, 100 and 40) make a torn or mixed read show up as a
    // text equal to neither value.
    const std::string a(60, 'A'), b(90, 'B');
    const std::string scope_a = "onvif://www.onvif.org/name/" + a,
                      scope_b = "onvif://www.onvif.org/name/" + b;
    const std::string company_a(100, 'a'), company_b(40, 'b');
    set_model_onvif_scope(a.c_str());
    set_model_company_long(company_a.c_str());
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread writer(
        [&]
        {
            // The writer flips both texts on each pass until the readers are done, so every read
            // races with a write.
            for (int i = 0; !stop; ++i)
            {
                set_model_onvif_scope((i & 1 ? b : a).c_str());
                set_model_company_long((i & 1 ? company_b : company_a).c_str());
            }
        });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back(
            [&]
            {
                for (int i = 0; i < 3000; ++i)
                {
                    std::string scope = get_model_onvif_scope();
                    std::string company = get_model_company_long();
                    if (scope != scope_a && scope != scope_b)
                        ++bad;
                    if (company != company_a && company != company_b)
                        ++bad;
                    // The row's resolution and palette strings are never written here and must
                    // stay exact under the load; 23 is the length of the WhiteRainbow|RainBlack|
                    // prefix.
                    if (std::strcmp(get_primary_stream_resolutions_string(),
                                    "640X480|8|1280X720|16|1920X1080|17") != 0)
                        ++bad;
                    if (std::strcmp(get_secondary_stream_resolutions_string(), "640X480|8") != 0)
                        ++bad;
                    if (std::strncmp(get_thermal_colorbar_string(), "WhiteRainbow|RainBlack|", 23) != 0)
                        ++bad;
                }
            });
    for (auto &r : readers)
        r.join();
    // stop is set only after every reader has joined, so the writer runs through all 12,000 reader
    // passes.
    stop = true;
    writer.join();
    EXPECT_EQ(bad, 0);
}
