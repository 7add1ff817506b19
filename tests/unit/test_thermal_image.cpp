// Frame store, raw-to-temperature conversion, palettes and unit helpers.
#include "thermal/thermal_api.h"
#include "thermal/thermal_device.h"
#include "thermal/thermal_glue.h"
#include "thermal/thermal_image.h"
#include "thermal_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
// Settings of the thermal page used here (record offsets).
constexpr size_t kOfsDru = 37100, kOfsDrl = 37101, kOfsTmax = 37104, kOfsTmin = 37108;
constexpr size_t kOfsPalette = 37163, kOfsOffset = 37112, kOfsTlinear = 36961;

template <typename T> void set_field(size_t offset, T v)
{
    set_record_field(offset, v);
}

void reset_settings()
{
    set_field<uint8_t>(kOfsDru, 0);
    set_field<uint8_t>(kOfsDrl, 0);
    set_field<int32_t>(kOfsTmax, 0);
    set_field<int32_t>(kOfsTmin, 0);
    set_field<uint8_t>(kOfsPalette, 0);
    set_field<double>(kOfsOffset, 0.0);
    set_field<uint8_t>(kOfsTlinear, 1);
    thermal_image_set_thermal_multiply_unit(100);
}

// A frame record with buffers of its own (not one of the store's slots).
struct LocalFrame
{
    int w, h;
    std::vector<uint16_t> temp;
    std::vector<uint8_t> colour_buf, grey_buf;
    THERMAL_FRAME f{};
    THERMAL_IMAGE colour{}, grey{};
    LocalFrame(int w_, int h_)
        : w(w_), h(h_), temp(size_t(w_) * h_), colour_buf(size_t(w_) * h_ * 3 / 2),
          grey_buf(size_t(w_) * h_ * 3 / 2)
    {
        f.temperature = temp.data();
        f.width = w;
        f.height = h;
        colour = THERMAL_IMAGE{colour_buf.data(), 0, w, h};
        grey = THERMAL_IMAGE{grey_buf.data(), 0, w, h};
    }
};

class ThermalImageTest : public DeviceRootTest
{
  protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        // A linear radiometric core: the Lepton's TLinear output, raw kelvin x 100.
        select_model_by_mac(MAC_LEPTON_30_35);
        reset_settings();
    }
    void TearDown() override
    {
        thermal_image_uninit();
        reset_settings();
        DeviceRootTest::TearDown();
    }
};
} // namespace

