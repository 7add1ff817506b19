// ONVIF media model and PTZ adapter: the duration and date-time reader, the profile table
// (created tokens, the stored profile on delete, the table limit), encoder
// changes checked before they are applied, and the preset records.
#include "initval.h"
#include "onvif/main_to_onvif_imaging.h"
#include "onvif/onvif_bridge.h"
#include "onvif/onvif_media.h"
#include "onvif/onvif_media_service.h"
#include "onvif/onvif_ptz.h"
#include "resolution.h"
#include "sysclock.h"
#include "test_support.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <tuple>
#include <vector>

// convert_PT reads an xs:duration into milliseconds as an int: days, hours, minutes and fractional
// seconds, in either letter case. For example, P1DT2H is 26 h, or 93,600,000 ms. A number without
// a unit, an empty text and null read as 0. A total above INT_MAX reads as -1: PT596H is
// 2,145,600,000 ms and fits, while P30D is 2,592,000,000 and does not.
TEST(OnvifDuration, DurationsAndRefusals)
{
    struct Case
    {
        const char *text;
        int ms;
    } cases[] = {
        {"PT5S", 5000},           {"PT1M30S", 90000},     {"PT0.5S", 500},        {"P1DT2H", 93600000},
        {"PT10", 0},              {"PT0S", 0},            {"PT2M", 120000},       {"pt1m", 60000},
        {"PT1.234S", 1234},       {"PT596H", 2145600000}, {"P30D", -1},           {"PT99999999999999S", -1},
        {"PT2147483.647S", INT_MAX}, {"PT2147483.648S", -1}, {"", 0},
    };
    // PT2147483.647S is exactly INT_MAX, 2,147,483,647 ms, and one more millisecond is refused, so
    // fractions are counted to the millisecond before the bound is checked.
    for (const auto &c : cases)
        EXPECT_EQ(convert_PT(c.text), c.ms) << c.text;
    EXPECT_EQ(convert_PT(nullptr), 0);
}

namespace
{
// An xs:dateTime text of a UTC second, with the zone suffix given.
std::string date_time(long long utc, const char *zone = "Z")
{
    // gmtime_r breaks the second down in UTC whatever the host's zone. The zone text is appended
    // as given, so "" writes no zone and ".250Z" adds a fraction before Z.
    time_t t = static_cast<time_t>(utc);
    struct tm tm;
    gmtime_r(&t, &tm);
    char b[48];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
    return b;
}

// Moves the camera's clock (never the host's) for one test.
class CameraClockAhead
{
  public:
    explicit CameraClockAhead(long long seconds)
    {
        // Sets the camera clock to the host's time plus the given seconds. The destructor sets it
        // to the host's current time, so later tests start with the two clocks agreeing.
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        tv.tv_sec += seconds;
        CLK_SetTimeOfDay(&tv);
    }
    ~CameraClockAhead()
    {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        CLK_SetTimeOfDay(&tv);
    }
};
} // namespace

// Date-times are read against the camera's clock, which need not be the host's:
// here it runs two days ahead. The answers are whole seconds; a second may pass
// between building the text and reading it.
TEST(OnvifDuration, DateTimesCountFromTheCameraClock)
{
    // With the camera two days ahead, any reading taken against the host clock would be off by
    // 172,800,000 ms, far outside the 2-second window the cases allow.
    CameraClockAhead ahead(2 * 86400);
    // onvif_utc_now follows the camera clock, so now already includes the two days; otherwise the
    // cases below could not come out near their values.
    const long long now = onvif_utc_now();
    struct Case
    {
        std::string text;
        long long ms; // from now
    } cases[] = {
        {date_time(now + 60), 60000},
        {date_time(now + 60, "+00:00"), 60000},
        {date_time(now + 60 + 2 * 3600, "+02:00"), 60000}, // 2 h east of UTC: the same instant
        {date_time(now + 60 - 5 * 3600 - 1800, "-05:30"), 60000},
        {date_time(now + 600, ""), 600000},      // no zone: UTC
        {date_time(now + 600, ".250Z"), 600000}, // fractions of a second are dropped
        {date_time(now - 3600), -3600000},       // passed
    };
    // An offset marks local time, so a +02:00 text 7,200 s past the instant and a -05:30 text
    // 19,800 s before it name the same instant as Z. Each result must lie between 2 s below the
    // case's value and the value itself.
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.text);
        const int ms = convert_PT(c.text.c_str());
        EXPECT_LE(ms, c.ms);
        EXPECT_GE(ms, c.ms - 2000);
    }
    // Two years ahead is beyond the 32-bit milliseconds; the 64-bit reading holds it.
    const std::string far = date_time(now + 2 * 365 * 86400LL);
    // Two 365-day years are 63,072,000 s, or 63,072,000,000 ms, past INT_MAX. convert_PT refuses
    // that with -1, while convert_PT_long writes it into a long long and returns true.
    EXPECT_EQ(convert_PT(far.c_str()), -1);
    long long ms = 0;
    ASSERT_TRUE(convert_PT_long(far.c_str(), &ms));
    EXPECT_LE(ms, 2 * 365 * 86400000LL);
    EXPECT_GE(ms, 2 * 365 * 86400000LL - 2000);
    ASSERT_TRUE(convert_PT_long("PT90S", &ms));
    EXPECT_EQ(ms, 90000);
    // 100,000 days is 8,640,000,000,000 ms, well inside 64 bits; a 20-digit seconds count does not
    // fit, so convert_PT_long returns false for it.
    ASSERT_TRUE(convert_PT_long("P100000D", &ms));
    EXPECT_EQ(ms, 100000 * 86400000LL);
    EXPECT_FALSE(convert_PT_long("PT99999999999999999999S", &ms));

    // A missing separator or a field out of range reads as 0.
    for (const char *bad : {"2030-01-01 00:00:00Z", "2030-13-01T00:00:00Z", "2030-01-32T00:00:00Z",
                            "2030-01-01T25:00:00Z", "2030-01-01T00:60:00Z", "2030-01-01T00:00:00+15:00",
                            "2030-01-01T00:00:00Zjunk", "2030-01-01", "2030-1x"})
        EXPECT_EQ(convert_PT(bad), 0) << bad;
}

