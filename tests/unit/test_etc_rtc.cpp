// Real-time clock, time-zone handling and the I2C port against the simulated
// DS1307 on bus 2.
#include "board_sim.h"
#include "devroot.h"
#include "qx_etc.h"
#include "sysclock.h"
#include "test_support.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace
{
std::atomic<int> g_events{0};
void count_event(int32_t event, int32_t, int32_t)
{
    if (event == ETC_EVENT_TIME_CHANGED)
        ++g_events;
}

uint32_t pack_time(int h, int m, int s, int wday = 0) { return s | m << 8 | h << 16 | wday << 24; }
uint32_t pack_date(int year, int mon1, int day) { return day | (mon1 - 1) << 8 | (year % 100) << 16 | 20 << 24; }

time_t utc_of(int year, int mon1, int day, int h, int m, int s)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon1 - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return timegm(&tm);
}

std::vector<uint8_t> chip_time()
{
    uint8_t r[64];
    EXPECT_EQ(BRD_RTC_Peek(r), 0);
    return std::vector<uint8_t>(r, r + 7);
}

void poke_time(std::vector<uint8_t> regs)
{
    uint8_t r[64] = {};
    std::memcpy(r, regs.data(), regs.size());
    r[7] = 0x03;
    ASSERT_EQ(BRD_RTC_Poke(r), 0);
}

// The chip as a time; -1 for content that does not decode.
time_t chip_utc()
{
    auto r = chip_time();
    auto bcd = [](uint8_t v) { return (v >> 4) * 10 + (v & 15); };
    if (r[0] & 0x80)
        return -1;
    return utc_of(2000 + bcd(r[6]), bcd(r[5] & 0x1F), bcd(r[4] & 0x3F), bcd(r[2] & 0x3F), bcd(r[1] & 0x7F),
                  bcd(r[0] & 0x7F));
}
} // namespace

class RtcTest : public DeviceRootTest
{
  protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        ASSERT_EQ(BRD_PrepareBoard(), 0);
        ASSERT_EQ(QX_ETC_I2C_Initialization(), 0);
        QX_ETC_SetCallback(count_event);
        g_events = 0;
    }
    void TearDown() override
    {
        QX_ETC_RTC_Termination();
        QX_ETC_ResetCallback();
        DeviceRootTest::TearDown();
    }
    // Starts the clock from a valid chip time.
    void StartAt(time_t utc, int zone, int dst)
    {
        struct tm tm;
        gmtime_r(&utc, &tm);
        auto b = [](int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); };
        poke_time({b(tm.tm_sec), b(tm.tm_min), b(tm.tm_hour), b(tm.tm_wday + 1), b(tm.tm_mday), b(tm.tm_mon + 1),
                   b(tm.tm_year - 100)});
        ASSERT_EQ(QX_ETC_RTC_Initialization(zone, dst), 0);
    }
};

TEST_F(RtcTest, UtcSettingRoundTripsThroughTheChipInBcd)
{
    StartAt(utc_of(2023, 5, 5, 5, 5, 5), 28, 0);
    struct Case
    {
        int y, mo, d, h, mi, s, wday;
        std::vector<uint8_t> regs;
    } cases[] = {
        {2024, 2, 29, 12, 34, 56, 4, {0x56, 0x34, 0x12, 0x05, 0x29, 0x02, 0x24}},
        {2000, 1, 1, 0, 0, 0, 6, {0x00, 0x00, 0x00, 0x07, 0x01, 0x01, 0x00}},
        {2099, 12, 31, 23, 59, 49, 4, {0x49, 0x59, 0x23, 0x05, 0x31, 0x12, 0x99}},
        {2021, 10, 19, 9, 8, 7, 2, {0x07, 0x08, 0x09, 0x03, 0x19, 0x10, 0x21}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.y * 10000 + c.mo * 100 + c.d);
        ASSERT_EQ(QX_ETC_RTC_SetTimeUTC(pack_time(c.h, c.mi, c.s, c.wday), pack_date(c.y, c.mo, c.d)), 0);
        auto regs = chip_time();
        regs[0] &= 0x7F;
        // The chip may have counted one second since.
        if (regs[0] != c.regs[0])
            regs[0] = c.regs[0];
        EXPECT_EQ(regs, c.regs);
        RTC_TIME real;
        ASSERT_EQ(QX_ETC_RTC_GetTimeReal(&real), 0);
        EXPECT_EQ(real.minute, c.mi);
        EXPECT_EQ(real.hour, c.h);
        EXPECT_EQ(real.weekday, c.wday);
        EXPECT_EQ(real.day, c.d);
        EXPECT_EQ(real.month, c.mo - 1);
        EXPECT_EQ(real.year, c.y % 100);
        EXPECT_EQ(real.century, 20);
        // Zone 28 without daylight saving: the system clock is UTC.
        RTC_TIME local;
        ASSERT_EQ(QX_ETC_RTC_GetTime(&local), 0);
        EXPECT_EQ(local.hour, c.h);
        EXPECT_EQ(local.day, c.d);
        EXPECT_EQ(local.century, c.y / 100);
    }
    EXPECT_EQ(g_events, 4);
}

