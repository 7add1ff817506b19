// Filters of event subscriptions: small evaluators over the filter texts, no
// XML or XPath engine. See onvif_event_filter.h.
#include "onvif_event_filter.h"

#include "qx_log.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace
{
constexpr int kMaxDepth = 64; // nested groups and functions

// Unpacks the event word's fields; for example word 0x00020101 gives kind 2 (motion), source 1 and
// state 1.
int WordKind(unsigned word)
{
    return static_cast<int>(word >> 16 & 0xFFFF);
}
int WordSource(unsigned word)
{
    return static_cast<int>(word >> 8 & 0xFF);
}
int WordState(unsigned word)
{
    return static_cast<int>(word & 0xFF);
}

bool Has(std::string_view text, const char *what)
{
    return text.find(what) != std::string_view::npos;
}

// Compares only as many characters as word has, so p may run on past it: "1_RELAY" starts with
// "_RELAY" from its second character.
bool StartsWith(const char *p, const char *word)
{
    return std::strncmp(p, word, std::strlen(word)) == 0;
}

const char *SkipSpaces(const char *p, const char *end)
{
    while (p < end && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

// The ')' matching the '(' at open, or null.
const char *MatchingParen(const char *open, const char *end)
{
    // The '(' at open itself raises depth to 1, so the first ')' that brings depth back to 0 is
    // the match; nested pairs in between cancel out.
    int depth = 0;
    for (const char *p = open; p < end; ++p)
    {
        if (*p == '(')
            ++depth;
        else if (*p == ')' && --depth == 0)
            return p;
    }
    return nullptr;
}

// Evaluates the inside of one item bracket, such as @Name="InputToken" and @Value="2", as a run of
// @Name/@Value items joined by and/or. It returns 1 or 0, or -1 on any token it does not know or
// an unclosed quote.
int ParseAttr(const char *p, const char *end, unsigned word)
{
    // r holds the item code so far (0 to 3), not just true or false; any nonzero code at the end
    // becomes 1.
    int r = 1;
    char op = 0; // 0 none, 'a' and, 'o' or
    while (true)
    {
        p = SkipSpaces(p, end);
        if (p >= end)
            return r != 0 ? 1 : 0;
        int item = 0;
        if (end - p >= 5 && std::strncmp(p, "@Name", 5) == 0)
            item = 1, p += 5;
        else if (end - p >= 6 && std::strncmp(p, "@Value", 6) == 0)
            item = 2, p += 6;
        else if (end - p >= 3 && std::strncmp(p, "and", 3) == 0)
        {
            op = 'a';
            p += 3;
            continue;
        }
        else if (end - p >= 2 && std::strncmp(p, "or", 2) == 0)
        {
            op = 'o';
            p += 2;
            continue;
        }
        else
            return -1;
        // The value is whatever lies between the next two quotes, so the '=' and any spaces before
        // the first quote are skipped without being checked.
        const char *q1 = static_cast<const char *>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (!q1)
            return -1;
        const char *q2 = static_cast<const char *>(std::memchr(q1 + 1, '"', static_cast<size_t>(end - q1 - 1)));
        if (!q2)
            return -1;
        size_t n = static_cast<size_t>(q2 - q1 - 1);
        if (n >= TES_FILTER_VALUE)
            return -1;
        char value[TES_FILTER_VALUE];
        std::memcpy(value, q1 + 1, n);
        value[n] = '\0';
        int c = tes_ParseMCF_CheckEvent(item, value, word);
        if (c < 0)
            return -1;
        // An "and" holds only when both items give the same code. For word 0x00000101 (input,
        // source 1, state 1), InputToken gives 2 and "2" gives 2, so r stays 2 and the bracket is
        // true. State gives 3 against InputToken's 2, so r becomes 0. The operator is never
        // cleared, so later items join with the last one seen.
        if (op == 'a')
            r = c == r ? c : 0;
        else if (op == 'o')
            r = (r || c) ? 1 : 0;
        else
            r = c;
        p = q2 + 1;
    }
}

// Evaluates a MessageContent expression: boolean(...), not(...), bare groups and /path[...] item
// brackets, joined by and/or. Each group recurses one level deeper; the result is 0 or 1, or -1 as
// soon as any part is not understood.
int ParseExpr(const char *p, const char *end, unsigned word, int depth)
{
    // Stops unbounded recursion on deeply nested input: a group more than kMaxDepth levels down
    // makes the whole expression fail.
    if (depth > kMaxDepth)
        return -1;
    int v = 1;
    char op = 0;
    // A term with no operator before it replaces the value so far. The operator is cleared after
    // each use, so "a and b or c" is evaluated left to right as ((a and b) or c).
    auto combine = [&](int value) {
        if (op == 'a')
            v = v && value;
        else if (op == 'o')
            v = v || value;
        else
            v = value;
        op = 0;
    };
    while (true)
    {
        p = SkipSpaces(p, end);
        if (p >= end)
            return v;
        bool invert = false;
        const char *open = nullptr;
        if (end - p >= 7 && std::strncmp(p, "boolean", 7) == 0)
            open = SkipSpaces(p + 7, end);
        else if (end - p >= 3 && std::strncmp(p, "not", 3) == 0)
            open = SkipSpaces(p + 3, end), invert = true;
        else if (end - p >= 3 && std::strncmp(p, "and", 3) == 0)
        {
            op = 'a';
            p += 3;
            continue;
        }
        else if (end - p >= 2 && std::strncmp(p, "or", 2) == 0)
        {
            op = 'o';
            p += 2;
            continue;
        }
        else if (*p == '(')
            open = p;
        else if (*p == '/')
        {
            // Only the first [...] after the '/' is read; the path text before '[' is not checked.
            const char *lb = static_cast<const char *>(std::memchr(p, '[', static_cast<size_t>(end - p)));
            if (!lb)
                return -1;
            const char *rb = static_cast<const char *>(std::memchr(lb, ']', static_cast<size_t>(end - lb)));
            if (!rb)
                return -1;
            int value = ParseAttr(lb + 1, rb, word);
            if (value < 0)
                return -1;
            combine(value);
            p = rb + 1;
            continue;
        }
        else
            return -1;
        // boolean and not must be followed, after optional spaces, directly by '('.
        if (open >= end || *open != '(')
            return -1;
        const char *close = MatchingParen(open, end);
        if (!close)
            return -1;
        int value = ParseExpr(open + 1, close, word, depth + 1);
        if (value < 0)
            return -1;
        // value is 0 or 1 here, so 1 - value negates it for not(...).
        combine(invert ? 1 - value : value);
        p = close + 1;
    }
}

// Copies the element's content (between the first '>' and the next '<') into
// out with the five predefined XML entities decoded; false when there is no
// content or it does not fit.
bool ElementContent(const char *element, char *out, size_t size)
{
    const char *gt = std::strchr(element, '>');
    if (!gt)
        return false;
    const char *lt = std::strchr(gt + 1, '<');
    if (!lt)
        return false;
    static const struct
    {
        const char *name;
        char c;
    } kEntities[] = {{"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
    // For example, content "a &amp;&lt; b" comes out as "a &< b". An '&' that starts no known
    // entity is copied as it stands.
    size_t n = 0;
    for (const char *p = gt + 1; p < lt;)
    {
        char c = *p;
        size_t step = 1;
        if (c == '&')
            for (const auto &e : kEntities)
                if (StartsWith(p, e.name))
                {
                    c = e.c;
                    step = std::strlen(e.name);
                    break;
                }
        // Keeps one byte free for the terminating NUL; content that would fill the buffer makes
        // the call fail rather than be cut.
        if (n + 1 >= size)
            return false;
        out[n++] = c;
        p += step;
    }
    out[n] = '\0';
    return true;
}
} // namespace

int tes_ParseMCF_CheckEvent(int item, const char *value, unsigned word)
{
    int kind = WordKind(word), source = WordSource(word), state = WordState(word);
    bool video = kind == 1 || kind == 2 || kind == 3; // kind 3 carries a video-source token
    if (item == 1)
    {
        if (!std::strcmp(value, "Source"))
            return video ? 1 : 0;
        if (!std::strcmp(value, "InputToken"))
            return kind == 0 ? 2 : 0;
        if (!std::strcmp(value, "RelayToken"))
            return kind == 3 ? 2 : 0;
        if (!std::strcmp(value, "State") || !std::strcmp(value, "LogicalState"))
            return 3;
        return -1;
    }
    if (item != 2)
        return -1;
    // "2_VIDEO_SOURCE..." matches source index 2 of a video, motion or alarm-output event. A lone
    // digit that has neither suffix falls through to the number test below.
    if (value[0] >= '0' && value[0] <= '3')
    {
        if (StartsWith(value + 1, "_VIDEO_SOURCE"))
            return video && source == value[0] - '0' ? 1 : 0;
        if (StartsWith(value + 1, "_RELAY"))
            return kind == 3 && source == value[0] - '0' ? 2 : 0;
    }
    // An input or relay number (1-4): the event's index plus one.
    if (value[0] >= '1' && value[0] <= '4' && value[1] == '\0')
        return (kind == 0 || kind == 3) && source + 1 == value[0] - '0' ? 2 : 0;
    if (!std::strcmp(value, "true"))
        return state == 1 ? 3 : 0;
    if (!std::strcmp(value, "false"))
        return state == 0 ? 3 : 0;
    return -1;
}

int tes_ParseMCF_AttrExpr(const char *text, unsigned word)
{
    return ParseAttr(text, text + std::strlen(text), word);
}

int tes_ParseMCF_Expression(const char *text, unsigned word)
{
    return ParseExpr(text, text + std::strlen(text), word, 0);
}

// Text search within one '|'-separated part: "tns1:VideoSource/MotionAlarm" matches only kind 2,
// while plain "tns1:Device" matches kinds 0 and 3. A negative length is read as an empty part,
// which is not recognised.
int tes_ParseTEF_CheckEvent(const char *part, int length, unsigned word)
{
    std::string_view t(part, static_cast<size_t>(length > 0 ? length : 0));
    int kind = WordKind(word);
    if (Has(t, "VideoSource"))
    {
        if (Has(t, "SignalLoss"))
            return kind == 1;
        if (Has(t, "MotionAlarm"))
            return kind == 2;
        if (Has(t, "RadiometryAlarm"))
            return kind == 3;
        return kind == 1 || kind == 2 || kind == 3;
    }
    if (Has(t, "Device"))
    {
        if (Has(t, "DigitalInput"))
            return kind == 0;
        if (Has(t, "Relay"))
            return kind == 3;
        return kind == 0 || kind == 3;
    }
    return -1;
}

// The parts are ORed together. A single unrecognised part, including the empty part left by a
// leading, trailing or doubled '|', makes the whole expression -1.
int tes_ParseTEF_Expression(const char *text, unsigned word)
{
    int result = 0;
    const char *p = text;
    while (true)
    {
        const char *bar = std::strchr(p, '|');
        int n = bar ? static_cast<int>(bar - p) : static_cast<int>(std::strlen(p));
        int r = tes_ParseTEF_CheckEvent(p, n, word);
        if (r < 0)
            return -1;
        result |= r;
        if (!bar)
            return result;
        p = bar + 1;
    }
}

int tes_FilterAdd(TES_FILTERS &f, const char *element)
{
    int slot = -1;
    // A filter is free while its kind is TES_FILTER_NONE; the kind is set only after everything
    // else succeeds, so a refused element leaves the slot free.
    for (int i = 0; i < TES_MAX_FILTER && slot < 0; ++i)
        if (f.kind[i] == TES_FILTER_NONE)
            slot = i;
    if (slot < 0)
    {
        LOG_ERR("tes_AddFilter :: Exceed max filter num");
        return -1;
    }
    if (!element)
        return -1;
    // The kind is the element's own name (its start tag), not its content.
    const char *gt = std::strchr(element, '>');
    std::string_view tag(element, gt ? static_cast<size_t>(gt - element) : std::strlen(element));
    int kind = Has(tag, "MessageContent") ? TES_FILTER_MESSAGE_CONTENT
               : Has(tag, "TopicExpression") ? TES_FILTER_TOPIC_EXPRESSION
                                             : TES_FILTER_NONE;
    if (kind == TES_FILTER_NONE)
        return -1;
    char text[TES_FILTER_TEXT];
    if (!ElementContent(element, text, sizeof text))
        return -1;
    LOG_INFO("tes_AddFilter :: szFilterString = %s", text);
    // Evaluating against word 0 serves only as a parse check: the result's value is ignored, and
    // only -1 refuses the element.
    int r = kind == TES_FILTER_MESSAGE_CONTENT ? tes_ParseMCF_Expression(text, 0) : tes_ParseTEF_Expression(text, 0);
    if (r < 0)
        return -1;
    // Copies the whole buffer, NUL and the bytes after it included, so every stored text is
    // terminated.
    std::memcpy(f.text[slot], text, sizeof text);
    f.kind[slot] = kind;
    return 0;
}

// Filters combine with AND: each stored filter must give exactly 1, so one that no longer parses
// (-1) rejects the event. With no filters stored, every word passes.
int tes_FilterCheck(const TES_FILTERS &f, unsigned word)
{
    for (int i = 0; i < TES_MAX_FILTER; ++i)
    {
        if (f.kind[i] == TES_FILTER_MESSAGE_CONTENT && tes_ParseMCF_Expression(f.text[i], word) != 1)
            return 0;
        if (f.kind[i] == TES_FILTER_TOPIC_EXPRESSION && tes_ParseTEF_Expression(f.text[i], word) != 1)
            return 0;
    }
    return 1;
}
