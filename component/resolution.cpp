/*
 * Maps between resolution codes, picture sizes, frame-rate codes and video input types. Tables
 * turn a resolution code into encoder width, height and crop lines, or into a size text, and
 * util_get_resolution_index_by_width_height goes from a size back to a code through width bands.
 * util_get_video_input classifies a composite, HDMI or SDI signal into an input type number, a
 * resolution code and a display name. The remaining functions take that type number and give the
 * capture size and offsets, the highest frame rate, interlacing and the resolution codes the input
 * allows. Unknown values fall back to fixed defaults with a warning instead of an error.
 */
#include "resolution.h"

#include "qx_log.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace
{
// Height minus crop is the visible height: code 17 is coded as 1920x1088 with crop 8, leaving 1080
// lines. Each height that has a crop is a multiple of 16.
struct ResolutionSize
{
    int32_t code;
    int32_t width;
    int32_t height; // encoder height
    int32_t crop;   // lines to crop (encoder height - visible height)
};

constexpr ResolutionSize kSizes[] = {
    {0, 720, 480, 0},    {1, 720, 240, 0},    {2, 352, 480, 0},    {3, 352, 240, 0},    {4, 720, 576, 0},
    {5, 720, 288, 0},    {6, 352, 576, 0},    {7, 352, 288, 0},    {8, 640, 480, 0},    {9, 800, 608, 8},
    {10, 1024, 768, 0},  {11, 1280, 960, 0},  {12, 1280, 1024, 0}, {13, 1440, 912, 12}, {14, 1600, 912, 12},
    {15, 1680, 1056, 6}, {16, 1280, 736, 16}, {17, 1920, 1088, 8}, {18, 176, 128, 0},   {19, 176, 144, 0},
    {22, 320, 240, 0},   {23, 2048, 1536, 0}, {24, 2560, 1600, 0}, {25, 2592, 1936, 0}, {26, 1920, 1056, 0},
    {27, 640, 368, 8},   {28, 1440, 544, 4},  {29, 1792, 1344, 0}, {30, 1440, 1088, 8}, {47, 1600, 1200, 0},
    {48, 1920, 1200, 0}, {49, 704, 480, 0},   {50, 3840, 2160, 0}, {51, 4096, 2160, 0}, {52, 4000, 3000, 0},
    {53, 1280, 768, 0},  {54, 1152, 864, 0},  {55, 1360, 768, 0},  {56, 1408, 1050, 0}, {57, 2048, 2048, 0},
    {59, 960, 540, 0},   {60, 768, 432, 0},   {61, 720, 540, 0},   {62, 2592, 1944, 0},
};

// The index is the frame-rate code, so code 3 is 15 fps.
constexpr double kFpsTable[12] = {30, 25, 20, 15, 10, 8, 6, 5, 4, 3, 2, 1};

// Linear search of a short literal set.
bool in(int32_t v, std::initializer_list<int32_t> set)
{
    for (int32_t s : set)
        if (s == v)
            return true;
    return false;
}
} // namespace

