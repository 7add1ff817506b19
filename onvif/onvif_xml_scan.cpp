// Linear pre-scan of ONVIF request bodies (see onvif_xml_scan.h).
#include "onvif_xml_scan.h"

#include <cstring>

namespace
{
using Byte = unsigned char;

// The four XML white-space bytes; they are the only control bytes the body may hold, and in a
// start tag they separate attributes.
bool space(Byte c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// False when fewer bytes remain than the text has, so the compare never reads past end.
bool starts(const Byte *p, const Byte *end, const char *text)
{
    size_t n = std::strlen(text);
    return static_cast<size_t>(end - p) >= n && std::memcmp(p, text, n) == 0;
}

// Past the first occurrence of the terminator at or after p, or end.
const Byte *past(const Byte *p, const Byte *end, const char *terminator)
{
    size_t n = std::strlen(terminator);
    while (static_cast<size_t>(end - p) >= n)
    {
        // The search stops n - 1 bytes early, so every candidate leaves room for the whole
        // terminator: with 10 bytes left and "-->", 8 start positions are tried. A terminator that
        // never appears makes the caller skip to end.
        const void *hit = std::memchr(p, terminator[0], static_cast<size_t>(end - p) - n + 1);
        if (!hit)
            break;
        p = static_cast<const Byte *>(hit);
        if (std::memcmp(p, terminator, n) == 0)
            return p + n;
        ++p;
    }
    return end;
}

// p is at '&': checks a numeric character reference ("&#65;", "&#x41;") and
// moves p past what it read. False for a value XML does not allow.
bool reference_ok(const Byte *&p, const Byte *end)
{
    // Named references such as "&amp;" pass here with p just past '&'; the rest is scanned as
    // text.
    ++p;
    if (p >= end || *p != '#')
        return true;
    ++p;
    bool hex = p < end && (*p == 'x' || *p == 'X');
    if (hex)
        ++p;
    unsigned long value = 0;
    bool digits = false;
    for (; p < end; ++p)
    {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (hex && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (hex && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        digits = true;
        value = value * (hex ? 16 : 10) + static_cast<unsigned long>(d);
        // The check runs after each digit, so the value stays below 0x10FFFF * 16 + 16 and the
        // accumulation cannot wrap.
        if (value > 0x10FFFF)
            return false; // also stops before the number could wrap
    }
    // "&#;" or "&#x;" carries no value to check; the engine judges it.
    if (!digits)
        return true;
    // "&#1;" gives 1 and is refused; "&#x20;" gives 32 and passes.
    return value == '\t' || value == '\n' || value == '\r' || value >= 0x20;
}
} // namespace

ONVIF_SCAN_RESULT onvif_scan_body(const char *body, size_t length)
{
    // Size is checked first, so an oversize length is refused even with a null body.
    if (length > ONVIF_BODY_MAX_BYTES)
        return ONVIF_SCAN_TOO_LARGE;
    if (!body || length == 0)
        return ONVIF_SCAN_OK;
    const Byte *p = reinterpret_cast<const Byte *>(body);
    const Byte *const end = p + length;
    // The byte check covers the whole body, comments and CDATA included, before any structure is
    // read.
    for (const Byte *q = p; q < end; ++q)
        if (*q < 0x20 && !space(*q))
            return ONVIF_SCAN_BAD_CHARACTER;

    // The counters run over the whole body, not per element.
    int elements = 0, attributes = 0, depth = 0;
    while (p < end)
    {
        if (*p == '&')
        {
            if (!reference_ok(p, end))
                return ONVIF_SCAN_BAD_CHARACTER;
            continue;
        }
        if (*p != '<')
        {
            // Text is skipped up to the nearer of '<' and '&', so plain content costs two memchr
            // calls rather than one loop step per byte.
            const void *next = std::memchr(p, '<', static_cast<size_t>(end - p));
            const void *amp = std::memchr(p, '&', static_cast<size_t>(end - p));
            if (amp && (!next || amp < next))
                next = amp;
            p = next ? static_cast<const Byte *>(next) : end;
            continue;
        }
        if (starts(p, end, "</"))
        {
            // Unmatched end tags are ignored, so depth never drops below zero.
            if (depth > 0)
                --depth;
            p = past(p, end, ">");
            continue;
        }
        if (starts(p, end, "<!--"))
        {
            // Starting after "<!--" keeps "<!-->" from closing on its own dashes.
            p = past(p + 4, end, "-->");
            continue;
        }
        if (starts(p, end, "<![CDATA["))
        {
            p = past(p + 9, end, "]]>");
            continue;
        }
        // This must follow the comment and CDATA tests, which also begin with "<!".
        if (starts(p, end, "<!"))
        {
            p = past(p, end, ">");
            continue;
        }
        if (starts(p, end, "<?"))
        {
            p = past(p, end, "?>");
            continue;
        }
        // A start tag: its name, then every name after white space outside a
        // quoted value counts as an attribute (an upper bound of what the
        // engine reads as attributes).
        if (++elements > ONVIF_BODY_MAX_ELEMENTS)
            return ONVIF_SCAN_TOO_MANY_ELEMENTS;
        // Skipping '<' leaves after_space false, so the tag name itself is not counted.
        ++p;
        int own = 0;
        bool after_space = false, closed = false;
        Byte quote = 0;
        while (p < end)
        {
            Byte c = *p;
            // Inside a quoted value only the same quote ends it; '>' and '/' there do not close
            // the tag, but character references are still checked.
            if (quote)
            {
                if (c == quote)
                    quote = 0;
                else if (c == '&')
                {
                    if (!reference_ok(p, end))
                        return ONVIF_SCAN_BAD_CHARACTER;
                    continue;
                }
                ++p;
                continue;
            }
            if (c == '>')
            {
                ++p;
                break;
            }
            if (c == '/' && p + 1 < end && p[1] == '>')
            {
                // A self-closing tag opens nothing, so depth is unchanged.
                closed = true;
                p += 2;
                break;
            }
            if (space(c))
            {
                after_space = true;
                ++p;
                continue;
            }
            if (c == '"' || c == '\'')
                quote = c;
            else if (after_space && c != '=' && c != '/')
            {
                // The per-element limit is tested before the total.
                if (++own > ONVIF_BODY_MAX_ELEMENT_ATTRIBUTES)
                    return ONVIF_SCAN_ELEMENT_ATTRIBUTES;
                if (++attributes > ONVIF_BODY_MAX_ATTRIBUTES)
                    return ONVIF_SCAN_TOO_MANY_ATTRIBUTES;
            }
            after_space = false;
            ++p;
        }
        // A tag cut off by the end of the body still counts as open.
        if (!closed && ++depth > ONVIF_BODY_MAX_DEPTH)
            return ONVIF_SCAN_TOO_DEEP;
    }
    return ONVIF_SCAN_OK;
}

const char *onvif_scan_text(ONVIF_SCAN_RESULT result)
{
    // An out-of-range value falls through to "refused".
    switch (result)
    {
    case ONVIF_SCAN_OK:
        return "accepted";
    case ONVIF_SCAN_TOO_LARGE:
        return "The request is larger than the device accepts.";
    case ONVIF_SCAN_TOO_MANY_ELEMENTS:
        return "The request has more elements than the device accepts.";
    case ONVIF_SCAN_TOO_MANY_ATTRIBUTES:
        return "The request has more attributes than the device accepts.";
    case ONVIF_SCAN_ELEMENT_ATTRIBUTES:
        return "An element of the request has more attributes than the device accepts.";
    case ONVIF_SCAN_TOO_DEEP:
        return "The request is nested deeper than the device accepts.";
    case ONVIF_SCAN_BAD_CHARACTER:
        return "The request holds a character that XML does not allow.";
    }
    return "refused";
}
