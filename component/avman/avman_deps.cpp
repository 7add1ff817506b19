// Weak stand-ins for the neighbours of encoder configuration (see avman_deps.h).
#include "avman_deps.h"
#include "qx_log.h"

#include <ctime>

// Each weak definition here stands only when no strong definition is linked. The three thermal
// ones warn and return -1.
__attribute__((weak)) int QX_THERMAL_InitVideo()
{
    LOG_WARN("QX_THERMAL_InitVideo: no thermal video path in this build");
    return -1;
}

__attribute__((weak)) int QX_THERMAL_StartVideo()
{
    LOG_WARN("QX_THERMAL_StartVideo: no thermal video path in this build");
    return -1;
}

__attribute__((weak)) int QX_THERMAL_StopVideo()
{
    LOG_WARN("QX_THERMAL_StopVideo: no thermal video path in this build");
    return -1;
}

__attribute__((weak)) SYSTEM_STATUS gsSystemStatus = {{0, 0, 0, 0}, 255, 0, -1, -1, {}};

__attribute__((weak)) void SYS_NotifyEncoderState() {}

__attribute__((weak)) int check_fast_mode() { return 0; }

// Fills the clock record from local system time. The month stays 0-11 as tm keeps it, and the full
// year is split by 100 into century and two-digit year.
__attribute__((weak)) int QX_ETC_RTC_GetTime(RTC_TIME *t)
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    t->second = (uint8_t)tm.tm_sec;
    t->minute = (uint8_t)tm.tm_min;
    t->hour = (uint8_t)tm.tm_hour;
    t->weekday = (uint8_t)tm.tm_wday;
    t->day = (uint8_t)tm.tm_mday;
    t->month = (uint8_t)tm.tm_mon;
    t->year = (uint8_t)((tm.tm_year + 1900) % 100);
    t->century = (uint8_t)((tm.tm_year + 1900) / 100);
    return 0;
}