// One raw value through the conversion: temperature and brightness, with
// automatic bounds (the slot's previous range) and fixed bounds, at both
// multiply units.
TEST_F(ThermalImageTest, RawToTemperatureAndBrightness)
{
    struct Case
    {
        const char *what;
        int unit;
        int dru, drl, tmax_c, tmin_c; // fixed bounds (Celsius) when switched on
        int prev_hot, prev_cold;      // the slot's previous range
        int16_t raw;
        int temperature, brightness;
    };
    const Case cases[] = {
        // automatic bounds 293.15 K .. 313.15 K, d = 2000
        {"auto, below range", 100, 0, 0, 0, 0, 31315, 29315, 29000, 29000, 0},
        {"auto, at lower bound", 100, 0, 0, 0, 0, 31315, 29315, 29315, 29315, 0},
        {"auto, just above lower bound", 100, 0, 0, 0, 0, 31315, 29315, 29323, 29323, 1},
        {"auto, middle", 100, 0, 0, 0, 0, 31315, 29315, 30315, 30315, 128},
        {"auto, just below upper bound", 100, 0, 0, 0, 0, 31315, 29315, 31314, 31314, 255},
        {"auto, at upper bound", 100, 0, 0, 0, 0, 31315, 29315, 31315, 31315, 255},
        {"auto, high value read unsigned", 100, 0, 0, 0, 0, 31315, 29315, int16_t(40000), 40000, 255},
        // flat previous range: divisor 1
        {"auto, flat, at it", 100, 0, 0, 0, 0, 30000, 30000, 30000, 30000, 0},
        {"auto, flat, above", 100, 0, 0, 0, 0, 30000, 30000, 30001, 30001, 255},
        // fixed bounds 20 .. 40 degrees
        {"fixed, middle", 100, 1, 1, 40, 20, 0, 0, 30315, 30315, 128},
        {"fixed, at 40 degrees", 100, 1, 1, 40, 20, 0, 0, 31315, 31315, 255},
        {"fixed, below 20 degrees", 100, 1, 1, 40, 20, 0, 0, 29000, 29000, 0},
        {"fixed upper, automatic lower", 100, 1, 0, 40, 0, 0, 29315, 30315, 30315, 128},
        {"fixed lower, automatic upper", 100, 0, 1, 0, 20, 31315, 0, 30315, 30315, 128},
        // unit 10: raw kelvin x 100 becomes kelvin x 10
        {"unit 10, auto, middle", 10, 0, 0, 0, 0, 3200, 2900, 30500, 3050, 128},
        {"unit 10, auto, top", 10, 0, 0, 0, 0, 3200, 2900, 32000, 3200, 255},
        {"unit 10, fixed, 313.1 K is the top", 10, 1, 1, 40, 20, 0, 0, 31310, 3131, 255},
        {"unit 10, fixed, just below the top", 10, 1, 1, 40, 20, 0, 0, 31300, 3130, 254},
        {"unit 10, fixed, middle", 10, 1, 1, 40, 20, 0, 0, 30310, 3031, 128},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        thermal_image_set_thermal_multiply_unit(c.unit);
        set_field<uint8_t>(kOfsDru, uint8_t(c.dru));
        set_field<uint8_t>(kOfsDrl, uint8_t(c.drl));
        set_field<int32_t>(kOfsTmax, c.tmax_c);
        set_field<int32_t>(kOfsTmin, c.tmin_c);
        LocalFrame lf(2, 2);
        lf.f.filled = 1;
        lf.f.hottest = uint16_t(c.prev_hot);
        lf.f.coldest = uint16_t(c.prev_cold);
        const int16_t raw[4] = {c.raw, c.raw, c.raw, c.raw};
        ASSERT_EQ(thermal_image_convert_raw2temperature2yuv(raw, &lf.f, &lf.colour, &lf.grey), 0);
        EXPECT_EQ(lf.temp[0], c.temperature);
        EXPECT_EQ(lf.grey_buf[0], c.brightness);
        EXPECT_EQ(lf.colour_buf[0], gThermalColorBarTable[0][255 - c.brightness][0]);
        EXPECT_EQ(lf.f.hottest, c.temperature);
        EXPECT_EQ(lf.f.coldest, c.temperature);
    }
}

// Pictures of one frame: palette luma and chroma per 2 x 2 block, neutral
// chroma in the grey picture, hottest and coldest with the first position.
TEST_F(ThermalImageTest, PicturesAndExtremes)
{
    set_field<uint8_t>(kOfsPalette, 6); // Rainbow
    LocalFrame lf(4, 2);
    lf.f.filled = 1;
    lf.f.hottest = 31315;
    lf.f.coldest = 29315;
    // row 0: lo, middle, hi, hi ; row 1: middle, lo, hi, lo
    const int16_t raw[8] = {29315, 30315, 31315, 31315, 30315, 29315, 31315, 29315};
    ASSERT_EQ(thermal_image_convert_raw2temperature2yuv(raw, &lf.f, &lf.colour, &lf.grey), 0);
    const uint8_t(*pal)[3] = gThermalColorBarTable[6];
    const int expect_b[8] = {0, 128, 255, 255, 128, 0, 255, 0};
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ(lf.grey_buf[i], expect_b[i]) << i;
        EXPECT_EQ(lf.colour_buf[i], pal[255 - expect_b[i]][0]) << i;
    }
    // Chroma: one V,U pair per 2 x 2 block, from the block's top-left pixel.
    EXPECT_EQ(lf.colour_buf[8], pal[255][2]);
    EXPECT_EQ(lf.colour_buf[9], pal[255][1]);
    EXPECT_EQ(lf.colour_buf[10], pal[0][2]);
    EXPECT_EQ(lf.colour_buf[11], pal[0][1]);
    for (int i = 8; i < 12; ++i)
        EXPECT_EQ(lf.grey_buf[i], 128);
    // Two pixels share the hottest value: the first in row order wins.
    EXPECT_EQ(lf.f.hottest, 31315);
    EXPECT_EQ(lf.f.hottest_x, 2);
    EXPECT_EQ(lf.f.hottest_y, 0);
    EXPECT_EQ(lf.f.coldest, 29315);
    EXPECT_EQ(lf.f.coldest_x, 0);
    EXPECT_EQ(lf.f.coldest_y, 0);
}

