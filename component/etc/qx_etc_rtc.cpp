// Real-time clock and time zones. The clock chip (DS1307-compatible, I2C bus 2,
// address 0x68) always holds UTC; the system clock holds local time counted as
// if it were UTC. This module keeps the two consistent across start-up, manual
// setting, zone changes, SNTP updates and daylight-saving changes.
#include "qx_etc.h"

#include "qx_log.h"
#include "sysclock.h"

#include <cstring>
#include <ctime>
#include <mutex>

// clang-format off
const TIMEZONE_ENTRY sTimeZone[QX_ETC_TIMEZONE_COUNT] = {
    {"(GMT-12:00) International Date Line West", -43200, 0, 0, "IDLW12"}, // 0
    {"(GMT-11:00) Midway islands, Samoa", -39600, 0, 0, "SST11"}, // 1
    {"(GMT-10:00) Hawaii, Honolulu", -36000, 0, 0, "HST10"}, // 2
    {"(GMT-09:00) Alaska", -32400, 1, 1, "AKST9"}, // 3
    {"(GMT-08:00) Pacific Time(US&Canada)", -28800, 1, 1, "PST8"}, // 4
    {"(GMT-08:00) Tijuana, Baja California", -28800, 1, 8, "PST8"}, // 5
    {"(GMT-07:00) Mountain Time (US&Canada)", -25200, 1, 1, "MST7"}, // 6
    {"(GMT-07:00) Arizona", -25200, 0, 0, "MST7"}, // 7
    {"(GMT-07:00) Chihuahua, La Paz, Mazatlan", -25200, 1, 8, "MST7"}, // 8
    {"(GMT-06:00) Guadalajara, Mexico City, Monterrey", -21600, 1, 8, "MEX6"}, // 9
    {"(GMT-06:00) Saskatchewan", -21600, 0, 0, "CST6"}, // 10
    {"(GMT-06:00) Central Time(US&Canada)", -21600, 1, 1, "CST6"}, // 11
    {"(GMT-06:00) Central America", -21600, 0, 0, "CST6"}, // 12
    {"(GMT-05:00) Eastern Time (US&Canada)", -18000, 1, 1, "EST5"}, // 13
    {"(GMT-05:00) Bogota, Lima, Quito, Rio Branco", -18000, 0, 0, "EST5"}, // 14
    {"(GMT-05:00) Indiana(East)", -18000, 0, 0, "EST5"}, // 15
    {"(GMT-04:00) Atlantic Time (Canada)", -14400, 1, 1, "AST4"}, // 16
    {"(GMT-04:00) Manaus", -14400, 1, 15, "AST4"}, // 17
    {"(GMT-04:00) Santiago", -14400, 1, 11, "AST4"}, // 18
    {"(GMT-04:00) Caracas, La Paz", -14400, 0, 0, "AST4"}, // 19
    {"(GMT-03:30) Newfoundland", -12600, 1, -1, "NFT3:30"}, // 20
    {"(GMT-03:00) Greenland", -10800, 1, -1, "GST3"}, // 21
    {"(GMT-03:00) Montevideo", -10800, 1, 9, "UYT3"}, // 22
    {"(GMT-03:00) Buenos Aires, Georgetown", -10800, 0, 0, "ART3"}, // 23
    {"(GMT-03:00) Brasilia", -10800, 1, 10, "BST3"}, // 24
    {"(GMT-02:00) Mid-Atlantic", -7200, 1, -1, "GST2"}, // 25
    {"(GMT-01:00) Cape Verde Is", -3600, 0, 0, "CVT1"}, // 26
    {"(GMT-01:00) Azores", -3600, 1, 3, "AZOT1"}, // 27
    {"(GMT) Greenwich Mean Time: Dublin,Edinburgh,Lisbon,London", 0, 1, 4, "GMT0"}, // 28
    {"(GMT) Casablanca, Monrovia, Reykjavik", 0, 1, 15, "GMT0"}, // 29
    {"(GMT+01:00) Belgrade, Bratislave, Budapest, Ljubljana, Prague", 3600, 1, 5, "CET-1"}, // 30
    {"(GMT+01:00) Brussels, Copenhagen, Madrid, Paris", 3600, 1, 5, "CET-1"}, // 31
    {"(GMT+01:00) Sarajevo,Skopje, Warsaw, Zaqred", 3600, 1, 5, "CET-1"}, // 32
    {"(GMT+01:00) West Central Africa", 3600, 0, 0, "CET-1"}, // 33
    {"(GMT+01:00) Amsterdam,Berlin, Bern, Rome,Stockholm,Vienna", 3600, 1, 5, "CET-1"}, // 34
    {"(GMT+02:00) Minsk", 7200, 1, 5, "EET-2"}, // 35
    {"(GMT+02:00) Beirut", 7200, 1, 2, "EET-2"}, // 36
    {"(GMT+02:00) Windhoek", 7200, 1, 12, "EET-2"}, // 37
    {"(GMT+02:00) Athens, Bucharest, Istanbul", 7200, 1, 6, "EET-2"}, // 38
    {"(GMT+02:00) Amman", 7200, 1, 14, "EET-2"}, // 39
    {"(GMT+02:00) Jerusalem", 7200, 1, -1, "EET-2"}, // 40
    {"(GMT+02:00) Cairo", 7200, 1, -1, "EET-2"}, // 41
    {"(GMT+02:00) Harare,Pretoria", 7200, 0, 0, "EET-2"}, // 42
    {"(GMT+02:00) Helsinki,kyiv,Riga, Sofia, Tallinn,Vilnius", 7200, 1, 6, "EET-2"}, // 43
    {"(GMT+03:00) Nairobi", 10800, 0, 0, "MSK-3"}, // 44
    {"(GMT+03:00) Moscow, St.Petersburg,Volgograd", 10800, 1, 5, "MSK-3"}, // 45
    {"(GMT+03:00) Baghdad", 10800, 1, 13, "MSK-3"}, // 46
    {"(GMT+03:00) Kuwait, Riyadh", 10800, 0, 0, "MSK-3"}, // 47
    {"(GMT+03:00) Tbilisi", 10800, 0, 0, "MSK-3"}, // 48
    {"(GMT+03:30) Tehran", 12600, 0, 0, "IST-3:30"}, // 49
    {"(GMT+04:00) Baku", 14400, 1, 7, "GST-4"}, // 50
    {"(GMT+04:00) Abu Dhabi, Muscat", 14400, 0, 0, "GST-4"}, // 51
    {"(GMT+04:00) Yerevan", 14400, 1, 5, "GST-4"}, // 52
    {"(GMT+04:30) Kabul", 16200, 0, 0, "AFT-4:30"}, // 53
    {"(GMT+05:00) Ekaterinburg", 18000, 1, 5, "PKT-5"}, // 54
    {"(GMT+05:00) Islamabad, Karachi, Tashkent", 18000, 0, 0, "PKT-5"}, // 55
    {"(GMT+05:30) Sri Jayawardenepura", 19800, 0, 0, "IST-5:30"}, // 56
    {"(GMT+05:30) Chennai,kolkata, Mumbai, New Delhi", 19800, 0, 0, "IST-5:30"}, // 57
    {"(GMT+05:45) Kathmandu", 20700, 0, 0, "NPT-5:45"}, // 58
    {"(GMT+06:00) Astana, Dhaka", 21600, 0, 0, "BDT-6"}, // 59
    {"(GMT+06:00) Almaty,Novosibirsk", 21600, 1, 5, "NOVT-6"}, // 60
    {"(GMT+06:30) Yangon(Rangoon)", 23400, 0, 0, "MMT-6:30"}, // 61
    {"(GMT+07:00) Bangkok,Hanoi,Jakarta", 25200, 0, 0, "THA-7"}, // 62
    {"(GMT+07:00) Krasnoyarsk", 25200, 1, 5, "KRAT-7"}, // 63
    {"(GMT+08:00) Beijing,chongqing,Hong kong, Urumqi", 28800, 0, 0, "CCT-8"}, // 64
    {"(GMT+08:00) Irkutsk, Ulaan Bataar", 28800, 1, 5, "ULAT-8"}, // 65
    {"(GMT+08:00) Kuala Lumpur,Singapore", 28800, 0, 0, "MYT-8"}, // 66
    {"(GMT+08:00) Taipei", 28800, 0, 0, "CCT-8"}, // 67
    {"(GMT+08:00) Perth", 28800, 1, -1, "AWST-8"}, // 68
    {"(GMT+09:00) Seoul", 32400, 0, 0, "KST-9"}, // 69
    {"(GMT+09:00) Yakutsk", 32400, 1, 5, "YAKT-9"}, // 70
    {"(GMT+09:00) Osaka,Sapporo,Tokyo", 32400, 0, 0, "JST-9"}, // 71
    {"(GMT+09:30) Darwin", 34200, 0, 0, "ACST-9:30"}, // 72
    {"(GMT+09:30) Adelaide", 34200, 1, -1, "SAST-9:30"}, // 73
    {"(GMT+10:00) Guam,Port Moresby", 36000, 0, 0, "GST-10"}, // 74
    {"(GMT+10:00) Brisbane", 36000, 0, 0, "AEST-10"}, // 75
    {"(GMT+10:00) Vladivostok", 36000, 1, 5, "VLAT-10"}, // 76
    {"(GMT+10:00) Canberra, Melbourne, Sydney", 36000, 1, -1, "AEST-10"}, // 77
    {"(GMT+10:00) Hobart", 36000, 1, -1, "AEST-10"}, // 78
    {"(GMT+11:00) Magadan,Solomon Is.,New Caledonia", 39600, 0, 0, "SBT-11"}, // 79
    {"(GMT+12:00) Auckland,Wellington", 43200, 1, 9, "NZT-12"}, // 80
    {"(GMT+12:00) Fiji,kamchatka,Marshall Is.", 43200, 0, 0, "FJT-12"}, // 81
    {"(GMT+13:00) Nuku'alofa", 46800, 0, 0, "TOT-13"}, // 82
};
// clang-format on

