// Picture-size, frame-rate and video-input tables.
#include "resolution.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Each code from the size table must give its width and height and return its crop line count
// without logging the fallback. Stored heights can exceed the picture, so code 17 holds 1088 with
// crop 8, and 1088 - 8 leaves 1080 lines.
TEST(ResolutionCodes, SizesEncoderHeightsAndCropLines)
{
    struct Case
    {
        int code, width, height, crop;
    } cases[] = {
        {0, 720, 480, 0},    {1, 720, 240, 0},    {3, 352, 240, 0},    {4, 720, 576, 0},
        {8, 640, 480, 0},    {9, 800, 608, 8},    {10, 1024, 768, 0},  {12, 1280, 1024, 0},
        {13, 1440, 912, 12}, {14, 1600, 912, 12}, {15, 1680, 1056, 6}, {16, 1280, 736, 16},
        {17, 1920, 1088, 8}, {18, 176, 128, 0},   {22, 320, 240, 0},   {25, 2592, 1936, 0},
        {26, 1920, 1056, 0}, {27, 640, 368, 8},   {28, 1440, 544, 4},  {30, 1440, 1088, 8},
        {47, 1600, 1200, 0}, {49, 704, 480, 0},   {51, 4096, 2160, 0}, {56, 1408, 1050, 0},
        {57, 2048, 2048, 0}, {59, 960, 540, 0},   {60, 768, 432, 0},   {61, 720, 540, 0},
        {62, 2592, 1944, 0},
    };
    for (const auto &c : cases)
    {
        // Outputs start at -1 so a code that left them untouched would fail the width and height
        // checks.
        int32_t w = -1, h = -1;
        // Stderr is captured for each call because only the fallback path prints "not define", so
        // an empty match proves the code has its own row.
        CaptureStderr();
        EXPECT_EQ(util_get_width_height_from_resolution(&w, &h, c.code), c.crop) << c.code;
        EXPECT_EQ(GetCapturedStderr().find("not define"), std::string::npos) << c.code;
        EXPECT_EQ(w, c.width) << c.code;
        EXPECT_EQ(h, c.height) << c.code;
    }
}

// Gaps inside the code range (20, 21, 31, 46, 58, 63, 64) and codes outside it (-1, 65, 1000) all
// return crop 0, log the fallback and write 1280x720.
TEST(ResolutionCodes, CodesWithoutSizeFallBackTo720p)
{
    for (int code : {20, 21, 31, 46, 58, 63, 64, -1, 65, 1000})
    {
        int32_t w = 0, h = 0;
        CaptureStderr();
        EXPECT_EQ(util_get_width_height_from_resolution(&w, &h, code), 0) << code;
        EXPECT_NE(GetCapturedStderr().find("not define so set force 720P"), std::string::npos) << code;
        EXPECT_EQ(w, 1280) << code;
        EXPECT_EQ(h, 720) << code;
    }
    // Null outputs are skipped, the crop is still answered.
    EXPECT_EQ(util_get_width_height_from_resolution(nullptr, nullptr, 17), 8);
}

// Names live in resolution_name_table, separate from the size table: 63 and 64 have names but fall
// back to 720p for their size, while 57, 59 and 60 have sizes but no name.
TEST(ResolutionCodes, NamesComeFromTheNameTable)
{
    struct Case
    {
        int code;
        const char *name;
    } cases[] = {{17, "1920x1080"}, {16, "1280x720"}, {0, "720x480"},    {49, "704"},    {56, "1400x1050"},
                 {63, "640x512"},   {64, "None"},     {62, "2592x1944"}, {5, "720x288"}, {61, "720x540"}};
    for (const auto &c : cases)
    {
        const char *n = get_resolution_name(c.code);
        ASSERT_NE(n, nullptr) << c.code;
        EXPECT_STREQ(n, c.name);
    }
    // A code without a name row gives nullptr, so callers must check before printing.
    for (int code : {20, 57, 59, 60, -1, 65})
        EXPECT_EQ(get_resolution_name(code), nullptr) << code;

    // 43 named rows, then empty rows that a lookup never reaches.
    int named = 0;
    // A row counts as named only when its size_text starts with a character; the empty rows behind
    // the named ones are never matched by a lookup.
    for (const auto &row : resolution_name_table)
        named += row.size_text[0] != '\0';
    EXPECT_EQ(named, 43);
    // class_text is compared verbatim, so its exact spelling is part of what the table must keep.
    EXPECT_STREQ(resolution_name_table[5].class_text, "HALF D1");
    EXPECT_STREQ(resolution_name_table[11].class_text, "HALF D!");
}

