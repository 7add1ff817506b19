// The PSIA service's machinery: the per-request resource tree, the path walk,
// the method dispatch with its write rights, the status documents and the
// standard resources every node carries.
#include "psia.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace
{
// Requests are served one at a time (the form holds the PSIA lock), so the
// tree of the current request and its failure mark need no lock of their own.
PSIA_NODE *gRoot = nullptr;
// Set by add_node when an allocation fails. process_psia_request clears it before each rebuild,
// and the build functions read it through psia_tree_failed, so a failure anywhere in the current
// request's tree turns into 503.
bool gTreeFailed = false;
// The longest path segment the walk will compare, counted with its leading slash. A longer segment
// matches no child, and the walk answers 404.
constexpr size_t kMaxSegment = 63;

// Frees a node, the sibling chain after it and every subtree below them, depth first. The walk
// stops at the first node that lacks the marker, and each node's marker is cleared before it is
// deleted.
void delete_tree_nodes(PSIA_NODE *n)
{
    while (n)
    {
        if (n->marker != PSIA_NODE_MARKER)
            return;
        // The sibling link lives inside the node, so it is read before the node is freed.
        PSIA_NODE *next = n->next_sibling;
        delete_tree_nodes(n->first_child);
        // The pattern came from strdup in add_node, so it is released with free, not delete.
        std::free(n->pattern);
        n->marker = 0;
        delete n;
        n = next;
    }
}

// One "Resource" entry of the index documents.
void resource(PSIA_REQUEST *rq, const char *name, const char *type, bool open = false)
{
    xadd_stag_attr(rq, "Resource", IndexAttrStr);
    xadd_elem(rq, "name", name);
    xadd_elem(rq, "version", "1.0");
    xadd_elem(rq, "type", type);
    // With open set, the Resource element is left open so that nested can put a ResourceList
    // inside it and close it itself.
    if (!open)
        xadd_etag(rq, "Resource");
}

// A service entry with its own list; the System list names its description a service.
void nested(PSIA_REQUEST *rq, const char *name, const char *const *resources, size_t count,
            const char *descriptionType = "resource")
{
    // Opened without its end tag; the final xadd_etag closes it after the inner list.
    resource(rq, name, "service", true);
    xadd_stag_attr(rq, "ResourceList", IndexAttrStr);
    for (size_t i = 0; i < count; ++i)
        resource(rq, resources[i], std::strcmp(resources[i], "description") == 0 ? descriptionType : "resource");
    xadd_etag(rq, "ResourceList");
    xadd_etag(rq, "Resource");
}

void retrieve_process_index(PSIA_REQUEST *rq)
{
    xadd_stag_attr(rq, "ResourceList", ResourceListAttrStr);
    // The root list holds three standard resources, then four services, each entry closed at once.
    for (const char *r : {"index", "indexr", "description"})
        resource(rq, r, "resource");
    for (const char *s : {"System", "Security", "Streaming", "Custom"})
        resource(rq, s, "service");
    xadd_etag(rq, "ResourceList");
}

void retrieve_process_indexr(PSIA_REQUEST *rq)
{
    static const char *const kSystem[] = {"index",   "description",  "reboot", "updateFirmware",
                                          "configurationData", "factoryReset", "deviceInfo",
                                          "supportReport", "status", "time", "logging"};
    static const char *const kSecurity[] = {"index", "description", "AAA"};
    static const char *const kStreaming[] = {"index", "description", "status", "channels"};
    static const char *const kCustom[] = {"index", "description", "ID"};
    xadd_stag_attr(rq, "ResourceList", ResourceListAttrStr);
    for (const char *r : {"index", "indexr", "description"})
        resource(rq, r, "resource");
    // sizeof array / sizeof element gives the entry count, e.g. 11 for System.
    nested(rq, "System", kSystem, sizeof kSystem / sizeof *kSystem, "service");
    nested(rq, "Security", kSecurity, sizeof kSecurity / sizeof *kSecurity);
    nested(rq, "Streaming", kStreaming, sizeof kStreaming / sizeof *kStreaming);
    nested(rq, "Custom", kCustom, sizeof kCustom / sizeof *kCustom);
    xadd_etag(rq, "ResourceList");
}

void retrieve_process_description(PSIA_REQUEST *rq)
{
    xadd_stag_attr(rq, "ResourceDescription", RootAttrStr);
    xadd_elem(rq, "name", "PSIA");
    xadd_elem(rq, "version", "1.0");
    xadd_elem(rq, "type", "service");
    for (const char *m : {"get", "put", "post", "delete"})
    {
        xadd_stag(rq, m);
        xadd_stag(rq, "QueryStringParameterList");
        xadd_etag(rq, "QueryStringParameterList");
        xadd_elem(rq, "inboundData", "none");
        xadd_elem(rq, "returnResult", "none");
        // Only the get section names a function; put, post and delete say none.
        xadd_elem(rq, "function", std::strcmp(m, "get") == 0 ? "Root Service" : "none");
        xadd_elem(rq, "notes", "none");
        xadd_etag(rq, m);
    }
    xadd_etag(rq, "ResourceDescription");
}

// A standard resource: GET only, a fixed document.
int standard(PSIA_REQUEST *rq, void (*document)(PSIA_REQUEST *))
{
    // 405 is an HTTP code returned directly, not a PSIA status.
    if (rq->method != PSIA_M_GET)
        return 405;
    document(rq);
    return 200;
}

// Stores text in one field of one of the node's description blocks: method picks the block
// (desc_get, desc_put, ...) and slot picks the field. Only the pointer is stored, so the string
// must outlive the node.
int set_desc(PSIA_NODE *node, const char *PSIA_NODE_DESC::*slot, PSIA_NODE_DESC PSIA_NODE::*method, const char *text)
{
    if (!node || node->marker != PSIA_NODE_MARKER)
        return -1;
    (node->*method).*slot = text;
    return 0;
}
} // namespace