// Searched by code, first match wins; the second column is the size text that get_resolution_name
// returns.
const RESOLUTION_NAME resolution_name_table[RESOLUTION_NAME_ROWS] = {
    {18, "176x128", "QCIF", "QCIF"},        {19, "176x144", "QCIF", "QCIF"},
    {22, "320x240", "CIF", "CIF"},          {3, "352x240", "CIF", "CIF"},
    {7, "352x288", "CIF", "CIF"},           {2, "352x480", "HALF D1", "HALF D1"},
    {6, "352x576", "HALF D1", "HALF D1"},   {27, "640x360", "VGAmini", "VGA mini"},
    {8, "640x480", "VGA", "VGA"},           {49, "704", "NTSC", "D1"},
    {1, "720x240", "HALF D1", "HALF D1"},   {5, "720x288", "HALF D1", "HALF D!"},
    {0, "720x480", "NTSC", "D1"},           {4, "720x576", "PAL", "D1"},
    {9, "800x600", "SVGA", "SVGA"},         {10, "1024x768", "XGA", "XGA"},
    {54, "1152x864", "1152x864", ""},       {16, "1280x720", "HD 720", "1.3 M"},
    {53, "1280x768", "1280x768", ""},       {11, "1280x960", "1280x960", ""},
    {12, "1280x1024", "SXGA", "SXGA"},      {55, "1360x768", "1360x768", ""},
    {56, "1400x1050", "1400x1050", ""},     {28, "1440x540", "1440x540", ""},
    {13, "1440x900", "1440x900", ""},       {30, "1440x1080", "1440x1080", ""},
    {14, "1600x900", "1600x1050", ""},      {47, "1600x1200", "1600x1200", ""},
    {15, "1680x1050", "WSXGA+", ""},        {29, "1792x1344", "1792x1344", ""},
    {17, "1920x1080", "HD 1080", "2 M"},    {26, "1920x1056", "HD 1080", "2 M"},
    {48, "1920x1200", "1920x1200", "2 M"},  {23, "2048x1536", "QXGA", "3 M"},
    {24, "2560x1600", "WQXGA", "4 M"},      {25, "2592x1936", "2592x1936", "5 M"},
    {50, "3840x2160", "3840x2160", "QHD"},  {51, "4096x2160", "4096x2160", "4K"},
    {52, "4000x3000", "4000x3000", "12 M"}, {61, "720x540", "NTSC", "D1"},
    {62, "2592x1944", "", "5 M"},           {63, "640x512", "", ""},
    {64, "None", "None", "None"},
    // 21 empty rows follow (code 0, empty texts); a lookup never reaches them.
};

// Lists of resolution codes offered per stream, ended by -1. Lists without
// codes here are empty.
const int32_t resolution_list[RESOLUTION_LIST_COUNT][RESOLUTION_LIST_SLOTS] = {
    /*  0 */ {-1},
    /*  1 */ {-1},
    /*  2 */ {17, 23, 24, 25, 50, -1},
    /*  3 */ {-1},
    /*  4 */ {-1},
    /*  5 */ {-1},
    /*  6 */ {-1},
    /*  7 */ {-1},
    /*  8 */ {-1},
    /*  9 */ {18, 19, 22, 3,  7,  2,  6,  27, 8,  1,  5,  0,  4,  9,  10,
              54, 16, 11, 53, 12, 55, 56, 28, 13, 30, 14, 15, 26, 17, -1},
    /* 10 */ {-1},
    /* 11 */ {-1},
    /* 12 */ {-1},
    /* 13 */ {-1},
    /* 14 */ {-1},
    /* 15 */ {8, 10, 16, 17, -1},
    /* 16 */ {8, 16, 17, -1},
    /* 17 */ {8, -1},
    /* 18 */ {8, 10, 16, 47, 23, 62, -1},
    /* 19 */ {8, 10, 16, -1},
    /* 20 */ {-1},
    /* 21 */ {-1},
    /* 22 */ {-1},
    /* 23 */ {-1},
    /* 24 */ {-1},
    /* 25 */ {-1},
    /* 26 */ {-1},
    /* 27 */ {-1},
    /* 28 */ {-1},
    /* 29 */ {-1},
    /* 30 */ {-1},
    /* 31 */ {-1},
    /* 32 */ {-1},
    /* 33 */ {-1},
    /* 34 */ {-1},
    /* 35 */ {-1},
    /* 36 */ {-1},
    /* 37 */ {-1},
    /* 38 */ {-1},
    /* 39 */ {-1},
    /* 40 */ {-1},
    /* 41 */ {-1},
    /* 42 */ {-1},
    /* 43 */ {-1},
    /* 44 */ {-1},
    /* 45 */ {-1},
    /* 46 */ {-1},
    /* 47 */ {-1},
    /* 48 */ {-1},
    /* 49 */ {-1},
    /* 50 */ {-1},
    /* 51 */ {-1},
    /* 52 */ {-1},
    /* 53 */ {-1},
    /* 54 */ {-1},
    /* 55 */ {-1},
    /* 56 */ {-1},
    /* 57 */ {-1},
    /* 58 */ {-1},
    /* 59 */ {-1},
    /* 60 */ {-1},
    /* 61 */ {-1},
    /* 62 */ {-1},
    /* 63 */ {-1},
    /* 64 */ {-1},
    /* 65 */ {-1},
    /* 66 */ {-1},
    /* 67 */ {-1},
    /* 68 */ {-1},
    /* 69 */ {-1},
    /* 70 */ {-1},
    /* 71 */ {-1},
    /* 72 */ {-1},
    /* 73 */ {-1},
    /* 74 */ {-1},
    /* 75 */ {-1},
    /* 76 */ {-1},
    /* 77 */ {-1},
    /* 78 */ {-1},
    /* 79 */ {-1},
    /* 80 */ {-1},
    /* 81 */ {-1},
    /* 82 */ {-1},
    /* 83 */ {-1},
    /* 84 */ {61, 9, 11, -1},
    /* 85 */ {-1},
    /* 86 */ {-1},
    /* 87 */ {-1},
    /* 88 */ {-1},
    /* 89 */ {22, 8, -1},
    /* 90 */ {-1},
    /* 91 */ {-1},
    /* 92 */ {-1},
    /* 93 */ {-1},
    /* 94 */ {-1},
    /* 95 */ {8, 10, -1},
    /* 96 */ {8, 10, 17, -1},
    /* 97 */ {63, 12, -1},
};