// Each list in resolution_list is a run of size codes closed by -1, with the first code in slot 0;
// list 0 holds only the end mark.
TEST(ResolutionLists, ListsUsedByTheModelTable)
{
    struct Case
    {
        int index;
        std::vector<int32_t> codes;
    } cases[] = {
        {0, {}},
        {2, {17, 23, 24, 25, 50}},
        {9, {18, 19, 22, 3,  7,  2,  6,  27, 8,  1,  5,  0,  4,  9, 10,
             54, 16, 11, 53, 12, 55, 56, 28, 13, 30, 14, 15, 26, 17}},
        {15, {8, 10, 16, 17}},
        {16, {8, 16, 17}},
        {17, {8}},
        {18, {8, 10, 16, 47, 23, 62}},
        {19, {8, 10, 16}},
        {84, {61, 9, 11}},
        {89, {22, 8}},
        {95, {8, 10}},
        {96, {8, 10, 17}},
        {97, {63, 12}},
    };
    for (const auto &c : cases)
    {
        const int32_t *list = resolution_list[c.index];
        std::vector<int32_t> got;
        size_t i = 0;
        // The slot bound stops the read even if a list lacked its -1, so a bad list fails the
        // comparison instead of overrunning.
        while (i < RESOLUTION_LIST_SLOTS && list[i] != -1)
            got.push_back(list[i++]);
        EXPECT_EQ(got, c.codes) << "list " << c.index;
    }
    // Every list is ended inside its slots and zero behind the end mark.
    for (int l = 0; l < RESOLUTION_LIST_COUNT; ++l)
    {
        int end = 0;
        while (end < RESOLUTION_LIST_SLOTS && resolution_list[l][end] != -1)
            ++end;
        // ASSERT ends the test on a list with no end mark, so the zero check below never starts
        // past the slots.
        ASSERT_LT(end, RESOLUTION_LIST_SLOTS) << "list " << l;
        for (int i = end + 1; i < RESOLUTION_LIST_SLOTS; ++i)
            EXPECT_EQ(resolution_list[l][i], 0) << "list " << l << " slot " << i;
    }
}

// Codes 0 to 11 index a fixed rate table, and 100 to 185 stand for code minus 100 (130 gives 30,
// 100 gives 0). Anything else, such as 12, 99, 186 or -1, logs "fps is not define" and gives 30.
// Every call logs its "real fps".
TEST(FrameRates, CodesToFramesPerSecond)
{
    const double table[12] = {30, 25, 20, 15, 10, 8, 6, 5, 4, 3, 2, 1};
    for (int code = 0; code < 12; ++code)
        EXPECT_EQ(util_get_real_fps_from_fps(code), table[code]) << code;
    struct Case
    {
        int code;
        double fps;
        bool logged;
    } cases[] = {{100, 0.0, false}, {101, 1.0, false}, {130, 30.0, false}, {185, 85.0, false},
                 {12, 30.0, true},  {186, 30.0, true}, {99, 30.0, true},   {-1, 30.0, true}};
    for (const auto &c : cases)
    {
        CaptureStderr();
        EXPECT_EQ(util_get_real_fps_from_fps(c.code), c.fps) << c.code;
        std::string log = GetCapturedStderr();
        EXPECT_EQ(log.find("fps is not define") != std::string::npos, c.logged) << c.code << ": " << log;
        EXPECT_NE(log.find("real fps"), std::string::npos);
    }
}

// Rates in the fixed table map back to 0 to 11, and other rates map to 100 plus the whole part.
// 29.97 gives 129, not 130, so the fraction is cut rather than rounded, and 0 gives 100 because 0
// is not in the table.
TEST(FrameRates, FramesPerSecondToCodes)
{
    struct Case
    {
        double fps;
        int code;
    } cases[] = {{30, 0},     {25, 1},    {20, 2},      {15, 3},   {10, 4},  {8, 5},
                 {6, 6},      {5, 7},     {4, 8},       {3, 9},    {2, 10},  {1, 11},
                 {12.5, 112}, {7.5, 107}, {29.97, 129}, {60, 160}, {0, 100}, {85, 185}};
    for (const auto &c : cases)
        EXPECT_EQ(util_get_enum_fps_from_real_fps(c.fps), c.code) << c.fps;
    // Not a rate at all: no undefined conversion, the 30 fps code.
    EXPECT_EQ(util_get_enum_fps_from_real_fps(std::numeric_limits<double>::quiet_NaN()), 0);
    // NaN and 1e300 cannot be turned into an int. Both return code 0, the 30 fps code.
    EXPECT_EQ(util_get_enum_fps_from_real_fps(1e300), 0);
    // Every code's rate maps back to a code of the same rate.
    for (int code : {0, 5, 11, 100, 117, 185})
        EXPECT_EQ(
            util_get_real_fps_from_fps(util_get_enum_fps_from_real_fps(util_get_real_fps_from_fps(code))),
            util_get_real_fps_from_fps(code))
            << code;
}

