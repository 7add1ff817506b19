// On-screen display pieces without the media pipeline: BMP loading into
// glyph cells, text, lines and crosses, colour bars, the overlay on frames
// of every size (never a byte outside the frame), and the over-temperature
// alarm state machine with its callback, alarm output and LED.
#include "etc/qx_etc.h"
#include "platform/board/board_sim.h"
#include "thermal/QX_THERMAL_Export.h"
#include "thermal/hi3516av300_thermal.h"
#include "thermal/thermal_api.h"
#include "thermal/thermal_device.h"
#include "thermal/thermal_image.h"
#include "thermal/thermal_osd.h"
#include "thermal_test_support.h"
#include "test_support.h"
#include "tools/osd_font_assets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace
{
// An NV21 frame in ordinary memory with guard bytes before and after each
// plane: drawing must never touch them.
struct GuardedFrame
{
    static constexpr size_t kGuard = 4096;
    static constexpr uint8_t kGuardByte = 0xA5;
    int w, h, stride;
    std::vector<uint8_t> mem;
    VIDEO_FRAME_INFO_S info{};

    GuardedFrame(int width, int height, int pad = 0, uint8_t luma = 60, uint8_t chroma = 128)
        : w(width), h(height), stride(width + pad)
    {
        size_t luma_bytes = size_t(stride) * h, chroma_bytes = size_t(stride) * ((h + 1) / 2);
        mem.assign(kGuard + luma_bytes + kGuard + chroma_bytes + kGuard, kGuardByte);
        std::memset(Y(), luma, luma_bytes);
        std::memset(VU(), chroma, chroma_bytes);
        VIDEO_FRAME_S &v = info.stVFrame;
        v.u32Width = HI_U32(w);
        v.u32Height = HI_U32(h);
        v.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        v.u32Stride[0] = v.u32Stride[1] = HI_U32(stride);
        v.u64PhyAddr[0] = v.u64VirAddr[0] = HI_U64(uintptr_t(Y()));
        v.u64PhyAddr[1] = v.u64VirAddr[1] = HI_U64(uintptr_t(VU()));
    }
    uint8_t *Y() { return mem.data() + kGuard; }
    uint8_t *VU() { return mem.data() + kGuard + size_t(stride) * h + kGuard; }
    uint8_t luma(int x, int y) { return Y()[size_t(y) * stride + x]; }
    uint8_t v(int x, int y) { return VU()[size_t(y / 2) * stride + (x & ~1)]; }
    uint8_t u(int x, int y) { return VU()[size_t(y / 2) * stride + (x & ~1) + 1]; }
    // True when no guard byte changed (nothing written outside the planes).
    bool guards_intact() const
    {
        size_t luma_bytes = size_t(stride) * h, chroma_bytes = size_t(stride) * ((h + 1) / 2);
        auto all = [&](size_t from, size_t n) {
            for (size_t i = from; i < from + n; ++i)
                if (mem[i] != kGuardByte)
                    return false;
            return true;
        };
        return all(0, kGuard) && all(kGuard + luma_bytes, kGuard) &&
               all(kGuard + luma_bytes + kGuard + chroma_bytes, kGuard);
    }
    // True when nothing changed in the padding columns right of the picture.
    bool padding_untouched(uint8_t luma_fill, uint8_t chroma_fill)
    {
        for (int y = 0; y < h; ++y)
            for (int x = w; x < stride; ++x)
                if (Y()[size_t(y) * stride + x] != luma_fill)
                    return false;
        for (int y = 0; y < h / 2; ++y)
            for (int x = w; x < stride; ++x)
                if (VU()[size_t(y) * stride + x] != chroma_fill)
                    return false;
        return true;
    }
    int count_luma(uint8_t value)
    {
        int n = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                n += luma(x, y) == value;
        return n;
    }
};

class ThermalOsd : public DeviceRootTest
{
  protected:
    // The glyph store is loaded once per process, as at thermal start-up:
    // the assets go into the first test's root before it loads.
    static void SetUpTestSuite() {}
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        static bool loaded = false;
        if (!loaded)
        {
            ASSERT_GT(osd_assets::write_all(DEV_Path(THERMAL_OSD_ASSETS)), 0);
            thermal_osd_init();
            loaded = true;
        }
    }
    std::string Bmp(const char *name, const osd_assets::Picture &p, bool top_down = false)
    {
        std::string path = root + "/" + name;
        EXPECT_TRUE(osd_assets::write_bmp(path, p, top_down));
        return path;
    }
};