namespace
{
// Each test starts from built-in defaults written to blank settings, with the stored profile
// record cleared, after DeviceRootTest's own setup. init_onvif_media then builds the profile table
// from that state.
class OnvifProfileTest : public DeviceRootTest
{
  protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        INI_BuildStaticDefaults(&gInitVal);
        ASSERT_NO_FATAL_FAILURE(WriteBlankSettings());
        std::memset(gInitVal.onvif_profile, 0, sizeof gInitVal.onvif_profile);
        init_onvif_media();
    }
    // The stored profile is the first ONVIF_PROFILE-sized block of bytes at
    // gInitVal.onvif_profile. save_main_profile writes this record, and init_onvif_media brings it
    // back.
    static ONVIF_PROFILE stored()
    {
        ONVIF_PROFILE p;
        std::memcpy(&p, gInitVal.onvif_profile, sizeof p);
        return p;
    }
};
} // namespace

// onvif_media_create_profile returns the new slot. Init leaves two profiles, so the first created
// one is slot 2. A repeated name gets a generated token, a token already in use is refused with
// ONVIF_CREATE_EXISTS, and a full table returns ONVIF_CREATE_FULL.
TEST_F(OnvifProfileTest, CreatedTokensAreUniqueAndTheTableIsBounded)
{
    ONVIF_PROFILE p;
    EXPECT_EQ(onvif_media_create_profile("A", nullptr, &p), 2);
    EXPECT_STREQ(p.token, "A");
    EXPECT_EQ(onvif_media_create_profile("A", nullptr, &p), 3);
    EXPECT_STRNE(p.token, "A") << "a second profile named A gets a token of its own";
    EXPECT_EQ(onvif_media_create_profile("B", "A", &p), ONVIF_CREATE_EXISTS);
    // Slots 4 to ONVIF_MAX_PROFILES - 1 fill in order, each create returning the next slot, so the
    // count reaches ONVIF_MAX_PROFILES including the two starting profiles.
    for (int i = 4; i < ONVIF_MAX_PROFILES; ++i)
        ASSERT_EQ(onvif_media_create_profile("n", nullptr, &p), i);
    EXPECT_EQ(onvif_media_create_profile("n", nullptr, &p), ONVIF_CREATE_FULL);
    EXPECT_EQ(get_main_profile_number(), ONVIF_MAX_PROFILES);
    // A 63-character name still makes unique tokens within the field.
    EXPECT_EQ(onvif_media_delete_profile("n"), 0);
    // Deleting n just above removed the first profile created under that name, whose token is the
    // name itself, which frees the slot this long name takes.
    std::string longname(63, 'x');
    ASSERT_GE(onvif_media_create_profile(longname.c_str(), nullptr, &p), 0);
    EXPECT_EQ(onvif_media_delete_profile(p.token), 0);
}