// A slot's first frame has no previous range: it is drawn over its own
// range, not as one flat colour (a range of zero width).
TEST_F(ThermalImageTest, FirstFrameUsesItsOwnRange)
{
    LocalFrame lf(4, 2);
    const int16_t raw[8] = {29315, 29815, 30315, 30815, 31315, 30315, 29315, 31315};
    ASSERT_EQ(thermal_image_convert_raw2temperature2yuv(raw, &lf.f, &lf.colour, &lf.grey), 0);
    EXPECT_EQ(lf.grey_buf[0], 0);
    EXPECT_EQ(lf.grey_buf[1], 64);
    EXPECT_EQ(lf.grey_buf[2], 128);
    EXPECT_EQ(lf.grey_buf[3], 192);
    EXPECT_EQ(lf.grey_buf[4], 255);
    EXPECT_EQ(lf.f.filled, 1);
    // The next fill of the same slot uses the range just recorded.
    const int16_t raw2[8] = {30315, 30315, 30315, 30315, 30315, 30315, 30315, 30315};
    ASSERT_EQ(thermal_image_convert_raw2temperature2yuv(raw2, &lf.f, &lf.colour, &lf.grey), 0);
    EXPECT_EQ(lf.grey_buf[0], 128);
}

// Raw values through the dispatcher: the offset setting is added in kelvin
// and the result saturates instead of wrapping.
TEST_F(ThermalImageTest, RawToAbsoluteWithOffsetSaturates)
{
    struct Case
    {
        uint8_t model;
        int raw, unit;
        double offset;
        int expected;
    };
    const Case cases[] = {
        {MAC_LEPTON_30_35, 30000, 100, 0.0, 30000},
        {MAC_LEPTON_30_35, 30000, 10, 0.0, 3000},
        {MAC_LEPTON_30_35, 30000, 100, 1.5, 30150},
        {MAC_LEPTON_30_35, 30000, 10, 1.5, 3015},
        {MAC_LEPTON_30_35, 30000, 100, -0.25, 29975},
        {MAC_LEPTON_30_35, 65000, 100, 10.0, 65535},          // would wrap to 464
        {MAC_LEPTON_30_35, 100, 100, -5.0, 0},                // would wrap to 65136
        {MAC_LEPTON_30_35, 30000, 100, 1e300, 65535},         // absurd setting
        {MAC_LEPTON_30_35, 0x10000 + 30000, 100, 0.0, 30000}, // low 16 bits only
        {MAC_KMODULE_S0, 2685, 100, 0.0, 30000},         // Celsius x 100
        {MAC_KMODULE_S0, 2685, 10, 0.0, 3000},
        {MAC_KMODULE_S0, -30000, 100, 0.0, 0},             // below 0 K
        {MAC_NO_THERMAL, 0, 100, 0.0, THERMAL_NO_READING}, // no thermal core
        {MAC_NO_THERMAL, 0, 100, 1.5, THERMAL_NO_READING + 150},
        {MAC_NO_THERMAL, 0, 10, 1.5, THERMAL_NO_READING + 15},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "model " << int(c.model) << " raw " << c.raw << " unit " << c.unit
                                        << " offset " << c.offset);
        select_model_by_mac(c.model);
        set_field<double>(kOfsOffset, c.offset);
        EXPECT_EQ(thermal_device_raw2absolute100(c.raw, c.unit), c.expected);
    }
}