#include "qx_etc_internal.h"

namespace
{
constexpr int kBus = 2;
constexpr uint8_t kChip = 0x68;
constexpr time_t kHour = 3600;

std::mutex g_lock; // clock state and the two clocks move together
// Set only when QX_ETC_RTC_Initialization completes. The setters and QX_ETC_RTC_GetTimeReal refuse
// to run before it.
bool g_init = false;
// Set before the first chip accesses of QX_ETC_RTC_Initialization, so set_default_locked can
// already write the chip there.
bool g_i2c_ready = false;
// Index into sTimeZone. It is only assigned after zone_valid, or replaced by 0.
int32_t g_zone = 0;
// The raw user flag. Only the value 1 enables daylight saving (see dst_applies).
int32_t g_enabled = 0;
// 1 while the system clock includes the daylight hour. QX_ETC_RTC_SetNTPTime, QX_ETC_RTC_CheckDST
// and QX_ETC_RTC_TimezoneDiff rely on it.
int32_t g_in_force = 0;

// ---- rule engine ---------------------------------------------------------------------

// A point of a rule: month (0-11), week (1-4 = that occurrence of the weekday,
// 0 = the last one; -1 = fixed day given in `day`), weekday, and the hour in
// standard and in daylight form. Hours run past the day's ends: -1 is 23:00
// of the day before, 24 is 00:00 of the day after.
struct Point
{
    int month, week, weekday, day, hour_std, hour_dl;
};
// When inverted is false, daylight time runs from start (inclusive) to end (exclusive) within one
// calendar year.
struct Rule
{
    Point start, end;
    bool inverted; // the window is the standard-time part of the year
};

// Rules 1-14 (index 0 unused).
constexpr Rule kRules[15] = {
    {},
    {{2, 2, 0, 0, 2, 3}, {10, 1, 0, 0, 1, 2}, false},   // 1  US and Canada
    {{2, 0, 0, 0, 0, 1}, {9, 0, 0, 0, -1, 0}, false},   // 2  Beirut: ends at 00:00 daylight time
    {{2, 0, 0, 0, 0, 1}, {9, 0, 0, 0, 0, 1}, false},    // 3  EU at UTC-1
    {{2, 0, 0, 0, 1, 2}, {9, 0, 0, 0, 1, 2}, false},    // 4  EU at UTC
    {{2, 0, 0, 0, 2, 3}, {9, 0, 0, 0, 2, 3}, false},    // 5  EU at UTC+1
    {{2, 0, 0, 0, 3, 4}, {9, 0, 0, 0, 3, 4}, false},    // 6  EU at UTC+2
    {{2, 0, 0, 0, 4, 5}, {9, 0, 0, 0, 4, 5}, false},    // 7  Baku
    {{3, 1, 0, 0, 2, 3}, {9, 0, 0, 0, 1, 2}, false},    // 8  Mexico
    {{2, 2, 0, 0, 1, 2}, {9, 1, 0, 0, 2, 3}, true},     // 9  Montevideo
    {{1, 0, 0, 0, -1, 0}, {9, 3, 0, 0, 0, 1}, true},    // 10 Brasilia
    {{2, 2, 0, 0, -1, 0}, {9, 2, 0, 0, 0, 1}, true},    // 11 Santiago
    {{3, 1, 0, 0, 1, 2}, {8, 1, 0, 0, 2, 3}, true},     // 12 Windhoek
    {{3, -1, 0, 1, 3, 4}, {9, -1, 0, 1, 3, 4}, false},  // 13 Baghdad: 1 April to 1 October
    {{2, 0, 4, 0, 24, 25}, {9, 0, 5, 0, 0, 1}, false},  // 14 Amman: the night after the last Thursday
};

// Gregorian rule: 2000 is a leap year, 2100 is not.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int month, int year)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month is 0-11, so 1 is February.
    return month == 1 && leap(year) ? 29 : kDays[month];
}

