// The settings record: layout, descriptor table, static defaults and the
// per-field load checks.
#include "initval.h"
#include "initval_fields.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>

namespace
{
// Copies sizeof(T) bytes from byte offset off of the record with memcpy, so a value can be read at
// any offset without alignment or aliasing trouble; nothing checks that off plus sizeof(T) stays
// inside the record.
template <typename T> T raw(const INIT_VAL &r, uint32_t off)
{
    T v;
    std::memcpy(&v, reinterpret_cast<const uint8_t *>(&r) + off, sizeof v);
    return v;
}
// Writes v's bytes at byte offset off, the mirror of raw, with the same unchecked bound.
template <typename T> void put(INIT_VAL &r, uint32_t off, T v)
{
    std::memcpy(reinterpret_cast<uint8_t *>(&r) + off, &v, sizeof v);
}
// Returned by value, so every test gets its own fresh copy of the static defaults.
INIT_VAL defaults()
{
    INIT_VAL d;
    INI_BuildStaticDefaults(&d);
    return d;
}
} // namespace

// Walks the descriptor table in its stored order, so the overlap check only holds if the table is
// sorted by offset apart from fields nested inside an area.
TEST(InitValTable, FieldsAreDisjointUniqueAndInsideTheirPage)
{
    std::set<std::string> names;
    // The end of the last field that is not nested in an area; nested fields never advance it.
    uint32_t end = 0;
    const INI_FIELD *area = nullptr;
    for (const INI_FIELD &f : INI_Fields())
    {
        EXPECT_TRUE(names.insert(f.name).second) << "duplicate " << f.name;
        ASSERT_GT(f.size, 0u) << f.name;
        ASSERT_LE(f.offset + f.size, INIT_VAL_SIZE) << f.name;
        INI_PAGE_AREA pa = INI_PageArea(f.page);
        EXPECT_GE(f.offset, pa.offset) << f.name;
        EXPECT_LE(f.offset + f.size, pa.offset + pa.size) << f.name;
        // A field lying wholly inside the latest INI_F_AREA field is exempt from the overlap
        // check: with an area at 100 of size 50, end is already 150, so a member at 110 would
        // otherwise fail.
        bool inside_area = area && f.offset >= area->offset && f.offset + f.size <= area->offset + area->size;
        if (!inside_area)
        {
            EXPECT_GE(f.offset, end) << f.name << " overlaps the field before it";
        }
        // The area is recorded only after its own check, so the area field itself must still start
        // at or after the previous end.
        if (f.flags & INI_F_AREA)
            area = &f;
        if (!inside_area)
            end = f.offset + f.size;
        // The lookup must return the table entry itself, not an equal copy, so no name can resolve
        // to a second entry.
        EXPECT_EQ(INI_FindField(f.name), &f);
    }
    EXPECT_EQ(INI_FindField("NO_SUCH_KEY"), nullptr);
}

TEST(InitValTable, PagesCoverTheRecordWithoutGaps)
{
    // Pages are laid out in this order, not numerically: page 10 sits between 7 and 8, and page 9
    // does not appear because its area is empty.
    const int order[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 8, 11, 12, 13};
    uint32_t next = 0;
    for (int p : order)
    {
        INI_PAGE_AREA a = INI_PageArea(p);
        // Each page must begin exactly where the previous one ended, so a gap or an overlap of
        // even one byte fails here.
        EXPECT_EQ(a.offset, next) << "page " << p;
        next = a.offset + a.size;
    }
    EXPECT_EQ(next, INIT_VAL_SIZE);
    EXPECT_EQ(INI_PageArea(9).size, 0u);
}

