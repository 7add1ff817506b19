// ISO 8601 durations and date-times of ONVIF requests in milliseconds.
#include "onvif_ptz.h"

#include "etc/qx_etc.h"
#include "qx_log.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int convert_PT(const char *text)
{
    if (!text || !*text)
        return 0;
    long long result = 0;
    if (std::isdigit(static_cast<unsigned char>(text[0])) && std::strlen(text) > 4 && text[4] == '-')
    {
        struct tm tm = {};
        char sec[3] = {0, 0, 0};
        int n = std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                            &tm.tm_min, sec);
        if (n < 5)
            return 0;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        tm.tm_sec = std::atoi(sec);
        long long when = timegm(&tm);
        result = (when + QX_ETC_RTC_TimezoneDiff() - static_cast<long long>(std::time(nullptr))) * 1000;
    }
    else
    {
        long long sum = 0, value = 0;
        bool fraction = false;
        int digits = 0;
        for (const char *p = text + 1; *p; ++p)
        {
            char c = *p;
            if (c >= '0' && c <= '9')
            {
                int d = c - '0';
                if (!fraction)
                    value = value * 10 + d * 1000LL;
                else
                    value += digits == 0 ? d * 100 : digits == 1 ? d * 10 : d;
                ++digits;
            }
            else if (c == '.')
            {
                fraction = true;
                digits = 0;
            }
            else if (c == 'D' || c == 'd' || c == 'H' || c == 'h' || c == 'M' || c == 'm' || c == 'S' || c == 's')
            {
                long long unit = (c == 'D' || c == 'd') ? 86400 : (c == 'H' || c == 'h') ? 3600
                                                             : (c == 'M' || c == 'm') ? 60
                                                                                      : 1;
                sum += value * unit;
                value = 0;
                fraction = false;
                digits = 0;
                if (unit == 1)
                    break;
            }
            // Durations beyond what the result can hold are refused, not wrapped.
            if (value > INT_MAX || sum > INT_MAX)
            {
                LOG_WARN("convrt [%.32s] is out of range", text);
                return -1;
            }
        }
        result = sum;
    }
    if (result > INT_MAX || result < INT_MIN)
    {
        LOG_WARN("convrt [%.32s] is out of range", text);
        return -1;
    }
    LOG_INFO("convrt [%.32s] -> %d ms", text, static_cast<int>(result));
    return static_cast<int>(result);
}

