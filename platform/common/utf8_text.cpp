#include "utf8_text.h"

int32_t UTF8_Decode(std::string_view s, size_t &i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80)
        return ++i, c;
    size_t len;
    uint32_t cp, min;
    if ((c & 0xe0) == 0xc0)
        len = 2, cp = c & 0x1f, min = 0x80;
    else if ((c & 0xf0) == 0xe0)
        len = 3, cp = c & 0x0f, min = 0x800;
    else if ((c & 0xf8) == 0xf0)
        len = 4, cp = c & 0x07, min = 0x10000;
    else
        return ++i, -1; // a continuation byte without a lead, or no lead byte of UTF-8 at all
    if (s.size() - i < len)
        return ++i, -1;
    for (size_t k = 1; k < len; ++k)
    {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80)
            return ++i, -1;
        cp = cp << 6 | (b & 0x3f);
    }
    // Overlong forms (another spelling of a shorter character, such as C0 AF for '/'),
    // UTF-16 surrogates and values past U+10FFFF are no characters.
    if (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
        return ++i, -1;
    i += len;
    return static_cast<int32_t>(cp);
}

bool UTF8_Valid(std::string_view s)
{
    for (size_t i = 0; i < s.size();)
        if (UTF8_Decode(s, i) < 0)
            return false;
    return true;
}

bool UTF8_XmlChar(int32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool UTF8_Printable(int32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return false; // control characters
    if (c == 0xAD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
        (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB))
        return false; // format characters and the line and paragraph separators
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)
        return false; // non-characters
    return UTF8_XmlChar(c);
}

std::string UTF8_XmlText(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();)
    {
        size_t start = i;
        int32_t c = UTF8_Decode(s, i);
        if (UTF8_XmlChar(c))
            out.append(s.substr(start, i - start));
        else
            out += "\xEF\xBF\xBD"; // U+FFFD
    }
    return out;
}