// Returns the crop lines: code 9 gives 800x608 and 8, so 600 lines are visible. An unknown code
// gives 1280x720 and 0. Either pointer may be null.
int util_get_width_height_from_resolution(int32_t *width, int32_t *height, int32_t code)
{
    for (const auto &s : kSizes)
    {
        if (s.code != code)
            continue;
        if (width)
            *width = s.width;
        if (height)
            *height = s.height;
        return s.crop;
    }
    LOG_WARN("not define so set force 720P");
    if (width)
        *width = 1280;
    if (height)
        *height = 720;
    return 0;
}

const char *get_resolution_name(int32_t code)
{
    // Linear scan that returns null for a code with no row. Code 0 finds the 720x480 row before
    // the empty rows.
    for (const auto &row : resolution_name_table)
        if (row.code == code)
            return row.size_text;
    return nullptr;
}

double util_get_real_fps_from_fps(int32_t fps_code)
{
    double fps;
    // Codes 0 to 11 index kFpsTable, and codes 100 to 185 carry the rate plus 100, so 115 gives
    // 15.0. Anything else gives 30.
    if (fps_code >= 0 && fps_code <= 11)
        fps = kFpsTable[fps_code];
    else if (fps_code >= 100 && fps_code <= 185)
        fps = fps_code - 100;
    else
    {
        LOG_WARN("fps is not define %d so fixed 30.0 ", fps_code);
        fps = 30.0;
    }
    LOG_INFO("real fps %f", fps);
    return fps;
}

int32_t util_get_enum_fps_from_real_fps(double fps)
{
    // The comparison is exact: 25 gives 1, but 29.97 misses the table and becomes 129 by
    // truncation.
    for (int i = 0; i < 12; ++i)
        if (fps == kFpsTable[i])
            return i;
    // A rate that no integer can hold (or no number at all) cannot be a code;
    // answer the code of 30 fps rather than converting it.
    if (!(fps > -1e6 && fps < 1e6))
        return 0;
    return static_cast<int32_t>(fps + 100); // truncated toward zero: 7.5 -> 107
}