osd_assets::Picture TestPattern(int w, int h)
{
    osd_assets::Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.at(x, y) = osd_assets::Rgb{uint8_t(x * 10), uint8_t(y * 10), uint8_t((x + y) & 1 ? 255 : 0)};
    p.at(0, 0) = {0, 0, 0}; // pure black: transparent
    return p;
}
} // namespace

TEST_F(ThermalOsd, BmpLoadsUprightFromBothRowOrders)
{
    auto pic = TestPattern(10, 6);
    std::string up = Bmp("up.bmp", pic), down = Bmp("down.bmp", pic, true);
    int w = 0, h = 0;
    ASSERT_EQ(get_bmp_width_height(down.c_str(), &w, &h), 0);
    EXPECT_EQ(w, 10);
    EXPECT_EQ(h, 6) << "a top-down file answers its height as a positive number";

    std::vector<uint8_t> l1(12 * 6, 7), c1(12 * 6, 7), l2(12 * 6, 7), c2(12 * 6, 7);
    ASSERT_EQ(load_bmp(l1.data(), c1.data(), 12, 6, up.c_str()), 0);
    ASSERT_EQ(load_bmp(l2.data(), c2.data(), 12, 6, down.c_str()), 0);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(c1, c2);
    // Row 0 is the top of the picture: pixel (3, 0) is R 30, G 0, B 255.
    EXPECT_EQ(l1[3], uint8_t(0.257 * 30 + 0.098 * 255 + 16));
    EXPECT_EQ(l1[5 * 12 + 3], uint8_t(0.257 * 30 + 0.504 * 50 + 16)) << "(3, 5): R 30, G 50, B 0";
    EXPECT_EQ(l1[0], 0) << "pure black is transparent";
    EXPECT_EQ(c1[0], 0);
    EXPECT_EQ(c1[1], 0);
    EXPECT_EQ(l1[10], 7) << "columns beyond the file keep what they held";
    // Chroma of (2, 2): R 20, G 20, B 0.
    EXPECT_EQ(c1[1 * 12 + 2], uint8_t(0.439 * 20 - 0.368 * 20 + 128));
    EXPECT_EQ(c1[1 * 12 + 3], uint8_t(-0.148 * 20 - 0.291 * 20 + 128));
}

