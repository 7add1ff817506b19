// The PSIA reply writer and request-body reader. Neither needs anything of the
// rest of the application, so the reader can be fuzzed on its own.
#include "psia.h"
#include "utf8_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Eight status texts, so any lookup must keep its index below 8.
const char *const StatusString[8] = {"Unknown",           "OK",
                                     "Device Busy",       "Device Error",
                                     "Invalid Operation", "Invalid XML Format",
                                     "Invalid XML Content", "Reboot Required"};
// Attribute text for the root, resource-list and index start tags, and the XML declaration that
// xadd_init writes at the start of every reply.
const char RootAttrStr[] = "version=\"1.0\" xmlns=\"urn:psialliance-org\"";
const char ResourceListAttrStr[] = "version=\"1.0\" xmlns=\"urn:psialliance-org\"";
const char IndexAttrStr[] = "version=\"1.0\"";
const char PrologString[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";

// ---- reply writer ---------------------------------------------------------------
namespace
{
// Size of a fresh reply buffer; append grows it by factors of ten (3000, 30000, ...).
constexpr int kReplyStart = 3000;

// Appends n bytes to the reply and keeps it NUL-terminated, so need counts one byte more than the
// text. Example: length 2990, capacity 3000 and n 20 give need 3011, and cap grows once, to 30000.
// The piece is dropped and the reply stays as it was in three cases: there is no buffer, growth
// would pass the int range, or realloc fails.
void append(PSIA_REQUEST *rq, const char *piece, size_t n)
{
    if (!rq->reply)
        return;
    size_t need = static_cast<size_t>(rq->reply_length) + n + 1;
    if (need > static_cast<size_t>(rq->reply_capacity))
    {
        size_t cap = static_cast<size_t>(rq->reply_capacity);
        while (cap < need)
            cap *= 10;
        if (cap > 0x7FFFFFFF)
            return;
        std::printf("Response buffer size exceeded, increasing buffer to %zu\n", cap);
        char *grown = static_cast<char *>(std::realloc(rq->reply, cap));
        if (!grown)
            return; // the piece is dropped, the reply keeps what it has
        rq->reply = grown;
        rq->reply_capacity = static_cast<int>(cap);
    }
    std::memcpy(rq->reply + rq->reply_length, piece, n);
    rq->reply_length += static_cast<int>(n);
    rq->reply[rq->reply_length] = '\0';
}

// Returns the value as XML text. After the UTF-8 pass, each of < > & " ' becomes its entity, so
// "a<b" gives "a&lt;b". A null value gives an empty string.
std::string escaped(const char *v)
{
    // Characters XML 1.0 does not allow and invalid UTF-8 become U+FFFD.
    std::string text = UTF8_XmlText(v ? v : "");
    std::string out;
    for (char c : text)
    {
        switch (c)
        {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}
} // namespace

// Starts a reply by freeing any earlier one, allocating kReplyStart bytes and writing the XML
// declaration. Returns 503 with no buffer when malloc fails, else 200. Without a buffer the other
// writers do nothing until a later xadd_init succeeds.
int xadd_init(PSIA_REQUEST *rq)
{
    std::free(rq->reply);
    rq->reply = static_cast<char *>(std::malloc(kReplyStart));
    rq->reply_length = 0;
    rq->reply_capacity = rq->reply ? kReplyStart : 0;
    if (!rq->reply)
    {
        std::printf("xadd_init :: malloc error\n");
        return 503;
    }
    rq->reply[0] = '\0';
    append(rq, PrologString, sizeof PrologString - 1);
    return 200;
}

// Frees the reply and zeroes its length and capacity, so a following xadd_init or xadd_cleanup is
// harmless.
void xadd_cleanup(PSIA_REQUEST *rq)
{
    std::free(rq->reply);
    rq->reply = nullptr;
    rq->reply_length = rq->reply_capacity = 0;
}

namespace
{
void xadd_vprintf(PSIA_REQUEST *rq, const char *format, va_list args)
{
    // One piece is formatted into a small buffer; a longer one (a long value or
    // request path) is formatted whole on the heap, never cut.
    char piece[256];
    va_list again;
    // vsnprintf consumes its va_list, so the second pass for a long piece needs this copy.
    // Example: a 300-character result gives n 300, which is not below 256. It is then formatted
    // again into a 301-byte string and appended whole.
    va_copy(again, args);
    int n = std::vsnprintf(piece, sizeof piece, format, args);
    // A format error appends nothing.
    if (n < 0)
    {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof piece)
        append(rq, piece, static_cast<size_t>(n));
    else
    {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, again);
        append(rq, big.data(), static_cast<size_t>(n));
    }
    va_end(again);
}
} // namespace

void xadd_printf(PSIA_REQUEST *rq, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    xadd_vprintf(rq, format, args);
    va_end(args);
}

// Takes the same path as xadd_printf: the arguments are written as given, without the entity
// replacement that xadd_elem applies.
void xadd_text(PSIA_REQUEST *rq, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    xadd_vprintf(rq, format, args);
    va_end(args);
}

// Empties the reply but keeps its buffer and capacity. The XML declaration is gone too, so the
// next output starts the reply text from scratch.
void xadd_flush(PSIA_REQUEST *rq)
{
    if (!rq->reply)
        return;
    rq->reply_length = 0;
    rq->reply[0] = '\0';
}

void xadd_stag(PSIA_REQUEST *rq, const char *name)
{
    xadd_printf(rq, "<%s>", name);
}

void xadd_stag_attr(PSIA_REQUEST *rq, const char *name, const char *attributes)
{
    xadd_printf(rq, "<%s %s>", name, attributes);
}

void xadd_etag(PSIA_REQUEST *rq, const char *name)
{
    xadd_printf(rq, "</%s>", name);
}

// Writes a complete element with the value escaped and the name as given. Example: name id and
// value 3&4 give <id>3&amp;4</id>.
void xadd_elem(PSIA_REQUEST *rq, const char *name, const char *value)
{
    xadd_printf(rq, "<%s>%s</%s>", name, escaped(value).c_str(), name);
}

void xadd_elem_int(PSIA_REQUEST *rq, const char *name, long value)
{
    xadd_printf(rq, "<%s>%ld</%s>", name, value, name);
}

// The attributes go in unescaped after a blank; only the value is escaped.
void xadd_elem_attr(PSIA_REQUEST *rq, const char *name, const char *value, const char *attributes)
{
    xadd_printf(rq, "<%s %s>%s</%s>", name, attributes, escaped(value).c_str(), name);
}

// ---- request-body reader -----------------------------------------------------------
namespace
{
// State of one parse: the request whose tree is built, the tail of its top-level sibling list, and
// whether the body ran out in the middle of an element.
struct Parse
{
    PSIA_REQUEST *rq;
    PSIA_XML_ELEMENT *last_top = nullptr; // last top-level element after the root
    bool cut = false;                     // the body ended inside an element
};

// Copies n bytes into a new NUL-terminated string. Zero length gives null rather than an empty
// string, so an empty name, text or attribute stays null; xml_child_text reads a null text as "".
char *copy(const char *p, size_t n)
{
    if (n == 0)
        return nullptr;
    char *s = static_cast<char *>(std::malloc(n + 1));
    if (s)
    {
        std::memcpy(s, p, n);
        s[n] = '\0';
    }
    return s;
}

// Frees a sibling chain and, recursively, the children of each node. The walk stops at any node
// whose marker is not PSIA_XML_MARKER, and each marker is zeroed before its delete.
void xml_free_elements(PSIA_XML_ELEMENT *e)
{
    while (e)
    {
        if (e->marker != PSIA_XML_MARKER)
            return;
        PSIA_XML_ELEMENT *next = e->next_sibling;
        xml_free_elements(e->first_child);
        std::free(e->name);
        std::free(e->text);
        std::free(e->attributes);
        e->marker = 0;
        delete e;
        e = next;
    }
}

// Links a new element below parent (or among the top-level elements).
void link(Parse &p, PSIA_XML_ELEMENT *parent, PSIA_XML_ELEMENT *e)
{
    e->parent = parent;
    if (parent)
    {
        // Children go to the end of the parent's list by walking it, which keeps document order.
        PSIA_XML_ELEMENT **slot = &parent->first_child;
        while (*slot)
            slot = &(*slot)->next_sibling;
        *slot = e;
        return;
    }
    // For top-level elements, the first becomes root and later ones chain from last_top, so the
    // root's siblings keep document order.
    if (!p.rq->root)
        p.rq->root = e;
    else
        p.last_top->next_sibling = e;
    p.last_top = e;
}

// memchr over [from, end); returns null when c is absent, including when from equals end.
const char *find(const char *from, const char *end, char c)
{
    return static_cast<const char *>(std::memchr(from, c, static_cast<size_t>(end - from)));
}

// One nesting level from t up to end. Returns where the level stopped (at the
// "</" of the enclosing end tag, or at end), or null when the body fails.
const char *xml_parse_elements(Parse &p, PSIA_XML_ELEMENT *parent, const char *t, const char *end, int depth)
{
    // Each nested element adds one to depth, and xml_validate starts at 1, so nesting deeper than
    // PSIA_XML_MAX_DEPTH fails the body. Ids count every element, prolog included, and going past
    // PSIA_XML_MAX_ELEMENTS also fails the body.
    if (depth > PSIA_XML_MAX_DEPTH)
        return nullptr;
    while (t < end)
    {
        // An end tag belongs to the caller's element, so this level ends here and the caller
        // checks the name.
        if (end - t >= 2 && t[0] == '<' && t[1] == '/')
            return t;
        if (p.rq->next_element_id >= PSIA_XML_MAX_ELEMENTS)
            return nullptr;
        const char *gt = find(t, end, '>');
        // With no '>' left, the body ended inside a start tag; this counts as a cut, not a
        // failure.
        if (!gt)
        {
            p.cut = true;
            return end;
        }
        // Start tag t..gt; the attribute text starts after the first blank not
        // followed by '/' (a blank before the '>' gives empty attributes: "<a >" names a).
        const char *attr = nullptr;
        // At the last blank before '>', s[1] reads the '>' itself, so the read stays within the
        // body. Example: <a x="1"> gives the name a and the attributes x="1".
        for (const char *s = t; s < gt; ++s)
            if (*s == ' ' && s[1] != '/')
            {
                attr = s + 1;
                break;
            }
        // The name runs to the attributes or to the '>': a self-closing tag without
        // attributes keeps its slash ("<id/>" names "id/").
        const char *name_end = attr ? attr - 1 : gt;
        bool pi = gt > t && gt[-1] == '?';
        bool self_closing = gt > t && gt[-1] == '/';
        // An element whose start tag does not begin with '<' (text after a child's
        // end tag) fails once it is complete; the body may end inside it first.
        if (((pi || self_closing) && t[0] != '<') || name_end - (t + 1) > PSIA_XML_MAX_NAME ||
            (attr && gt - attr > PSIA_XML_MAX_TEXT))
            return nullptr;
        // new (std::nothrow) turns an allocation failure into null, which fails the body.
        auto *e = new (std::nothrow) PSIA_XML_ELEMENT{};
        if (!e)
            return nullptr;
        e->marker = PSIA_XML_MARKER;
        e->id = p.rq->next_element_id++;
        // A processing instruction becomes the request's prolog and stays out of the tree; a
        // second one fails the body. Its name and attributes are copied as they stand between '<'
        // and '>', so <?xml version="1.0"?> gives the name ?xml.
        if (pi)
        {
            if (p.rq->prolog)
            {
                delete e;
                return nullptr;
            }
            p.rq->prolog = e;
            e->name = copy(t + 1, static_cast<size_t>(name_end - t - 1));
            if (attr)
                e->attributes = copy(attr, static_cast<size_t>(gt - attr));
            t = gt + 1;
            continue;
        }
        // The element is linked before its name is known. If it is cut or fails later, it stays in
        // the tree with a null name, which xml_child never matches, and xml_cleanup still frees
        // it.
        link(p, parent, e);
        if (self_closing)
        {
            e->self_closing = 1;
            e->name = copy(t + 1, static_cast<size_t>(name_end - t - 1));
            if (attr)
                e->attributes = copy(attr, static_cast<size_t>(gt - 1 - attr));
            t = gt + 1;
            continue;
        }
        // Text runs from after '>' to the next '<'; no '<' means the body ended inside the text.
        const char *text = gt + 1;
        const char *lt = find(text, end, '<');
        if (!lt)
        {
            p.cut = true;
            return end;
        }
        if (lt - text > PSIA_XML_MAX_TEXT)
            return nullptr;
        const char *etag = lt;
        // A lone '<' at the very end cannot yet be told apart from an end tag, so it counts as a
        // cut.
        if (end - lt < 2)
        {
            p.cut = true;
            return end;
        }
        // This is a child start tag, allowed only right after '>'; text mixed with children fails.
        // The child level returns at the end tag of this element, whose name is checked below.
        if (lt[1] != '/')
        {
            if (lt != text)
                return nullptr; // text followed by a child element
            etag = xml_parse_elements(p, e, lt, end, depth + 1);
            if (!etag)
                return nullptr;
            if (p.cut)
                return end;
        }
        // etag equal to end means the child level used up the body without finding this element's
        // end tag.
        const char *etag_end = find(etag, end, '>');
        if (etag == end || !etag_end)
        {
            p.cut = true;
            return end;
        }
        // Example: <id>7</id> gives name_len 2, and end_name_len is the span from etag to its '>'
        // less "</", also 2. The names then compare equal byte for byte.
        size_t name_len = static_cast<size_t>(name_end - t - 1);
        size_t end_name_len = static_cast<size_t>(etag_end - etag - 2);
        if (t[0] != '<' || etag_end - etag < 2 || etag[0] != '<' || etag[1] != '/' || end_name_len != name_len ||
            std::memcmp(etag + 2, t + 1, name_len) != 0)
            return nullptr;
        e->name = copy(t + 1, name_len);
        // Only an element whose content runs straight to its end tag keeps text; one with children
        // keeps none.
        if (lt[1] == '/' && etag == lt)
            e->text = copy(text, static_cast<size_t>(lt - text));
        if (attr)
            e->attributes = copy(attr, static_cast<size_t>(gt - attr));
        t = etag_end + 1;
    }
    return end;
}
} // namespace

// Builds the request's element tree from the body, first freeing any earlier tree and restarting
// element ids. Returns -1 when the body breaks a rule, else 0. A result of 0 also covers an empty
// or null body (no root) and a cut body, whose tree holds what was parsed before the end.
int xml_validate(PSIA_REQUEST *rq, const char *body, int length)
{
    xml_cleanup(rq);
    rq->next_element_id = 0;
    if (!body || length < 1)
        return 0;
    Parse p{rq};
    const char *stop = xml_parse_elements(p, nullptr, body, body + length, 1);
    return stop ? 0 : -1;
}

void xml_cleanup(PSIA_REQUEST *rq)
{
    xml_free_elements(rq->prolog);
    xml_free_elements(rq->root);
    rq->prolog = rq->root = nullptr;
}

// Returns the last child with that name, not the first: with two <id> children the second is
// found. A null parent gives null.
const PSIA_XML_ELEMENT *xml_child(const PSIA_XML_ELEMENT *parent, const char *name)
{
    const PSIA_XML_ELEMENT *found = nullptr;
    for (const PSIA_XML_ELEMENT *c = parent ? parent->first_child : nullptr; c; c = c->next_sibling)
        if (c->name && std::strcmp(c->name, name) == 0)
            found = c;
    return found;
}

// Returns null when the child is absent and "" when it is present without text, so the two cases
// stay apart.
const char *xml_child_text(const PSIA_XML_ELEMENT *parent, const char *name)
{
    const PSIA_XML_ELEMENT *c = xml_child(parent, name);
    return c ? (c->text ? c->text : "") : nullptr;
}

// Resets the tree pointers without freeing, so it suits a request with no tree yet; xml_cleanup
// frees one that was built.
int xml_init(PSIA_REQUEST *rq)
{
    rq->prolog = rq->root = nullptr;
    rq->next_element_id = 0;
    return 200;
}

// Bit for the n-th field, counted from 1: n 3 gives 4, and n outside 1..32 gives 0.
int xml_required_field(int n)
{
    return n >= 1 && n <= 32 ? static_cast<int>(1u << (n - 1)) : 0;
}

// Sets the low count bits: count 3 gives 7, and 32 or more gives all bits.
int xml_required_mask(int count)
{
    if (count <= 0)
        return 0;
    if (count >= 32)
        return static_cast<int>(0xFFFFFFFFu);
    return static_cast<int>((1u << count) - 1);
}

// Parses the body through xml_check_root, then checks that each path in fields exists below the
// root, with '/' between nesting levels. For example, "Video/Width" looks for a Video child, then
// a Width child of it. Only the first 32 fields are checked, in line with the mask's cap. Returns
// a failing root status as it is, else PSIA_INVALID_XML_CONTENT when any path is missing.
int xml_check_fields(PSIA_REQUEST *rq, const char *rootName, const char *const *fields, int count)
{
    int st = xml_check_root(rq, rootName);
    if (st != PSIA_OK)
        return st;
    int found = 0;
    for (int i = 0; i < count && i < 32; ++i)
    {
        const PSIA_XML_ELEMENT *at = rq->root;
        std::string path = fields[i];
        // Where several children share a name, the path follows the last of them, as xml_child
        // does.
        for (size_t from = 0; at && from <= path.size();)
        {
            size_t slash = path.find('/', from);
            if (slash == std::string::npos)
                slash = path.size();
            at = xml_child(at, path.substr(from, slash - from).c_str());
            from = slash + 1;
        }
        if (at)
            found |= xml_required_field(i + 1);
    }
    return found == xml_required_mask(count) ? PSIA_OK : PSIA_INVALID_XML_CONTENT;
}

// Reparses the body on every call. A body that breaks the parse rules gives
// PSIA_INVALID_XML_FORMAT. A missing or differently named root gives PSIA_INVALID_XML_CONTENT, so
// an empty body fails as content.
int xml_check_root(PSIA_REQUEST *rq, const char *rootName)
{
    if (xml_validate(rq, rq->body, rq->body_length) < 0)
        return PSIA_INVALID_XML_FORMAT;
    if (!rq->root || !rq->root->name || std::strcmp(rq->root->name, rootName) != 0)
        return PSIA_INVALID_XML_CONTENT;
    return PSIA_OK;
}