// Codes are picked by width band and then height. In the 1280 band, 720 gives 16, 721 to 768 give
// 53, 769 gives 11 and 961 gives 12, while width 1921 already lands in the band of code 23.
TEST(SizeBands, WidthAndHeightToCode)
{
    struct Case
    {
        int w, h, code;
    } cases[] = {
        {1280, 720, 16},
        {1280, 721, 53},
        {1280, 768, 53},
        {1280, 769, 11},
        {1280, 961, 12},
        {1921, 1080, 23},
        {1920, 1080, 17},
        {1920, 1056, 26},
        {176, 128, 18},
        {176, 144, 19},
        {320, 240, 22},
        {352, 240, 3},
        {352, 288, 7},
        {352, 480, 2},
        {352, 576, 6},
        {640, 360, 27},
        {640, 480, 8},
        {704, 480, 49},
        {720, 240, 1},
        {720, 288, 5},
        {720, 480, 0},
        {720, 540, 61},
        {720, 576, 4},
        {768, 432, 60},
        {800, 600, 9},
        {960, 540, 59},
        {1024, 768, 10},
        {1152, 864, 54},
        {1360, 768, 55},
        {1400, 1050, 56},
        {1440, 544, 28},
        {1440, 900, 13},
        {1440, 1080, 30},
        {1600, 900, 14},
        {1600, 1200, 47},
        {1680, 1050, 15},
        {1792, 1344, 29},
        {2048, 1536, 23},
        {2560, 1600, 24},
        {2592, 1936, 25},
        {2592, 1944, 62},
        {3840, 2160, 50},
        {4000, 3000, 52},
        {4096, 2160, 51},
        {2, 2, 18},
        // Odd sizes take their band's code like any other size.
        {641, 480, 49},
        {639, 361, 8},
        {1919, 1081, 17},
    };
    for (const auto &c : cases)
        EXPECT_EQ(util_get_resolution_index_by_width_height(c.w, c.h), c.code) << c.w << "x" << c.h;

    // A width past every band logs the size with "not found so force D1" and returns code 0.
    CaptureStderr();
    EXPECT_EQ(util_get_resolution_index_by_width_height(4097, 2160), 0);
    EXPECT_NE(GetCapturedStderr().find("w 4097 h 2160 not found so force D1"), std::string::npos);
}

namespace
{
// Pixel clock (MHz and kHz parts) that gives the integer rate for a total size.
struct Clock
{
    int mhz, khz;
};
// The two parts are rate times total size divided by 2000, rounded up, worked in long long so the
// product cannot overflow int. For 60 fps over 2200x1125 that is 148500000 / 2000 = 74250, so mhz
// 74 and khz 250.
Clock clock_for(int rate, int tw, int th)
{
    long long khz_total = (static_cast<long long>(rate) * tw * th + 1999) / 2000;
    return {static_cast<int>(khz_total / 1000), static_cast<int>(khz_total % 1000)};
}
} // namespace

// Kind 2 picks an input type, a size code and a name from the active size and the rate the clock
// gives. In the 1920x1080 band, 59 and 60 share 778, while 58 gives 781 and 25 gives 776; 1920x540
// is named HDMI 1080I but still gets code 17.
TEST(VideoInputs, HdmiByBandAndRate)
{
    struct Case
    {
        int w, h, rate, type, code;
        const char *name;
    } cases[] = {
        {1920, 1080, 58, 781, 17, "HDMI 1080P"},     {1920, 1080, 59, 778, 17, "HDMI 1080P"},
        {1920, 1080, 60, 778, 17, "HDMI 1080P"},     {1920, 1080, 25, 776, 17, "HDMI 1080P"},
        {1920, 540, 59, 789, 17, "HDMI 1080I"},      {1920, 1200, 50, 794, 48, "HDMI 1920x1200"},
        {1920, 1200, 51, 793, 48, "HDMI 1920x1200"}, {4000, 3000, 25, 800, 52, "HDMI 4000x3000"},
        {4000, 3000, 30, 799, 52, "HDMI 4000x3000"}, {640, 480, 75, 813, 8, "HDMI 640x480"},
        {720, 480, 59, 768, 0, "HDMI 480P"},         {720, 576, 50, 771, 4, "HDMI 576P"},
        {1280, 720, 50, 782, 16, "HDMI 720P"},       {1024, 768, 79, 809, 10, "HDMI 1024x768"},
        {1440, 900, 60, 790, 13, "HDMI 1440x900"},   {1600, 1200, 60, 817, 47, "HDMI 1600x1200"},
    };
    for (const auto &c : cases)
    {
        // Totals add 280 columns and 45 lines of blanking, so they differ from the active size as
        // the clock math expects.
        const int tw = c.w + 280, th = c.h + 45;
        Clock clk = clock_for(c.rate, tw, th);
        // res starts at 99, outside the codes expected here, so a call that skipped the output is
        // caught.
        uint8_t res = 99;
        char name[64];
        EXPECT_EQ(util_get_video_input(2, c.w, c.h, clk.mhz, clk.khz, tw, th, 0, &res, name), c.type)
            << c.w << "x" << c.h << "@" << c.rate;
        EXPECT_EQ(res, c.code) << c.w << "x" << c.h;
        EXPECT_STREQ(name, c.name);
    }
}