// onvif_media_update_profile changes a slot in place through the callback, and save_main_profile
// keeps a copy as the stored profile. Deleting a different profile leaves that stored copy alone.
// A fixed profile is refused with ONVIF_DELETE_FIXED, and an unknown token gives
// ONVIF_DELETE_NONE.
TEST_F(OnvifProfileTest, DeleteKeepsTheStoredProfileOfAnother)
{
    ONVIF_PROFILE p;
    int slot = onvif_media_create_profile("kept", "kept", &p);
    ASSERT_EQ(slot, 2);
    ASSERT_EQ(onvif_media_update_profile(slot, [](ONVIF_PROFILE &q) { q.vencoder_config_index = 1; }), 0);
    ONVIF_PROFILE copy;
    ASSERT_EQ(onvif_media_profile_copy("kept", &copy), 0);
    save_main_profile(&copy);
    ASSERT_EQ(onvif_media_create_profile("other", "other", &p), 3);
    EXPECT_EQ(onvif_media_delete_profile("other"), 0);
    EXPECT_STREQ(stored().token, "kept") << "deleting another profile leaves the stored one";
    EXPECT_EQ(stored().vencoder_config_index, 1);
    EXPECT_EQ(onvif_media_delete_profile("0_PROFILE_WITH_THERMAL"), ONVIF_DELETE_FIXED);
    EXPECT_EQ(onvif_media_delete_profile("missing"), ONVIF_DELETE_NONE);

    // Rebuilding the table brings kept back from the stored record. Once kept is deleted the
    // record's token is cleared, so the next rebuild has only the two profiles it starts with.
    init_onvif_media();
    EXPECT_EQ(onvif_media_profile_copy("kept", &copy), 0) << "the stored profile comes back at start";
    EXPECT_EQ(onvif_media_delete_profile("kept"), 0);
    EXPECT_EQ(stored().token[0], 0) << "deleting the stored profile clears it";
    init_onvif_media();
    EXPECT_EQ(get_main_profile_number(), 2);
}

// A width of 1921 and the second set of values are each refused with -1, and c is not read after
// either call.
TEST(OnvifMedia, EncoderChangesAreCheckedFirst)
{
    ONVIF_VENCODER_CHANGE c;
    // width, height, frame rate, interval, bit rate, h264 given, profile, gov, quality
    EXPECT_EQ(get_main_vencoder_change(&c, 0, 0, 2, 1921, 1080, -1, -1, -1, 0, 0, 0, 4), -1);
    EXPECT_EQ(get_main_vencoder_change(&c, 0, 0, 2, 1920, 1080, 30, 1, 4096, 1, 3, 300, 4), -1);
    // For 1280 × 720 at 25 fps the codes come back as listed. A quality of 7 here and a quality of
    // 9 in the next call both give quality code 0.
    ASSERT_EQ(get_main_vencoder_change(&c, 0, 0, 2, 1280, 720, 25, 1, 2048, 1, 3, 25, 7), 0);
    EXPECT_EQ(c.resolution_code, 16);
    EXPECT_EQ(c.fps_code, 1);
    EXPECT_EQ(c.bitrate, 2048);
    EXPECT_EQ(c.profile_byte, 0);
    EXPECT_EQ(c.gov, 25);
    EXPECT_EQ(c.quality_code, 0);
    // The next call gives no resolution and a 16 kbit/s bit rate, so both come back as -1 in c.
    ASSERT_EQ(get_main_vencoder_change(&c, 0, 1, 0, -1, -1, 60, 2, 16, 0, 0, 0, 9), 0);
    EXPECT_EQ(c.resolution_code, -1) << "no resolution given";
    EXPECT_EQ(c.fps_code, 0) << "60 frames at interval 2 are 30 frames a second";
    EXPECT_EQ(c.bitrate, -1) << "a bit rate under 32 kbit/s is not taken";
    EXPECT_EQ(c.quality_code, 0) << "a quality above 7 gives the best code";
    EXPECT_EQ(c.jpeg, 1);
    EXPECT_EQ(c.gov, -1) << "H.264 settings are not taken for JPEG";
}

