// The PSIA REST service behind the /PSIA form: resource tree, path walk, reply
// writer, request-body reader and the status documents, shared by the
// resource branches (System, Security, Streaming, PTZ).
#pragma once
#include "psia_request.h"
#include "rights.h"

#include <cstddef>
#include <initializer_list>
#include <utility>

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
// Clears the request's prolog, root element and element count: 200.
int xml_init(PSIA_REQUEST *request);
// The bit of the n-th field of a document (1 << (n - 1) for n from 1 to 32, else 0),
// and the bits of its first count fields (at most 32).
int xml_required_field(int n);
int xml_required_mask(int count);
// Checks the body of a write that needs every listed field: the format and
// root errors of xml_check_root, PSIA_INVALID_XML_CONTENT when a field is
// missing, else PSIA_OK. A field "A/b" is the child b of the root's child A.
int xml_check_fields(PSIA_REQUEST *request, const char *rootName, const char *const *fields, int count);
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
// Appends one formatted piece; every other writer goes through it.
void xadd_printf(PSIA_REQUEST *request, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends formatted text unchanged.
void xadd_text(PSIA_REQUEST *request, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Empties the reply text (the prolog included).
void xadd_flush(PSIA_REQUEST *request);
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

// The documentation texts of one method of a node.
struct PSIA_NODE_DESC
{
    const char *query;
    const char *inbound;
    const char *function;
    const char *result;
    const char *notes;
};

struct PSIA_NODE
{
    unsigned marker;
    char *pattern; // own segment with its slash, e.g. "/System"
    int pattern_length;
    int kind;
    PSIA_NODE_CALLBACK callback;
    PSIA_NODE *first_child, *next_sibling, *parent;
    const char *match_end; // where the walk matched this node in the request path, or null
    // Description slots of get, put, post and delete; the tree builders may
    // fill them, no document shows them.
    PSIA_NODE_DESC desc_get, desc_put, desc_post, desc_delete;
};
constexpr unsigned PSIA_NODE_MARKER = 0x4E4F4445;

// Set one description slot of a node: 0, or -1 for a node that is not one.
int desc_get_query(PSIA_NODE *node, const char *text);
int desc_get_inbound(PSIA_NODE *node, const char *text);
int desc_get_function(PSIA_NODE *node, const char *text);
int desc_get_result(PSIA_NODE *node, const char *text);
int desc_get_notes(PSIA_NODE *node, const char *text);
int desc_put_query(PSIA_NODE *node, const char *text);
int desc_put_inbound(PSIA_NODE *node, const char *text);
int desc_put_function(PSIA_NODE *node, const char *text);
int desc_put_result(PSIA_NODE *node, const char *text);
int desc_put_notes(PSIA_NODE *node, const char *text);
int desc_post_query(PSIA_NODE *node, const char *text);
int desc_post_inbound(PSIA_NODE *node, const char *text);
int desc_post_function(PSIA_NODE *node, const char *text);
int desc_post_result(PSIA_NODE *node, const char *text);
int desc_post_notes(PSIA_NODE *node, const char *text);
int desc_delete_query(PSIA_NODE *node, const char *text);
int desc_delete_inbound(PSIA_NODE *node, const char *text);
int desc_delete_function(PSIA_NODE *node, const char *text);
int desc_delete_result(PSIA_NODE *node, const char *text);
int desc_delete_notes(PSIA_NODE *node, const char *text);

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
// Frees a node with its siblings and sub-trees (nothing for a node that is not one).
void delete_tree(PSIA_NODE *node);
// The standard resources /index, /indexr and /description: GET only.
int process_index(PSIA_REQUEST *request, PSIA_NODE *node);
int process_indexr(PSIA_REQUEST *request, PSIA_NODE *node);
int process_description(PSIA_REQUEST *request, PSIA_NODE *node);
// True when a node allocation failed in this request.
bool psia_tree_failed();
// Walks the rest of the path from node: the matched child's callback result, or 404.
int process_branch(PSIA_REQUEST *request, PSIA_NODE *node);
// The number after the slash of a node's pattern ("/3" -> 3), -1 without one.
int psia_node_number(const PSIA_NODE *node);
// Segment texts "/%d" of list items, and the index from the digits after a
// segment's slash (-1 without digits).
void get_channel_url(char *url, int size, int index);
void get_network_url(char *url, int size, int index);
void get_ntpserver_url(char *url, int size, int index);
int get_channel_index(const char *segment);
int get_network_index(const char *segment);
int get_ntpserver_index(const char *segment);
// Numbers of network interfaces, NTP servers, video channels, motion regions and events.
int get_network_count();
int get_ntpserver_count();
int get_channel_count();
int get_region_count();
int get_event_count();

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
// One element per pair, <name>value</name>, in order.
using PSIA_FIELD = std::pair<const char *, const char *>;
void psia_elements(PSIA_REQUEST *request, std::initializer_list<PSIA_FIELD> fields);
// Appends the document <root RootAttrStr> with one element per pair: PSIA_OK.
int psia_document(PSIA_REQUEST *request, const char *root, std::initializer_list<PSIA_FIELD> fields);
// Appends the empty list <name RootAttrStr></name>: PSIA_OK.
int psia_empty_list(PSIA_REQUEST *request, const char *name);
// A write that takes any document and changes nothing: PSIA_INVALID_XML_FORMAT
// when the body does not parse, else PSIA_INVALID_OPERATION.
int psia_unsupported_document(PSIA_REQUEST *request);
// The same for a write that needs every listed field (xml_check_fields).
int psia_unsupported_fields(PSIA_REQUEST *request, const char *rootName, const char *const *fields, int count);

// ---- resources the service provides and no node of its tree reaches --------------------
// Handlers return a PSIA_STATUS_CODE; reads append their document, writes
// check their body and carry out nothing (PSIA_INVALID_OPERATION).

// System IO ports: node callbacks for /inputs/n, /inputs/n/status, /outputs/n,
// /outputs/n/trigger and /outputs/n/status (the port is the node's number, or
// its parent's for status and trigger), and their handlers.
int system_IO_inputs_id(PSIA_REQUEST *request, PSIA_NODE *node);
int system_IO_inputs_id_status(PSIA_REQUEST *request, PSIA_NODE *node);
int system_IO_outputs_id(PSIA_REQUEST *request, PSIA_NODE *node);
int system_IO_outputs_id_trigger(PSIA_REQUEST *request, PSIA_NODE *node);
int system_IO_outputs_id_status(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_system_IO_inputs_id(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_system_IO_inputs_id_status(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_system_IO_outputs_id(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_system_IO_outputs_id_status(PSIA_REQUEST *request, PSIA_NODE *node);
int update_system_IO_inputs_id(PSIA_REQUEST *request, PSIA_NODE *node);
int update_system_IO_outputs_id(PSIA_REQUEST *request, PSIA_NODE *node);
int update_system_IO_outputs_id_trigger(PSIA_REQUEST *request, PSIA_NODE *node);

// System time and NTP servers.
int retrieve_system_time(PSIA_REQUEST *request, PSIA_NODE *node);
int update_system_time(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_system_time_localtime(PSIA_REQUEST *request, PSIA_NODE *node);
int update_system_time_localtime(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_system_time_timezone(PSIA_REQUEST *request, PSIA_NODE *node);
int update_system_time_timezone(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_system_time_ntpservers(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_system_time_ntpservers_id(PSIA_REQUEST *request, PSIA_NODE *node);
int update_system_time_ntpservers(PSIA_REQUEST *request, PSIA_NODE *node);
int update_system_time_ntpservers_id(PSIA_REQUEST *request, PSIA_NODE *node);
int create_system_time_ntpservers(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_system_time_ntpservers(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_system_time_ntpservers_id(PSIA_REQUEST *request, PSIA_NODE *node);

// Video overlays and privacy mask; the support report.
int retrieve_system_video_channels_id_overlays(PSIA_REQUEST *request, PSIA_NODE *node);
int update_system_video_channels_id_overlays(PSIA_REQUEST *request, PSIA_NODE *node);
int create_system_video_channels_id_overlays(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_system_video_channels_id_overlays(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_system_video_channels_id_overlays_text(PSIA_REQUEST *request, PSIA_NODE *node);
int update_system_video_channels_id_overlays_text(PSIA_REQUEST *request, PSIA_NODE *node);
int create_system_video_channels_id_overlays_text(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_system_video_channels_id_overlays_text(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_system_video_channels_id_overlays_text_id(PSIA_REQUEST *request, PSIA_NODE *node);
int update_system_video_channels_id_overlays_text_id(PSIA_REQUEST *request, PSIA_NODE *node);
int create_system_video_channels_id_overlays_text_id(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_system_video_channels_id_overlays_text_id(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_system_video_channels_id_overlays_image(PSIA_REQUEST *request, PSIA_NODE *node);
int update_system_video_channels_id_overlays_image(PSIA_REQUEST *request, PSIA_NODE *node);
int create_system_video_channels_id_overlays_image(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_system_video_channels_id_overlays_image(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_system_video_channels_id_overlays_image_id(PSIA_REQUEST *request, PSIA_NODE *node);
int update_system_video_channels_id_overlays_image_id(PSIA_REQUEST *request, PSIA_NODE *node);
int create_system_video_channels_id_overlays_image_id(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_system_video_channels_id_overlays_image_id(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_system_video_channels_id_privacymask(PSIA_REQUEST *request, PSIA_NODE *node);
int update_system_video_channels_id_privacymask(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_system_supportreport(PSIA_REQUEST *request, PSIA_NODE *node);

// Streaming: channel list create and delete, pictures.
int create_streaming_channels(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_streaming_channels(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_streaming_channels_id_picture(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_streaming_channels_id_picture_capabilities(PSIA_REQUEST *request, PSIA_NODE *node);

// PTZ digital zoom.
int update_PTZ_channels_id_digital(PSIA_REQUEST *request, PSIA_NODE *node);

// The Custom branch: custom_build_tree builds /motionDetection with its
// channels and regions under node (200, or 503 when a node allocation
// failed); custom_analytics is the service callback that builds it and walks on.
int custom_build_tree(PSIA_NODE *node);
int custom_analytics(PSIA_REQUEST *request, PSIA_NODE *node);
// Custom events (reached by no node, not even under custom_build_tree).
int retrieve_custom_event(PSIA_REQUEST *request, PSIA_NODE *node);
int update_custom_event(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_custom_event_triggers(PSIA_REQUEST *request, PSIA_NODE *node);
int update_custom_event_triggers(PSIA_REQUEST *request, PSIA_NODE *node);
int create_custom_event_triggers(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_custom_event_triggers(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_custom_event_triggers_id(PSIA_REQUEST *request, PSIA_NODE *node);
int update_custom_event_triggers_id(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_custom_event_triggers_id(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_custom_event_triggers_id_notifications(PSIA_REQUEST *request, PSIA_NODE *node);
int update_custom_event_triggers_id_notifications(PSIA_REQUEST *request, PSIA_NODE *node);
int create_custom_event_triggers_id_notifications(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_custom_event_triggers_id_notifications(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_custom_event_triggers_id_notifications_id(PSIA_REQUEST *request, PSIA_NODE *node);
int update_custom_event_triggers_id_notifications_id(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_custom_event_triggers_id_notifications_id(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_custom_event_schedule(PSIA_REQUEST *request, PSIA_NODE *node);
int update_custom_event_schedule(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_custom_event_notification(PSIA_REQUEST *request, PSIA_NODE *node);
int update_custom_event_notification(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_custom_event_notification_mailing(PSIA_REQUEST *request, PSIA_NODE *node);
int update_custom_event_notification_mailing(PSIA_REQUEST *request, PSIA_NODE *node);
int create_custom_event_notification_mailing(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_custom_event_notification_mailing(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_custom_event_notification_mailing_id(PSIA_REQUEST *request, PSIA_NODE *node);
int update_custom_event_notification_mailing_id(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_custom_event_notification_mailing_id(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_custom_event_notification_ftp(PSIA_REQUEST *request, PSIA_NODE *node);
int update_custom_event_notification_ftp(PSIA_REQUEST *request, PSIA_NODE *node);
int create_custom_event_notification_ftp(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_custom_event_notification_ftp(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_custom_event_notification_ftp_id(PSIA_REQUEST *request, PSIA_NODE *node);
int update_custom_event_notification_ftp_id(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_custom_event_notification_ftp_id(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_custom_event_notification_httpHost(PSIA_REQUEST *request, PSIA_NODE *node);
int update_custom_event_notification_httpHost(PSIA_REQUEST *request, PSIA_NODE *node);
int create_custom_event_notification_httpHost(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_custom_event_notification_httpHost(PSIA_REQUEST *request, PSIA_NODE *node);
int retrieve_custom_event_notification_httpHost_id(PSIA_REQUEST *request, PSIA_NODE *node);
int update_custom_event_notification_httpHost_id(PSIA_REQUEST *request, PSIA_NODE *node);
int delete_custom_event_notification_httpHost_id(PSIA_REQUEST *request, PSIA_NODE *node);
