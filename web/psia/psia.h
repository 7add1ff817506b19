// The PSIA REST service behind the /PSIA form: resource tree, path walk, reply
// writer, request-body reader and the status documents, shared by the
// resource branches (System, Security, Streaming, PTZ).
#pragma once
#include "psia_request.h"
#include "rights.h"

#include <cstddef>

// ---- status codes ---------------------------------------------------------------
enum PSIA_STATUS_CODE
{
    PSIA_UNKNOWN = 0,
    PSIA_OK = 1,
    PSIA_DEVICE_BUSY = 2,
    PSIA_DEVICE_ERROR = 3,
    PSIA_INVALID_OPERATION = 4, // also the answer of a write the device does not carry out
    PSIA_INVALID_XML_FORMAT = 5,
    PSIA_INVALID_XML_CONTENT = 6,
    PSIA_REBOOT_REQUIRED = 7,
};
extern const char *const StatusString[8];

extern const char RootAttrStr[];
extern const char ResourceListAttrStr[];
extern const char IndexAttrStr[];
extern const char PrologString[];

// ---- the request-body reader ---------------------------------------------------------
// Limits of one body: deeper, larger or longer input fails the parse.
constexpr int PSIA_XML_MAX_DEPTH = 16;
constexpr int PSIA_XML_MAX_ELEMENTS = 512;
constexpr int PSIA_XML_MAX_NAME = 127;
constexpr int PSIA_XML_MAX_TEXT = 2048; // text and attribute text of one element

struct PSIA_XML_ELEMENT
{
    unsigned marker; // PSIA_XML_MARKER while the record is alive
    int id;
    int self_closing;
    char *name; // owned copies, null when empty or not complete
    char *text;
    char *attributes;
    PSIA_XML_ELEMENT *first_child;
    PSIA_XML_ELEMENT *next_sibling;
    PSIA_XML_ELEMENT *parent;
};
constexpr unsigned PSIA_XML_MARKER = 0x54414754;

// Parses a compact XML body: tags follow each other with no character between
// them, no mixed content, the names of start and end tags agree. Sets the
// request's prolog (the XML declaration) and root element. A body that ends
// inside an element parses, and its unfinished elements stay nameless.
// 0 or more on success, -1 when the body is not acceptable.
int xml_validate(PSIA_REQUEST *request, const char *body, int length);
// Frees every element parsed for the request.
void xml_cleanup(PSIA_REQUEST *request);
// The text of the last direct child of that name (an element without text, or
// none, gives ""); null when parent is null or no child has the name.
const char *xml_child_text(const PSIA_XML_ELEMENT *parent, const char *name);
const PSIA_XML_ELEMENT *xml_child(const PSIA_XML_ELEMENT *parent, const char *name);
// Checks the body of a write: PSIA_INVALID_XML_FORMAT when it does not parse,
// PSIA_INVALID_XML_CONTENT when its root element is missing or not rootName,
// else PSIA_OK with the root in request->root.
int xml_check_root(PSIA_REQUEST *request, const char *rootName);

// ---- the reply writer ------------------------------------------------------------------
// Resets the reply to the XML declaration: 200, or 503 without memory.
int xadd_init(PSIA_REQUEST *request);
void xadd_cleanup(PSIA_REQUEST *request);
void xadd_stag(PSIA_REQUEST *request, const char *name);
void xadd_stag_attr(PSIA_REQUEST *request, const char *name, const char *attributes);
void xadd_etag(PSIA_REQUEST *request, const char *name);
// <name>value</name>, the value escaped; a null value is written empty.
void xadd_elem(PSIA_REQUEST *request, const char *name, const char *value);
void xadd_elem_int(PSIA_REQUEST *request, const char *name, long value);
void xadd_elem_attr(PSIA_REQUEST *request, const char *name, const char *value, const char *attributes);

// ---- the resource tree -------------------------------------------------------------------
struct PSIA_NODE;
typedef int (*PSIA_NODE_CALLBACK)(PSIA_REQUEST *request, PSIA_NODE *node);

enum PSIA_NODE_KIND
{
    PSIA_STANDARD = 1,
    PSIA_SERVICE = 2,
    PSIA_RESOURCE = 3,
};

struct PSIA_NODE
{
    unsigned marker;
    char *pattern; // own segment with its slash, e.g. "/System"
    int pattern_length;
    int kind;
    PSIA_NODE_CALLBACK callback;
    PSIA_NODE *first_child, *next_sibling, *parent;
};
constexpr unsigned PSIA_NODE_MARKER = 0x4E4F4445;

// Appends a node as the last child of parent (null: the root). Null, and the
// request's tree marked as failed, when memory runs out.
PSIA_NODE *add_node(PSIA_NODE *parent, const char *pattern, int kind, PSIA_NODE_CALLBACK callback);
// Adds /index, /indexr and /description (those whose flag is set), then
// /capabilities when a callback is given.
void add_std_resources(PSIA_NODE *node, bool index, bool indexr, bool description,
                       PSIA_NODE_CALLBACK capabilities = nullptr);
// Standard children: i (/index, /description), r (and /indexr).
inline void add_std_id(PSIA_NODE *node) { add_std_resources(node, true, false, true); }
inline void add_std_ird(PSIA_NODE *node) { add_std_resources(node, true, true, true); }
// True when a node allocation failed in this request.
bool psia_tree_failed();
// Walks the rest of the path from node: the matched child's callback result, or 404.
int process_branch(PSIA_REQUEST *request, PSIA_NODE *node);
// The number after the slash of a node's pattern ("/3" -> 3), -1 without one.
int psia_node_number(const PSIA_NODE *node);

// ---- node callbacks ----------------------------------------------------------------------
// Handlers take the request and the matched node and return a PSIA_STATUS_CODE.
typedef int (*PSIA_HANDLER)(PSIA_REQUEST *request, PSIA_NODE *node);


struct PSIA_METHODS
{
    PSIA_HANDLER get = nullptr;
    PSIA_HANDLER put = nullptr;
    PSIA_HANDLER post = nullptr;
    PSIA_HANDLER del = nullptr;
    int write_right = RIGHTS_USER;
    int read_right = RIGHTS_ANYONE;
};

// Runs the handler of the request's method: GET checks the read right, then
// answers the document with the HTTP status of the handler's code; a write
// first checks the requester's
// right (401, nothing done, for a requester of too low a priority), then
// appends the ResponseStatus; a method the node does not serve answers 405.
int psia_dispatch(PSIA_REQUEST *request, PSIA_NODE *node, const PSIA_METHODS &methods);

void add_response_status(PSIA_REQUEST *request);
int get_http_status(PSIA_REQUEST *request);

// Service callbacks of the branches.
int process_system(PSIA_REQUEST *request, PSIA_NODE *node);
int process_security(PSIA_REQUEST *request, PSIA_NODE *node);
int process_streaming(PSIA_REQUEST *request, PSIA_NODE *node);
int process_PTZ(PSIA_REQUEST *request, PSIA_NODE *node);

// A write handler that accepts a body of the given root and changes nothing:
// the format and content errors, else PSIA_INVALID_OPERATION.
int psia_unsupported_write(PSIA_REQUEST *request, const char *rootName);