// Given -1, run_main_ptz_set_preset stores into the first free record and returns its index; a
// number past the table, such as 300, is refused. Names are cut to 62 characters on the way in.
// get_main_ptz_presetstring copies at most size - 2 characters, so a 12-byte buffer receives 10.
TEST_F(OnvifProfileTest, PresetRecords)
{
    for (auto &p : gInitVal.ptz_preset)
        p = INI_PTZ_PRESET{};
    EXPECT_EQ(run_main_ptz_set_preset(0, 300), -1);
    EXPECT_EQ(run_main_ptz_set_preset(0, -1), 0) << "without a number the first free record";
    EXPECT_EQ(run_main_ptz_set_preset(0, -1), 1);
    EXPECT_EQ(set_main_ptz_presetstring(0, 1, std::string(100, 'n').c_str()), 0);
    EXPECT_EQ(std::strlen(gInitVal.ptz_preset[1].name), 62u) << "names are cut at 62 characters";
    // The record is found by the cut 62-character name, not by the 100-character one that was
    // handed in.
    EXPECT_EQ(get_main_ptz_preset_num(0, std::string(62, 'n').c_str()), 1);
    char name[64];
    EXPECT_EQ(get_main_ptz_presetstring(0, 1, name, sizeof name), 1);
    EXPECT_EQ(std::string(name), std::string(62, 'n'));
    EXPECT_EQ(get_main_ptz_presetstring(0, 1, name, 12), 1);
    EXPECT_STREQ(name, "nnnnnnnnnn") << "at most size - 2 characters";
    // A free record, or an index outside the table, returns 0 and leaves the buffer as it was,
    // which the kept text shows.
    std::strcpy(name, "kept");
    EXPECT_EQ(get_main_ptz_presetstring(0, 5, name, sizeof name), 0) << "a free record";
    EXPECT_EQ(get_main_ptz_presetstring(0, 256, name, sizeof name), 0);
    EXPECT_EQ(get_main_ptz_presetstring(0, -1, name, sizeof name), 0);
    EXPECT_STREQ(name, "kept");
    // Records 0 and 1 were set above, so two are enabled.
    EXPECT_EQ(get_main_ptz_enabledpresetnum(0), 2);
    EXPECT_EQ(run_main_ptz_goto_preset(0, 5), -1) << "a free record";
    EXPECT_EQ(run_main_ptz_goto_preset(0, 1), 0);
    // Clearing a record marks it unused and resets its focus to -1.
    EXPECT_EQ(run_main_ptz_clear_preset(0, 1), 0);
    EXPECT_EQ(gInitVal.ptz_preset[1].used, 0);
    EXPECT_EQ(gInitVal.ptz_preset[1].focus, -1);
    EXPECT_EQ(run_main_ptz_clear_preset(0, 256), -1);
    // With every record marked used, a set with -1 finds no free record and returns -1.
    for (auto &p : gInitVal.ptz_preset)
        p.used = 1;
    EXPECT_EQ(run_main_ptz_set_preset(0, -1), -1) << "every record in use";
}

