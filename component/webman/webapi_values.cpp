// The value parsers of SetParam (see webapi_values.h).
#include "webapi_values.h"
#include "userman.h"

#include "hexdigit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace
{
// Only space and tab count here; this is the gap between the date and the time in
// WEBAPI_ParseClock.
bool Blank(char c)
{
    return c == ' ' || c == '\t';
}

// The full C white-space set, trimmed from both ends of integer and real values.
bool Space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A run of decimal digits at s[*i]; false when none stands there. Values are
// capped so that a long run cannot overflow.
bool Digits(std::string_view s, size_t *i, long *out)
{
    size_t start = *i;
    long v = 0;
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9')
    {
        // Once v reaches 1000000, further digits are consumed but not added, so eight nines give
        // 9999999. Every caller's limit (255, 32, 25599) still refuses such a value.
        if (v < 1000000)
            v = v * 10 + (s[*i] - '0');
        ++*i;
    }
    *out = v;
    return *i > start;
}
} // namespace

// Trace: "  +042\r\n" gives "042" (leading zeros kept), "-7" gives "-7", and "-", "+" or "--5"
// fail. A lone sign or a second sign leaves a non-digit.
bool WEBAPI_DecimalText(const char *value, std::string *out)
{
    std::string_view t(value);
    while (!t.empty() && Space(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && Space(t.back()))
        t.remove_suffix(1);
    out->clear();
    if (t.empty())
    {
        *out = "0"; // a form field left empty
        return true;
    }
    if (t.front() == '-')
        out->push_back('-');
    if (t.front() == '-' || t.front() == '+')
        t.remove_prefix(1);
    if (t.empty())
        return false;
    for (char c : t)
        if (c < '0' || c > '9')
            return false; // "40abc", "0x20": not the number that was sent
    out->append(t);
    return true;
}

bool WEBAPI_ParseInt(const char *value, int64_t lo, int64_t hi, int64_t *out)
{
    std::string t;
    if (!WEBAPI_DecimalText(value, &t))
        return false;
    int64_t v = 0;
    // from_chars reports result_out_of_range for a value past int64_t, so an overlong number is
    // refused rather than wrapped.
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool WEBAPI_ParseReal(const char *value, double *out)
{
    std::string_view t(value);
    while (!t.empty() && Space(t.front())) // reals read back padded to their width
        t.remove_prefix(1);
    while (!t.empty() && Space(t.back()))
        t.remove_suffix(1);
    if (t.empty())
    {
        *out = 0.0; // a form field left empty
        return true;
    }
    // from_chars takes no leading '+', so one is dropped. "+-5" keeps it, and the parse then fails
    // at the '+'.
    if (t.front() == '+' && t.size() > 1 && t[1] != '-')
        t.remove_prefix(1);
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    // The whole trimmed text must be consumed. isfinite refuses "inf" and "nan", which from_chars
    // accepts; "1e999" fails as out of range.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

int WEBAPI_ParseFieldValue(INIT_VAL *copy, const INI_FIELD &f, const char *value, const INIT_VAL *def,
                           const char **why, double add)
{
    uint8_t *p = reinterpret_cast<uint8_t *>(copy) + f.offset;
    std::string_view text(value);
    *why = "malformed value";
    switch (f.kind)
    {
    case INI_K_TEXT:
        // Request texts are taken as they stand (the settings tool's escapes do not apply).
        if (text.size() >= f.size)
        {
            *why = "longer than its field";
            return -1;
        }
        std::memset(p, 0, f.size);
        std::memcpy(p, text.data(), text.size());
        return 0;
    case INI_K_DOUBLE: {
        double v = 0;
        if (!WEBAPI_ParseReal(value, &v))
            return -1;
        v += add;
        std::memcpy(p, &v, sizeof v);
        return 0;
    }
    case INI_K_MAC:
        *why = "not writable here";
        return -1;
    case INI_K_IPV4:
    case INI_K_BYTES:
    case INI_K_DIGITS:
        return INI_ParseField(copy, f, text);
    default: {
        uint8_t before[4];
        // Up to four bytes of the old value are saved so that a value the load check would change
        // can be put back.
        std::memcpy(before, p, std::min<uint32_t>(f.size, 4));
        std::string decimal;
        if (!WEBAPI_DecimalText(value, &decimal) || INI_ParseField(copy, f, decimal) != 0)
        {
            *why = "malformed or outside the field's width";
            return -1;
        }
        int64_t v = INI_GetInt(copy, f);
        // INI_CheckedValue returning something other than v means the check would replace the
        // value; the write is undone instead.
        if (INI_CheckedValue(f, v, def) != v)
        {
            std::memcpy(p, before, std::min<uint32_t>(f.size, 4));
            *why = "outside the field's range";
            return -1;
        }
        return 0;
    }
    }
}

bool WEBAPI_ParseFilterRules(const char *value, uint8_t out[WEBAPI_FILTER_SIZE])
{
    std::memset(out, 0, WEBAPI_FILTER_SIZE);
    std::string_view s(value);
    size_t n = 0;
    while (!s.empty())
    {
        size_t bar = s.find('|');
        std::string_view piece = s.substr(0, bar);
        s = bar == std::string_view::npos ? std::string_view() : s.substr(bar + 1);
        if (piece.empty())
            continue;
        // Checked only when another non-empty piece arrives, so a trailing '|' after 50 rules is
        // still accepted.
        if (n == WEBAPI_FILTER_RULES)
            return false;
        size_t i = 0;
        long part[5];
        for (int k = 0; k < 5; ++k)
        {
            if (!Digits(piece, &i, &part[k]) || (k < 4 && part[k] > 255))
                return false;
            char sep = k < 3 ? '.' : k == 3 ? '/' : '\0';
            if (k < 4)
            {
                if (i >= piece.size() || piece[i] != sep)
                    return false;
                ++i;
            }
        }
        if (i != piece.size() || part[4] > 32)
            return false;
        uint32_t use = 1, addr = static_cast<uint32_t>(part[0] | part[1] << 8 | part[2] << 16 | part[3] << 24),
                 len = static_cast<uint32_t>(part[4]);
        std::memcpy(out + 12 * n, &use, 4);
        std::memcpy(out + 12 * n + 4, &addr, 4);
        std::memcpy(out + 12 * n + 8, &len, 4);
        ++n;
    }
    return true;
}

bool WEBAPI_ParseClock(const char *value, int format, uint32_t *time, uint32_t *date)
{
    std::string_view s(value);
    size_t i = 0;
    long d[3], t[3];
    for (long &x : d)
    {
        // Each date number needs one following character, whatever it is; "2023-1-5 " and
        // "2023/1/5T" both pass this loop.
        if (!Digits(s, &i, &x) || i >= s.size())
            return false;
        ++i; // one separator of any kind
    }
    while (i < s.size() && Blank(s[i]))
        ++i;
    for (int k = 0; k < 3; ++k)
    {
        if (!Digits(s, &i, &t[k]))
            return false;
        if (k < 2)
        {
            if (i >= s.size())
                return false;
            ++i;
        }
    }
    if (i != s.size())
        return false;
    long year, month, day;
    if (format == 1)
        day = d[0], month = d[1], year = d[2];
    else if (format == 2)
        month = d[0], day = d[1], year = d[2];
    else
        year = d[0], month = d[1], day = d[2];
    // Day and time parts are only held to a byte; month must be 1-12. Trace with format 1 and
    // "25/12/2023 08:30:00": time 0x081E00, date 25 | 11 << 8 | 23 << 16 | 20 << 24.
    if (month < 1 || month > 12 || day > 255 || year > 25599 || t[0] > 255 || t[1] > 255 || t[2] > 255)
        return false;
    *time = static_cast<uint32_t>(t[2] | t[1] << 8 | t[0] << 16);
    *date = static_cast<uint32_t>(day | (month - 1) << 8 | (year % 100) << 16) | static_cast<uint32_t>(year / 100) << 24;
    return true;
}

bool WEBAPI_SplitUserFields(const char *value, int count, char (*fields)[WEBAPI_USER_FIELD], bool lastStops)
{
    std::string_view s(value);
    for (int k = 0; k < count; ++k)
    {
        size_t colon = s.find(':');
        bool last = k == count - 1;
        if (!last && colon == std::string_view::npos)
            return false;
        // Trace with count 3 and "bob:pw:3:x": without lastStops the last field is "3:x"; with it,
        // "3".
        std::string_view f = last && !lastStops ? s : s.substr(0, colon);
        if (f.size() >= WEBAPI_USER_FIELD)
            return false;
        std::memset(fields[k], 0, WEBAPI_USER_FIELD);
        std::memcpy(fields[k], f.data(), f.size());
        if (f.find('\0') != std::string_view::npos)
            return false;
        if (!last)
            s = s.substr(colon + 1);
    }
    return true;
}

bool WEBAPI_UserNameAllowed(const char *name)
{
    return std::strlen(name) < WEBAPI_USER_FIELD && USERMAN_ValidName(name);
}

bool WEBAPI_MacAllowed(const char *value)
{
    // 17 characters: six two-digit groups and five colons, read at 3i, 3i+1 and 3i+2.
    // "02:00:00:00:00:01" passes; "01:00:00:00:00:00" is refused as multicast.
    if (std::strlen(value) != 17)
        return false;
    uint8_t m[6];
    for (int i = 0; i < 6; ++i)
    {
        int hi = HEX_Value(value[3 * i]), lo = HEX_Value(value[3 * i + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && value[3 * i + 2] != ':'))
            return false;
        m[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    if (m[0] & 1)
        return false;
    for (uint8_t b : m)
        if (b)
            return true;
    return false;
}

int WEBAPI_CtecirWriteIndex(std::string_view d)
{
    // Exactly three digits, level 0-2 only. Trace: "215" gives 32 * 2 + 15 = 79, while "232" and
    // "2150" give -1.
    if (d.size() != 3 || d[0] < '0' || d[0] > '2' || d[1] < '0' || d[1] > '9' || d[2] < '0' || d[2] > '9')
        return -1;
    int step = (d[1] - '0') * 10 + (d[2] - '0');
    return step < 32 ? 32 * (d[0] - '0') + step : -1;
}
