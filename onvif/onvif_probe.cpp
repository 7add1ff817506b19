// WS-Discovery Probe matching.
#include "onvif_probe.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{
using sv = std::string_view;

bool ieq(sv a, sv b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// One start tag found in the text.
struct Tag
{
    size_t start = sv::npos; // position of '<'
    size_t end = 0;          // position after '>'
    sv local;                // local name
    sv attrs;                // text between the name and '>' (or "/>")
    bool empty = false;      // "<x/>"
};

// Next start tag at or after pos whose local name equals name (case-insensitive);
// closing tags, comments and processing instructions are skipped. At most
// 1,024 tags are visited.
Tag discovery_find_tag(sv text, size_t pos, sv name)
{
    for (int visited = 0; visited < 1024 && pos < text.size(); ++visited)
    {
        size_t lt = text.find('<', pos);
        if (lt == sv::npos)
            break;
        size_t gt = text.find('>', lt);
        if (gt == sv::npos)
            break;
        pos = gt + 1;
        sv inner = text.substr(lt + 1, gt - lt - 1);
        if (inner.empty() || inner[0] == '/' || inner[0] == '!' || inner[0] == '?')
            continue;
        size_t name_end = 0;
        while (name_end < inner.size() && !std::isspace(static_cast<unsigned char>(inner[name_end])) &&
               inner[name_end] != '/')
            ++name_end;
        sv qname = inner.substr(0, name_end);
        size_t colon = qname.find(':');
        sv local = colon == sv::npos ? qname : qname.substr(colon + 1);
        if (!ieq(local, name))
            continue;
        Tag t;
        t.start = lt;
        t.end = gt + 1;
        t.local = local;
        t.empty = !inner.empty() && inner.back() == '/';
        t.attrs = inner.substr(name_end, inner.size() - name_end - (t.empty ? 1 : 0));
        return t;
    }
    return Tag{};
}

// Value of attribute name (local name, any prefix) in attrs; npos data when absent.
bool attribute(sv attrs, sv name, sv &value)
{
    size_t pos = 0;
    while (pos < attrs.size())
    {
        while (pos < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[pos])))
            ++pos;
        size_t eq = attrs.find('=', pos);
        if (eq == sv::npos)
            return false;
        sv qname = attrs.substr(pos, eq - pos);
        while (!qname.empty() && std::isspace(static_cast<unsigned char>(qname.back())))
            qname.remove_suffix(1);
        size_t q = eq + 1;
        while (q < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[q])))
            ++q;
        if (q >= attrs.size() || (attrs[q] != '"' && attrs[q] != '\''))
            return false;
        size_t close = attrs.find(attrs[q], q + 1);
        if (close == sv::npos)
            return false;
        size_t colon = qname.find(':');
        sv local = colon == sv::npos ? qname : qname.substr(colon + 1);
        if (local == name)
        {
            value = attrs.substr(q + 1, close - q - 1);
            return true;
        }
        pos = close + 1;
    }
    return false;
}

// Text content of an element whose start tag is t (up to the next '<').
sv element_text(sv text, const Tag &t)
{
    if (t.empty)
        return sv{};
    size_t lt = text.find('<', t.end);
    if (lt == sv::npos)
        return sv{};
    return text.substr(t.end, lt - t.end);
}

std::vector<sv> split_ws(sv s)
{
    std::vector<sv> out;
    size_t i = 0;
    while (i < s.size())
    {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])))
            ++j;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// The namespace URI that prefix is bound to in the message (an empty prefix:
// the default namespace). The first declaration counts: Probes are small and
// declare their prefixes once, on the envelope. False when undeclared.
bool namespace_of(sv text, sv prefix, sv &uri)
{
    const std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    for (size_t pos = text.find(attr); pos != sv::npos; pos = text.find(attr, pos + 1))
    {
        if (pos == 0 || !std::isspace(static_cast<unsigned char>(text[pos - 1])))
            continue;
        size_t q = pos + attr.size();
        while (q < text.size() && std::isspace(static_cast<unsigned char>(text[q])))
            ++q;
        if (q >= text.size() || text[q] != '=')
            continue;
        ++q;
        while (q < text.size() && std::isspace(static_cast<unsigned char>(text[q])))
            ++q;
        if (q >= text.size() || (text[q] != '"' && text[q] != '\''))
            continue;
        size_t close = text.find(text[q], q + 1);
        if (close == sv::npos)
            return false;
        uri = text.substr(q + 1, close - q - 1);
        return true;
    }
    return false;
}

// A type of a Probe's Types list that this device implements: the ONVIF
// network video transmitter or the ONVIF device. A prefix that the message
// does not declare is taken at its word for the usual prefixes.
bool implemented_type(sv text, sv qname)
{
    size_t colon = qname.find(':');
    sv prefix = colon == sv::npos ? sv{} : qname.substr(0, colon);
    sv local = colon == sv::npos ? qname : qname.substr(colon + 1);
    sv uri;
    bool declared = namespace_of(text, prefix, uri);
    if (ieq(local, "NetworkVideoTransmitter"))
        return declared ? uri == "http://www.onvif.org/ver10/network/wsdl" : true;
    if (ieq(local, "Device"))
        return declared ? uri == "http://www.onvif.org/ver10/device/wsdl" : prefix == "tds";
    return false;
}