// For each kind, the typed count and accessors must return the same rows as the generic ones that
// take the kind. By-token lookups write the row's index into the out parameter when one is given,
// and return null for an unknown or null token.
TEST(OnvifMedia, TypedTablesAgreeWithTheTablesByKind)
{
    struct Case
    {
        int kind;
        int (*number)();
        const ONVIF_MEDIA_CONFIG *(*by_index)(int);
        const ONVIF_MEDIA_CONFIG *(*by_token)(int *, const char *);
    } cases[] = {
        {ONVIF_KIND_VSOURCE, get_main_vsource_config_number, [](int i) -> const ONVIF_MEDIA_CONFIG * { return get_main_vsource_config_by_index(i); },
         [](int *x, const char *t) -> const ONVIF_MEDIA_CONFIG * { return get_main_vsource_config_by_token(x, t); }},
        {ONVIF_KIND_VENCODER, get_main_vencoder_config_number, [](int i) -> const ONVIF_MEDIA_CONFIG * { return get_main_vencoder_config_by_index(i); },
         [](int *x, const char *t) -> const ONVIF_MEDIA_CONFIG * { return get_main_vencoder_config_by_token(x, t); }},
        {ONVIF_KIND_ASOURCE, get_main_asource_config_number, [](int i) -> const ONVIF_MEDIA_CONFIG * { return get_main_asource_config_by_index(i); },
         [](int *x, const char *t) -> const ONVIF_MEDIA_CONFIG * { return get_main_asource_config_by_token(x, t); }},
        {ONVIF_KIND_AENCODER, get_main_aencoder_config_number, [](int i) -> const ONVIF_MEDIA_CONFIG * { return get_main_aencoder_config_by_index(i); },
         [](int *x, const char *t) -> const ONVIF_MEDIA_CONFIG * { return get_main_aencoder_config_by_token(x, t); }},
        {ONVIF_KIND_AOUTPUT, get_main_aoutput_config_number, [](int i) -> const ONVIF_MEDIA_CONFIG * { return get_main_aoutput_config_by_index(i); },
         [](int *x, const char *t) -> const ONVIF_MEDIA_CONFIG * { return get_main_aoutput_config_by_token(x, t); }},
        {ONVIF_KIND_ADECODER, get_main_adecoder_config_number, [](int i) -> const ONVIF_MEDIA_CONFIG * { return get_main_adecoder_config_by_index(i); },
         [](int *x, const char *t) -> const ONVIF_MEDIA_CONFIG * { return get_main_adecoder_config_by_token(x, t); }},
        {ONVIF_KIND_METADATA, get_main_metadata_config_number, [](int i) -> const ONVIF_MEDIA_CONFIG * { return get_main_metadata_config_by_index(i); },
         [](int *x, const char *t) -> const ONVIF_MEDIA_CONFIG * { return get_main_metadata_config_by_token(x, t); }},
    };
    // c.kind indexes this array directly, so each kind constant used in the cases must stay below
    // eight.
    const int counts[] = {1, 2, 1, 4, 1, 1, 0, 4};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.kind);
        ASSERT_EQ(c.number(), counts[c.kind]);
        ASSERT_EQ(c.number(), get_main_config_number(c.kind));
        for (int i = 0; i < c.number(); ++i)
        {
            const ONVIF_MEDIA_CONFIG *row = c.by_index(i);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row, get_main_config_by_index(c.kind, i));
            int index = -1;
            EXPECT_EQ(c.by_token(&index, row->token), row);
            EXPECT_EQ(index, i);
        }
        // Index -1 and one past the count both return null.
        EXPECT_EQ(c.by_index(-1), nullptr);
        EXPECT_EQ(c.by_index(c.number()), nullptr);
        EXPECT_EQ(c.by_token(nullptr, "NO_SUCH_TOKEN"), nullptr);
        EXPECT_EQ(c.by_token(nullptr, nullptr), nullptr);
    }
    EXPECT_STREQ(get_main_vencoder_config_by_index(1)->token, "1_SECONDARY1_VIDEO_ENCODER_CONFIG_WITH_AUDIO");
    EXPECT_EQ(get_main_vencoder_config_by_index(1)->stream, 1);
    EXPECT_EQ(get_main_metadata_config_by_index(3)->multicast_port, 64906);
    ASSERT_EQ(get_main_asource_number(), 1);
    EXPECT_STREQ(get_main_asource_by_index(0)->token, "0_AUDIO_SOURCE");
    EXPECT_EQ(get_main_asource_by_index(0)->channels, 2);
    EXPECT_EQ(get_main_asource_by_index(1), nullptr);
    ASSERT_EQ(get_main_aoutput_number(), 1);
    int index = -1;
    EXPECT_EQ(get_main_aoutput_by_token(&index, "0_AUDIO_OUTPUT"), get_main_aoutput_by_index(0));
    EXPECT_EQ(index, 0);
    // An audio source token is not found among audio outputs, so the output lookup searches only
    // its own table.
    EXPECT_EQ(get_main_aoutput_by_token(nullptr, "0_AUDIO_SOURCE"), nullptr);
    // get_main_ch_by_aoutput_index gives the output row's id, or -1 for any index other than the
    // single row 0.
    EXPECT_EQ(get_main_ch_by_aoutput_index(0), get_main_aoutput_by_index(0)->id);
    EXPECT_EQ(get_main_ch_by_aoutput_index(1), -1);
    EXPECT_EQ(get_main_ch_by_aoutput_index(-1), -1);
}

namespace
{
// Entries of a list of the media model up to its first negative one.
std::vector<int> listed(const int32_t *list, int max)
{
    // Stops at max entries or at the first negative one, whichever comes first, so a list filled
    // to max is read without going past its end.
    std::vector<int> out;
    for (int i = 0; i < max && list[i] >= 0; ++i)
        out.push_back(list[i]);
    return out;
}
} // namespace