// Odd sizes are classified like any other: the bands are inclusive upper
// bounds, so a size just over a bound (1280x721, 1921x1080) takes the next
// band's code. The function therefore never answers -1.
int32_t util_get_resolution_index_by_width_height(int32_t width, int32_t height)
{
    // Width picks the band, and height then splits bands that hold several codes. 720x576 passes
    // the 480 and 540 tests and gets 4; 1920x1080 gets 17, while 1920x1056 gets 26.
    const int32_t w = width, h = height;
    if (w <= 176)
        return h <= 128 ? 18 : 19;
    if (w <= 320)
        return 22;
    if (w <= 352)
        return h <= 240 ? 3 : h <= 288 ? 7 : h <= 480 ? 2 : 6;
    if (w <= 640)
        return h <= 360 ? 27 : 8;
    if (w <= 704)
        return 49;
    if (w <= 720)
        return h <= 240 ? 1 : h <= 288 ? 5 : h <= 480 ? 0 : h <= 540 ? 61 : 4;
    if (w <= 768)
        return 60;
    if (w <= 800)
        return 9;
    if (w <= 960)
        return 59;
    if (w <= 1024)
        return 10;
    if (w <= 1152)
        return 54;
    if (w <= 1280)
        return h <= 720 ? 16 : h <= 768 ? 53 : h <= 960 ? 11 : 12;
    if (w <= 1360)
        return 55;
    if (w <= 1400)
        return 56;
    if (w <= 1440)
        return h <= 544 ? 28 : h <= 900 ? 13 : 30;
    if (w <= 1600)
        return h <= 900 ? 14 : 47;
    if (w <= 1680)
        return 15;
    if (w <= 1792)
        return 29;
    if (w <= 1920)
        return h <= 1056 ? 26 : 17;
    if (w <= 2048)
        return 23;
    if (w <= 2560)
        return 24;
    if (w <= 2592)
        return h <= 1936 ? 25 : 62;
    if (w <= 3840)
        return 50;
    if (w <= 4000)
        return 52;
    if (w <= 4096)
        return 51;
    // Wider than 4,096 gives code 0 (720x480).
    LOG_WARN("w %d h %d not found so force D1", w, h);
    return 0;
}