TEST_F(ThermalOsd, LargerFilesAreCutToTheCellAndBadFilesChangeNothing)
{
    // A glyph file far larger than its 8 x 15 cell: the cell's buffers are
    // written only within their size (a sanitizer would catch any overflow).
    std::string big = Bmp("big.bmp", TestPattern(300, 200));
    std::vector<uint8_t> luma(8 * 15, 1), chroma(8 * 15, 1);
    THERMAL_GLYPH cell{luma.data(), chroma.data(), 8, 15};
    ASSERT_EQ(letpon_osd_make_bitmap_font(&cell, big.c_str()), 0);
    EXPECT_EQ(cell.width, 8);
    EXPECT_EQ(cell.height, 15);
    EXPECT_EQ(luma.size(), 8u * 15u);
    EXPECT_NE(luma[8 * 14 + 7], 1) << "the last cell pixel is loaded";

    // Files that are not what the OSD reads: refused, buffers untouched.
    std::string truncated = root + "/truncated.bmp", notbmp = root + "/text.bmp", bits8 = root + "/bits8.bmp",
                huge = root + "/huge.bmp";
    {
        std::ifstream in(big, std::ios::binary);
        std::vector<char> all((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(truncated, std::ios::binary).write(all.data(), 54 + 300 * 3 * 10);
        std::ofstream(notbmp) << "hello, this is not a picture at all, not even close.............";
        all[28] = 8;
        std::ofstream(bits8, std::ios::binary).write(all.data(), std::streamsize(all.size()));
        all[28] = 24;
        all[18] = 0, all[19] = 0, all[20] = 0, all[21] = 0x40; // width 2^30
        std::ofstream(huge, std::ios::binary).write(all.data(), std::streamsize(all.size()));
    }
    for (const std::string &bad :
         {truncated, notbmp, bits8, huge, root + "/missing.bmp", std::string("/dev/null")})
    {
        std::vector<uint8_t> l(8 * 15, 9), c(8 * 15, 9);
        EXPECT_EQ(load_bmp(l.data(), c.data(), 8, 15, bad.c_str()), -1) << bad;
        EXPECT_EQ(l, std::vector<uint8_t>(8 * 15, 9)) << bad;
        EXPECT_EQ(c, std::vector<uint8_t>(8 * 15, 9)) << bad;
    }
    EXPECT_EQ(get_bmp_width_height((root + "/missing.bmp").c_str(), nullptr, nullptr), -1);
}

TEST_F(ThermalOsd, TextIsDrawnWholeOrNotAtAll)
{
    GuardedFrame f(640, 480);
    auto draw = [&](int x, int y, const char *text, int colour, int kind) {
        return thermal_osd_draw_bitmap_string(f.Y(), f.VU(), x, y, f.stride, f.w, f.h, text, colour, kind);
    };
    // Kind 1 cells are 8 x 15 with an advance of 8.
    EXPECT_EQ(draw(640 - 8 * 5, 480 - 15, "12.5C", THERMAL_OSD_WHITE, 1), 0) << "touching the edges fits";
    EXPECT_GT(f.count_luma(0xFF), 20);
    GuardedFrame g(640, 480);
    auto draw_g = [&](int x, int y, const char *text, int kind) {
        return thermal_osd_draw_bitmap_string(g.Y(), g.VU(), x, y, g.stride, g.w, g.h, text, THERMAL_OSD_WHITE, kind);
    };
    struct Case
    {
        int x, y;
        const char *text;
        int kind;
    } refused[] = {
        {640 - 8 * 5 + 1, 0, "12.5C", 1}, // one column too far right
        {0, 480 - 14, "1", 1},            // one row too low
        {-2, 10, "1", 1},                 // negative offsets
        {10, -1, "1", 1},
        {640 - 31, 10, "MAX", 4}, // word cells are 32 wide
        {10, 10, "MAXI", 4},      // words are only MAX and MIN
        {600, 460, "85.0C", 2},   // big cells are 16 x 30
    };
    for (const Case &c : refused)
        EXPECT_EQ(draw_g(c.x, c.y, c.text, c.kind), -1) << c.text << " at " << c.x << "," << c.y;
    EXPECT_EQ(g.count_luma(0xFF), 0) << "a refused text draws nothing";
    EXPECT_TRUE(g.guards_intact());

    // A space keeps its place: "1 1" puts the second glyph two advances on.
    GuardedFrame a(64, 32), b(64, 32);
    thermal_osd_draw_bitmap_string(a.Y(), a.VU(), 0, 0, a.stride, a.w, a.h, "1 1", THERMAL_OSD_WHITE, 1);
    thermal_osd_draw_bitmap_string(b.Y(), b.VU(), 16, 0, b.stride, b.w, b.h, "1", THERMAL_OSD_WHITE, 1);
    for (int y = 0; y < 15; ++y)
        for (int x = 16; x < 24; ++x)
            EXPECT_EQ(a.luma(x, y), b.luma(x, y)) << x << "," << y;
    for (int y = 0; y < 15; ++y)
        for (int x = 8; x < 16; ++x)
            EXPECT_EQ(a.luma(x, y), 60) << "the space draws nothing";

    // Glyph pixels at the background values are not drawn.
    std::vector<uint8_t> gl(8 * 15, 40), gc(8 * 15, 239);
    gl[0] = 200;
    gc[0] = 100;
    THERMAL_GLYPH glyph{gl.data(), gc.data(), 8, 15};
    GuardedFrame c(16, 16);
    thermal_osd_draw_bmp_char(c.Y(), c.VU(), 0, 0, c.stride, c.w, c.h, &glyph, THERMAL_OSD_RED,
                              thermal_osd_font_kind(1));
    EXPECT_EQ(c.luma(0, 0), 0x52);
    EXPECT_EQ(c.v(0, 0), 0xF0);
    EXPECT_EQ(c.u(0, 0), 128) << "second chroma byte at its background";
    EXPECT_EQ(c.count_luma(0x52), 1);
}

TEST_F(ThermalOsd, LinesAndCrossesStayInsideEveryFrame)
{
    // Orientation and width rules.
    GuardedFrame f(64, 48);
    EXPECT_EQ(HI3516AV300_Thermal_draw_line(&f.info, 0, 0, 10, 10, 2, THERMAL_OSD_RED), -1) << "diagonal";
    EXPECT_EQ(HI3516AV300_Thermal_draw_line(&f.info, 10, 0, 5, 0, 2, THERMAL_OSD_RED), -1) << "backwards";
    for (int w : {0, 1, 3, 10})
        EXPECT_EQ(HI3516AV300_Thermal_draw_line(&f.info, 0, 0, 10, 0, w, THERMAL_OSD_RED), -1) << w;
    EXPECT_EQ(f.count_luma(0x52), 0);

    // A horizontal line 4 wide: rows y .. y + 3 of columns x0 .. x1 - 1,
    // chroma pairs V, U of the colour at even rows and columns.
    ASSERT_EQ(HI3516AV300_Thermal_draw_line(&f.info, 4, 10, 20, 10, 4, THERMAL_OSD_RED), 0);
    EXPECT_EQ(f.count_luma(0x52), 16 * 4);
    EXPECT_EQ(f.luma(4, 10), 0x52);
    EXPECT_EQ(f.luma(19, 13), 0x52);
    EXPECT_EQ(f.luma(20, 10), 60);
    EXPECT_EQ(f.v(4, 10), 0xF0);
    EXPECT_EQ(f.u(4, 10), 0x5A);

    // Far outside, on frames of many sizes (odd ones and padded rows too):
    // clamped inside, never a byte outside the picture.
    const int sizes[][3] = {{16, 16, 0}, {20, 12, 4}, {176, 144, 0}, {322, 242, 14}, {640, 480, 0}, {1920, 1080, 0}};
    for (const auto &s : sizes)
    {
        GuardedFrame g(s[0], s[1], s[2]);
        HI3516AV300_Thermal_draw_line(&g.info, -50, -50, 5000, -50, 8, THERMAL_OSD_RED);
        HI3516AV300_Thermal_draw_line(&g.info, 5000, -10, 5000, 9000, 8, THERMAL_OSD_RED);
        HI3516AV300_Thermal_draw_line(&g.info, 3, 9000, 9000, 9000, 2, THERMAL_OSD_RED);
        HI3516AV300_Thermal_draw_cross(&g.info, s[0] - 1, s[1] - 1, 8, 10, THERMAL_OSD_RED);
        HI3516AV300_Thermal_draw_cross(&g.info, 0, 0, 8, 10, THERMAL_OSD_RED);
        EXPECT_TRUE(g.guards_intact()) << s[0] << "x" << s[1];
        EXPECT_TRUE(g.padding_untouched(60, 128)) << s[0] << "x" << s[1];
    }

    // Cross: 2-wide vertical and horizontal lines through the (even) centre.
    GuardedFrame c(64, 64);
    ASSERT_EQ(HI3516AV300_Thermal_draw_cross(&c.info, 31, 31, 8, 10, THERMAL_OSD_WHITE_CROSS), 0);
    EXPECT_EQ(c.luma(32, 22), 0xEB) << "top of the vertical line (y - 10)";
    EXPECT_EQ(c.luma(32, 21), 60);
    EXPECT_EQ(c.luma(24, 32), 0xEB) << "left end (x - 8)";
    EXPECT_EQ(c.luma(41, 33), 0xEB) << "right end (x + 8 + 2, exclusive)";
    EXPECT_EQ(c.luma(42, 32), 60);
}

TEST_F(ThermalOsd, ColourBarsFollowThePaletteAndRedrawOnlyOnChange)
{
    ASSERT_EQ(HI3516AV300_Thermal_Init(160, 120), 0);
    for (int s = 0; s < 2; ++s)
    {
        VIDEO_FRAME_INFO_S *bar = HI3516AV300_Thermal_colorbar(s);
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->stVFrame.u32Width, 32u);
        EXPECT_EQ(bar->stVFrame.u32Height, 352u);
    }
    VIDEO_FRAME_INFO_S *bar = HI3516AV300_Thermal_colorbar(1);
    const uint8_t *luma = reinterpret_cast<uint8_t *>(uintptr_t(bar->stVFrame.u64VirAddr[0]));
    const uint8_t *vu = reinterpret_cast<uint8_t *>(uintptr_t(bar->stVFrame.u64VirAddr[1]));
    ASSERT_EQ(HI3516AV300_Thermal_make_colorbar_image(bar, 1, 5), 0);
    EXPECT_EQ(HI3516AV300_Thermal_colorbar_code(1), 5);
    const uint8_t *pal = thermal_image_get_color_bar(5);
    ASSERT_NE(pal, nullptr);
    for (int j : {0, 1, 100, 200, 351})
    {
        int e = j * 256 / 352;
        EXPECT_EQ(luma[j * 32 + 17], pal[e * 3]) << "row " << j;
        if (!(j & 1))
        {
            EXPECT_EQ(vu[(j / 2) * 32 + 16], pal[e * 3 + 2]) << "V of row " << j;
            EXPECT_EQ(vu[(j / 2) * 32 + 17], pal[e * 3 + 1]) << "U of row " << j;
        }
    }
    // Grey bar: white at the hot (top) end.
    ASSERT_EQ(HI3516AV300_Thermal_make_colorbar_image(bar, 1, 255), 0);
    EXPECT_EQ(luma[0], 255);
    EXPECT_EQ(luma[351 * 32], 255 - 351 * 256 / 352);
    EXPECT_EQ(vu[10], 128);
    // The same code again changes nothing (a scribble stays).
    const_cast<uint8_t *>(luma)[5] = 1;
    ASSERT_EQ(HI3516AV300_Thermal_make_colorbar_image(bar, 1, 255), 0);
    EXPECT_EQ(luma[5], 1);
    // A bar is only drawn for its own stream.
    EXPECT_EQ(HI3516AV300_Thermal_make_colorbar_image(bar, 0, 3), -1);
    EXPECT_EQ(HI3516AV300_Thermal_make_colorbar_image(nullptr, 0, 3), -1);
}

TEST_F(ThermalOsd, OverlayNeverWritesOutsideTheFrameWhateverTheEncoderSize)
{
    // A thermal-only model draws its overlay on every frame size.
    select_model_by_mac(MAC_KMODULE_T3);
    ASSERT_EQ(get_model_video_type(), 4);
    ASSERT_EQ(HI3516AV300_Thermal_Init(0, 0), 0);
    gInitVal.NET_THERMAL_OSD_ON = 1;
    gInitVal.NET_THERMAL_MODET = 1;
    for (int n = 0; n < 10; ++n)
    {
        gInitVal.NET_THERMAL_TEMP[n].COL = 1;
        gInitVal.NET_THERMAL_TEMP[n].X = uint16_t(n * 40);
        gInitVal.NET_THERMAL_TEMP[n].Y = uint16_t(n * 30);
    }
    const int sizes[][3] = {{16, 16, 0},  {48, 64, 0},   {176, 144, 0}, {320, 240, 0},  {352, 288, 0},
                            {640, 360, 0}, {640, 480, 0}, {704, 480, 0}, {1280, 720, 0}, {1920, 1080, 0},
                            {642, 422, 14}};
    for (int mode : {1, 2, 3, 4})
        for (const auto &s : sizes)
        {
            gInitVal.NET_THERMAL_DISPLAY_MODE_PRIMARY = uint8_t(mode);
            GuardedFrame g(s[0], s[1], s[2]);
            HI3516AV300_Thermal_display_osd(&g.info, 0);
            HI3516AV300_Thermal_display_alarm(&g.info, 0);
            EXPECT_TRUE(g.guards_intact()) << "mode " << mode << " " << s[0] << "x" << s[1];
            EXPECT_TRUE(g.padding_untouched(60, 128)) << "mode " << mode << " " << s[0] << "x" << s[1];
        }
    // At 640 x 480 the colour bar sits at column 592, rows 63 .. 414.
    gInitVal.NET_THERMAL_DISPLAY_MODE_PRIMARY = 2;
    GuardedFrame g(640, 480);
    HI3516AV300_Thermal_display_osd(&g.info, 0);
    EXPECT_EQ(g.luma(592, 63), 255) << "grey bar, hot end white";
    EXPECT_EQ(g.luma(623, 63), 255);
    EXPECT_EQ(g.luma(591, 63), 60);
    EXPECT_EQ(g.luma(600, 62), 60);
    EXPECT_EQ(g.luma(600, 414), 255 - 351 * 256 / 352);
    EXPECT_EQ(g.luma(600, 415), 60);
}

// ---------------------------------------------------------------- alarm

namespace
{
std::atomic<int> g_starts{0}, g_ends{0};
void count_alarm(int active)
{
    (active ? g_starts : g_ends).fetch_add(1);
}
} // namespace

class ThermalAlarm : public ThermalOsd
{
  protected:
    void SetUp() override
    {
        ThermalOsd::SetUp();
        ASSERT_EQ(BRD_PrepareBoard(), 0);
        ASSERT_EQ(QX_ETC_INFO_Initialization(), 0);
        static bool store = false;
        if (!store)
        {
            ASSERT_EQ(thermal_image_buffer_init(160, 120), 0);
            store = true;
        }
        thermal_image_set_thermal_multiply_unit(100);
        HI3516AV300_Thermal_alarm_reset();
        QX_THERMAL_RegisterEventCallback(count_alarm);
        g_starts = g_ends = 0;
        gInitVal.NET_THERMAL_EVENT_ON = 1;
        gInitVal.NET_THERMAL_EVENT_RELAY = 1;
        gInitVal.SER_RELAYTYPE = 1;
        gInitVal.NET_THERMAL_ALARM_LED_ONOFF = 1;
        gInitVal.NET_THERMAL_WHITE_LED_BRIGHTNESS = 77;
        gInitVal.NET_THERMAL_ALARM_TIMEA = 0;
        gInitVal.NET_THERMAL_DUAL_MAX_KELVIN = 50.0;     // 32315
        gInitVal.NET_THERMAL_ALARM_LOWER_RANGE = -10.0;  // 26315
        gInitVal.NET_THERMAL_ALARM_UPPER_RANGE = 140.0;  // 41315
        Hottest(30000);
    }
    void TearDown() override
    {
        QX_THERMAL_RegisterEventCallback(nullptr);
        QX_ETC_INFO_Termination();
        ThermalOsd::TearDown();
    }
    // Publishes a frame whose hottest value is v (kelvin x unit) at sensor pixel (x, y).
    static void Hottest(int v, int x = 80, int y = 60)
    {
        int next = thermal_image_get_frame_buf_id() == 0 ? 1 : 0;
        THERMAL_FRAME *f = thermal_image_get_frame(next);
        ASSERT_NE(f, nullptr);
        f->hottest = uint16_t(v);
        f->hottest_x = uint16_t(x);
        f->hottest_y = uint16_t(y);
        f->filled = 1;
        thermal_image_set_frame_buf_id(next);
    }
    std::string Led() { return ReadFile(root + "/dev/pwm4wLED"); }
    std::string Relay() { return ReadFile(root + "/sys/class/gpio/gpio72/value").substr(0, 1); }
    void Step(int stream, VIDEO_FRAME_INFO_S *frame = nullptr) { HI3516AV300_Thermal_display_alarm(frame, stream); }
};

// The hottest spot's label beside a spot near the right edge (up to 9/10 of the
// width it is drawn to the right of the spot) is moved inside the frame, not
// refused.
TEST_F(ThermalAlarm, HottestLabelNearTheRightEdgeIsMovedInside)
{
    select_model_by_mac(MAC_KMODULE_T3);
    ASSERT_EQ(HI3516AV300_Thermal_Init(0, 0), 0);
    gInitVal.NET_THERMAL_OSD_ON = 1;
    gInitVal.NET_THERMAL_MODET = 1;
    gInitVal.NET_THERMAL_DISPLAY_MODE_PRIMARY = 1; // the label only
    const int w = thermal_device_get_width(), h = thermal_device_get_height();
    ASSERT_GT(w, 0);
    for (int x : {w * 3 / 4, w * 9 / 10 - 1, w * 9 / 10, w - 1})
    {
        Hottest(35815, x, h / 2);
        GuardedFrame g(640, 480);
        HI3516AV300_Thermal_display_osd(&g.info, 0);
        EXPECT_TRUE(g.guards_intact()) << x;
        EXPECT_GT(g.count_luma(0), 20) << "label of a spot at column " << x << " not drawn";
    }
}

TEST_F(ThermalAlarm, StartsAfterTheWindowAndEndsOnTheFirstCoolSample)
{
    Hottest(32315); // exactly the threshold counts
    for (int i = 0; i < 9; ++i)
        Step(0);
    EXPECT_EQ(g_starts, 0) << "nine samples are not a window of ten";
    EXPECT_EQ(thermal_device_get_event_status(), 0);
    Step(0);
    EXPECT_EQ(g_starts, 1);
    EXPECT_EQ(HI3516AV300_Thermal_alarm_active(), 1);
    EXPECT_EQ(thermal_device_get_event_status(), 1);
    EXPECT_EQ(Relay(), "1") << "relay type 1: on at the start";
    EXPECT_EQ(Led(), "5\n");
    // The secondary thread sees the same alarm: no second start.
    for (int i = 0; i < 20; ++i)
    {
        Step(1);
        Step(0);
    }
    EXPECT_EQ(g_starts, 1);
    EXPECT_EQ(g_ends, 0);

    Hottest(32314); // one sample below ends it
    Step(0);
    EXPECT_EQ(g_ends, 1);
    EXPECT_EQ(HI3516AV300_Thermal_alarm_active(), 0);
    EXPECT_EQ(thermal_device_get_event_status(), 0);
    EXPECT_EQ(Relay(), "0");
    EXPECT_EQ(Led(), "77\n") << "white-LED brightness at the end";
    Step(1);
    EXPECT_EQ(g_ends, 1) << "the secondary thread does not end it again";
    // Hot again: a full window of new samples is needed.
    Hottest(33000);
    for (int i = 0; i < 9; ++i)
        Step(0);
    EXPECT_EQ(g_starts, 1);
    Step(0);
    EXPECT_EQ(g_starts, 2);
}

TEST_F(ThermalAlarm, WindowRangeRelayTypeAndSwitchingOff)
{
    // ALARM_TIMEA 1: forty samples.
    gInitVal.NET_THERMAL_ALARM_TIMEA = 1;
    gInitVal.SER_RELAYTYPE = 0;
    gInitVal.NET_THERMAL_ALARM_LED_ONOFF = 0;
    QX_ETC_INFO_Front_LED(0, 9);
    Hottest(35000);
    for (int i = 0; i < 39; ++i)
        Step(0);
    EXPECT_EQ(g_starts, 0);
    Step(0);
    EXPECT_EQ(g_starts, 1);
    EXPECT_EQ(Relay(), "0") << "relay type 0: off at the start";
    EXPECT_EQ(Led(), "9\n") << "LED not switched at the start";

    // Above the alarm window: ends at once although the ring is full; back
    // inside it restarts on the next step.
    Hottest(41400);
    Step(0);
    EXPECT_EQ(g_ends, 1);
    EXPECT_EQ(Relay(), "1");
    Hottest(35000);
    Step(1);
    EXPECT_EQ(g_starts, 2);

    // Switching the event off ends the alarm on the next step.
    gInitVal.NET_THERMAL_EVENT_ON = 0;
    Step(1);
    EXPECT_EQ(g_ends, 2);
    EXPECT_EQ(HI3516AV300_Thermal_alarm_active(), 0);
    Step(0);
    EXPECT_EQ(g_ends, 2);

    // Multiply unit 10: 3231 is 323.10 K, below 50.0 C (32315).
    gInitVal.NET_THERMAL_EVENT_ON = 1;
    gInitVal.NET_THERMAL_ALARM_TIMEA = 0;
    HI3516AV300_Thermal_alarm_reset();
    thermal_image_set_thermal_multiply_unit(10);
    Hottest(3231);
    for (int i = 0; i < 20; ++i)
        Step(0);
    EXPECT_EQ(g_starts, 2);
    Hottest(3232);
    for (int i = 0; i < 10; ++i)
        Step(0);
    EXPECT_EQ(g_starts, 3);
}

TEST_F(ThermalAlarm, BoxBlinksFourStepsOnFourOff)
{
    Hottest(40000);
    for (int i = 0; i < 10; ++i)
        Step(0);
    ASSERT_EQ(HI3516AV300_Thermal_alarm_active(), 1);
    std::vector<bool> shown;
    for (int i = 0; i < 16; ++i)
    {
        GuardedFrame f(640, 480);
        Step(0, &f.info);
        shown.push_back(f.luma(21, 200) == 0x52);
        if (shown.back())
        {
            EXPECT_EQ(f.luma(320, 20), 0x52) << "top edge";
            EXPECT_EQ(f.luma(617, 300), 0x52) << "right edge (W - 24 .. W - 21)";
            EXPECT_EQ(f.luma(615, 300), 60);
            EXPECT_EQ(f.luma(320, 457), 0x52) << "bottom edge (H - 24)";
        }
        EXPECT_TRUE(f.guards_intact());
    }
    int on = 0;
    for (bool b : shown)
        on += b;
    EXPECT_EQ(on, 8);
    for (int i = 0; i + 8 < 16; ++i)
        EXPECT_EQ(shown[i], shown[i + 8]) << "period of eight steps";
}

TEST_F(ThermalAlarm, TwoThreadsNeverActOnOneTransitionTwice)
{
    // Both OSD threads step as fast as they can while the scene flips
    // between hot and cool: every start and end is acted on once.
    std::atomic<bool> run{true};
    std::thread secondary([&] {
        while (run)
            Step(1);
    });
    for (int cycle = 0; cycle < 30; ++cycle)
    {
        Hottest(40000);
        for (int i = 0; i < 12; ++i)
            Step(0);
        Hottest(30000);
        for (int i = 0; i < 3; ++i)
            Step(0);
    }
    run = false;
    secondary.join();
    EXPECT_EQ(g_starts.load(), 30);
    EXPECT_EQ(g_ends.load(), 30);
}

TEST(ThermalBlend, WeightsNeverWrap)
{
    struct Case
    {
        int alpha; // the setting
        int x, y;
    } cases[] = {{0, 0, 65535}, {1, 1000, 64536}, {50, 50000, 15536}, {65, 65000, 536}, {66, 65000, 536},
                 {255, 65000, 536}, {-3, 0, 65535}};
    for (const Case &c : cases)
    {
        uint16_t x = 1, y = 1;
        HI3516AV300_Thermal_blend_weights(c.alpha * 1000, &x, &y);
        EXPECT_EQ(x, c.x) << c.alpha;
        EXPECT_EQ(y, c.y) << c.alpha;
        EXPECT_TRUE(x + y == 65535 || x + y == 65536) << "the IVE add's sum, setting " << c.alpha;
    }
}