// Reads defaults by raw offset, so a layout shift of any field shows up even if names still match.
TEST(InitValDefaults, ValuesAtTheirOffsets)
{
    INIT_VAL d = defaults();
    EXPECT_EQ(raw<uint8_t>(d, 0), 0x5A);
    EXPECT_EQ(raw<uint8_t>(d, 1), 0xA5);
    EXPECT_EQ(raw<uint8_t>(d, 5), 1);
    EXPECT_EQ(raw<uint8_t>(d, 57), 69);
    EXPECT_STREQ(reinterpret_cast<const char *>(&d) + 60, "pool.ntp.org");
    EXPECT_EQ(raw<uint32_t>(d, 288), 0xFFFF0000u); // x0 0, y0 0, x1 255, y1 255
    EXPECT_EQ(raw<uint16_t>(d, 316), 6144);
    EXPECT_EQ(raw<uint16_t>(d, 404), 608);
    EXPECT_EQ(raw<uint8_t>(d, 320), 255);
    EXPECT_EQ(raw<uint8_t>(d, 373), 255);
    EXPECT_EQ(raw<uint16_t>(d, 486), 2280);
    EXPECT_EQ(raw<uint32_t>(d, 524), 0xC0A80064u);
    EXPECT_EQ(raw<uint32_t>(d, 532), 0xFFFFFF00u);
    EXPECT_EQ(raw<uint8_t>(d, 537), 255);
    EXPECT_EQ(raw<uint16_t>(d, 544), 8022);
    EXPECT_EQ(raw<uint32_t>(d, 640), 0xE00A0000u);
    EXPECT_EQ(raw<uint16_t>(d, 738), 80);
    EXPECT_EQ(raw<uint16_t>(d, 838), 554);
    EXPECT_STREQ(reinterpret_cast<const char *>(&d) + 896, "ch0.sdp");
    EXPECT_EQ(raw<uint16_t>(d, 1090), 443);
    EXPECT_EQ(raw<uint8_t>(d, 1712), 64);
    EXPECT_EQ(raw<uint8_t>(d, 1790), 88);
    EXPECT_EQ(raw<uint16_t>(d, 1800), 0xF619);
    EXPECT_EQ(raw<uint8_t>(d, 1812), 75);
    EXPECT_EQ(raw<uint8_t>(d, 2851), 1); // last schedule byte
    EXPECT_STREQ(reinterpret_cast<const char *>(&d) + 3676, "wvk70396");
    EXPECT_EQ(raw<uint16_t>(d, 3740), 7001);
    EXPECT_EQ(raw<uint8_t>(d, 3970), 1);
    EXPECT_EQ(raw<uint8_t>(d, 4234), 3);
    EXPECT_EQ(raw<uint8_t>(d, 4303), 2);
    EXPECT_EQ(raw<uint8_t>(d, 4925), 105);
    EXPECT_EQ(raw<uint8_t>(d, 5100), 128);
    EXPECT_EQ(raw<uint8_t>(d, 5104), 0);
    EXPECT_EQ(raw<uint32_t>(d, 5824), 0x10203040u);
    EXPECT_EQ(raw<int32_t>(d, 26312), -1);
    EXPECT_EQ(raw<uint32_t>(d, 26320), 0x50607080u);
    // Offset arithmetic: the entry at index 3 of 176-byte records starting at 27404, four bytes
    // in.
    EXPECT_EQ(raw<int32_t>(d, 27404 + 176 * 3 + 4), 36000);
    EXPECT_EQ(raw<int32_t>(d, 27404 + 84), 30);
    EXPECT_EQ(raw<uint8_t>(d, 28108 + 23), 1);
    EXPECT_EQ(raw<uint8_t>(d, 29377), 2);
    EXPECT_EQ(raw<uint8_t>(d, 31763), 5);
    EXPECT_DOUBLE_EQ(raw<double>(d, 36888), 1923.62279);
    EXPECT_EQ(raw<int32_t>(d, 37028), 20);
    // The tenth of the 6-byte entries from 37032, read as its first and second 16-bit words.
    EXPECT_EQ(raw<uint16_t>(d, 37032 + 6 * 9), 140);
    EXPECT_EQ(raw<uint16_t>(d, 37032 + 6 * 9 + 2), 80);
    EXPECT_DOUBLE_EQ(raw<double>(d, 37144), -10.0);
    EXPECT_EQ(raw<int16_t>(d, 37190), 480);
    EXPECT_EQ(raw<uint16_t>(d, 37198), 9);
}