namespace
{
// Every write into a caller's name buffer is bounded by this, so callers must pass at least 64
// bytes.
constexpr size_t kInputNameLen = 64; // size of the caller's name buffer

void log_input_not_found(int32_t w, int32_t h, int32_t mhz, int32_t khz, int32_t tw, int32_t th, int32_t il)
{
    LOG_WARN("can't find input w:%d h:%d freq:%d.%d total_width:%d total_height:%d interlaced:%d", w, h, mhz,
             khz, tw, th, il);
}

// HDMI: name, code and type from the picture size and the frame rate.
int32_t classify_hdmi(int32_t w, int32_t h, int32_t mhz, int32_t khz, int32_t tw, int32_t th, int32_t il,
                      uint8_t *res, char *name)
{
    // The rate in integer arithmetic as the signal receiver reports it; a zero
    // or negative total size (no signal) gives rate 0 instead of a division by 0.
    int64_t irate = 0;
    // The value is twice the clock in Hz (mhz·10^6 + khz·10^3) over total_width·total_height,
    // truncated. Example: 148 MHz and 500 kHz with totals 2,200 and 1,125 give 297,000,000 /
    // 2,475,000 = 120.
    if (tw > 0 && th > 0)
        irate = (2000LL * khz + 2000000LL * mhz) / tw / th;
    const double rate = static_cast<double>(irate);
    LOG_INFO("width %d height %d total_width %d total_height %d i %d fps %0.2f[%0.2f M]", w, h, tw, th, il,
             rate, mhz + khz / 1000.0);

    // Writes the display name, cut at 64 bytes, and the resolution code. Each return uses the
    // comma operator, so set runs before the type number is returned.
    auto set = [&](const char *n, uint8_t code)
    {
        std::snprintf(name, kInputNameLen, "%s", n);
        *res = code;
    };
    // Names the picture size and returns type 0, leaving *res as it stands: 0 from the caller, or
    // 17 inside the 1920 band.
    auto unknown = [&]()
    {
        std::snprintf(name, kInputNameLen, "HDMI Unkown(%dx%d)", w, h);
        log_input_not_found(w, h, mhz, khz, tw, th, il);
        return 0;
    };

    if (w <= 640)
    {
        // Width and then height are tested as inclusive upper bounds, and rate then picks one type
        // per refresh band; for 640x480, rate 80 gives 813.
        if (h <= 480)
            return set("HDMI 640x480", 8), rate < 75 ? 814 : rate < 85 ? 813 : 812;
        return unknown();
    }
    if (w <= 720)
    {
        *res = 0;
        if (h <= 240)
            return set("HDMI 480I", 0), 770;
        if (h <= 288)
            return set("HDMI 576I", 4), 772;
        if (h <= 480)
            return set("HDMI 480P", 0), rate < 60 ? 768 : 769;
        if (h <= 576)
            return set("HDMI 576P", 4), 771;
        return unknown();
    }
    if (w <= 800)
    {
        if (h <= 600)
            return set("HDMI 800x600", 9), rate < 75 ? 791 : rate < 85 ? 811 : 810;
        return unknown();
    }
    if (w <= 1024)
    {
        if (h <= 768)
            return set("HDMI 1024x768", 10), rate < 60 ? 785 : rate < 75 ? 788 : rate < 80 ? 809 : 808;
        return unknown();
    }
    if (w <= 1152)
    {
        if (h <= 864)
            return set("HDMI 1152x864", 54), 804;
        return unknown();
    }
    if (w <= 1280)
    {
        if (h <= 720)
            return set("HDMI 720P", 16), rate < 30 ? 773 : rate < 50 ? 774 : rate < 60 ? 782 : 775;
        if (h <= 768)
            return set("HDMI 1280x768", 53), rate < 70 ? 803 : rate < 80 ? 802 : 801;
        if (h <= 960)
            return set("HDMI 1280x960", 11), rate < 60 ? 784 : 787;
        if (h <= 1024)
            return set("HDMI 1280x1024", 12), rate < 60 ? 783 : rate < 75 ? 786 : 807;
        return unknown();
    }
    if (w <= 1360)
    {
        if (h <= 768)
            return set("HDMI 1360x768", 55), 805;
        return unknown();
    }
    if (w <= 1400)
    {
        if (h <= 1050)
            return set("HDMI 1400x1050", 56), 806;
        return unknown();
    }
    if (w <= 1440)
    {
        // At this width, heights up to 288 return 0 with *res unchanged and the caller's default
        // name.
        if (h <= 240)
        {
            LOG_WARN("invalid format 1440 240");
            return 0;
        }
        if (h <= 288)
        {
            LOG_WARN("invalid format 1440 288");
            return 0;
        }
        if (h <= 900)
            return set("HDMI 1440x900", 13), 790;
        return unknown();
    }
    // Widths from 1,441 to 1,680 share one band, so 1600x1200 reaches type 817 through the height
    // test.
    if (w <= 1680)
    {
        if (h <= 1050)
            return set("HDMI 1680x1050", 15), 815;
        if (h <= 1200)
            return set("HDMI 1600x1200", 47), 817;
        // Taller pictures still get code 15 and type 815; only the name marks them unknown.
        std::snprintf(name, kInputNameLen, "HDMI Unkown(%dx%d)", w, h);
        *res = 15;
        return 815;
    }
    if (w <= 1920)
    {
        *res = 17;
        // Heights up to 540 are taken as interlaced 1080 fields.
        if (h <= 540)
            return set("HDMI 1080I", 17), rate < 59 ? 780 : rate < 60 ? 789 : 779;
        if (h <= 1080)
            return set("HDMI 1080P", 17), rate < 30 ? 776 : rate < 50 ? 777 : rate < 59 ? 781 : 778;
        if (h <= 1200)
            return set("HDMI 1920x1200", 48), rate <= 50 ? 794 : 793;
        return unknown();
    }
    if (w <= 2048)
        return set("HDMI 2048x2048", 57), 816;
    if (w <= 3840)
        return set("HDMI 3840x2160", 50), rate < 30 ? 795 : 796;
    if (w <= 4000)
        return set("HDMI 4000x3000", 52), rate < 30 ? 800 : 799;
    if (w <= 4096)
        return set("HDMI 4096x2160", 51), rate < 30 ? 797 : 798;
    // Wider than 4,096 gives type 0, with the caller's default name and *res left at 0.
    log_input_not_found(w, h, mhz, khz, tw, th, il);
    return 0;
}

// util_get_video_input passes its width argument here as status and its height argument as flags.
int32_t classify_sdi(int32_t status, int32_t flags, uint8_t *res, char *name)
{
    // Without bit 0x1000 the signal is treated as absent.
    if (!(flags & 0x1000))
    {
        std::snprintf(name, kInputNameLen, "SDI Unkown");
        LOG_WARN("sdi unkown");
        return 0;
    }
    const bool slow = flags & 0x2000; // the 1/1.001 rate variant
    // The mode is the six bits 8–13 of status. 0x0A00 gives mode 10, which is 1080I60, or with bit
    // 0x2000 set the 1080I59 name and type 521. lines appears only in the failure name.
    const int32_t mode = (status >> 8) & 0x3F;
    const int32_t lines = flags & 0x7FF;
    struct SdiMode
    {
        int32_t mode;
        const char *name, *slow_name;
        uint8_t code;
        int32_t type, slow_type;
    };
    // Modes 6 and 22 have identical values, as do 8 and 24. Rows with no slow variant repeat their
    // normal values.
    static constexpr SdiMode kModes[] = {
        {0, "SDI 1280x720P60", "SDI 1280x720P60", 16, 516, 516},
        {2, "SDI 1280x720P30", "SDI 1280x720P30", 16, 512, 512},
        {4, "SDI 1280x720P50", "SDI 1280x720P50", 16, 517, 517},
        {6, "SDI 720X480", "SDI 720X480", 0, 519, 519},
        {22, "SDI 720X480", "SDI 720X480", 0, 519, 519},
        {8, "SDI 720X576", "SDI 720X576", 4, 520, 520},
        {24, "SDI 720X576", "SDI 720X576", 4, 520, 520},
        {10, "SDI 1920x1080I60", "SDI 1920x1080I59", 17, 514, 521},
        {11, "SDI 1920x1080P30", "SDI 1920x1080P29", 17, 518, 612},
        {12, "SDI 1920x1080I50", "SDI 1920x1080I50", 17, 515, 515},
        {13, "SDI 1920x1080P25", "SDI 1920x1080P25", 17, 529, 529},
        {43, "SDI 1920x1080P60", "SDI 1920x1080P59", 17, 608, 611},
        {45, "SDI 1920x1080P50", "SDI 1920x1080P50", 17, 609, 609},
    };
    for (const auto &m : kModes)
    {
        if (m.mode != mode)
            continue;
        std::snprintf(name, kInputNameLen, "%s", slow ? m.slow_name : m.name);
        *res = m.code;
        return slow ? m.slow_type : m.type;
    }
    std::snprintf(name, kInputNameLen, "SDI(mode:0x%x line:%d) NOT Support", mode, lines);
    LOG_WARN("%s", name);
    return 0;
}
} // namespace

