// libFuzzer target: the reader of ISO 8601 durations and date-times that
// ONVIF requests carry (PTZ time-outs, serial time-outs, event termination times).
#include "onvif/onvif_ptz.h"

#include <cstddef>
#include <cstdint>
#include <cctype>
#include <climits>
#include <string>

// The camera's UTC clock: a fixed instant, so that runs repeat.
long long onvif_utc_now()
{
    return 1800000000LL;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    int ms = convert_PT(text.c_str());
    long long wide = 0;
    bool read = convert_PT_long(text.c_str(), &wide);
    const bool date = std::isdigit(static_cast<unsigned char>(text[0])) && text.size() > 4 && text[4] == '-';
    // A duration is never negative unless refused; only date-times may lie in the past.
    if (!text.empty() && !date && (ms < -1 || (read && wide < 0)))
        __builtin_trap();
    // Both readings agree wherever the 32-bit one holds the value.
    if (read && wide >= INT_MIN && wide <= INT_MAX && ms != static_cast<int>(wide))
        __builtin_trap();
    return 0;
}