// Each kind's option table must have the expected number of rows, with null outside them. Each
// configuration's option_rows must be non-empty, and the first configuration of each kind must
// list exactly the rows given here.
TEST_F(OnvifProfileTest, OptionRowsByKindAndTheConfigurationsThatListThem)
{
    struct Case
    {
        int kind;
        int (*number)();
        const void *(*by_index)(int);
        int rows;
        std::vector<int> listed_by_first_config;
    } cases[] = {
        {ONVIF_KIND_VSOURCE, get_main_vsource_config_option_number,
         [](int i) -> const void * { return get_main_vsource_config_option_by_index(i); }, 1, {0}},
        {ONVIF_KIND_VENCODER, get_main_vencoder_config_option_number,
         [](int i) -> const void * { return get_main_vencoder_config_option_by_index(i); }, 2, {0}},
        {ONVIF_KIND_ASOURCE, get_main_asource_config_option_number,
         [](int i) -> const void * { return get_main_asource_config_option_by_index(i); }, 1, {0}},
        {ONVIF_KIND_AENCODER, get_main_aencoder_config_option_number,
         [](int i) -> const void * { return get_main_aencoder_config_option_by_index(i); }, 2, {0, 1}},
        {ONVIF_KIND_AOUTPUT, get_main_aoutput_config_option_number,
         [](int i) -> const void * { return get_main_aoutput_config_option_by_index(i); }, 1, {0}},
        {ONVIF_KIND_ADECODER, get_main_adecoder_config_option_number,
         [](int i) -> const void * { return get_main_adecoder_config_option_by_index(i); }, 2, {0, 1}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.kind);
        ASSERT_EQ(c.number(), c.rows);
        for (int i = 0; i < c.rows; ++i)
            EXPECT_NE(c.by_index(i), nullptr);
        EXPECT_EQ(c.by_index(-1), nullptr);
        EXPECT_EQ(c.by_index(c.rows), nullptr);
        // Every configuration of the kind lists only rows its option table has.
        for (int i = 0; i < get_main_config_number(c.kind); ++i)
        {
            // ONVIF_OPTION_ROWS bounds the read, so a full list needs no negative entry.
            std::vector<int> rows = listed(get_main_config_by_index(c.kind, i)->option_rows, ONVIF_OPTION_ROWS);
            ASSERT_FALSE(rows.empty());
            for (int row : rows)
                EXPECT_LT(row, c.rows);
            if (i == 0)
            {
                EXPECT_EQ(rows, c.listed_by_first_config);
            }
        }
    }
    // The second video encoder configuration lists only row 1, the JPEG secondary, while the first
    // metadata configuration lists no option row at all.
    EXPECT_EQ(listed(get_main_vencoder_config_by_index(1)->option_rows, ONVIF_OPTION_ROWS), std::vector<int>{1});
    EXPECT_TRUE(listed(get_main_metadata_config_by_index(0)->option_rows, ONVIF_OPTION_ROWS).empty());
    EXPECT_EQ(get_main_vsource_config_by_index(0)->guaranteed_instances, 1);

    // Video source: bounds fixed at the model's maximum resolution.
    const ONVIF_VIDEO_SOURCE *src = get_main_vsource_by_index(0);
    ASSERT_GT(src->width, 0);
    const ONVIF_VIDEO_SOURCE_OPTION *vs = get_main_vsource_config_option_by_index(0);
    EXPECT_EQ(listed(vs->source_list, 8), std::vector<int>{0});
    // The width and height ranges are pinned to the source's own size, and the x offset can only
    // be 0.
    EXPECT_EQ(vs->width_range[0], src->width);
    EXPECT_EQ(vs->width_range[1], src->width);
    EXPECT_EQ(vs->height_range[0], src->height);
    EXPECT_EQ(vs->height_range[1], src->height);
    EXPECT_EQ(vs->x_range[1], 0);
    ONVIF_INT_RECTANGLE area{-1, -1, -1, -1};
    // get_main_cur_vinput_resolution_by_index fills the whole frame of input 0; a null rectangle
    // returns -1.
    ASSERT_EQ(get_main_cur_vinput_resolution_by_index(&area), 0);
    EXPECT_EQ(area.x, 0);
    EXPECT_EQ(area.y, 0);
    EXPECT_EQ(area.width, src->width);
    EXPECT_EQ(area.height, src->height);
    EXPECT_EQ(get_main_cur_vinput_resolution_by_index(nullptr), -1);
    ONVIF_INT_RECTANGLE by_ch{-1, -1, -1, -1};
    ASSERT_EQ(get_main_cur_vinput_resolution_by_ch(&by_ch, 0), 0);
    EXPECT_EQ(std::tuple(by_ch.x, by_ch.y, by_ch.width, by_ch.height),
              std::tuple(area.x, area.y, area.width, area.height));
    ONVIF_INT_RECTANGLE other{7, 7, 7, 7};
    // Channel 1 returns 0 but writes nothing, so the 7s stay.
    ASSERT_EQ(get_main_cur_vinput_resolution_by_ch(&other, 1), 0);
    EXPECT_EQ(std::tuple(other.x, other.y, other.width, other.height), std::tuple(7, 7, 7, 7))
        << "only input 0 exists";
    EXPECT_EQ(get_main_cur_vinput_resolution_by_ch(nullptr, 0), -1);
    EXPECT_EQ(set_main_vsource(get_main_vsource_config_by_index(0), 0, 30.0f), 0);

    // Video encoders: H.264 primary and JPEG secondary, each over its stream's list.
    struct Vencoder
    {
        int encoding, stream, gov_max, fps_max, bitrate_max;
    } vencoders[] = {{2, 0, 30, 30, 10240}, {0, 1, 255, 60, 4096}};
    for (int row = 0; row < 2; ++row)
    {
        SCOPED_TRACE(row);
        const ONVIF_VIDEO_ENCODER_OPTION *o = get_main_vencoder_config_option_by_index(row);
        EXPECT_EQ(o->encoding, vencoders[row].encoding);
        EXPECT_EQ(o->stream, vencoders[row].stream);
        // The encoder's resolution list must be the very array that get_max_resoultion_index
        // selects for its stream, compared by pointer, not a copy.
        int list = get_max_resoultion_index(o->stream);
        ASSERT_GE(list, 0);
        ASSERT_LT(list, RESOLUTION_LIST_COUNT);
        EXPECT_EQ(o->resolutions, resolution_list[list]);
        EXPECT_GE(o->resolutions[0], 0);
        // Both encoders list H.264 profile values 3, then 0. Their bit rates start at 32, the same
        // bound below which get_main_vencoder_change takes no bit rate.
        EXPECT_EQ(listed(o->h264_profiles, 4), (std::vector<int>{3, 0}));
        EXPECT_EQ(o->quality_range[1], 7);
        EXPECT_EQ(o->gov_length_range[1], vencoders[row].gov_max);
        EXPECT_EQ(o->frame_rate_range[1], vencoders[row].fps_max);
        EXPECT_EQ(o->bitrate_range[0], 32);
        EXPECT_EQ(o->bitrate_range[1], vencoders[row].bitrate_max);
    }

    // Audio codecs: G711 64/8 on both sides; AAC 32 (the stand-in input gives
    // no rate), 44, 48 kHz for the encoder and 32 for the decoder.
    check_media_audio_cur_sampling_rate();
    // These rows are read only after check_media_audio_cur_sampling_rate has run, and the expected
    // rates are the ones found after that call.
    struct Codec
    {
        const ONVIF_AUDIO_CODEC_OPTION *row;
        int encoding;
        std::vector<int> bitrates, samplerates;
    } codecs[] = {
        {get_main_aencoder_config_option_by_index(0), 0, {64}, {8}},
        {get_main_aencoder_config_option_by_index(1), 2, {64, 128}, {32, 44, 48}},
        {get_main_adecoder_config_option_by_index(0), 0, {64}, {8}},
        {get_main_adecoder_config_option_by_index(1), 2, {64, 128}, {32}},
    };
    for (const auto &c : codecs)
    {
        EXPECT_EQ(c.row->encoding, c.encoding);
        // Bit rates are read up to 4 entries and sample rates up to 5, the list sizes passed to
        // listed.
        EXPECT_EQ(listed(c.row->bitrates, 4), c.bitrates);
        EXPECT_EQ(listed(c.row->samplerates, 5), c.samplerates);
    }
    EXPECT_EQ(listed(get_main_asource_config_option_by_index(0)->source_list, 5), std::vector<int>{0});
    const ONVIF_AUDIO_OUTPUT_OPTION *ao = get_main_aoutput_config_option_by_index(0);
    EXPECT_EQ(listed(ao->output_list, 5), std::vector<int>{0});
    EXPECT_EQ(ao->output_level_range[0], 0);
    // The audio output level range is 0 to 31.
    EXPECT_EQ(ao->output_level_range[1], 31);
}