int day_of_year(int month, int day, int year)
{
    // Zero-based: 1 March 2024 gives 31 + 29 = 60.
    int d = day - 1;
    for (int m = 0; m < month; ++m)
        d += days_in_month(m, year);
    return d;
}

// Weekday (0 = Sunday) of the first day of a month.
int first_weekday(int month, int year)
{
    // Broken down with timegm and gmtime_r, so the process time zone cannot shift the weekday.
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = 1;
    time_t t = timegm(&tm);
    struct tm out;
    gmtime_r(&t, &out);
    return out.tm_wday;
}

// Hour of the year (0 = 1 January 00:00) at which a point falls.
long point_hour(const Point &p, int year, bool daylight)
{
    int day = p.day;
    if (p.week >= 0)
    {
        // The first date of the month that falls on p.weekday. For March 2024, which starts on a
        // Friday (5), and weekday Sunday (0): (0 - 5 + 7) % 7 = 2, so the date is the 3rd. Week 2
        // gives the 10th.
        int first = 1 + (p.weekday - first_weekday(p.month, year) + 7) % 7;
        // Last occurrence. In October 2024 the first Sunday is the 6th, and stepping by 7 gives
        // 13, 20, 27; 34 > 31 stops at 27.
        if (p.week == 0)
        {
            day = first;
            while (day + 7 <= days_in_month(p.month, year))
                day += 7;
        }
        else
            day = first + 7 * (p.week - 1);
    }
    // The hour is added to day * 24 without wrapping, so -1 and 24 land in the neighbouring day.
    return static_cast<long>(day_of_year(p.month, day, year)) * 24 + (daylight ? p.hour_dl : p.hour_std);
}