// The float variant: Celsius x 100 truncated toward zero, not cut to 16
// bits, so that the wide range (kelvin x 10) goes beyond 327.67 degrees C;
// the stored value saturates instead of wrapping.
TEST_F(ThermalImageTest, CelsiusFramesSaturate)
{
    select_model_by_mac(MAC_KMODULE_S0);
    struct Case
    {
        float celsius;
        int unit;
        int32_t raw;
        int kelvin;
    };
    const Case cases[] = {
        {26.85f, 100, 2685, 30000},  {26.859f, 100, 2685, 30000}, // truncated, not rounded
        {-0.019f, 100, -1, 27314},                                // toward zero
        {0.0f, 100, 0, 27315},       {-10.5f, 100, -1050, 26265},
        {400.0f, 100, 40000, 65535}, // beyond kelvin x 100: saturated, not wrapped
        {400.0f, 10, 40000, 6731},   {550.0f, 10, 55000, 8231}, // the wide range
        {330.0f, 10, 33000, 6031},
        {-400.0f, 100, -40000, 0},   {NAN, 100, 0, 27315},
        {1e30f, 10, 10000000, 65535},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.celsius << " unit " << c.unit);
        EXPECT_EQ(thermal_image_celsius_to_raw100(c.celsius), c.raw);
        thermal_image_set_thermal_multiply_unit(c.unit);
        LocalFrame lf(2, 2);
        const float frame[4] = {c.celsius, c.celsius, c.celsius, c.celsius};
        ASSERT_EQ(thermal_image_convert_raw2temperature2yuv_kmodule(frame, &lf.f, &lf.colour, &lf.grey), 0);
        EXPECT_EQ(lf.temp[3], c.kelvin);
    }
    thermal_image_set_thermal_multiply_unit(100);
}

TEST_F(ThermalImageTest, UnitConversions)
{
    struct Case
    {
        int unit;
        double v;
        double kelvin, celsius, fahrenheit;
    };
    const Case cases[] = {
        {100, 30000, 300.0, 26.85, 80.33},  {10, 3000, 300.0, 26.85, 80.33},
        {100, 27315, 273.15, 0.0, 32.0},    {10, 2731.5, 273.15, 0.0, 32.0},
        {100, 23315, 233.15, -40.0, -40.0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "unit " << c.unit << " v " << c.v);
        thermal_image_set_thermal_multiply_unit(c.unit);
        EXPECT_NEAR(thermal_util_convert_to_celsius(c.v), c.celsius, 0.005);
        EXPECT_NEAR(thermal_util_convert_to_fahrenheit(c.v), c.fahrenheit, 0.005);
    }
    // Only 100 and 10 are multiply units.
    thermal_image_set_thermal_multiply_unit(10);
    EXPECT_EQ(thermal_image_set_thermal_multiply_unit(0), 10);
    EXPECT_EQ(thermal_image_get_thermal_multiply_unit(), 10);
}

// Hottest, coldest, centre and point answers before and after the first
// frame, in kelvin, Celsius and Fahrenheit, at both units.
TEST_F(ThermalImageTest, AccessorsBeforeAndAfterFirstFrame)
{
    const int w = 8, h = 6;
    ASSERT_EQ(thermal_image_buffer_init(w, h), 0);
    ASSERT_EQ(thermal_image_get_frame_buf_id(), -1);

    int x = -1, y = -1;
    EXPECT_EQ(thermal_image_get_max_position(&x, &y), 30315);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 100);
    x = y = -1;
    EXPECT_EQ(thermal_image_get_min_position(&x, &y), 30315);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 100);
    x = y = -1;
    EXPECT_EQ(thermal_image_get_center_position(&x, &y), 30315);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 100);
    for (int kind = 0; kind < 4; ++kind)
        EXPECT_EQ(thermal_image_get_temperature(1, 1, kind), 30.0);

    // A frame at 300.00 K with a hot pixel at (5, 1), a cold one at (2, 4)
    // and 310.00 K at the centre (4, 3).
    std::vector<int16_t> raw(w * h, 30000);
    raw[1 * w + 5] = 32000;
    raw[4 * w + 2] = 28000;
    raw[3 * w + 4] = 31000;
    for (int unit : {100, 10})
    {
        SCOPED_TRACE(unit);
        thermal_image_set_thermal_multiply_unit(unit);
        int slot = thermal_image_get_frame_buf_id() == 0 ? 1 : 0;
        ASSERT_EQ(thermal_image_convert_raw2temperature2yuv(raw.data(), thermal_image_get_frame(slot),
                                                            thermal_image_get_image(slot, 1),
                                                            thermal_image_get_image(slot, 0)),
                  0);
        ASSERT_EQ(thermal_image_set_frame_buf_id(slot), slot);

        const int k = unit / 10; // 10 at unit 100, 1 at unit 10
        EXPECT_EQ(thermal_image_get_max_position(&x, &y), 3200 * k);
        EXPECT_EQ(x, 5);
        EXPECT_EQ(y, 1);
        EXPECT_EQ(thermal_image_get_min_position(&x, &y), 2800 * k);
        EXPECT_EQ(x, 2);
        EXPECT_EQ(y, 4);
        // Kelvin x 100 whatever the unit.
        EXPECT_EQ(thermal_image_get_center_position(&x, &y), 31000);
        EXPECT_EQ(x, 4);
        EXPECT_EQ(y, 3);
        EXPECT_DOUBLE_EQ(thermal_image_get_temperature(0, 0, 0), 300.0);
        EXPECT_NEAR(thermal_image_get_temperature(0, 0, 1), 26.85, 1e-9);
        EXPECT_NEAR(thermal_image_get_temperature(0, 0, 2), 80.33, 1e-9);
        EXPECT_DOUBLE_EQ(thermal_image_get_temperature(5, 1, 0), 320.0);
        EXPECT_EQ(thermal_image_get_temperature(0, 0, 3), 0.0);
        EXPECT_EQ(thermal_image_get_temperature(w - 1, h - 1, 0), 300.0);
        // Points outside the frame have no reading (never a read outside the buffer).
        for (auto [px, py] : {std::pair{w, 0}, {0, h}, {-1, 0}, {0, -1}, {1000, 1000}})
            EXPECT_EQ(thermal_image_get_temperature(px, py, 0), 30.0) << px << "," << py;
    }

    // A back-end that loses its picture unpublishes: answers as before.
    EXPECT_EQ(thermal_image_set_frame_buf_id(-1), -1);
    EXPECT_EQ(thermal_image_get_max_position(&x, &y), 30315);
    EXPECT_EQ(thermal_image_get_temperature(0, 0, 0), 30.0);
}