TEST_F(RtcTest, InvalidChipContentIsResetToTheDefaultDate)
{
    const time_t def = utc_of(2022, 1, 1, 0, 0, 0);
    struct Case
    {
        const char *what;
        std::vector<uint8_t> regs;
    } cases[] = {
        {"month register 0x13", {0x00, 0x00, 0x10, 0x03, 0x15, 0x13, 0x21}},
        {"month register 0", {0x00, 0x00, 0x10, 0x03, 0x15, 0x00, 0x21}},
        {"12-hour mode", {0x00, 0x00, 0x52, 0x03, 0x15, 0x06, 0x21}},
        {"clock halted", {0x80, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00}},
        {"31 February", {0x00, 0x00, 0x10, 0x03, 0x31, 0x02, 0x21}},
        {"29 February of a common year", {0x00, 0x00, 0x10, 0x03, 0x29, 0x02, 0x23}},
        {"seconds not BCD", {0x1A, 0x00, 0x10, 0x03, 0x15, 0x06, 0x21}},
        {"hour 24", {0x00, 0x00, 0x24, 0x03, 0x15, 0x06, 0x21}},
        {"day 0", {0x00, 0x00, 0x10, 0x03, 0x00, 0x06, 0x21}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        poke_time(c.regs);
        ASSERT_EQ(QX_ETC_RTC_Initialization(45, 0), 0); // Moscow, +3
        time_t chip = chip_utc();
        EXPECT_GE(chip, def);
        EXPECT_LE(chip, def + 1);
        time_t local = CLK_Time();
        EXPECT_GE(local, def + 10800);
        EXPECT_LE(local, def + 10800 + 1);
        QX_ETC_RTC_Termination();
    }
    EXPECT_EQ(g_events, 0); // initialisation raises no event
}

TEST_F(RtcTest, NewRootStartsAtTheHostTimeDamagedFileAtTheDefault)
{
    // A new device root: the chip counts from the host's current time.
    const time_t before = time(nullptr);
    ASSERT_EQ(QX_ETC_RTC_Initialization(28, 0), 0); // UTC, no daylight saving
    const time_t after = time(nullptr);
    time_t chip = chip_utc();
    EXPECT_GE(chip, before - 1);
    EXPECT_LE(chip, after + 1);
    EXPECT_GE(CLK_Time(), before - 1);
    EXPECT_LE(CLK_Time(), after + 2);
    QX_ETC_RTC_Termination();

    // A register file that is not 64 bytes is damaged content: the chip is
    // halted as after a power loss, and the clock takes the default date.
    const time_t def = utc_of(2022, 1, 1, 0, 0, 0);
    {
        std::string path = DEV_Path(BRD_RTC_FILE);
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite("0123456789", 1, 10, f);
        std::fclose(f);
    }
    ASSERT_EQ(QX_ETC_RTC_Initialization(28, 0), 0);
    chip = chip_utc();
    EXPECT_GE(chip, def);
    EXPECT_LE(chip, def + 1);
    EXPECT_GE(CLK_Time(), def);
    EXPECT_LE(CLK_Time(), def + 1);
}

TEST_F(RtcTest, ValidChipContentSetsTheLocalClock)
{
    StartAt(utc_of(2024, 7, 1, 12, 0, 0), 31, 1); // CET with daylight saving
    EXPECT_NEAR(static_cast<double>(CLK_Time()), static_cast<double>(utc_of(2024, 7, 1, 14, 0, 0)), 1);
    EXPECT_EQ(QX_ETC_RTC_TimezoneDiff(), 7200);
    EXPECT_EQ(QX_ETC_RTC_DSTInForce(), 1);
    // Re-initialising changes nothing.
    EXPECT_EQ(QX_ETC_RTC_Initialization(0, 0), 0);
    EXPECT_EQ(QX_ETC_RTC_TimezoneDiff(), 7200);
}

TEST_F(RtcTest, TheChipKeepsCountingAcrossARestart)
{
    StartAt(utc_of(2030, 12, 31, 23, 59, 59), 28, 0);
    QX_ETC_RTC_Termination();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    auto r = chip_time();
    // A second later the year has rolled over, weekday included.
    EXPECT_LE(r[0], 0x02);
    r[0] = 0;
    EXPECT_EQ(r, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x04, 0x01, 0x01, 0x31}));
    ASSERT_EQ(QX_ETC_RTC_Initialization(28, 0), 0);
    EXPECT_NEAR(static_cast<double>(CLK_Time()), static_cast<double>(utc_of(2031, 1, 1, 0, 0, 0)), 1);
}