bool zone_valid(int32_t zone) { return zone >= 0 && zone < QX_ETC_TIMEZONE_COUNT; }

// Daylight saving is applied only for a zone that supports it, with a rule 1-14,
// when the user enabled it.
bool dst_applies(int32_t zone, int32_t enabled)
{
    if (!zone_valid(zone) || enabled != 1)
        return false;
    const TIMEZONE_ENTRY &z = sTimeZone[zone];
    // Zones with rule -1 or 15 therefore never get a daylight shift, even when supported is 1.
    return z.supported == 1 && z.rule >= 1 && z.rule <= 14;
}

// ---- chip access -------------------------------------------------------------------

int bcd(uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); }
// Each nibble must be a decimal digit: 0x59 passes, 0x5A fails.
bool bcd_ok(uint8_t v) { return (v & 0x0F) <= 9 && (v >> 4) <= 9; }
// 59 becomes 0x59. Callers pass only 0-99.
uint8_t to_bcd(int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

void fill_time(RTC_TIME *out, const struct tm &tm)
{
    // year % 100 and year / 100 split 2024 into year 24 and century 20.
    int year = tm.tm_year + 1900;
    out->second = static_cast<uint8_t>(tm.tm_sec);
    out->minute = static_cast<uint8_t>(tm.tm_min);
    out->hour = static_cast<uint8_t>(tm.tm_hour);
    out->weekday = static_cast<uint8_t>(tm.tm_wday);
    out->day = static_cast<uint8_t>(tm.tm_mday);
    out->month = static_cast<uint8_t>(tm.tm_mon);
    out->year = static_cast<uint8_t>(year % 100);
    out->century = static_cast<uint8_t>(year / 100);
}

// Writes a UTC time into the chip: all seven time registers in one transfer,
// with the clock-halt bit clear (which starts the oscillator).
int write_chip(time_t utc)
{
    struct tm tm;
    gmtime_r(&utc, &tm);
    int year = tm.tm_year + 1900;
    // The chip stores only two year digits, read back as 2000 + value, so only 2000-2099 can be
    // stored.
    if (year < 2000 || year > 2099)
    {
        LOG_ERR("time out of the clock chip's range (%d)", year);
        return -1;
    }
    // The chip counts weekdays 1-7 (Sunday = 1) and months 1-12, while struct tm counts both from
    // 0. Example: a Sunday with tm_wday 0 is written as 1.
    uint8_t r[7] = {to_bcd(tm.tm_sec),     to_bcd(tm.tm_min),     to_bcd(tm.tm_hour),      to_bcd(tm.tm_wday + 1),
                    to_bcd(tm.tm_mday),    to_bcd(tm.tm_mon + 1), to_bcd(year - 2000)};
    // WriteBlock's 1 becomes 0, and any failure becomes -1.
    return QX_ETC_I2C_WriteBlock(kBus, kChip, 0, r, sizeof r) < 0 ? -1 : 0;
}

time_t default_time()
{
    struct tm tm = {};
    tm.tm_year = 122; // 2022-01-01 00:00:00
    tm.tm_mday = 1;
    return timegm(&tm);
}

// Decodes the seven time registers; false for content that is no valid time:
// a halted oscillator, the 12-hour form, digits that are not BCD, or an
// impossible date.
bool decode_chip(const uint8_t r[7], time_t &utc)
{
    if (r[0] & 0x80) // clock halt: the chip has not been counting
        return false;
    if (r[2] & 0x40) // 12-hour form, never written by this system
        return false;
    // Masks remove the control bits (seconds bit 7, hours bits 6-7, the unused high bits of day
    // and month). The year register is used whole.
    uint8_t sec = r[0] & 0x7F, min = r[1] & 0x7F, hour = r[2] & 0x3F, day = r[4] & 0x3F, mon = r[5] & 0x1F;
    if (!bcd_ok(sec) || !bcd_ok(min) || !bcd_ok(hour) || !bcd_ok(day) || !bcd_ok(mon) || !bcd_ok(r[6]))
        return false;
    int month = bcd(mon) - 1;
    if (month < 0 || month > 11)
        return false;
    int year = 2000 + bcd(r[6]);
    // days_in_month catches 30 February, and 29 February in non-leap years.
    if (bcd(sec) >= 60 || bcd(min) >= 60 || bcd(hour) >= 24 || bcd(day) < 1 ||
        bcd(day) > days_in_month(month, year))
        return false;
    struct tm tm = {};
    tm.tm_sec = bcd(sec);
    tm.tm_min = bcd(min);
    tm.tm_hour = bcd(hour);
    tm.tm_mday = bcd(day);
    tm.tm_mon = month;
    tm.tm_year = year - 1900;
    utc = timegm(&tm);
    return true;
}

// 1 on success and -1 on failure, which QX_ETC_RTC_SetRTCTime passes on unchanged.
int set_default_locked()
{
    if (!g_i2c_ready)
    {
        LOG_ERR("Not initialized");
        return -1;
    }
    return write_chip(default_time()) == 0 ? 1 : -1;
}

// Reads the chip (one transfer, so no register can roll over between the
// reads); invalid content is replaced by the default date in the chip.
time_t read_chip_locked()
{
    uint8_t r[7] = {};
    time_t utc = 0;
    // A failed read is handled like invalid content: the chip and the returned time both become
    // 2022-01-01 00:00 UTC.
    if (QX_ETC_I2C_ReadBlock(kBus, kChip, 0, r, sizeof r) < 0 || !decode_chip(r, utc))
    {
        LOG_WARN("clock chip content invalid (%02x %02x %02x %02x %02x %02x %02x), reset to 2022-01-01", r[0], r[1],
                 r[2], r[3], r[4], r[5], r[6]);
        set_default_locked();
        utc = default_time();
    }
    return utc;
}

void set_system_clock(time_t local)
{
    // The sub-second part is set to zero.
    struct timeval tv = {local, 0};
    CLK_SetTimeOfDay(&tv);
}

// Local time for a UTC time in the current zone; updates the in-force flag.
time_t local_from_utc_locked(time_t utc)
{
    // Example: zone 31 (offset 3600, rule 5) with UTC 2024-07-01 12:00 gives local 13:00 standard
    // time; rule 5 applies, so 14:00 with g_in_force 1.
    time_t local = utc + sTimeZone[g_zone].offset;
    g_in_force = 0;
    // The rule is asked in standard form, because local does not yet include the daylight hour.
    if (dst_applies(g_zone, g_enabled) && QX_ETC_RTC_RuleSays(local, sTimeZone[g_zone].rule, 0))
    {
        g_in_force = 1;
        local += kHour;
    }
    return local;
}

// Unpacks and checks the time and date words; false with the log line of the setter.
bool unpack(uint32_t time, uint32_t date, struct tm &tm)
{
    // Layout as documented in the header. The weekday byte of the time word is not read.
    int sec = time & 0xFF, min = (time >> 8) & 0xFF, hour = (time >> 16) & 0xFF;
    int day = date & 0xFF, mon = (date >> 8) & 0xFF, year = (date >> 16) & 0xFF, century = (date >> 24) & 0xFF;
    if (sec > 59 || min > 59 || hour > 23)
    {
        LOG_ERR("QX_ETC_RTC_SetTime :: Invalid time");
        return false;
    }
    if (mon > 11 || day > 31 || year > 99)
    {
        LOG_ERR("QX_ETC_RTC_SetTime :: Invalid date");
        return false;
    }
    // Only century 20 is accepted, matching the chip's 2000-2099 range.
    if (day == 0 || century != 20)
    {
        LOG_ERR("QX_ETC_RTC_SetTime :: Invalid day, century");
        return false;
    }
    // 29 February is accepted only in leap years: day 29, month 1, year 23 fails because 2023 is
    // not a leap year.
    if (day > days_in_month(mon, 2000 + year))
    {
        LOG_ERR("QX_ETC_RTC_SetTime :: Invalid date");
        return false;
    }
    tm = {};
    tm.tm_sec = sec;
    tm.tm_min = min;
    tm.tm_hour = hour;
    tm.tm_mday = day;
    tm.tm_mon = mon;
    tm.tm_year = 2000 + year - 1900;
    return true;
}
} // namespace