int32_t util_get_video_input(int32_t kind, int32_t width, int32_t height, int32_t clock_mhz,
                             int32_t clock_khz, int32_t total_width, int32_t total_height, int32_t interlaced,
                             uint8_t *res, char *name)
{
    // Both outputs are required; if either is null, nothing is written and 0 is returned.
    if (!res || !name)
    {
        LOG_WARN("res or name is NULL");
        return 0;
    }
    *res = 0;
    // Every path starts from *res 0 and a placeholder name, which paths that return 0 early may
    // leave in place.
    std::snprintf(name, kInputNameLen, "Unkwon");
    switch (kind)
    {
    case VIDEO_INPUT_KIND_COMPOSITE:
        // A height of 576 or more counts as PAL (type 256), anything smaller as NTSC (257); *res
        // stays 0 for both.
        if (height >= 576)
        {
            std::snprintf(name, kInputNameLen, "COMPOSITE PAL");
            return 256;
        }
        std::snprintf(name, kInputNameLen, "COMPOSITE NTSC");
        return 257;
    case VIDEO_INPUT_KIND_HDMI:
        return classify_hdmi(width, height, clock_mhz, clock_khz, total_width, total_height, interlaced, res,
                             name);
    case VIDEO_INPUT_KIND_SDI:
        return classify_sdi(width, height, res, name);
    default:
        log_input_not_found(width, height, clock_mhz, clock_khz, total_width, total_height, interlaced);
        return 0;
    }
}

