// ISO 8601 durations and date-times of ONVIF requests in milliseconds.
#include "onvif_ptz.h"

#include "onvif_bridge.h"
#include "qx_log.h"

#include <cctype>
#include <climits>

namespace
{
// Past this many milliseconds (about 3,000 years) a text is refused rather
// than risk overflowing the arithmetic below.
constexpr long long kMaxMs = 100000000000000LL;

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads one to max digits at p into v.
bool number(const char *&p, int max, int &v)
{
    v = 0;
    int n = 0;
    while (n < max && digit(*p))
    {
        v = v * 10 + (*p++ - '0');
        ++n;
    }
    return n > 0;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
long long days_from_civil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// "YYYY-MM-DDThh:mm[:ss[.fff]][Z|+hh:mm|-hh:mm]" as UTC seconds; false when a
// separator is missing or a field is out of its range. Without a zone the
// time is UTC.
bool date_time_utc(const char *text, long long &utc)
{
    const char *p = text;
    int year, month, day, hour, minute, second = 0;
    if (!number(p, 4, year) || p != text + 4 || *p++ != '-' || !number(p, 2, month) || *p++ != '-' ||
        !number(p, 2, day) || *p++ != 'T' || !number(p, 2, hour) || *p++ != ':' || !number(p, 2, minute))
        return false;
    if (*p == ':')
    {
        ++p;
        if (!number(p, 2, second))
            return false;
        if (*p == '.')
            for (++p; digit(*p); ++p)
            {
            }
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60 ||
        (hour == 24 && (minute || second)))
        return false;
    long long zone = 0;
    if (*p == '+' || *p == '-')
    {
        const int sign = *p++ == '+' ? 1 : -1;
        int zh, zm = 0;
        if (!number(p, 2, zh))
            return false;
        if (*p == ':')
            ++p;
        if (digit(*p) && !number(p, 2, zm))
            return false;
        if (zh > 14 || zm > 59)
            return false;
        zone = sign * (zh * 3600LL + zm * 60LL);
    }
    else if (*p == 'Z' || *p == 'z')
        ++p;
    if (*p)
        return false;
    utc = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600LL +
          minute * 60LL + second - zone;
    return true;
}

// The duration reader: a running value in milliseconds per unit letter.
bool duration_ms(const char *text, long long &ms)
{
    long long sum = 0, value = 0;
    bool fraction = false;
    int digits = 0;
    for (const char *p = text + 1; *p; ++p)
    {
        const char c = *p;
        if (digit(c))
        {
            const int d = c - '0';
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
            const long long unit = (c == 'D' || c == 'd')   ? 86400
                                   : (c == 'H' || c == 'h') ? 3600
                                   : (c == 'M' || c == 'm') ? 60
                                                            : 1;
            if (value > kMaxMs / unit)
                return false;
            sum += value * unit;
            value = 0;
            fraction = false;
            digits = 0;
            if (unit == 1)
                break;
        }
        if (value > kMaxMs || sum > kMaxMs)
            return false;
    }
    ms = sum;
    return true;
}
} // namespace

bool convert_PT_long(const char *text, long long *ms)
{
    long long result = 0;
    if (!text || !*text)
        result = 0;
    else if (std::isdigit(static_cast<unsigned char>(text[0])) && text[1] && text[2] && text[3] && text[4] == '-')
    {
        // A date-time: the time from now by the camera's clock, as every
        // other ONVIF time of this system.
        long long when = 0;
        result = date_time_utc(text, when) ? (when - onvif_utc_now()) * 1000 : 0;
    }
    else if (!duration_ms(text, result))
    {
        LOG_WARN("convrt [%.32s] is out of range", text);
        return false;
    }
    if (ms)
        *ms = result;
    return true;
}

int convert_PT(const char *text)
{
    long long result = 0;
    if (!convert_PT_long(text, &result))
        return -1;
    if (result > INT_MAX || result < INT_MIN)
    {
        LOG_WARN("convrt [%.32s] is out of range", text);
        return -1;
    }
    if (text && *text)
        LOG_INFO("convrt [%.32s] -> %d ms", text, static_cast<int>(result));
    return static_cast<int>(result);
}