int QX_ETC_RTC_RuleSays(time_t t, int32_t rule, int daylight_form)
{
    // Rules outside 1-14, including -1 and 15 from the table, always answer 0.
    if (rule < 1 || rule > 14)
        return 0;
    struct tm tm;
    if (!gmtime_r(&t, &tm))
        return 0;
    int year = tm.tm_year + 1900;
    const Rule &r = kRules[rule];
    bool dl = daylight_form != 0;
    // Hour of the year. Minutes are dropped, so a transition applies from the whole hour it names.
    // Example, rule 5 in 2024 standard form: start is 31 March, day 90, so 90*24+2 = 2162; end is
    // 27 October, day 300, so 7202.
    long now = static_cast<long>(tm.tm_yday) * 24 + tm.tm_hour;
    bool inside = now >= point_hour(r.start, year, dl) && now < point_hour(r.end, year, dl);
    // For inverted rules the start-end window is the standard part of the year, so daylight time
    // lies outside it.
    return (r.inverted ? !inside : inside) ? 1 : 0;
}

int QX_ETC_RTC_Initialization(int32_t zone, int32_t dst_enabled)
{
    std::lock_guard lk(g_lock);
    // A repeated call returns 0 and leaves the zone and flag unchanged.
    if (g_init)
        return 0;
    // Fails with QX_ETC_ERR_RTC if the bus is already open elsewhere, since QX_ETC_I2C_Open
    // refuses open slots.
    if (QX_ETC_I2C_Open(kBus) != 0)
        return QX_ETC_ERR_RTC;
    // An out-of-range zone does not fail initialization; zone 0 is used instead.
    if (!zone_valid(zone))
    {
        LOG_ERR("time zone %d out of range, zone 0 used", zone);
        zone = 0;
    }
    g_zone = zone;
    g_enabled = dst_enabled;
    g_i2c_ready = true;
    uint8_t hours = 0;
    // A chip in 12-hour form is reset to the default before the full read. A failed byte read is
    // left to read_chip_locked to handle.
    if (QX_ETC_I2C_ReadByte(kBus, kChip, 2, &hours) >= 0 && (hours & 0x40))
        set_default_locked();
    time_t utc = read_chip_locked();
    // The system clock receives local time, including the daylight hour when the rule applies.
    set_system_clock(local_from_utc_locked(utc));
    g_init = true;
    return 0;
}