int process_index(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return standard(rq, retrieve_process_index);
}

int process_indexr(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return standard(rq, retrieve_process_indexr);
}

int process_description(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return standard(rq, retrieve_process_description);
}

void delete_tree(PSIA_NODE *node)
{
    if (node && node->marker == PSIA_NODE_MARKER)
        delete_tree_nodes(node);
}

// Generates desc_<method>_<slot> functions, e.g. desc_get_query, each one a call to set_desc.
// PSIA_DESC_SETTERS makes five per method, so the four uses below make twenty.
#define PSIA_DESC_SETTER(method, slot)                                                                     \
    int desc_##method##_##slot(PSIA_NODE *node, const char *text)                                          \
    {                                                                                                      \
        return set_desc(node, &PSIA_NODE_DESC::slot, &PSIA_NODE::desc_##method, text);                     \
    }
#define PSIA_DESC_SETTERS(method)                                                                          \
    PSIA_DESC_SETTER(method, query)                                                                        \
    PSIA_DESC_SETTER(method, inbound)                                                                      \
    PSIA_DESC_SETTER(method, function)                                                                     \
    PSIA_DESC_SETTER(method, result)                                                                       \
    PSIA_DESC_SETTER(method, notes)
PSIA_DESC_SETTERS(get)
PSIA_DESC_SETTERS(put)
PSIA_DESC_SETTERS(post)
PSIA_DESC_SETTERS(delete)
#undef PSIA_DESC_SETTERS
#undef PSIA_DESC_SETTER

PSIA_NODE *add_node(PSIA_NODE *parent, const char *pattern, int kind, PSIA_NODE_CALLBACK callback)
{
    // A parent without the marker is refused without setting the failure mark; a null parent makes
    // a root.
    if (parent && parent->marker != PSIA_NODE_MARKER)
        return nullptr;
    // nothrow new turns an allocation failure into a null return plus the failure mark. The braces
    // zero every field, so children, siblings and match_end start empty.
    auto *n = new (std::nothrow) PSIA_NODE{};
    if (!n)
    {
        std::printf("add_node error 2\n");
        gTreeFailed = true;
        return nullptr;
    }
    n->pattern = strdup(pattern);
    if (!n->pattern)
    {
        std::printf("add_node error 3\n");
        delete n;
        gTreeFailed = true;
        return nullptr;
    }
    // The marker is set only after the pattern copy succeeded, so a half-built node never carries
    // it.
    n->marker = PSIA_NODE_MARKER;
    // Cached so that process_branch compares lengths without calling strlen for each child.
    n->pattern_length = static_cast<int>(std::strlen(pattern));
    n->kind = kind;
    n->callback = callback;
    n->parent = parent;
    if (parent)
    {
        // Appends at the end of the sibling chain, so the walk tries children in the order they
        // were added.
        PSIA_NODE **slot = &parent->first_child;
        while (*slot)
            slot = &(*slot)->next_sibling;
        *slot = n;
    }
    return n;
}

void add_std_resources(PSIA_NODE *node, bool index, bool indexr, bool description, PSIA_NODE_CALLBACK capabilities)
{
    // A failed add_node returns null, and skipping it here lets builders chain calls; the failure
    // still shows through psia_tree_failed.
    if (!node)
        return;
    if (index)
        add_node(node, "/index", PSIA_STANDARD, process_index);
    if (indexr)
        add_node(node, "/indexr", PSIA_STANDARD, process_indexr);
    if (description)
        add_node(node, "/description", PSIA_STANDARD, process_description);
    if (capabilities)
        add_node(node, "/capabilities", PSIA_STANDARD, capabilities);
}

bool psia_tree_failed()
{
    return gTreeFailed;
}

int psia_node_number(const PSIA_NODE *node)
{
    // The node's own pattern is parsed, e.g. "/3" gives 3 and "/status" gives -1.
    return node && node->marker == PSIA_NODE_MARKER ? get_channel_index(node->pattern) : -1;
}

void get_channel_url(char *url, int size, int index)
{
    // Index 12 gives "/12"; snprintf cuts the result to size-1 characters and terminates it.
    if (url && size > 0)
        std::snprintf(url, static_cast<size_t>(size), "/%d", index);
}

void get_network_url(char *url, int size, int index)
{
    get_channel_url(url, size, index);
}

void get_ntpserver_url(char *url, int size, int index)
{
    get_channel_url(url, size, index);
}

int get_channel_index(const char *segment)
{
    // Only a slash followed by a digit is a number segment. "/7x" gives 7, since strtol stops at
    // the first non-digit.
    if (!segment || segment[0] != '/' || segment[1] < '0' || segment[1] > '9')
        return -1;
    long v = std::strtol(segment + 1, nullptr, 10);
    // Values beyond the int range give -1 rather than a truncated number.
    return v > 0x7FFFFFFF ? -1 : static_cast<int>(v);
}

int get_network_index(const char *segment)
{
    return get_channel_index(segment);
}

int get_ntpserver_index(const char *segment)
{
    return get_channel_index(segment);
}

// The walk matches each segment of the path in order, below the node that
// matched the segment before it (a node found by an earlier walk step keeps
// where its segment ended). A node not matched by a walk yet - the root - is
// looked for anywhere in the path.
int process_branch(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    if (!node || node->marker != PSIA_NODE_MARKER || !rq->path)
        return 404;
    const char *rest = node->match_end;
    if (!rest)
    {
        const char *at = std::strstr(rq->path, node->pattern);
        if (!at)
            return 404;
        rest = at + node->pattern_length;
    }
    // For "/PSIA/System/status" below the root, rest is "/System/status". The search starts past
    // rest's own slash and finds "/status", so the segment is "/System", seg_len is 7 and last is
    // false.
    const char *slash = rest[0] ? std::strchr(rest + 1, '/') : nullptr;
    size_t seg_len = slash ? static_cast<size_t>(slash - rest) : std::strlen(rest);
    bool last = slash == nullptr;
    // A childless node has nothing to match. An empty rest (the path ends at this node) gives
    // seg_len 0, which no child matches, so both cases answer 404.
    if (!node->first_child)
        return 404;
    bool usable = seg_len > 0 && seg_len <= kMaxSegment;
    for (PSIA_NODE *c = node->first_child; c; c = c->next_sibling)
    {
        bool same = usable && static_cast<size_t>(c->pattern_length) == seg_len &&
                    std::memcmp(c->pattern, rest, seg_len) == 0;
        if (!same)
            continue;
        // Recorded before the callback runs, so a service callback that builds its subtree and
        // calls process_branch on c resumes right after this segment.
        c->match_end = rest + seg_len;
        // A resource on the way to a deeper segment is descended into. If that returns 404, a
        // later sibling with the same pattern gets its turn.
        if (!last && c->kind != PSIA_SERVICE)
        {
            // A resource with children of its own is entered by the walk.
            int r = c->first_child ? process_branch(rq, c) : 404;
            if (r != 404)
                return r;
            continue;
        }
        // Reached for the last segment or for a service, which handles the rest of the path in its
        // callback; a node without a callback answers 404.
        return c->callback ? c->callback(rq, c) : 404;
    }
    return 404;
}

void add_response_status(PSIA_REQUEST *rq)
{
    // Statuses outside 0..7 are reported as code 0, so StatusString is indexed only within 0..7.
    int code = rq->status >= 0 && rq->status < 8 ? rq->status : 0;
    xadd_stag_attr(rq, "ResponseStatus", RootAttrStr);
    xadd_elem(rq, "requestURL", rq->path);
    xadd_elem_int(rq, "statusCode", code);
    xadd_elem(rq, "statusString", StatusString[code]);
    xadd_etag(rq, "ResponseStatus");
}

int get_http_status(PSIA_REQUEST *rq)
{
    // PSIA_REBOOT_REQUIRED still counts as success at the HTTP level, and any status not listed
    // becomes 500.
    switch (rq->status)
    {
    case PSIA_OK:
    case PSIA_REBOOT_REQUIRED: return 200;
    case PSIA_DEVICE_BUSY: return 503;
    case PSIA_INVALID_OPERATION: return 403;
    case PSIA_INVALID_XML_FORMAT:
    case PSIA_INVALID_XML_CONTENT: return 400;
    default: return 500;
    }
}

namespace
{
// Like a protected directory for a user outside its group: the form answers
// 401 with a challenge.
int refuse(const PSIA_REQUEST *rq)
{
    // The 401 lets the form send its challenge; the log line records the path and the priority.
    std::printf("psia :: %s refused: priority %d\n", rq->path, rq->requester_priority);
    return 401;
}
} // namespace

int psia_dispatch(PSIA_REQUEST *rq, PSIA_NODE *node, const PSIA_METHODS &m)
{
    // The write methods share one path below and differ only in the handler they pick.
    PSIA_HANDLER h = nullptr;
    switch (rq->method)
    {
    case PSIA_M_GET:
        if (!m.get)
            return 405;
        // A priority number above the method's right is refused. GET is checked against
        // read_right, the write methods against write_right.
        if (rq->requester_priority > m.read_right)
            return refuse(rq);
        // A GET writes its own document, so no ResponseStatus is added; only the HTTP code follows
        // from the status.
        rq->status = m.get(rq, node);
        return get_http_status(rq);
    case PSIA_M_PUT: h = m.put; break;
    case PSIA_M_POST: h = m.post; break;
    case PSIA_M_DELETE: h = m.del; break;
    default: return 405;
    }
    if (!h)
        return 405;
    if (rq->requester_priority > m.write_right)
        return refuse(rq);
    rq->status = h(rq, node);
    // A handler that answered the request itself, by setting answered, gets no ResponseStatus
    // appended.
    if (rq->answered)
        return 200;
    add_response_status(rq);
    return get_http_status(rq);
}

int psia_unsupported_write(PSIA_REQUEST *rq, const char *rootName)
{
    // A body with the expected root is still refused as an invalid operation; a body that fails
    // the root check reports that check's status instead.
    int st = xml_check_root(rq, rootName);
    return st == PSIA_OK ? PSIA_INVALID_OPERATION : st;
}

void psia_elements(PSIA_REQUEST *rq, std::initializer_list<PSIA_FIELD> fields)
{
    for (const PSIA_FIELD &f : fields)
        xadd_elem(rq, f.first, f.second);
}

int psia_document(PSIA_REQUEST *rq, const char *root, std::initializer_list<PSIA_FIELD> fields)
{
    xadd_stag_attr(rq, root, RootAttrStr);
    psia_elements(rq, fields);
    xadd_etag(rq, root);
    return PSIA_OK;
}

int psia_unsupported_document(PSIA_REQUEST *rq)
{
    // Tells malformed XML apart from well-formed XML that cannot be applied.
    return xml_validate(rq, rq->body, rq->body_length) < 0 ? PSIA_INVALID_XML_FORMAT : PSIA_INVALID_OPERATION;
}

int psia_empty_list(PSIA_REQUEST *rq, const char *name)
{
    xadd_stag_attr(rq, name, RootAttrStr);
    xadd_etag(rq, name);
    return PSIA_OK;
}

int psia_unsupported_fields(PSIA_REQUEST *rq, const char *rootName, const char *const *fields, int count)
{
    // Works like psia_unsupported_write, with the listed fields checked as well.
    int st = xml_check_fields(rq, rootName, fields, count);
    return st == PSIA_OK ? PSIA_INVALID_OPERATION : st;
}

int iface_init()
{
    return 200;
}

void iface_cleanup(PSIA_REQUEST *)
{
}

int process_psia_request(PSIA_REQUEST *rq)
{
    // Its result is not checked.
    iface_init();
    // Nothing is built unless the document writer starts; otherwise the answer is 503.
    if (xadd_init(rq) != 200)
    {
        std::printf("process_psia_request :: xadd_init error\n");
        return 503;
    }
    xml_init(rq);
    // Cleared before the rebuild, so only failures in this request's tree count.
    gTreeFailed = false;
    // Frees a tree left by an earlier request; delete_tree ignores null.
    delete_tree(gRoot);
    // The tree is rebuilt from scratch for every request. Only the top services are made here;
    // each service callback builds its own subtree when the walk reaches it.
    gRoot = add_node(nullptr, "/PSIA", PSIA_SERVICE, nullptr);
    add_std_ird(gRoot);
    struct Service
    {
        const char *pattern;
        PSIA_NODE_CALLBACK cb;
    };
    // Each service node is a PSIA_SERVICE, so the walk hands it the path after its segment instead
    // of descending into children.
    for (const Service &s : {Service{"/System", process_system}, Service{"/Security", process_security},
                             Service{"/Streaming", process_streaming}, Service{"/PTZ", process_PTZ}})
        add_std_ird(add_node(gRoot, s.pattern, PSIA_SERVICE, s.cb));
    // A null gRoot means the root node itself could not be allocated.
    if (gTreeFailed || !gRoot)
    {
        std::printf("process_root :: status = %d\n", 503);
        return 503;
    }
    int status = process_branch(rq, gRoot);
    std::printf("process_branch :: status = %d\n", status);
    return status;
}

int clean_psia_request(PSIA_REQUEST *rq)
{
    // The tree goes first, then the XML reader and writer, in reverse of the order they were
    // started in process_psia_request.
    delete_tree(gRoot);
    gRoot = nullptr;
    xml_cleanup(rq);
    xadd_cleanup(rq);
    iface_cleanup(rq);
    return 0;
}
