// WS-Discovery Probe matching: decides whether a received datagram is a Probe
// that this device answers. Self-contained (no settings), so that it can be
// exercised on its own.
#pragma once
#include <cstddef>

enum PROBE_RESULT
{
    PROBE_IGNORE = 0,     // not a Probe for this device
    PROBE_MATCH = 1,      // answer with ProbeMatches
    PROBE_BAD_RULE = 2,   // answer with the MatchingRuleNotSupported fault
};

constexpr size_t PROBE_RELATES_MAX = 96;   // characters of a MessageID we relate to
constexpr size_t PROBE_SCOPE_ITEM_MAX = 1023;

struct PROBE_INFO
{
    char relates_to[PROBE_RELATES_MAX + 1]; // the Probe's MessageID, empty when absent or too long
};

// The device's scopes: count texts (null entries are skipped).
// msg need not be terminated; len bytes are examined.
PROBE_RESULT discovery_probe_match(const char *msg, size_t len, const char *const *scopes, int count,
                                   PROBE_INFO *info);
// The WS-Discovery rfc3986 rule: probe scope s1 matches device scope s2.
bool discovery_scope_matches(const char *s1, size_t n1, const char *s2);
