// Query splitting, %XX decoding and the reply buffer of the parameter API.
// Nothing here depends on the rest of the application (the fuzz target links
// this file alone).
#include "webapi.h"
#include "hexdigit.h"

#include <cstring>

bool urldecode(char *text)
{
    bool whole = true;
    char *out = text;
    for (const char *p = text; *p;)
    {
        if (*p != '%')
        {
            *out++ = *p++;
            continue;
        }
        if (!p[1] || !p[2])
            break; // a '%' without two characters after it ends the text
        // The two characters read as a hexadecimal number: a non-digit ends it early.
        int v = 0;
        for (int i = 1; i <= 2 && HEX_Value(p[i]) >= 0; ++i)
            v = v * 16 + HEX_Value(p[i]);
        if (v == 0)
            whole = false;
        *out++ = static_cast<char>(v);
        p += 3;
    }
    *out = '\0';
    return whole;
}

int WEBAPI_SplitQuery(char *text, WEB_API_PAIR *pairs, int max)
{
    int n = 0;
    char *p = text;
    while (p && n < max)
    {
        char *eq = std::strchr(p, '=');
        if (!eq)
            break;
        *eq = '\0';
        char *value = eq + 1;
        char *amp = std::strchr(value, '&');
        if (amp)
            *amp = '\0';
        if (!urldecode(value))
            return -1;
        pairs[n].name = p;
        pairs[n].value = value;
        ++n;
        p = amp ? amp + 1 : nullptr;
    }
    return n;
}

namespace
{
constexpr char kTooLong[] = "Error=reply too long\n";
}

WEBAPI_Reply::WEBAPI_Reply(char *buffer, size_t size) : buf_(buffer), size_(size)
{
    Clear();
}

void WEBAPI_Reply::Clear()
{
    len_ = 0;
    truncated_ = false;
    if (size_)
        buf_[0] = '\0';
}

bool WEBAPI_Reply::Add(std::string_view line)
{
    if (truncated_)
        return false;
    // Room is kept for the closing error line and the terminator.
    if (len_ + line.size() + sizeof kTooLong > size_)
    {
        truncated_ = true;
        std::memcpy(buf_ + len_, kTooLong, sizeof kTooLong);
        len_ += sizeof kTooLong - 1;
        return false;
    }
    std::memcpy(buf_ + len_, line.data(), line.size());
    len_ += line.size();
    buf_[len_] = '\0';
    return true;
}

bool WEBAPI_Reply::AddKey(std::string_view key, std::string_view value)
{
    char line[1024];
    if (key.size() + value.size() + 2 > sizeof line)
        return Add("Error=line too long\n");
    std::memcpy(line, key.data(), key.size());
    line[key.size()] = '=';
    std::memcpy(line + key.size() + 1, value.data(), value.size());
    line[key.size() + 1 + value.size()] = '\n';
    return Add(std::string_view(line, key.size() + value.size() + 2));
}

long WEBAPI_KeyNumber(std::string_view text)
{
    long n = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        n = n * 10 + (text[i] - '0');
        if (n > 1000000)
            return 1000000; // far outside every family's range
    }
    return n;
}

int WEBAPI_CtecirIndex(std::string_view d)
{
    if (d.size() < 3 || d[0] < '0' || d[0] > '6' || d[1] < '0' || d[1] > '9' || d[2] < '0' || d[2] > '9')
        return -1;
    int step = (d[1] - '0') * 10 + (d[2] - '0');
    if (step >= 32)
        return -1;
    return 32 * (d[0] - '0') + step;
}