// get_media_count counts up to the first negative entry and never past 128, so a 200-entry list
// without one counts 128, and a null list counts 0. The first encoder's H.264 profile list holds 3
// and 0, so it counts 2.
TEST(OnvifMedia, ListCountStopsAtTheFirstNegativeEntryOr128)
{
    std::vector<int32_t> list(200, 3);
    EXPECT_EQ(get_media_count(list.data()), 128);
    list[5] = -1;
    EXPECT_EQ(get_media_count(list.data()), 5);
    list[0] = -7;
    EXPECT_EQ(get_media_count(list.data()), 0);
    EXPECT_EQ(get_media_count(nullptr), 0);
    // The model's own lists count as the option answers read them.
    EXPECT_EQ(get_media_count(get_main_vencoder_config_option_by_index(0)->h264_profiles), 2);
}

// PTZ channel 0 is device channel 1. Preset positions read as zeros, the current position returns
// -1, and relative moves are reported as supported. Preset tours are answered without being
// stored: create echoes the name, get returns null, and set, run and remove return 0, while the
// token list stays empty.
TEST_F(OnvifProfileTest, PtzAdapterAndPresetTours)
{
    EXPECT_EQ(get_main_ptz_channel(0), 1);
    EXPECT_EQ(get_main_ptz_presetnum(0), ONVIF_PTZ_PRESETS);
    float pan = 9, tilt = 9, zoom = 9;
    EXPECT_EQ(get_main_ptz_preset_position(0, 3, &pan, &tilt, &zoom), 0);
    EXPECT_EQ(pan + tilt + zoom, 0.0f) << "preset positions are not tracked";
    EXPECT_EQ(get_main_ptz_current_position(0, &pan, &tilt, &zoom), -1);
    EXPECT_EQ(get_main_ptz_support_relative(0), 1);
    EXPECT_EQ(run_main_ptz_move_pt(0, 0.5f, 0.5f, 0), 0);
    EXPECT_EQ(is_support_presettour(0), 1);
    EXPECT_STREQ(get_main_presettour_token(0), "") << "no tour exists";
    EXPECT_STREQ(get_main_presettour_create(0, "t1"), "t1");
    EXPECT_EQ(get_main_presettour(0, ""), nullptr);
    ONVIF_PRESET_TOUR tour{};
    EXPECT_EQ(set_main_presettour(0, &tour), 0);
    EXPECT_EQ(run_main_presettour(0, "", 0), 0);
    EXPECT_EQ(remove_main_presettour(0, ""), 0);
    EXPECT_STREQ(get_main_presettour_token(0), "") << "a tour handed over is not kept";
}