TEST_F(ThermalImageTest, SlotIdsAreChecked)
{
    ASSERT_EQ(thermal_image_buffer_init(4, 2), 0);
    EXPECT_NE(thermal_image_get_frame(0), nullptr);
    EXPECT_NE(thermal_image_get_frame(1), nullptr);
    EXPECT_NE(thermal_image_get_image(1, 1), thermal_image_get_image(1, 0));
    for (int id : {-1, -2, 2, 3, 1000})
    {
        SCOPED_TRACE(id);
        EXPECT_EQ(thermal_image_get_frame(id), nullptr);
        EXPECT_EQ(thermal_image_get_image(id, 0), nullptr);
        EXPECT_EQ(thermal_image_get_image(id, 1), nullptr);
        EXPECT_EQ(thermal_image_get_temperature_buffer(id), nullptr);
    }
    EXPECT_EQ(thermal_image_set_frame_buf_id(3), 1);
    EXPECT_EQ(thermal_image_get_frame_buf_id(), 1);
    EXPECT_EQ(thermal_image_set_frame_buf_id(2), 0);
    EXPECT_EQ(thermal_image_set_frame_buf_id(-1), -1);
    EXPECT_EQ(thermal_image_get_frame_buf_id(), -1);
    ASSERT_NE(thermal_image_get_raw_buffer(), nullptr);
    thermal_image_get_raw_buffer()[4 * 2 * 2 + 7] = 1; // the raw frame and its 8-byte time stamp fit
}

// A slot whose buffers cannot be had is reported and never converted into,
// published or read.
TEST_F(ThermalImageTest, FailedAllocationIsReportedAndNeverUsed)
{
    for (int fail_after : {0, 1, 2, 3, 4, 5, 6})
    {
        SCOPED_TRACE(fail_after);
        thermal_glue_fail_alloc_after(fail_after);
        EXPECT_LT(thermal_image_buffer_init(8, 6), 0);
        thermal_glue_fail_alloc_after(-1);
        for (int s = 0; s < 2; ++s)
        {
            ASSERT_NE(thermal_image_get_frame(s), nullptr);
            EXPECT_EQ(thermal_image_get_frame(s)->temperature, nullptr);
            EXPECT_EQ(thermal_image_get_image(s, 1)->data, nullptr);
            EXPECT_EQ(thermal_image_set_frame_buf_id(s), -1);
            std::vector<int16_t> raw(48, 30000);
            EXPECT_EQ(thermal_image_convert_raw2temperature2yuv(raw.data(), thermal_image_get_frame(s),
                                                                thermal_image_get_image(s, 1),
                                                                thermal_image_get_image(s, 0)),
                      -1);
        }
        int x, y;
        EXPECT_EQ(thermal_image_get_max_position(&x, &y), 30315);
        EXPECT_EQ(thermal_image_get_center_position(&x, &y), 30315);
        EXPECT_EQ(thermal_image_get_temperature(1, 1, 0), 30.0);
    }
    // Odd or absurd sizes are refused too.
    EXPECT_LT(thermal_image_buffer_init(7, 6), 0);
    EXPECT_LT(thermal_image_buffer_init(0, 0), 0);
    EXPECT_EQ(thermal_image_buffer_init(8, 6), 0);
}