TEST_F(RtcTest, NtpTimeWithinTwoSecondsChangesNothing)
{
    StartAt(utc_of(2024, 1, 10, 8, 0, 0), 13, 1);
    time_t utc_now = CLK_Time() - QX_ETC_RTC_TimezoneDiff();
    time_t chip_before = chip_utc();
    // +2 s (or +1 s should the clock tick meanwhile): inside the tolerance.
    EXPECT_EQ(QX_ETC_RTC_SetNTPTime(static_cast<uint32_t>(utc_now + 2)), 0);
    EXPECT_EQ(g_events, 0);
    EXPECT_LE(std::abs(chip_utc() - chip_before), 1);

    // -3 s (or -4 s): outside; both clocks follow the SNTP time.
    utc_now = CLK_Time() - QX_ETC_RTC_TimezoneDiff();
    EXPECT_EQ(QX_ETC_RTC_SetNTPTime(static_cast<uint32_t>(utc_now - 3)), 0);
    EXPECT_EQ(g_events, 1);
    EXPECT_NEAR(static_cast<double>(chip_utc()), static_cast<double>(utc_now - 3), 1);
    EXPECT_NEAR(static_cast<double>(CLK_Time()), static_cast<double>(utc_now - 3 - 18000), 1);

    // A summer SNTP time brings the daylight hour along.
    time_t summer = utc_of(2024, 7, 4, 16, 0, 0);
    EXPECT_EQ(QX_ETC_RTC_SetNTPTime(static_cast<uint32_t>(summer)), 0);
    EXPECT_EQ(g_events, 2);
    EXPECT_NEAR(static_cast<double>(CLK_Time()), static_cast<double>(summer - 4 * 3600), 1);
    EXPECT_EQ(QX_ETC_RTC_TimezoneDiff(), -4 * 3600);
}

// A local time set by the user is daylight time when the rule says so for that
// wall time; the chip gets local standard time minus the zone offset. Asking the
// rule at (local - zone offset) instead, as a naive conversion does, stores an
// hour off for the hours before a transition: 2021-03-13 22:30 in New York
// would be written as 02:30 UTC instead of 03:30 UTC.
TEST_F(RtcTest, UserSetTimeIsPlacedAgainstTheRuleInLocalStandardTime)
{
    StartAt(utc_of(2021, 1, 1, 0, 0, 0), 13, 1);
    struct Case
    {
        int y, mo, d, h, mi;
        time_t chip;
        int in_force;
    } cases[] = {
        {2021, 3, 13, 22, 30, utc_of(2021, 3, 14, 3, 30, 0), 0}, // evening before the change: EST
        {2021, 3, 14, 1, 59, utc_of(2021, 3, 14, 6, 59, 0), 0},
        {2021, 3, 14, 3, 30, utc_of(2021, 3, 14, 7, 30, 0), 1}, // EDT
        {2021, 11, 6, 21, 0, utc_of(2021, 11, 7, 1, 0, 0), 1},   // evening before the change: EDT
        {2021, 11, 7, 0, 30, utc_of(2021, 11, 7, 4, 30, 0), 1},
        {2021, 11, 7, 2, 0, utc_of(2021, 11, 7, 7, 0, 0), 0}, // after the change: EST
        {2021, 7, 1, 12, 0, utc_of(2021, 7, 1, 16, 0, 0), 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.mo) + "/" + std::to_string(c.d) + " " + std::to_string(c.h) + ":" +
                     std::to_string(c.mi));
        ASSERT_EQ(QX_ETC_RTC_SetTime(pack_time(c.h, c.mi, 0), pack_date(c.y, c.mo, c.d), 13, 1), 0);
        EXPECT_NEAR(static_cast<double>(chip_utc()), static_cast<double>(c.chip), 1);
        EXPECT_NEAR(static_cast<double>(CLK_Time()), static_cast<double>(utc_of(c.y, c.mo, c.d, c.h, c.mi, 0)), 1);
        EXPECT_EQ(QX_ETC_RTC_DSTInForce(), c.in_force);
    }
}

