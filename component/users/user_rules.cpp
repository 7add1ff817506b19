// The rules for new user names and passwords (userman.h), on their own so that
// every interface and the fuzz targets can use them without the table.
#include "userman.h"
#include "utf8_text.h"

#include <string_view>

bool USERMAN_ValidName(const char *name)
{
    if (!name || !*name || name[0] == '-')
        return false;
    std::string_view s(name);
    if (s.size() > 15)
        return false;
    for (size_t i = 0; i < s.size();)
    {
        int32_t c = UTF8_Decode(s, i);
        if (c < 0 || c == ' ' || c == ':' || c == 0xA0 || !UTF8_Printable(c))
            return false;
    }
    return true;
}

bool USERMAN_ValidPassword(const char *password)
{
    if (!password)
        return true;
    std::string_view s(password);
    if (s.size() > 15)
        return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}