// A width band with no matching height logs the size, returns 0 and names the input from its size,
// but still writes the band's code, 17 here. In the 1680 band the same height 1300 is accepted as
// 815 with code 15.
TEST(VideoInputs, UnknownHdmiAndOtherSignals)
{
    uint8_t res = 99;
    char name[64];
    // A size in a band but none of its heights.
    CaptureStderr();
    // Clock parts 148 and 500 are passed directly; the unmatched height is what decides the
    // result.
    EXPECT_EQ(util_get_video_input(2, 1920, 1300, 148, 500, 2200, 1400, 0, &res, name), 0);
    EXPECT_NE(GetCapturedStderr().find("can't find input w:1920 h:1300"), std::string::npos);
    EXPECT_STREQ(name, "HDMI Unkown(1920x1300)");
    EXPECT_EQ(res, 17);
    EXPECT_EQ(util_get_video_input(2, 1680, 1300, 148, 500, 2200, 1400, 0, &res, name), 815);
    EXPECT_EQ(res, 15);
    // A width outside every HDMI band returns 0 with the bare unknown name.
    EXPECT_EQ(util_get_video_input(2, 5000, 3000, 148, 500, 5200, 3100, 0, &res, name), 0);
    EXPECT_STREQ(name, "Unkwon");
    // No signal: a zero total size gives rate 0, never a division by zero.
    EXPECT_EQ(util_get_video_input(2, 1920, 1080, 0, 0, 0, 0, 0, &res, name), 776);
    // Composite.
    EXPECT_EQ(util_get_video_input(1, 720, 576, 0, 0, 0, 0, 1, &res, name), 256);
    EXPECT_STREQ(name, "COMPOSITE PAL");
    EXPECT_EQ(util_get_video_input(1, 720, 480, 0, 0, 0, 0, 1, &res, name), 257);
    EXPECT_STREQ(name, "COMPOSITE NTSC");
    // SDI: mode in bits 8..13 of the status, flags in the height.
    EXPECT_EQ(util_get_video_input(3, 11 << 8, 0x1000 | 0x2000 | 1125, 0, 0, 0, 0, 0, &res, name), 612);
    EXPECT_STREQ(name, "SDI 1920x1080P29");
    EXPECT_EQ(res, 17);
    EXPECT_EQ(util_get_video_input(3, 11 << 8, 0x1000 | 1125, 0, 0, 0, 0, 0, &res, name), 518);
    EXPECT_STREQ(name, "SDI 1920x1080P30");
    EXPECT_EQ(util_get_video_input(3, 22 << 8, 0x1000 | 525, 0, 0, 0, 0, 0, &res, name), 519);
    // With 0x2000 alone the same mode and lines give 0 and the generic SDI unknown name.
    EXPECT_EQ(util_get_video_input(3, 11 << 8, 0x2000 | 1125, 0, 0, 0, 0, 0, &res, name), 0);
    EXPECT_STREQ(name, "SDI Unkown");
    // An unsupported mode gives 0, and the name shows the mode in hex and the line count.
    EXPECT_EQ(util_get_video_input(3, 30 << 8, 0x1000 | 750, 0, 0, 0, 0, 0, &res, name), 0);
    EXPECT_STREQ(name, "SDI(mode:0x1e line:750) NOT Support");
    // Other kinds and absent outputs.
    EXPECT_EQ(util_get_video_input(7, 1920, 1080, 0, 0, 0, 0, 0, &res, name), 0);
    EXPECT_EQ(util_get_video_input(2, 1920, 1080, 148, 500, 2200, 1125, 0, nullptr, name), 0);
    EXPECT_EQ(util_get_video_input(2, 1920, 1080, 148, 500, 2200, 1125, 0, &res, nullptr), 0);
}