TEST_F(ThermalImageTest, ConversionRefusesMismatchedBuffers)
{
    LocalFrame lf(4, 2);
    const int16_t raw[8] = {};
    THERMAL_IMAGE small = lf.colour;
    small.width = 2;
    EXPECT_EQ(thermal_image_convert_raw2temperature2yuv(raw, &lf.f, &small, &lf.grey), -1);
    EXPECT_EQ(thermal_image_convert_raw2temperature2yuv(nullptr, &lf.f, &lf.colour, &lf.grey), -1);
    EXPECT_EQ(thermal_image_convert_raw2temperature2yuv(raw, nullptr, &lf.colour, &lf.grey), -1);
    EXPECT_EQ(thermal_image_convert_raw2temperature2yuv_kmodule(nullptr, &lf.f, &lf.colour, &lf.grey), -1);
}

// The fixed rows of every palette, its ends, and smooth ramps between them.
TEST(ThermalPalette, RowsEndsAndRamps)
{
    struct Row
    {
        const char *name;
        uint8_t e0[3], e128[3], e255[3];
    };
    const Row rows[THERMAL_PALETTE_COUNT] = {
        {"WhiteHot", {235, 128, 128}, {124, 128, 128}, {16, 128, 128}},
        {"BlackHot", {16, 128, 128}, {125, 128, 128}, {235, 128, 128}},
        {"WhiteRainbow", {235, 128, 128}, {158, 116, 24}, {53, 155, 159}},
        {"RainBlack", {225, 126, 135}, {168, 161, 17}, {16, 128, 128}},
        {"BlueRainbow", {235, 128, 128}, {123, 96, 50}, {16, 128, 128}},
        {"BluePurple", {235, 128, 128}, {90, 186, 106}, {21, 150, 124}},
        {"Rainbow", {82, 90, 240}, {124, 96, 53}, {53, 155, 161}},
        {"RedSky", {235, 128, 128}, {76, 194, 121}, {21, 150, 124}},
        {"BlueRainPink", {235, 127, 128}, {142, 79, 158}, {21, 139, 130}},
        {"SunsetGlow", {233, 121, 129}, {81, 126, 223}, {38, 150, 128}},
        {"YellowAqua", {218, 102, 133}, {117, 70, 110}, {54, 173, 124}},
        {"OrangeNavy", {196, 24, 153}, {94, 116, 180}, {48, 167, 105}},
    };
    for (int code = 0; code < THERMAL_PALETTE_COUNT; ++code)
    {
        const Row &r = rows[code];
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(thermal_image_color_bar_name(code), r.name);
        const uint8_t *bar = thermal_image_get_color_bar(code);
        ASSERT_EQ(bar, gThermalColorBarTable[code][0]);
        for (int c = 0; c < 3; ++c)
        {
            EXPECT_EQ(bar[0 * 3 + c], r.e0[c]) << "entry 0 component " << c;
            EXPECT_EQ(bar[128 * 3 + c], r.e128[c]) << "entry 128 component " << c;
            EXPECT_EQ(bar[255 * 3 + c], r.e255[c]) << "entry 255 component " << c;
        }
        // A ramp, not a jump: neighbouring entries stay close, and every
        // entry is a legal video-range colour.
        for (int i = 0; i < 256; ++i)
        {
            const uint8_t *e = bar + i * 3;
            EXPECT_TRUE(e[0] >= 16 && e[0] <= 235) << i;
            EXPECT_TRUE(e[1] >= 16 && e[1] <= 240 && e[2] >= 16 && e[2] <= 240) << i;
            if (i > 0)
            {
                for (int c = 0; c < 3; ++c)
                    EXPECT_LE(std::abs(int(e[c]) - int(e[c - 3])), 12) << i << " component " << c;
            }
        }
    }
    // The grey palettes: neutral chroma, luma steadily falling / rising.
    for (int i = 1; i < 256; ++i)
    {
        EXPECT_LE(gThermalColorBarTable[0][i][0], gThermalColorBarTable[0][i - 1][0]);
        EXPECT_GE(gThermalColorBarTable[1][i][0], gThermalColorBarTable[1][i - 1][0]);
        EXPECT_EQ(gThermalColorBarTable[0][i][1], 128);
        EXPECT_EQ(gThermalColorBarTable[1][i][2], 128);
    }
    EXPECT_EQ(thermal_image_get_color_bar(-1), nullptr);
    EXPECT_EQ(thermal_image_get_color_bar(12), nullptr);
    EXPECT_EQ(thermal_image_color_bar_name(12), nullptr);
}

