/*
 * Parses network peers' answers without keeping any state. SNTP_CheckAnswer reads fixed offsets of
 * the 48-byte NTP header after checking the length. dyndns_find_ip scans a NUL-terminated text for
 * the first acceptable dotted quad. http_get copies the value after a key up to the next LF, and
 * DDNS_ValidDomain checks length and characters.
 */
#include "netsvc_answers.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace
{
uint64_t load_be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}
} // namespace

bool SNTP_CheckAnswer(const uint8_t *data, size_t length, uint64_t origin, uint32_t *seconds)
{
    if (!data || length < 48)
        return false;
    // The top two bits of the first byte are the leap indicator and the low three bits are the
    // mode.
    int leap = data[0] >> 6, mode = data[0] & 7, stratum = data[1];
    if (mode != 4 || leap == 3 || stratum < 1 || stratum > 15)
        return false;
    // Offset 24 is the origin stamp, compared with the raw 64-bit value as the request sent it.
    if (load_be64(data + 24) != origin)
        return false;
    // Offset 40 is the transmit time stamp; its upper 32 bits are whole seconds and the fraction
    // is dropped.
    uint32_t tx = static_cast<uint32_t>(load_be64(data + 40) >> 32);
    if (tx == 0)
        return false;
    if (seconds)
        *seconds = tx;
    return true;
}

bool dyndns_find_ip(const char *answer, char out[16])
{
    for (const char *p = answer; *p; ++p)
    {
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            continue;
        // Four dot-separated decimal numbers from here (large values saturate).
        int v[4] = {};
        const char *q = p;
        int i = 0;
        for (; i < 4; ++i)
        {
            if (i > 0)
            {
                if (*q != '.')
                    break;
                ++q;
            }
            if (!std::isdigit(static_cast<unsigned char>(*q)))
                break;
            while (std::isdigit(static_cast<unsigned char>(*q)))
            {
                // Once a part reaches 1000 it stops growing, so "99999" ends at 9999 and fails the
                // 255 check without overflowing int.
                if (v[i] < 1000)
                    v[i] = v[i] * 10 + (*q - '0');
                ++q;
            }
        }
        if (i == 4 && v[0] >= 1 && v[0] <= 255 && v[1] <= 255 && v[2] <= 255 && v[3] <= 255)
        {
            std::snprintf(out, 16, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
            return true;
        }
    }
    return false;
}

bool DDNS_ValidDomain(const char *s)
{
    size_t n = std::strlen(s);
    if (n == 0 || n > 63)
        return false;
    for (size_t i = 0; i < n; ++i)
    {
        unsigned char ch = static_cast<unsigned char>(s[i]);
        if (!std::isalnum(ch) && ch != '-' && ch != '.' && ch != '_')
            return false;
    }
    return true;
}

int http_get(const char *answer, const char *key, char *out, int size)
{
    if (!answer || !key || !out || size <= 0)
        return 0;
    const char *p = std::strstr(answer, key);
    if (!p)
        return 0;
    p += std::strlen(key);
    const char *lf = std::strchr(p, '\n');
    if (!lf)
        return 0;
    int n = static_cast<int>(lf - p);
    if (n > size)
        n = size;
    std::memcpy(out, p, static_cast<size_t>(n));
    return n;
}