// Each input type gives back its size, its size code, a mode, an offset and a second size. Types 0
// and 600 fall back to 1920x1080 with code 17, but only 600 logs "Not Support Input type".
TEST(VideoInputs, SizeOfAnInputType)
{
    struct Case
    {
        int type, w, h, code, mode, x, y, sw, sh;
    } cases[] = {
        {773, 1280, 720, 16, 5, 220, 20, 1940, 720},   {256, 720, 576, 4, -9, 0, 1, 720, 576},
        {257, 720, 480, 0, -9, 0, 24, 720, 480},       {514, 1920, 1080, 17, 7, 0, 0, 1920, 1080},
        {806, 1408, 1050, 56, 5, 232, 32, 1720, 1050}, {813, 640, 480, 8, 5, 121, 16, 776, 480},
        {817, 1600, 1200, 47, -9, 0, 0, 1600, 1200},   {0, 1920, 1080, 17, -9, 0, 0, 1920, 1080},
        {600, 1920, 1080, 17, -9, 0, 0, 1920, 1080},
    };
    for (const auto &c : cases)
    {
        // mode starts at -9, so types whose mode column expects -9 are the ones that leave mode
        // unwritten.
        int32_t w = 0, h = 0, mode = -9, x = -1, y = -1, sw = 0, sh = 0;
        CaptureStderr();
        EXPECT_EQ(util_get_width_height_from_input_type(&w, &h, &mode, c.type, &x, &y, &sw, &sh), c.code)
            << c.type;
        std::string log = GetCapturedStderr();
        EXPECT_EQ(log.find("Not Support Input type") != std::string::npos, c.type == 600) << c.type;
        EXPECT_EQ(w, c.w) << c.type;
        EXPECT_EQ(h, c.h) << c.type;
        EXPECT_EQ(mode, c.mode) << c.type;
        EXPECT_EQ(x, c.x) << c.type;
        EXPECT_EQ(y, c.y) << c.type;
        EXPECT_EQ(sw, c.sw) << c.type;
        EXPECT_EQ(sh, c.sh) << c.type;
    }
    // A null height makes the call return -1, while mode, offsets and second size may be null and
    // the call still returns code 16.
    int32_t w = 0;
    EXPECT_EQ(
        util_get_width_height_from_input_type(&w, nullptr, nullptr, 773, nullptr, nullptr, nullptr, nullptr),
        -1);
    int32_t h = 0;
    EXPECT_EQ(util_get_width_height_from_input_type(&w, &h, nullptr, 773, nullptr, nullptr, nullptr, nullptr),
              16);
}

// A requested code is returned when the input type allows it, or else replaced. Type 773 turns 17
// into 16 but keeps 27, composite PAL (256) turns 0 into 4, and NTSC (257) turns 4 into 0. Type
// 600 passes the code through.
TEST(VideoInputs, AllowedCodesRatesAndInterlace)
{
    struct Case
    {
        int type, code, result;
    } cases[] = {{773, 17, 16}, {773, 27, 27}, {793, 50, 48}, {793, 17, 17}, {600, 17, 17}, {256, 22, 22},
                 {256, 0, 4},   {257, 3, 3},   {257, 4, 0},   {789, 48, 17}, {778, 52, 17}, {790, 55, 55},
                 {790, 12, 13}, {791, 10, 9},  {785, 27, 27}, {783, 53, 53}, {513, 12, 11}};
    for (const auto &c : cases)
        EXPECT_EQ(util_check_resolution_from_input_format(c.type, c.code), c.result)
            << c.type << "/" << c.code;

    // The maximum rate per type can be fractional, like 22.5 for 513, and type 0 gives 30.
    struct Rate
    {
        int type;
        double fps;
    } rates[] = {{256, 25}, {513, 22.5}, {516, 60}, {517, 50}, {801, 85}, {802, 75}, {818, 30}, {0, 30}};
    for (const auto &r : rates)
        EXPECT_EQ(util_get_max_fps_from_input(r.type), r.fps) << r.type;

    // The interlaced types include both composite types and 789, the type the HDMI test names
    // 1080I.
    for (int t : {256, 257, 514, 515, 519, 520, 521, 770, 772, 779, 780, 789})
        EXPECT_EQ(util_get_is_interlaced(t), 1) << t;
    for (int t : {0, 512, 768, 778, 817})
        EXPECT_EQ(util_get_is_interlaced(t), 0) << t;
}
