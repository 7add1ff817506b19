// The daylight-saving rules of the time-zone table against the system's time-zone
// database, hour by hour, for every year in which each rule is the law of a
// representative zone. Both forms of the rule engine are checked: the standard
// form at local standard time, and the daylight form at local standard time
// plus one hour (the clock as it reads while the daylight hour is in force).
#include "qx_etc.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
struct RuleCase
{
    int rule;
    const char *zone;   // representative zone of the database
    int std_offset;     // its standard offset in those years (seconds east)
    int first, last;    // years in which the rule is that zone's law
    std::function<bool(int)> skip; // years inside the range where the law differs
    const char *why;
};

bool sunday(int year, int month, int day)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    time_t t = timegm(&tm);
    struct tm out;
    gmtime_r(&t, &out);
    return out.tm_wday == 0;
}

// Mapping of each rule to a zone of the database and the years it held there.
const std::vector<RuleCase> kCases = {
    {1, "America/New_York", -18000, 2007, 2037, nullptr, "US rules since 2007"},
    {2, "Asia/Beirut", 7200, 1999, 2037, nullptr, "Lebanon, ends 00:00 daylight time"},
    {3, "Atlantic/Azores", -3600, 1996, 2037, nullptr, "EU rules at UTC-1"},
    {4, "Europe/London", 0, 1996, 2037, nullptr, "EU rules at UTC"},
    {5, "Europe/Paris", 3600, 1996, 2037, nullptr, "EU rules at UTC+1"},
    {6, "Europe/Athens", 7200, 1996, 2037, nullptr, "EU rules at UTC+2"},
    {7, "Asia/Baku", 14400, 1997, 2015, nullptr, "Azerbaijan until it dropped daylight saving"},
    {8, "America/Mexico_City", -21600, 2002, 2022, nullptr, "Mexico until it dropped daylight saving"},
    {9, "America/Montevideo", -10800, 2007, 2014, nullptr, "Uruguay until it dropped daylight saving"},
    {10, "America/Sao_Paulo", -10800, 2012, 2015, [](int y) { return y == 2013 || y == 2014; },
     "Brazil in the years its summer time ended on the last Sunday of February"},
    {11, "America/Santiago", -14400, 2000, 2007,
     [](int y) { return sunday(y, 2, 8) || sunday(y, 9, 8); },
     "Chile, except years whose change fell on the Sunday after the 8th being a Sunday"},
    {12, "Africa/Windhoek", 3600, 1995, 2017, nullptr, "Namibia's winter time (standard +1, summer +2)"},
    {13, "Asia/Baghdad", 10800, 1992, 2007, nullptr, "Iraq until it dropped daylight saving"},
    {14, "Asia/Amman", 7200, 2014, 2021, nullptr, "Jordan, starting the night after the last Thursday"},
    {14, "Asia/Amman", 7200, 2006, 2011, nullptr, "Jordan, earlier period"},
};

class TzScope
{
  public:
    explicit TzScope(const char *zone)
    {
        const char *old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TzScope()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

time_t year_start(int year)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mday = 1;
    return timegm(&tm);
}
} // namespace

TEST(DstRules, EveryRuleMatchesTheTimeZoneDatabaseHourByHour)
{
    struct stat st;
    ASSERT_EQ(stat("/usr/share/zoneinfo/Europe/Paris", &st), 0) << "tzdata is not installed";
    for (const RuleCase &c : kCases)
    {
        SCOPED_TRACE(std::string("rule ") + std::to_string(c.rule) + " zone " + c.zone + ": " + c.why);
        std::string zpath = std::string("/usr/share/zoneinfo/") + c.zone;
        ASSERT_EQ(stat(zpath.c_str(), &st), 0) << zpath;
        TzScope tz(c.zone);
        int checked = 0;
        for (int year = c.first; year <= c.last; ++year)
        {
            if (c.skip && c.skip(year))
                continue;
            // Whole hours of the year in local standard time.
            time_t from = year_start(year) - c.std_offset, to = year_start(year + 1) - c.std_offset;
            int mismatches = 0;
            for (time_t utc = from; utc < to; utc += 3600)
            {
                struct tm lt;
                ASSERT_NE(localtime_r(&utc, &lt), nullptr);
                ASSERT_TRUE(lt.tm_gmtoff == c.std_offset || lt.tm_gmtoff == c.std_offset + 3600)
                    << "unexpected offset " << lt.tm_gmtoff << " at " << utc;
                int expected = lt.tm_gmtoff == c.std_offset + 3600 ? 1 : 0;
                time_t standard = utc + c.std_offset;
                int std_form = QX_ETC_RTC_RuleSays(standard, c.rule, 0);
                int dl_form = QX_ETC_RTC_RuleSays(standard + 3600, c.rule, 1);
                if ((std_form != expected || dl_form != expected) && mismatches++ < 3)
                {
                    struct tm s;
                    gmtime_r(&standard, &s);
                    char text[32];
                    strftime(text, sizeof text, "%Y-%m-%d %H:%M", &s);
                    ADD_FAILURE() << "standard time " << text << ": database " << expected << ", standard form "
                                  << std_form << ", daylight form " << dl_form;
                }
                ++checked;
            }
        }
        EXPECT_GT(checked, 8760);
    }
}

TEST(DstRules, RulesWithoutDaylightSavingNeverAnswerYes)
{
    time_t t = year_start(2021);
    for (int rule : {0, -1, 15, 16, 99})
        for (int h = 0; h < 366 * 24; h += 5)
        {
            EXPECT_EQ(QX_ETC_RTC_RuleSays(t + h * 3600, rule, 0), 0) << rule;
            EXPECT_EQ(QX_ETC_RTC_RuleSays(t + h * 3600, rule, 1), 0) << rule;
        }
}

TEST(DstRules, TableRowsNameARuleOnlyWhereDaylightSavingIsSupported)
{
    for (int i = 0; i < QX_ETC_TIMEZONE_COUNT; ++i)
    {
        const TIMEZONE_ENTRY &z = sTimeZone[i];
        SCOPED_TRACE(z.name);
        EXPECT_EQ(z.offset % 900, 0);
        EXPECT_GE(z.offset, -43200);
        EXPECT_LE(z.offset, 46800);
        if (z.rule >= 1 && z.rule <= 14)
        {
            EXPECT_EQ(z.supported, 1);
        }
        if (!z.supported)
        {
            EXPECT_EQ(z.rule, 0);
        }
    }
    EXPECT_STREQ(sTimeZone[0].name, "(GMT-12:00) International Date Line West");
    EXPECT_STREQ(sTimeZone[82].tz, "TOT-13");
    EXPECT_EQ(sTimeZone[31].rule, 5);
}
