// WS-Discovery Probe matching: decides whether a received datagram is a Probe
// that this device answers. Self-contained (no settings), so that it can be
// exercised on its own.
#pragma once
#include <cstddef>
#include <deque>
#include <string>

enum PROBE_RESULT
{
    PROBE_IGNORE = 0,     // not a Probe for this device
    PROBE_MATCH = 1,      // answer with ProbeMatches
    PROBE_BAD_RULE = 2,   // answer with the MatchingRuleNotSupported fault
};

constexpr size_t PROBE_RELATES_MAX = 96;   // characters of a MessageID we relate to
constexpr size_t PROBE_SCOPE_ITEM_MAX = 1023;

constexpr size_t PROBE_MESSAGE_ID_MAX = 255; // characters of a MessageID we remember

struct PROBE_INFO
{
    char relates_to[PROBE_RELATES_MAX + 1]; // the Probe's MessageID, empty when absent or too long
    char message_id[PROBE_MESSAGE_ID_MAX + 1]; // the same for the repeat memory, empty when absent or longer
};

// The MessageIDs of the Probes answered lately. A SOAP-over-UDP sender repeats
// a message with the same MessageID against loss, and a receiver handles it
// once: a Probe whose MessageID is remembered is not answered again. The memory
// holds at most PROBE_SEEN_MAX ids, each for PROBE_SEEN_MS (the oldest goes
// first when it is full), so that a client that reuses one id is answered again
// later. Not locked: the discovery thread alone uses it.
constexpr size_t PROBE_SEEN_MAX = 64;
constexpr long long PROBE_SEEN_MS = 10000;
class PROBE_Seen
{
  public:
    // True when id (not empty) was remembered less than PROBE_SEEN_MS before now_ms.
    bool Seen(const char *id, long long now_ms);
    // Remembers id (an empty one is not) as answered at now_ms.
    void Remember(const char *id, long long now_ms);

  private:
    struct Entry
    {
        std::string id;
        long long at;
    };
    void Expire(long long now_ms);
    std::deque<Entry> entries_;
};

// Scope rules of a Probe's MatchBy.
enum PROBE_RULE
{
    PROBE_RULE_RFC3986 = 0, // the default: URI prefix by whole path segments
    PROBE_RULE_STRCMP0 = 1, // the same text
};

// Answers 1 when one scope item of a Probe (length bytes, not terminated)
// matches a scope of the device under rule, else 0.
using PROBE_SCOPE_MATCH = int (*)(const char *item, size_t length, int rule);

// Decides whether a datagram is a Probe this device answers: a Probe without
// Types, or whose Types name only types the device implements
// (dn:NetworkVideoTransmitter, tds:Device), and whose every scope item matches
// (match). msg need not be terminated; len bytes are examined.
PROBE_RESULT is_probe_match(const char *msg, size_t len, PROBE_SCOPE_MATCH match, PROBE_INFO *info);
// The WS-Discovery rfc3986 rule: probe scope s1 matches device scope s2.
bool discovery_scope_matches(const char *s1, size_t n1, const char *s2);
