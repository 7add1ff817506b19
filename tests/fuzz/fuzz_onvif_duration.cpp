// libFuzzer target: the reader of ISO 8601 durations and date-times that
// ONVIF requests carry (PTZ time-outs, relay delays, serial time-outs).
#include "onvif/onvif_ptz.h"

#include <cstddef>
#include <cstdint>
#include <cctype>
#include <string>

int QX_ETC_RTC_TimezoneDiff()
{
    return 3600;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    int ms = convert_PT(text.c_str());
    // A duration is never negative unless refused; only date-times may lie in the past.
    if (!text.empty() && !(std::isdigit(static_cast<unsigned char>(text[0])) && text.size() > 4 && text[4] == '-') &&
        ms < -1)
        __builtin_trap();
    return 0;
}