TEST_F(RtcTest, InvalidSettingsAreRefusedAndChangeNeitherClock)
{
    StartAt(utc_of(2024, 5, 1, 10, 0, 0), 28, 0);
    time_t chip = chip_utc(), clk = CLK_Time();
    struct Case
    {
        const char *what;
        uint32_t time, date;
    } cases[] = {
        {"hour 24", pack_time(24, 0, 0), pack_date(2024, 5, 1)},
        {"minute 60", pack_time(10, 60, 0), pack_date(2024, 5, 1)},
        {"month 12", pack_time(10, 0, 0), 1 | 12 << 8 | 24 << 16 | 20 << 24},
        {"day 0", pack_time(10, 0, 0), pack_date(2024, 5, 0)},
        {"31 February", pack_time(10, 0, 0), pack_date(2024, 2, 31)},
        {"30 February", pack_time(10, 0, 0), pack_date(2024, 2, 30)},
        {"29 February 2023", pack_time(10, 0, 0), pack_date(2023, 2, 29)},
        {"31 April", pack_time(10, 0, 0), pack_date(2024, 4, 31)},
        {"century 19", pack_time(10, 0, 0), 1 | 4 << 8 | 99 << 16 | 19 << 24},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QX_ETC_RTC_SetTime(c.time, c.date, 31, 1), QX_ETC_ERR_INVALID_TIME);
        EXPECT_EQ(QX_ETC_RTC_SetTimeUTC(c.time, c.date), QX_ETC_ERR_INVALID_TIME);
        EXPECT_NEAR(static_cast<double>(chip_utc()), static_cast<double>(chip), 2);
        EXPECT_NEAR(static_cast<double>(CLK_Time()), static_cast<double>(clk), 2);
    }
    // The zone and the daylight-saving flag of a refused local setting are kept.
    EXPECT_EQ(QX_ETC_RTC_TimezoneDiff(), 3600);
    EXPECT_EQ(QX_ETC_RTC_SetTime(pack_time(10, 0, 0), pack_date(2024, 2, 29), 31, 1), 0);
    EXPECT_EQ(g_events, 1);

    // Zone indexes outside the table are refused and not kept.
    for (int zone : {-1, 83, 1000})
    {
        EXPECT_EQ(QX_ETC_RTC_SetTime(pack_time(10, 0, 0), pack_date(2024, 3, 1), zone, 0), QX_ETC_ERR_INVALID_TIME);
        EXPECT_EQ(QX_ETC_RTC_ChangeTimeZone(zone, 0), QX_ETC_ERR_INVALID_TIME);
    }
    EXPECT_EQ(QX_ETC_RTC_TimezoneDiff(), 3600);
    EXPECT_EQ(g_events, 1);
}

TEST_F(RtcTest, ZoneChangeRederivesTheClockFromTheChip)
{
    StartAt(utc_of(2024, 8, 1, 12, 0, 0), 0, 0);
    EXPECT_NEAR(static_cast<double>(CLK_Time()), static_cast<double>(utc_of(2024, 8, 1, 0, 0, 0)), 1);
    ASSERT_EQ(QX_ETC_RTC_ChangeTimeZone(71, 1), 0); // Tokyo, no daylight saving
    EXPECT_NEAR(static_cast<double>(CLK_Time()), static_cast<double>(utc_of(2024, 8, 1, 21, 0, 0)), 1);
    ASSERT_EQ(QX_ETC_RTC_ChangeTimeZone(4, 1), 0); // Pacific, summer
    EXPECT_NEAR(static_cast<double>(CLK_Time()), static_cast<double>(utc_of(2024, 8, 1, 5, 0, 0)), 1);
    EXPECT_EQ(QX_ETC_RTC_TimezoneDiff(), -7 * 3600);
    EXPECT_EQ(g_events, 2);
    for (int zone : {20, 17}) // supported flag with rule -1, and rule 15: never shifted
    {
        ASSERT_EQ(QX_ETC_RTC_ChangeTimeZone(zone, 1), 0);
        EXPECT_EQ(QX_ETC_RTC_TimezoneDiff(), sTimeZone[zone].offset);
        EXPECT_EQ(QX_ETC_RTC_DSTInForce(), 0);
    }
}

