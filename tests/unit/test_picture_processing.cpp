// Set-up of the picture-processing library: geometry, mapping limits,
// filter weight tables and work slots.
#include "thermal/simple_picture_processing.h"

#include <gtest/gtest.h>

#include <algorithm>

// The kmodule set-up: 256 x 192 with 100, 0.5, 0.1, 0.1, 1.0, 3.5.
TEST(PictureProcessing, SetUpOfTheKmodule)
{
    SimplePictureProcessingInit(256, 192);
    const SPP_STATE &s = gSppState;
    EXPECT_EQ(s.Width, 256);
    EXPECT_EQ(s.Height, 192);
    EXPECT_EQ(s.Total, 49152);
    EXPECT_EQ(s.HP, 0);
    EXPECT_TRUE(
        std::all_of(s.UserPalette, s.UserPalette + SPP_PALETTE_BYTES, [](uint8_t b) { return b == 0; }));
    // The built-in palettes run from one end to the other.
    EXPECT_EQ(s.palettes[0][0], 0);
    EXPECT_EQ(s.palettes[0][765], 255);
    EXPECT_EQ(s.palettes[1][0], 255);
    EXPECT_EQ(s.palettes[2][765], 255);

    SetParameter(100.0f, 0.5f, 0.1f, 0.1f, 1.0f, 3.5f);
    EXPECT_EQ(s.HP, 49149); // p1 and p2 have no effect
    EXPECT_EQ(s.LP, 3);
    EXPECT_NEAR(s.HT, 49.152, 1e-3);
    EXPECT_NEAR(s.LT, 49.152, 1e-3);
    // trunc(511 exp(-j / 2)) and trunc(511 exp(-j^2 / 24.5))
    const int spatial[SPP_SPATIAL_WEIGHTS] = {511, 309, 187, 114, 69, 41, 25, 15, 9};
    const int range[SPP_RANGE_WEIGHTS] = {511, 490, 434, 353, 265, 184, 117, 69, 37, 18, 8, 3, 1, 0};
    for (int j = 0; j < SPP_SPATIAL_WEIGHTS; ++j)
        EXPECT_EQ(s.spatial_weight[j], spatial[j]) << j;
    for (int j = 0; j < SPP_RANGE_WEIGHTS; ++j)
        EXPECT_EQ(s.range_weight[j], range[j]) << j;

    // A zero sigma gives no weight instead of a division by zero.
    SetParameter(0, 0, 0, 0, 0.0f, 0.0f);
    EXPECT_EQ(s.spatial_weight[1], 0);
    EXPECT_EQ(s.range_weight[1], 0);

    // Four work slots, zeroed, released again.
    SPP_MID_VAR slots[4];
    for (SPP_MID_VAR &m : slots)
    {
        ASSERT_EQ(SimplePictureProcessingInitMidVar(&m), 0);
        EXPECT_EQ(m.filtered[49151], 0);
        EXPECT_EQ(m.level_map[SPP_COUNT_LEVELS - 1], 0);
    }
    for (SPP_MID_VAR &m : slots)
    {
        SimplePictureProcessingDeinitMidVar(&m);
        EXPECT_EQ(m.filtered, nullptr);
    }
    EXPECT_EQ(SimplePictureProcessingInitMidVar(nullptr), -1);
    SimplePictureProcessingDeinit();
}