// Splits an absolute URI into scheme, authority and the path segments
// (without "." and ".." and empty segments); query and fragment are dropped.
bool split_uri(sv uri, sv &scheme, sv &authority, std::vector<sv> &segments)
{
    size_t colon = uri.find(':');
    if (colon == sv::npos || colon == 0)
        return false;
    scheme = uri.substr(0, colon);
    sv rest = uri.substr(colon + 1);
    size_t cut = rest.find_first_of("?#");
    if (cut != sv::npos)
        rest = rest.substr(0, cut);
    authority = sv{};
    if (rest.substr(0, 2) == "//")
    {
        rest.remove_prefix(2);
        size_t slash = rest.find('/');
        authority = rest.substr(0, slash);
        rest = slash == sv::npos ? sv{} : rest.substr(slash);
    }
    segments.clear();
    size_t i = 0;
    while (i <= rest.size())
    {
        size_t j = rest.find('/', i);
        if (j == sv::npos)
            j = rest.size();
        sv seg = rest.substr(i, j - i);
        if (!seg.empty() && seg != "." && seg != "..")
            segments.push_back(seg);
        i = j + 1;
    }
    return true;
}
} // namespace

bool discovery_scope_matches(const char *s1, size_t n1, const char *s2)
{
    sv a(s1, n1), b(s2 ? s2 : "");
    sv sa, aa, sb, ab;
    std::vector<sv> pa, pb;
    if (!split_uri(a, sa, aa, pa) || !split_uri(b, sb, ab, pb))
        return false;
    if (!ieq(sa, sb) || !ieq(aa, ab) || pa.size() > pb.size())
        return false;
    for (size_t i = 0; i < pa.size(); ++i)
        if (pa[i] != pb[i])
            return false;
    return true;
}

PROBE_RESULT is_probe_match(const char *msg, size_t len, PROBE_SCOPE_MATCH match, PROBE_INFO *info)
{
    if (info)
        info->relates_to[0] = 0;
    if (!msg)
        return PROBE_IGNORE;
    sv text(msg, len);
    if (info)
        info->message_id[0] = 0;
    // The Probe's MessageID, for RelatesTo (bounded; left out when too long or
    // not plain) and for the repeat memory.
    Tag mid = discovery_find_tag(text, 0, "MessageID");
    if (info && mid.start != sv::npos)
    {
        sv id = element_text(text, mid);
        while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front())))
            id.remove_prefix(1);
        while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back())))
            id.remove_suffix(1);
        if (!id.empty() && id.size() <= PROBE_MESSAGE_ID_MAX && id.find('\0') == sv::npos)
        {
            std::memcpy(info->message_id, id.data(), id.size());
            info->message_id[id.size()] = 0;
        }
        bool plain = !id.empty() && id.size() <= PROBE_RELATES_MAX;
        for (char c : id)
            if (static_cast<unsigned char>(c) < 0x21 || c == '&' || c == '>' || c == '"')
                plain = false;
        if (plain)
        {
            std::memcpy(info->relates_to, id.data(), id.size());
            info->relates_to[id.size()] = 0;
        }
    }
    Tag body = discovery_find_tag(text, 0, "Body");
    if (body.start == sv::npos)
        return PROBE_IGNORE;
    if (discovery_find_tag(text, body.end, "ProbeMatches").start != sv::npos ||
        discovery_find_tag(text, body.end, "ProbeMatch").start != sv::npos)
        return PROBE_IGNORE;
    Tag probe = discovery_find_tag(text, body.end, "Probe");
    if (probe.start == sv::npos)
        return PROBE_IGNORE;
    // No Types, or an empty list: any type matches. Otherwise the device must
    // implement every type the list names.
    Tag types = discovery_find_tag(text, probe.end, "Types");
    size_t after_types = probe.end;
    if (types.start != sv::npos)
    {
        after_types = types.end;
        for (sv qn : split_ws(element_text(text, types)))
            if (!implemented_type(text, qn))
                return PROBE_IGNORE;
    }
    Tag sc = discovery_find_tag(text, after_types, "Scopes");
    if (sc.start == sv::npos)
        return PROBE_MATCH;
    sv rule;
    bool strcmp0 = false;
    if (attribute(sc.attrs, "MatchBy", rule))
    {
        while (!rule.empty() && std::isspace(static_cast<unsigned char>(rule.front())))
            rule.remove_prefix(1);
        while (!rule.empty() && std::isspace(static_cast<unsigned char>(rule.back())))
            rule.remove_suffix(1);
        if (rule == "http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0")
            strcmp0 = true;
        else if (!rule.empty() && rule != "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986")
            return PROBE_BAD_RULE;
    }
    sv list = element_text(text, sc);
    if (list.size() > PROBE_SCOPE_ITEM_MAX)
        return PROBE_IGNORE;
    // Every scope of the Probe must match one of the device's scopes.
    for (sv item : split_ws(list))
        if (!match || match(item.data(), item.size(), strcmp0 ? PROBE_RULE_STRCMP0 : PROBE_RULE_RFC3986) != 1)
            return PROBE_IGNORE;
    return PROBE_MATCH;
}

void PROBE_Seen::Expire(long long now_ms)
{
    while (!entries_.empty() && now_ms - entries_.front().at >= PROBE_SEEN_MS)
        entries_.pop_front();
}

bool PROBE_Seen::Seen(const char *id, long long now_ms)
{
    Expire(now_ms);
    if (!id || !*id)
        return false;
    for (const Entry &e : entries_)
        if (e.id == id)
            return true;
    return false;
}

void PROBE_Seen::Remember(const char *id, long long now_ms)
{
    Expire(now_ms);
    if (!id || !*id)
        return;
    if (entries_.size() >= PROBE_SEEN_MAX)
        entries_.pop_front();
    entries_.push_back({id, now_ms});
}
