// libFuzzer target: WS-Discovery Probe matching of a received datagram.
#include "onvif/onvif_probe.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
// Besides real scopes, the table holds a null entry and an empty string, which match_scopes skips,
// and a URL with a query and a fragment.
const char *const kScopes[] = {
    "onvif://www.onvif.org/type/Network_Video_Transmitter", "onvif://www.onvif.org/type/video_encoder",
    "onvif://www.onvif.org/hardware/KT5503", nullptr, "onvif://www.onvif.org/location/", "",
    "onvif://www.onvif.org/Profile/Streaming", "http://example.invalid/a/b?q#f",
};

// Match callback for is_probe_match: returns 1 if any non-empty scope matches the n bytes at item.
// Under PROBE_RULE_STRCMP0 that means equal length and equal bytes; any other rule is left to
// discovery_scope_matches.
int match_scopes(const char *item, size_t n, int rule)
{
    for (const char *s : kScopes)
        if (s && *s && (rule == PROBE_RULE_STRCMP0 ? n == std::strlen(s) && std::memcmp(item, s, n) == 0
                                                   : discovery_scope_matches(item, n, s)))
            return 1;
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    PROBE_INFO info;
    PROBE_RESULT r = is_probe_match(reinterpret_cast<const char *>(data), size, match_scopes, &info);
    // Any result outside the three known values traps.
    if (r != PROBE_IGNORE && r != PROBE_MATCH && r != PROBE_BAD_RULE)
        __builtin_trap();
    if (std::strlen(info.relates_to) > PROBE_RELATES_MAX)
        __builtin_trap();
    // The scope rule on its own, with the input split in two.
    size_t half = size / 2;
    char second[256];
    // The second half is capped at 255 bytes plus a terminator: size 600 gives half 300 and n 255.
    size_t n = size - half < sizeof second - 1 ? size - half : sizeof second - 1;
    std::memcpy(second, data + half, n);
    second[n] = 0;
    discovery_scope_matches(reinterpret_cast<const char *>(data), half, second);
    return 0;
}
