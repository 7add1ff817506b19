// Bounds of an ONVIF request body, checked by one linear pass over the bytes
// before the SOAP engine parses anything (and so before the login check): the
// engine's work on what passes is bounded, whoever sent it. The limits are far
// above what ONVIF clients send (their envelopes have tens of elements, a
// handful of attributes each and a depth of about ten).
#pragma once
#include <cstddef>

constexpr size_t ONVIF_BODY_MAX_BYTES = 256 * 1024;     // the whole body
constexpr int ONVIF_BODY_MAX_ELEMENTS = 4096;           // start tags
constexpr int ONVIF_BODY_MAX_ATTRIBUTES = 8192;         // attributes (namespace declarations included), in all
constexpr int ONVIF_BODY_MAX_ELEMENT_ATTRIBUTES = 64;   // attributes of one element
constexpr int ONVIF_BODY_MAX_DEPTH = 64;                // elements open at once

enum ONVIF_SCAN_RESULT
{
    ONVIF_SCAN_OK = 0,
    ONVIF_SCAN_TOO_LARGE,
    ONVIF_SCAN_TOO_MANY_ELEMENTS,
    ONVIF_SCAN_TOO_MANY_ATTRIBUTES,
    ONVIF_SCAN_ELEMENT_ATTRIBUTES,
    ONVIF_SCAN_TOO_DEEP,
    // A byte or character reference that XML 1.0 does not allow (NUL and the
    // other control characters but tab, line feed and carriage return), or a
    // character reference past U+10FFFF.
    ONVIF_SCAN_BAD_CHARACTER,
};

// Checks the body against the bounds above; malformed XML passes (the engine
// refuses it), only what would cost the engine more than the bounds is refused.
ONVIF_SCAN_RESULT onvif_scan_body(const char *body, size_t length);
// A short English text of a result for the fault reason and the log.
const char *onvif_scan_text(ONVIF_SCAN_RESULT result);