TEST(InitValFields, FormatAndParseRoundTrip)
{
    INIT_VAL r = defaults();
    // Accepted texts must format back unchanged, except hex input such as "0x01", which formats as
    // decimal "1". SYS_SYSTEMID takes 15 characters but not 16, keeps escapes like \n and \x01 in
    // their escaped form, and refuses an unknown escape such as \q. A schedule needs its full 24
    // digits.
    struct Case
    {
        const char *name, *text;
        bool ok;
    } cases[] = {
        {"NET_LOCALIP", "10.1.2.3", true},       {"NET_LOCALIP", "10.1.2", false},
        {"NET_LOCALIP", "10.1.2.256", false},    {"NET_HTTPPORT", "8080", true},
        {"NET_HTTPPORT", "65536", false},        {"NET_HTTPPORT", "-1", false},
        {"SYS_MODE", "0x01", true},              {"SYS_MODE", "1x", false},
        {"NET_THERMAL_E", "0.95", true},         {"NET_THERMAL_E", "nan", false},
        {"SYS_SYSTEMID", "fifteen-chars..", true}, {"SYS_SYSTEMID", "sixteen-chars...", false},
        {"SYS_SYSTEMID", "a\\nb\\x01", true},    {"SYS_SYSTEMID", "bad\\q", false},
        {"SER_SEN1SCHESUN", "000000000000111111111111", true}, {"SER_SEN1SCHESUN", "01", false},
        {"NET_MAC", "00:11:22:aa:bb:cc", true},  {"NET_MAC", "00-11-22-aa-bb-cc", false},
        {"ptz_preset3_focus", "-1", true},       {"NET_THERMAL_CMOS_SCALEX", "-40000", false},
    };
    for (const Case &c : cases)
    {
        const INI_FIELD *f = INI_FindField(c.name);
        ASSERT_NE(f, nullptr) << c.name;
        // The snapshot taken before the parse lets a refused value be checked for leaving the
        // record byte-for-byte unchanged, with no partial write.
        INIT_VAL before = r;
        int rc = INI_ParseField(&r, *f, c.text);
        EXPECT_EQ(rc == 0, c.ok) << c.name << "=" << c.text;
        if (c.ok)
            EXPECT_EQ(INI_FormatField(&r, *f), std::string(c.text).starts_with("0x") ? "1" : c.text) << c.name;
        else
            EXPECT_EQ(std::memcmp(&before, &r, sizeof r), 0) << c.name << " changed on a refused value";
    }
    const INI_FIELD *pass = INI_FindField("EVT_RQVMSPASS");
    // With false as the third argument, the password field formats as "***" instead of its stored
    // text.
    EXPECT_EQ(INI_FormatField(&r, *pass, false), "***");
}