int QX_ETC_RTC_Termination()
{
    std::lock_guard lk(g_lock);
    // The state is cleared even if the module was never initialized.
    QX_ETC_I2C_Close(kBus);
    g_init = false;
    g_i2c_ready = false;
    return 0;
}

// Does nothing and always returns 0.
int QX_ETC_RTC_Reset() { return 0; }

int QX_ETC_RTC_SetRTCTime()
{
    std::lock_guard lk(g_lock);
    // Writes 2022-01-01 00:00 UTC into the chip only; the system clock is not changed. It checks
    // g_i2c_ready, not g_init.
    return set_default_locked();
}

int QX_ETC_RTC_SetTime(uint32_t time, uint32_t date, int32_t zone, int32_t dst_enabled)
{
    {
        std::lock_guard lk(g_lock);
        if (!g_init)
        {
            LOG_ERR("Not initialized");
            return QX_ETC_ERR_RTC;
        }
        if (!zone_valid(zone))
        {
            LOG_ERR("QX_ETC_RTC_SetTime :: Invalid time zone (%d)", zone);
            return QX_ETC_ERR_INVALID_TIME;
        }
        g_zone = zone;
        g_enabled = dst_enabled;
        struct tm tm;
        if (!unpack(time, date, tm))
            return QX_ETC_ERR_INVALID_TIME;
        // timegm reads the wall time as if it were UTC, matching how the system clock holds local
        // time.
        time_t local = timegm(&tm);
        set_system_clock(local);
        // The given wall time is daylight time when the rule, asked in its
        // daylight form at that wall time, says so; UTC follows from local
        // standard time.
        g_in_force = 0;
        time_t utc = local - sTimeZone[g_zone].offset;
        // Asked in daylight form, because a wall time in summer already carries the shift.
        // Example: zone 13 (offset -18000, rule 1), wall time 2024-07-04 12:00: standard UTC is
        // 17:00, the rule applies, so 16:00 goes to the chip.
        if (dst_applies(g_zone, g_enabled) && QX_ETC_RTC_RuleSays(local, sTimeZone[g_zone].rule, 1))
        {
            g_in_force = 1;
            utc -= kHour;
        }
        write_chip(utc);
    }
    // Raised after the lock is released. A callback that calls back into these functions, which
    // take g_lock, therefore does not deadlock.
    ETC_RaiseEvent(ETC_EVENT_TIME_CHANGED);
    return 0;
}

