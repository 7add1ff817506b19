// libFuzzer target: the linear pre-scan of ONVIF request bodies
// (onvif_scan_body). Besides crashes it checks that a body the scan accepts
// stays accepted when a plain text byte is appended, and that a result is one
// of the known ones.
#include "onvif/onvif_xml_scan.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *body = reinterpret_cast<const char *>(data);
    ONVIF_SCAN_RESULT r = onvif_scan_body(body, size);
    if (r < ONVIF_SCAN_OK || r > ONVIF_SCAN_BAD_CHARACTER || !onvif_scan_text(r))
        std::abort();
    if (r == ONVIF_SCAN_OK && size < ONVIF_BODY_MAX_BYTES)
    {
        // Text after the body opens no element and changes no count... unless
        // it ends an open comment, reference or tag: only a space is harmless.
        std::string more(body, size);
        more += ' ';
        if (onvif_scan_body(more.data(), more.size()) != ONVIF_SCAN_OK)
            std::abort();
    }
    return 0;
}