// One load-check rule per row: the stored value and what it must load as.
TEST(InitValLoadCheck, PerFieldRules)
{
    // Rows with the same name chart a rule's bounds. VID_FRAMERATE keeps 11 and 101 through 185
    // but loads 12, 100 and 186 as 0. NET_HTTPPORT keeps 80 and 1025 but loads 0 and 1024 as 80.
    struct Case
    {
        const char *name;
        int64_t stored, loaded;
    } cases[] = {
        {"SYS_MODE", 2, 0},          {"SYS_MODE", 1, 1},
        {"SYS_PROTOCOL", 5, 0},      {"SYS_ISIPCAM", 0, 1},
        {"SYS_TIMEZONE", 83, 69},    {"SYS_TIMEZONE", 82, 82},
        {"SYS_LANGUAGE", 16, 0},     {"SYS_LANGUAGE", 17, 0},
        {"SYS_LANGUAGE", 18, 0},     {"SYS_LANGUAGE", 15, 15},
        {"SYS_LOGINAUTHTYPE", 1, 0}, {"VID_RESOLUTION", 64, 8},
        {"VID_DUALRESOLUTION", 200, 8}, {"VID_TRIPLERESOLUTION1", 64, 0},
        {"VID_FRAMERATE", 100, 0},   {"VID_FRAMERATE", 12, 0},
        {"VID_FRAMERATE", 101, 101}, {"VID_FRAMERATE", 185, 185},
        {"VID_FRAMERATE", 186, 0},   {"VID_FRAMERATE", 11, 11},
        {"VID_DUALFRAMERATE", 100, 100}, {"VID_DUALFRAMERATE", 160, 160},
        {"VID_DUALFRAMERATE", 161, 0}, {"VID_DUALFRAMERATE", 99, 0},
        {"VID_BANDWIDTH", 0, 6144},  {"VID_DUALBANDWIDTH", 4097, 1024},
        {"VID_MDTHRESHOLD", 11, 5},  {"VID_H264PROFILE", 0, 1},
        {"VID_DUALH264PROFILE", 2, 1}, {"VID_INPUTFORMAT", 0, 608},
        {"AUD_BITRATE", 4, 0},       {"AUD_RECVPORT", 0, 2280},
        {"NET_HTTPPORT", 1024, 80},  {"NET_HTTPPORT", 1025, 1025},
        {"NET_HTTPPORT", 80, 80},    {"NET_HTTPPORT", 0, 80},
        {"NET_HTTPSPORT", 500, 443}, {"NET_RTSPPORT", 555, 554},
        {"NET_RTSPPORT", 8554, 8554}, {"NET_FLOWCONTROLMODE", 3, 0},
        {"NET_FLOWCONTROLMODE", 1, 1}, {"NET_BASEPORT", 0, 2222},
        {"NET_TTL", 0, 64},          {"NET_RTPRECVRES", 18, 0},
        {"SER_DIRECTKEYBOARD", 1, 0}, {"ser_word_1800", 0, 0xF619},
        {"EVT_EMAILJPEGFRAME", 0, 1}, {"EVT_EMAILJPEGFRAME", 7, 1},
        {"EVT_EMAILJPEGFRAME", 6, 6}, {"EVT_FTPJPEGINTERVAL", 7, 1},
        {"EVT_PRETIME", 4, 0},       {"EVT_POSTTIME", 0, 2},
        {"rec_mode_4303", 6, 2},     {"rec_mode_4327", 0, 2},
        {"cam_cleared_4804", 7, 0},  {"cam_4925", 19, 105},
        {"cam_4925", 20, 20},        {"cam_4820", 0, 1},
        {"etc_value_31760", 11, 5},  {"NET_THERMAL_COLORBAR", 12, 2},
        {"NET_THERMAL_COLORBAR", 11, 11},
    };
    INIT_VAL def = defaults();
    for (const Case &c : cases)
    {
        const INI_FIELD *f = INI_FindField(c.name);
        ASSERT_NE(f, nullptr) << c.name;
        // Each row starts from fresh defaults, so only the one field under test differs and no
        // other field's check can interfere.
        INIT_VAL r = def;
        INI_SetInt(&r, *f, c.stored);
        // The checks run over the whole record in one call, given the defaults as a second record.
        INI_ApplyFieldChecks(&r, &def);
        EXPECT_EQ(INI_GetInt(&r, *f), c.loaded) << c.name << " stored as " << c.stored;
    }
}

TEST(InitValLoadCheck, TextsAreTerminated)
{
    INIT_VAL def = defaults();
    INIT_VAL r = def;
    // Each text is filled to its last byte with no terminator, as a corrupt stored record could
    // be.
    std::memset(r.SYS_SYSTEMID, 'A', sizeof r.SYS_SYSTEMID);
    std::memset(r.SYS_SERIALNUMBER, 'S', sizeof r.SYS_SERIALNUMBER);
    std::memset(r.EVT_RQVMSCAPTION, 'c', sizeof r.EVT_RQVMSCAPTION);
    std::memset(r.onvif_scopes, 'x', sizeof r.onvif_scopes);
    std::memset(r.ptz_preset[255].name, 'n', sizeof r.ptz_preset[255].name);
    INI_ApplyFieldChecks(&r, &def);
    // A 15-character result shows the check put a NUL in the field's final byte rather than
    // clearing the text.
    EXPECT_EQ(std::string(r.SYS_SYSTEMID), std::string(15, 'A'));
    EXPECT_EQ(std::strlen(r.SYS_SERIALNUMBER), 16u);
    EXPECT_EQ(std::strlen(r.EVT_RQVMSCAPTION), 27u);
    // Both rows of onvif_scopes are terminated separately, each within its own row.
    EXPECT_EQ(std::strlen(r.onvif_scopes[0]), 63u);
    EXPECT_EQ(std::strlen(r.onvif_scopes[1]), 63u);
    // Index 255 covers the last preset, so the check must reach the end of the array.
    EXPECT_EQ(std::strlen(r.ptz_preset[255].name), 63u);
}