int QX_ETC_RTC_SetTimeUTC(uint32_t time, uint32_t date)
{
    {
        std::lock_guard lk(g_lock);
        if (!g_init)
        {
            LOG_ERR("Not intialized");
            return QX_ETC_ERR_RTC;
        }
        struct tm tm;
        if (!unpack(time, date, tm))
            return QX_ETC_ERR_INVALID_TIME;
        // timegm also normalizes the date and computes the weekday that write_chip stores.
        time_t utc = timegm(&tm); // the weekday register follows from the date
        write_chip(utc);
        set_system_clock(local_from_utc_locked(utc));
    }
    ETC_RaiseEvent(ETC_EVENT_TIME_CHANGED);
    return 0;
}

int QX_ETC_RTC_SetNTPTime(uint32_t utc_seconds)
{
    {
        std::lock_guard lk(g_lock);
        if (!g_init)
        {
            LOG_ERR("Not intialized");
            return QX_ETC_ERR_RTC;
        }
        time_t utc = static_cast<time_t>(utc_seconds);
        // The local time the system clock should show. Example: UTC 1000000, offset 3600 and
        // daylight in force give 1007200.
        long long expected = static_cast<long long>(utc) + sTimeZone[g_zone].offset + kHour * g_in_force;
        long long diff = expected - static_cast<long long>(CLK_Time());
        // Within plus or minus 2 seconds nothing is written and no event is raised, so frequent
        // SNTP updates do not disturb the clocks.
        if (diff >= -2 && diff <= 2)
            return 0;
        write_chip(utc);
        set_system_clock(local_from_utc_locked(utc));
    }
    ETC_RaiseEvent(ETC_EVENT_TIME_CHANGED);
    return 0;
}