TEST_F(OnvifProfileTest, ImagingAndSerialAdapter)
{
    // Ranges: brightness, contrast, saturation 0..255; other kinds untouched.
    for (int kind = 0; kind < 4; ++kind)
    {
        // Both outputs start at -7, so a kind the call does not handle is seen to leave them
        // unwritten.
        float lo = -7, hi = -7;
        get_main_imaging_option_range(kind, &lo, &hi);
        EXPECT_EQ(lo, kind < 3 ? 0.0f : -7.0f) << kind;
        EXPECT_EQ(hi, kind < 3 ? 255.0f : -7.0f) << kind;
    }
    gInitVal.cam_image.cam_brightness = 10;
    gInitVal.cam_image.cam_contrast = 20;
    gInitVal.cam_image.cam_saturation = 30;
    ONVIF_IMAGING_BCS v;
    // Brightness, contrast and saturation are read straight from cam_image as floats, while
    // sharpness comes back negative.
    get_main_imaging_bcs(&v, 0);
    EXPECT_EQ(v.brightness, 10.0f);
    EXPECT_EQ(v.contrast, 20.0f);
    EXPECT_EQ(v.saturation, 30.0f);
    EXPECT_LT(v.sharpness, 0.0f) << "sharpness is not available";
    ONVIF_IMAGING_FOCUS f{1, 0.5f, -2.0f, 3.0f}, back{};
    // The focus settings round-trip, with every field read back unchanged for channel 0.
    set_main_imaging_focus(&f);
    get_main_imaging_focus(&back, 0);
    EXPECT_EQ(back.mode, 1);
    EXPECT_EQ(back.default_speed, 0.5f);
    EXPECT_EQ(back.near_limit, -2.0f);
    EXPECT_EQ(back.far_limit, 3.0f);
    EXPECT_EQ(get_main_imaging_videostatus(), 1) << "no video loss reported";
    EXPECT_EQ(get_main_imaging_blc_mode(), 0);
    EXPECT_EQ(get_main_imaging_ir_cut_filter(), nullptr);
    int wb = 5;
    // get_main_imaging_wb returns the very pointer it was handed.
    EXPECT_EQ(get_main_imaging_wb(&wb), &wb);

    // Serial port 1 with the stored indexes baud 2, parity 1, data bits 3,
    // stop bits 0, type 2; an index past a table gives its first entry.
    uint8_t *rec = reinterpret_cast<uint8_t *>(&gInitVal);
    // The serial settings are written as single bytes at fixed offsets into the settings record
    // rather than through its field names. The expected values are the table entries those indexes
    // select.
    rec[1783] = 2;
    rec[1787] = 1;
    rec[1785] = 3;
    rec[1789] = 0;
    rec[1781] = 2;
    ONVIF_SERIAL_CONFIG c{};
    ASSERT_EQ(get_main_serial_config(1, &c), 0);
    EXPECT_EQ(c.baud_rate, 9600);
    EXPECT_EQ(c.parity, 1);
    EXPECT_EQ(c.character_length, 8);
    EXPECT_EQ(c.stop_bit, 1.0f);
    EXPECT_EQ(c.type, 4);
    rec[1782] = 7;
    rec[1784] = 9;
    // After the two bytes just written, port 0 reads baud 230400 from index 7. From an index past
    // the data-bit table it falls back to that table's first entry, 5.
    ASSERT_EQ(get_main_serial_config(0, &c), 0);
    EXPECT_EQ(c.baud_rate, 230400) << "index 7 is the 230400 the settings accept";
    EXPECT_EQ(c.character_length, 5);
    // Only ports 0 and 1 exist, so port 2 is refused, and the count is 2.
    EXPECT_EQ(get_main_serial_config(2, &c), -1);
    EXPECT_EQ(get_main_serialport_number(), 2);
    EXPECT_EQ(set_main_serial_config(0, &c), 0);
    uint8_t reply[16];
    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(main_to_onvif_sendserial(1, data, sizeof data, reply, sizeof reply, 1000, 3), 0) << "no reply bytes";
}