namespace
{
struct InputTypeSize
{
    // Unlisted slots are zero and 0 ends the list, so type 0 never matches.
    int32_t types[10]; // ended by 0
    int32_t width, height, code;
    // -1 leaves the caller's mode untouched.
    int32_t mode; // -1: the type has no mode
    int32_t x_offset, y_offset;
    int32_t src_width; // 0: the picture's width
};

// The first matching row wins. Type 773 gives 1280x720, code 16, mode 5, offsets 220 and 20, and a
// source 1,940 wide and 720 high.
const InputTypeSize kInputSizes[] = {
    {{256}, 720, 576, 4, -1, 0, 1, 0},
    {{257}, 720, 480, 0, -1, 0, 24, 0},
    {{519, 768, 770}, 720, 480, 0, -1, 0, 0, 0},
    {{769}, 720, 480, 0, 5, 0, 0, 0},
    {{520, 772}, 720, 576, 4, -1, 0, 0, 0},
    {{771}, 720, 576, 4, 5, 0, 0, 0},
    {{512, 516, 517, 775, 782}, 1280, 720, 16, -1, 0, 0, 0},
    {{773}, 1280, 720, 16, 5, 220, 20, 1940},
    {{774}, 1280, 720, 16, 5, 178, 20, 1570},
    {{513, 784, 787}, 1280, 960, 11, -1, 0, 0, 0},
    {{514, 515, 521, 613, 614, 779, 780, 789}, 1920, 1080, 17, 7, 0, 0, 0},
    {{518, 529, 608, 609, 611, 612, 776, 777, 778, 781}, 1920, 1080, 17, -1, 0, 0, 0},
    {{783, 786, 807}, 1280, 1024, 12, -1, 0, 0, 0},
    {{785}, 1024, 768, 10, 5, 160, 30, 1208},
    {{788, 808, 809}, 1024, 768, 10, -1, 0, 0, 0},
    {{790}, 1440, 900, 13, -1, 0, 0, 0},
    {{791, 810, 811}, 800, 600, 9, -1, 0, 0, 0},
    {{793, 794}, 1920, 1200, 48, -1, 0, 0, 0},
    {{795, 796}, 3840, 2160, 50, -1, 0, 0, 0},
    {{797, 798}, 4096, 2160, 51, -1, 0, 0, 0},
    {{799, 800}, 4000, 3000, 52, -1, 0, 0, 0},
    {{801, 802, 803}, 1280, 768, 53, -1, 0, 0, 0},
    {{804}, 1152, 864, 54, -1, 0, 0, 0},
    {{805}, 1360, 768, 55, -1, 0, 0, 0},
    {{806}, 1408, 1050, 56, 5, 232, 32, 1720},
    {{812}, 640, 480, 8, 5, 80, 25, 778},
    {{813}, 640, 480, 8, 5, 121, 16, 776},
    {{814}, 640, 480, 8, -1, 0, 0, 0},
    {{815}, 1680, 1050, 15, -1, 0, 0, 0},
    {{816}, 2048, 2048, 57, -1, 0, 0, 0},
    {{817}, 1600, 1200, 47, -1, 0, 0, 0},
};
} // namespace