int QX_ETC_RTC_ChangeTimeZone(int32_t zone, int32_t dst_enabled)
{
    {
        std::lock_guard lk(g_lock);
        if (!g_init)
        {
            LOG_ERR("Not initialized");
            return QX_ETC_ERR_RTC;
        }
        if (!zone_valid(zone))
        {
            LOG_ERR("QX_ETC_RTC_ChangeTimeZone :: Invalid time zone (%d)", zone);
            return QX_ETC_ERR_INVALID_TIME;
        }
        g_zone = zone;
        g_enabled = dst_enabled;
        // The chip's UTC time stays the same; only its local form, and with it the daylight flag,
        // is worked out again for the new zone.
        set_system_clock(local_from_utc_locked(read_chip_locked()));
    }
    ETC_RaiseEvent(ETC_EVENT_TIME_CHANGED);
    return 0;
}

int QX_ETC_RTC_CheckDST()
{
    {
        std::lock_guard lk(g_lock);
        if (!dst_applies(g_zone, g_enabled))
            return 0;
        time_t now = CLK_Time();
        // Asked in the form the clock has now. Example, rule 1 in November: at 02:00 daylight time
        // the window has ended, so the clock drops to 01:00. The next call asks in standard form,
        // where the end is 01:00, and again gets 0, so the clock stays put.
        int says = QX_ETC_RTC_RuleSays(now, sTimeZone[g_zone].rule, g_in_force);
        if (says == g_in_force)
            return 0;
        g_in_force = says;
        struct timeval tv;
        // Only the seconds are shifted, so microseconds are kept.
        CLK_GetTimeOfDay(&tv);
        tv.tv_sec += says ? kHour : -kHour;
        CLK_SetTimeOfDay(&tv);
    }
    ETC_RaiseEvent(ETC_EVENT_TIME_CHANGED);
    return 0;
}

int QX_ETC_RTC_TimezoneDiff()
{
    std::lock_guard lk(g_lock);
    // g_zone is checked again here, although the setters already keep it in range.
    int diff = zone_valid(g_zone) ? sTimeZone[g_zone].offset : 0;
    if (dst_applies(g_zone, g_enabled) && g_in_force == 1)
        diff += static_cast<int>(kHour);
    return diff;
}

time_t QX_ETC_RTC_UtcNow()
{
    // UtcNow takes no lock itself. TimezoneDiff takes g_lock, which is not recursive, so the
    // caller must not already hold it.
    return CLK_Time() - QX_ETC_RTC_TimezoneDiff();
}

int QX_ETC_RTC_DSTInForce()
{
    std::lock_guard lk(g_lock);
    return g_in_force;
}

// Reads the system clock without a lock or an init check. gmtime_r breaks it down without a shift,
// so the result is local wall time.
int QX_ETC_RTC_GetTime(RTC_TIME *out)
{
    if (!out)
        return -1;
    time_t now = CLK_Time();
    struct tm tm;
    gmtime_r(&now, &tm);
    fill_time(out, tm);
    return 0;
}

int QX_ETC_RTC_GetTimeReal(RTC_TIME *out)
{
    std::lock_guard lk(g_lock);
    if (!g_init)
    {
        LOG_ERR("Not intialized");
        return QX_ETC_ERR_RTC;
    }
    if (!out)
        return -1;
    uint8_t r[7] = {};
    // Raw chip registers, so the result is UTC. Register decoding: the weekday goes from 1-7 to
    // 0-6, the month from 1-12 to 0-11, and the century is fixed at 20.
    QX_ETC_I2C_ReadBlock(kBus, kChip, 0, r, sizeof r);
    out->second = static_cast<uint8_t>(bcd(r[0] & 0x7F));
    out->minute = static_cast<uint8_t>(bcd(r[1] & 0x7F));
    out->hour = static_cast<uint8_t>(bcd(r[2] & 0x3F));
    out->weekday = static_cast<uint8_t>((r[3] & 0x07) - 1);
    out->day = static_cast<uint8_t>(bcd(r[4] & 0x3F));
    out->month = static_cast<uint8_t>(bcd(r[5] & 0x1F) - 1);
    out->year = static_cast<uint8_t>(bcd(r[6]));
    out->century = 20;
    return 0;
}