// A palette code outside the table (a damaged setting) draws WhiteHot.
TEST_F(ThermalImageTest, PaletteCodeOutsideTableDrawsWhiteHot)
{
    for (uint8_t code : {uint8_t(12), uint8_t(255)})
    {
        set_field<uint8_t>(kOfsPalette, code);
        LocalFrame lf(2, 2);
        const int16_t raw[4] = {29315, 31315, 30315, 29315};
        ASSERT_EQ(thermal_image_convert_raw2temperature2yuv(raw, &lf.f, &lf.colour, &lf.grey), 0);
        EXPECT_EQ(lf.colour_buf[0], gThermalColorBarTable[0][255][0]);
        EXPECT_EQ(lf.colour_buf[1], gThermalColorBarTable[0][0][0]);
    }
}

TEST(ThermalImage, ReferenceTableLayout)
{
    struct Case
    {
        int width, x, step;
    };
    for (const Case &c :
         {Case{640, 60, 16}, Case{1024, 24, 8}, Case{1280, 80, 48}, Case{1920, 300, 64}, Case{800, 320, 48}})
    {
        int step = -1;
        EXPECT_EQ(thermal_image_get_ref_xpos_10point(c.width, &step), c.x) << c.width;
        EXPECT_EQ(step, c.step) << c.width;
    }
}

// NV21 scaling: colours and halves survive, sizes may change between calls.
TEST(ThermalImage, ScalingNv21)
{
    const int sw = 80, sh = 60, dw = 160, dh = 120;
    std::vector<uint8_t> src(sw * sh * 3 / 2), dst(dw * dh * 3 / 2, 0);
    // Left half dark, right half bright; one chroma colour (V 200, U 60).
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x)
            src[y * sw + x] = x < sw / 2 ? 40 : 220;
    for (int i = sw * sh; i < int(src.size()); i += 2)
    {
        src[i] = 200;
        src[i + 1] = 60;
    }
    ASSERT_EQ(sw_scaling_nv21(src.data(), sw, sh, dst.data(), dw, dh), 0);
    EXPECT_NEAR(dst[10 * dw + 10], 40, 2);
    EXPECT_NEAR(dst[100 * dw + 150], 220, 2);
    EXPECT_NEAR(dst[dw * dh + 20 * dw + 40], 200, 2);
    EXPECT_NEAR(dst[dw * dh + 20 * dw + 41], 60, 2);

    // Back down to the source size: a context made for other sizes is not reused.
    std::vector<uint8_t> back(sw * sh * 3 / 2, 0);
    ASSERT_EQ(sw_scaling_nv21(dst.data(), dw, dh, back.data(), sw, sh), 0);
    EXPECT_NEAR(back[5 * sw + 5], 40, 2);
    EXPECT_NEAR(back[50 * sw + 75], 220, 2);

    EXPECT_EQ(sw_scaling_nv21(nullptr, sw, sh, dst.data(), dw, dh), -1);
    EXPECT_EQ(sw_scaling_nv21(src.data(), 0, sh, dst.data(), dw, dh), -1);
    EXPECT_EQ(sw_scaling_nv21(src.data(), 81, sh, dst.data(), dw, dh), -1);
}