int32_t util_get_width_height_from_input_type(int32_t *width, int32_t *height, int32_t *mode, int32_t type,
                                              int32_t *x_offset, int32_t *y_offset, int32_t *src_width,
                                              int32_t *src_height)
{
    // Only width and height are required; every other output may be null.
    if (!width || !height)
    {
        LOG_WARN("widht(%p) or height (%p) is NULL", static_cast<void *>(width), static_cast<void *>(height));
        return -1;
    }
    auto put = [](int32_t *p, int32_t v)
    {
        if (p)
            *p = v;
    };
    // Offsets are reset first so they read 0 even when the type is unknown.
    put(x_offset, 0);
    put(y_offset, 0);
    for (const auto &row : kInputSizes)
    {
        bool match = false;
        for (int32_t t : row.types)
            match = match || (t != 0 && t == type);
        if (!match)
            continue;
        *width = row.width;
        *height = row.height;
        put(src_width, row.src_width ? row.src_width : row.width);
        put(src_height, row.height);
        if (row.mode >= 0)
            put(mode, row.mode);
        put(x_offset, row.x_offset);
        put(y_offset, row.y_offset);
        return row.code;
    }
    // An unknown type gives 1920x1080 and code 17 with mode untouched; type 0 gets this without a
    // warning.
    if (type != 0)
        LOG_WARN("Not Support Input type 0x%x Force 1920x1080", type);
    *width = 1920;
    *height = 1080;
    put(src_width, 1920);
    put(src_height, 1080);
    return 17;
}

// Returns the requested code when the input type allows it, otherwise a fixed code for that type.
// Example: composite PAL (256) turns 17 into 4 and keeps 22.
int32_t util_check_resolution_from_input_format(int32_t type, int32_t code)
{
    auto range = [code](int32_t lo, int32_t hi) { return code >= lo && code <= hi; };
    if (in(type, {256, 520, 771, 772}))
        return (code == 22 || range(4, 7)) ? code : 4;
    if (in(type, {257, 519, 768, 769, 770}))
        return (code == 22 || range(0, 3)) ? code : 0;
    if (in(type, {512, 516, 517, 773, 774, 775, 782}))
        return (range(0, 9) || in(code, {16, 22, 27})) ? code : 16;
    if (in(type, {513, 784, 787}))
        return (range(0, 11) || in(code, {16, 27, 53})) ? code : 11;
    // These types keep any code except 48, 50, 51 and 52, the sizes above 1920x1080, which become
    // 17.
    if (in(type, {514, 515, 518, 521, 529, 608, 609, 611, 612, 789}) || (type >= 776 && type <= 781))
        return in(code, {48, 50, 51, 52}) ? 17 : code;
    if (in(type, {783, 786}))
        return (range(0, 12) || in(code, {16, 27, 53})) ? code : 12;
    if (in(type, {785, 788}))
        return (range(0, 10) || code == 27) ? code : 10;
    if (type == 790)
        return (range(0, 10) || in(code, {13, 16, 27, 53, 54, 55})) ? code : 13;
    if (type == 791)
        return (range(0, 9) || code == 27) ? code : 9;
    // These types turn 50 to 52 into 48 and keep every other code.
    if (in(type, {793, 794}))
        return in(code, {50, 51, 52}) ? 48 : code;
    // Types not listed keep any code.
    return code;
}

// Types not listed give 30, and type 513 gives 22.5.
double util_get_max_fps_from_input(int32_t type)
{
    if (in(type, {256, 515, 520, 529, 772, 773, 776, 780, 795, 797, 800}))
        return 25;
    if (type == 513)
        return 22.5;
    if (in(type,
           {516, 608, 611, 769, 775, 778, 786, 787, 788, 790, 791, 793, 803, 804, 805, 806, 814, 815, 817}))
        return 60;
    if (in(type, {517, 609, 771, 781, 782, 794}))
        return 50;
    if (in(type, {801, 808, 810, 812}))
        return 85;
    if (in(type, {802, 807, 809, 811, 813}))
        return 75;
    return 30;
}

// Returns 1 for the listed types and 0 for any other.
int32_t util_get_is_interlaced(int32_t type)
{
    return in(type, {256, 257, 514, 515, 519, 520, 521, 770, 772, 779, 780, 789}) ? 1 : 0;
}
