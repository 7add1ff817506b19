// Encoder configuration: the settings records built from the video page, the
// encoder parameters the video interface derives from them, burn-in time texts
// and the resolution helpers.
#include "AVman.h"
#include "QX_VIO_Export.h"
#include "hi_api.h"
#include "ini_file.h"
#include "initval.h"

#include <cstring>
#include <gtest/gtest.h>

namespace
{
// The defaults are patched and the video interface is started once for the suite; SetUp copies
// gDefaultVal into gInitVal for each test, so one test's edits do not reach the next.
class Avman : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        INI_PatchDefaults();
        ASSERT_EQ(QX_VIO_Initialization(), 0);
    }
    static void TearDownTestSuite() { QX_VIO_Termination(); }
    void SetUp() override { gInitVal = gDefaultVal; }
};
} // namespace

TEST_F(Avman, StreamRecordsFromTheVideoPage)
{
    // Stream 0 is built from VID_RESOLUTION and the primary fields, stream 1 from the VID_DUAL*
    // fields; with VID_DUALALGORITHM 1, stream 1's codec comes out as 1.
    gInitVal.VID_RESOLUTION = 17;
    gInitVal.VID_DUALRESOLUTION = 8;
    gInitVal.VID_DUALALGORITHM = 1;
    gInitVal.VID_DUALBANDWIDTH = 2048;
    QX_VIO_ENC_SETTINGS s0, s1;
    AVMAN_BuildStreamSettings(0, &s0);
    AVMAN_BuildStreamSettings(1, &s1);
    EXPECT_EQ(s0.codec, 0);
    EXPECT_EQ(s0.resolution, 17);
    EXPECT_EQ(s0.bandwidth, gInitVal.VID_BANDWIDTH);
    EXPECT_EQ(s0.profile, gInitVal.VID_H264PROFILE);
    EXPECT_EQ(s0.enable, 1);
    EXPECT_EQ(s1.codec, 1);
    EXPECT_EQ(s1.resolution, 8);
    EXPECT_EQ(s1.bandwidth, 2048);
    EXPECT_EQ(s1.enable, 1);

    // Without the secondary stream, stream 1 gets stream 0's record, disabled,
    // and the video interface keeps its earlier parameters.
    ASSERT_EQ(AVMAN_Set(), 1);
    // Stream 1's parameters are captured after a Set with the dual stream on. The memcmp below
    // then shows that a Set with VID_USEDUAL 0 leaves them byte for byte as they were, even though
    // VID_DUALRESOLUTION changed to 16.
    HI_VENC_PARAMS before;
    ASSERT_TRUE(hi_video_encoder_params_get(1, &before));
    gInitVal.VID_USEDUAL = 0;
    gInitVal.VID_DUALRESOLUTION = 16;
    AVMAN_BuildStreamSettings(1, &s1);
    EXPECT_EQ(s1.resolution, 17);
    EXPECT_EQ(s1.enable, 0);
    ASSERT_EQ(AVMAN_Set(), 1);
    EXPECT_EQ(AVMAN_GetSetError(), 0);
    HI_VENC_PARAMS after;
    ASSERT_TRUE(hi_video_encoder_params_get(1, &after));
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST_F(Avman, VideoInterfaceDerivesEncoderParameters)
{
    // Each row feeds one record to QX_VIO_SetVideoEnc on channel 0. result is the expected return
    // code; for nonzero results the stored parameters must stay as they were before the call.
    struct Case
    {
        uint8_t codec, resolution, framerate, preference, profile;
        uint16_t kbps;
        int wantCodec, wantW, wantH, wantFps, wantRate, wantProfile, result;
    } cases[] = {
        {0, 17, 0, 1, 0, 4000, 0, 1920, 1080, 30, 0, 2, 0}, // High -> 2, crop 8 lines, constant
        {0, 16, 4, 0, 1, 512, 0, 1280, 720, 10, 1, 0, 0},   // Baseline -> 0, variable
        {0, 8, 103, 2, 2, 800, 0, 640, 480, 3, 0, 1, 0},    // Main -> 1, code 103 = 3 fps
        {7, 8, 0, 1, 1, 800, 1, 640, 480, 30, 0, 0, 0},     // any other codec is MJPEG
        {0, 8, 0, 1, 3, 800, 0, 0, 0, 0, 0, 0, 768},        // unknown profile refused
    };
    for (const auto &c : cases) {
        // Read before the call, so a refused record can be checked against the stored parameters
        // with memcmp.
        HI_VENC_PARAMS keep{};
        hi_video_encoder_params_get(0, &keep);
        QX_VIO_ENC_SETTINGS s{};
        s.codec = c.codec;
        s.resolution = c.resolution;
        s.framerate = c.framerate;
        s.preference = c.preference;
        s.profile = c.profile;
        s.bandwidth = c.kbps;
        // iinterval, quality and bandwidth pass through unchanged: 15 becomes gop 15, quality
        // stays 3, and bitrate equals kbps in every accepted row.
        s.iinterval = 15;
        s.quality = 3;
        s.enable = 1;
        ASSERT_EQ(QX_VIO_SetVideoEnc(0, 0, 0, &s), c.result);
        HI_VENC_PARAMS p;
        ASSERT_TRUE(hi_video_encoder_params_get(0, &p));
        if (c.result != 0) {
            EXPECT_EQ(std::memcmp(&keep, &p, sizeof p), 0) << "nothing stored";
            continue;
        }
        EXPECT_EQ(p.codec, c.wantCodec);
        EXPECT_EQ(p.width, c.wantW);
        EXPECT_EQ(p.height, c.wantH);
        EXPECT_EQ(p.frame_rate, c.wantFps);
        EXPECT_EQ(p.rate_mode, c.wantRate);
        EXPECT_EQ(p.profile, c.wantProfile);
        EXPECT_EQ(p.gop, 15);
        EXPECT_EQ(p.quality, 3);
        EXPECT_EQ(p.bitrate, c.kbps);
    }
    // A null record with 2 as the second argument is refused with the value 2.
    EXPECT_EQ(QX_VIO_SetVideoEnc(0, 2, 0, nullptr), 2);
}

TEST_F(Avman, BurnInDateAndTimeTexts)
{
    // Format 0 is year-month-day, 1 day-month-year, 2 month-day-year; any other value, such as 9,
    // falls back to year-month-day.
    struct Case
    {
        int format;
        const char *want;
    } cases[] = {{0, "2024-03-05 09:05:07"}, {1, "05-03-2024 09:05:07"}, {2, "03-05-2024 09:05:07"},
                 {9, "2024-03-05 09:05:07"}};
    for (const auto &c : cases) {
        char text[32];
        // The year is passed as century 20 and year 24, giving 2024. The month argument 2 prints
        // as 03, so the month is zero-based, while day 5, 09:05:07 print as given.
        AVMAN_FormatDateTime(c.format, 20, 24, 2, 5, 9, 5, 7, text, sizeof text);
        EXPECT_STREQ(text, c.want) << c.format;
    }
    // With ID and time burn-in both on, the menu, time-stamp and PTZ-erase updates each report 1.
    gInitVal.VID_BURNINID = 1;
    gInitVal.VID_BURNINTIME = 1;
    EXPECT_EQ(AVMAN_EncBurnInMenuUpdate(), 1);
    EXPECT_EQ(AVMAN_EncBurnInTimeStampUpdate(), 1);
    EXPECT_EQ(AVMAN_EncBurnInPTZStatusErase(), 1);
}

TEST_F(Avman, ResolutionHelpers)
{
    // Codes 17 and 16 give 1920×1080 and 1280×720, and code 8 gives height 480; an unknown code
    // such as 63 gets width 1280.
    EXPECT_EQ(GetResWidth(17), 1920);
    EXPECT_EQ(GetResHeight(17), 1080);
    EXPECT_EQ(GetResWidth(16), 1280);
    EXPECT_EQ(GetResHeight(16), 720);
    EXPECT_EQ(GetResHeight(8), 480);
    EXPECT_EQ(GetResWidth(63), 1280) << "fall-back size";
}