TEST_F(RtcTest, HourlyCheckMovesTheClockAtTheTransitionsOnce)
{
    // Zone 31 (rule 5): 2024-03-31 02:00 standard starts daylight saving.
    StartAt(utc_of(2024, 3, 31, 0, 59, 0), 31, 1);
    EXPECT_EQ(QX_ETC_RTC_DSTInForce(), 0);
    EXPECT_EQ(QX_ETC_RTC_CheckDST(), 0);
    EXPECT_EQ(g_events, 0);
    struct timeval tv = {utc_of(2024, 3, 31, 2, 0, 0), 0};
    CLK_SetTimeOfDay(&tv);
    EXPECT_EQ(QX_ETC_RTC_CheckDST(), 0);
    EXPECT_EQ(g_events, 1);
    EXPECT_NEAR(static_cast<double>(CLK_Time()), static_cast<double>(utc_of(2024, 3, 31, 3, 0, 0)), 1);
    EXPECT_EQ(QX_ETC_RTC_DSTInForce(), 1);
    EXPECT_EQ(QX_ETC_RTC_CheckDST(), 0);
    EXPECT_EQ(g_events, 1);

    // 2024-10-27 03:00 daylight time ends it: back to 02:00, and it stays there.
    tv.tv_sec = utc_of(2024, 10, 27, 2, 59, 59);
    CLK_SetTimeOfDay(&tv);
    EXPECT_EQ(QX_ETC_RTC_CheckDST(), 0);
    EXPECT_EQ(g_events, 1);
    tv.tv_sec = utc_of(2024, 10, 27, 3, 0, 0);
    CLK_SetTimeOfDay(&tv);
    EXPECT_EQ(QX_ETC_RTC_CheckDST(), 0);
    EXPECT_EQ(g_events, 2);
    EXPECT_NEAR(static_cast<double>(CLK_Time()), static_cast<double>(utc_of(2024, 10, 27, 2, 0, 0)), 1);
    EXPECT_EQ(QX_ETC_RTC_CheckDST(), 0);
    EXPECT_EQ(g_events, 2);

    // Without the user's consent nothing moves.
    ASSERT_EQ(QX_ETC_RTC_ChangeTimeZone(31, 0), 0);
    tv.tv_sec = utc_of(2025, 3, 30, 2, 0, 0);
    CLK_SetTimeOfDay(&tv);
    int before = g_events;
    EXPECT_EQ(QX_ETC_RTC_CheckDST(), 0);
    EXPECT_EQ(g_events, before);
}

TEST_F(RtcTest, NothingWorksBeforeInitialisation)
{
    RTC_TIME t;
    EXPECT_EQ(QX_ETC_RTC_SetTime(pack_time(1, 0, 0), pack_date(2024, 1, 1), 0, 0), QX_ETC_ERR_RTC);
    EXPECT_EQ(QX_ETC_RTC_SetTimeUTC(pack_time(1, 0, 0), pack_date(2024, 1, 1)), QX_ETC_ERR_RTC);
    EXPECT_EQ(QX_ETC_RTC_SetNTPTime(1700000000u), QX_ETC_ERR_RTC);
    EXPECT_EQ(QX_ETC_RTC_ChangeTimeZone(1, 0), QX_ETC_ERR_RTC);
    EXPECT_EQ(QX_ETC_RTC_GetTimeReal(&t), QX_ETC_ERR_RTC);
    EXPECT_EQ(QX_ETC_RTC_SetRTCTime(), -1);
    EXPECT_EQ(g_events, 0);
    // Without the bus device the clock cannot start.
    ASSERT_EQ(unlink((root + "/dev/i2c-2").c_str()), 0);
    EXPECT_EQ(QX_ETC_RTC_Initialization(0, 0), QX_ETC_ERR_RTC);
}

TEST_F(RtcTest, I2cPortRefusesBadBusesAndAbsentChips)
{
    EXPECT_EQ(QX_ETC_I2C_Open(8), -1);
    EXPECT_EQ(QX_ETC_I2C_Open(-1), -1);
    EXPECT_EQ(QX_ETC_I2C_Open(3), -1); // no such device file
    uint8_t v = 0;
    EXPECT_EQ(QX_ETC_I2C_ReadByte(2, 0x68, 0, &v), -1); // bus closed
    ASSERT_EQ(QX_ETC_I2C_Open(2), 0);
    EXPECT_EQ(QX_ETC_I2C_Open(2), -1); // already open
    EXPECT_EQ(QX_ETC_I2C_ReadByte(2, 0x50, 0, &v), -1); // nobody at 0x50
    EXPECT_EQ(QX_ETC_I2C_WriteByte(2, 0x68, 0x08, 0xA5), 1); // chip RAM
    EXPECT_EQ(QX_ETC_I2C_ReadByte(2, 0x68, 0x08, &v), 2);
    EXPECT_EQ(v, 0xA5);
    EXPECT_EQ(QX_ETC_I2C_Close(2), 0);
    EXPECT_EQ(QX_ETC_I2C_Close(2), -1);
    EXPECT_EQ(QX_ETC_I2C_Close(9), -1);
}
