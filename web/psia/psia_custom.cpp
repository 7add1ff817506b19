// The Custom branch of the PSIA service: motion detection with its channels
// and regions, event triggers, schedules and notification methods. The service
// provides the branch and its tree builder; the root does not attach it. Reads
// answer sample documents, writes check their body and carry out nothing
// (motion detection and events are set through the parameter API).
#include "psia.h"

#include <iterator>

namespace
{
// Each array names every field that one single-document write must carry. demand hands it to
// psia_unsupported_fields, which answers PSIA_INVALID_XML_CONTENT when any field is absent. An
// entry such as "Grid/rowGranularity" is the child rowGranularity of the root's child Grid, which
// is why Grid is listed alone as well. The ten motion fields take bits 1 to 10 of the required
// mask, within its limit of 32.
constexpr const char *kMotionFields[] = {"id",           "enabled",     "samplingInterval",
                                         "startTriggerTime", "endTriggerTime", "directionSensitivity",
                                         "regionType",   "Grid",        "Grid/rowGranularity",
                                         "Grid/columnGranularity"};
// The last entry is a two-level path: RegionCoordinates must sit inside the root's
// RegionCoordinatesList, not directly under the root.
constexpr const char *kRegionFields[] = {"id",
                                         "enabled",
                                         "maskEnabled",
                                         "sensitivityLevel",
                                         "detectionThreshold",
                                         "RegionCoordinatesList",
                                         "RegionCoordinatesList/RegionCoordinates"};
// These are the four fields that write_trigger emits, so its sample trigger carries each of them.
constexpr const char *kTriggerFields[] = {"id", "eventType", "eventDescription", "inputIOPortID"};
// write_methods writes each of these three format fields with the value jpeg.
constexpr const char *kMethodsFields[] = {"FTPFormat", "EmailFormat", "MediaFormat"};
// password is among the demanded fields, so a write body must hold a password element.
// write_mailing emits all seven names.
constexpr const char *kMailingFields[] = {"id",       "authenticationMode", "userName", "password",
                                          "addressingFormatType", "hostName", "portNo"};
// Seven fields, each of them emitted by write_ftp.
constexpr const char *kFtpFields[] = {"id",       "addressingFormatType", "hostName", "portNo",
                                      "userName", "password",             "uploadPath"};
// Four fields, each of them emitted by write_http_host.
constexpr const char *kHttpHostFields[] = {"id", "url", "protocolType", "httpAuthenticationMethod"};

// N is deduced from the array, so the count handed on always equals the array's length, and a
// field added to a list is demanded with no other change. The result is a format or root error,
// PSIA_INVALID_XML_CONTENT for a missing field, or otherwise PSIA_INVALID_OPERATION.
template <size_t N> int demand(PSIA_REQUEST *rq, const char *root, const char *const (&fields)[N])
{
    return psia_unsupported_fields(rq, root, fields, static_cast<int>(N));
}

// Returns the node's number, or 0 for a pattern with no digits after its slash. For example, "/3"
// gives 3, while "/regions" gets -1 from psia_node_number and so 0 here.
int node_id(PSIA_NODE *node)
{
    int n = psia_node_number(node);
    return n < 0 ? 0 : n;
}

// ---- motion detection ------------------------------------------------------------------
int retrieve_custom_analytics_motiondetection(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // The list reply is always empty, even though the tree holds channel nodes below this node.
    return psia_empty_list(rq, "MotionDetectionList");
}

// The id comes from the matched node's own pattern, so a channel node "/n" reports n. The other
// values are fixed samples. The reply carries every field of kMotionFields, including Grid with
// its two children.
int retrieve_custom_analytics_motiondetection_id(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    xadd_stag_attr(rq, "MotionDetection", RootAttrStr);
    xadd_elem_int(rq, "id", node_id(node));
    psia_elements(rq, {{"enabled", "false"},
                       {"samplingInterval", "2"},
                       {"startTriggerTime", "500"},
                       {"endTriggerTime", "500"},
                       {"directionSensitivity", "any"},
                       {"regionType", "grid"}});
    xadd_stag(rq, "Grid");
    psia_elements(rq, {{"rowGranularity", "15"}, {"columnGranularity", "22"}});
    xadd_etag(rq, "Grid");
    xadd_etag(rq, "MotionDetection");
    return PSIA_OK;
}

// The body is checked against kMotionFields under the root MotionDetection. Nothing is stored, and
// the node is not read.
int update_custom_analytics_motiondetection_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return demand(rq, "MotionDetection", kMotionFields);
}

int retrieve_custom_analytics_motiondetection_id_regions(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_empty_list(rq, "MotionDetectionRegionList");
}

// The id is the region node's number and the other values are samples; the single
// RegionCoordinates holds the point (0,0). The nesting gives every entry of kRegionFields,
// including RegionCoordinatesList/RegionCoordinates.
int retrieve_custom_analytics_motiondetection_id_regions_id(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    xadd_stag_attr(rq, "MotionDetectionRegion", RootAttrStr);
    xadd_elem_int(rq, "id", node_id(node));
    psia_elements(rq, {{"enabled", "false"},
                       {"maskEnabled", "false"},
                       {"sensitivityLevel", "50"},
                       {"detectionThreshold", "50"}});
    xadd_stag(rq, "RegionCoordinatesList");
    xadd_stag(rq, "RegionCoordinates");
    psia_elements(rq, {{"positionX", "0"}, {"positionY", "0"}});
    xadd_etag(rq, "RegionCoordinates");
    xadd_etag(rq, "RegionCoordinatesList");
    xadd_etag(rq, "MotionDetectionRegion");
    return PSIA_OK;
}

int update_custom_analytics_motiondetection_id_regions_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return demand(rq, "MotionDetectionRegion", kRegionFields);
}

// The region list write runs the region write on the body.
int update_custom_analytics_motiondetection_id_regions(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    return update_custom_analytics_motiondetection_id_regions_id(rq, node);
}

// Answers without reading the body, so even a body that does not parse gets PSIA_INVALID_OPERATION
// rather than a format error.
int create_custom_analytics_motiondetection_id_regions(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

int delete_custom_analytics_motiondetection_id_regions(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

int delete_custom_analytics_motiondetection_id_regions_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

// Motion detection is an event setting: writes need a user.
template <PSIA_HANDLER Get, PSIA_HANDLER Put, PSIA_HANDLER Post, PSIA_HANDLER Delete>
int custom_node(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    // Each template instance has one static method table, built on its first call and shared by
    // every node that uses the same four handlers. write_right and read_right keep their defaults,
    // RIGHTS_USER and RIGHTS_ANYONE. A null handler makes psia_dispatch answer 405 for that
    // method.
    static const PSIA_METHODS kMethods{Get, Put, Post, Delete};
    return psia_dispatch(rq, node, kMethods);
}

// ---- events ----------------------------------------------------------------------------
void write_trigger_notification(PSIA_REQUEST *rq)
{
    // psia_document writes a whole root element with RootAttrStr, even here, where that element
    // becomes an item of the notification list.
    psia_document(rq, "EventTriggerNotification", {{"id", "0"}, {"notificationMethod", "email"}, {"notificationRecurrence", "beginning"}});
}

void write_trigger_notifications(PSIA_REQUEST *rq)
{
    // The list always holds exactly one sample notification.
    xadd_stag_attr(rq, "EventTriggerNotificationList", RootAttrStr);
    write_trigger_notification(rq);
    xadd_etag(rq, "EventTriggerNotificationList");
}

void write_trigger(PSIA_REQUEST *rq)
{
    // The notification list is nested inside the trigger, so a trigger read also shows its
    // notification.
    xadd_stag_attr(rq, "EventTrigger", RootAttrStr);
    psia_elements(rq, {{"id", "0"}, {"eventType", "IO"}, {"eventDescription", "input 0"}, {"inputIOPortID", "0"}});
    write_trigger_notifications(rq);
    xadd_etag(rq, "EventTrigger");
}

void write_triggers(PSIA_REQUEST *rq)
{
    xadd_stag_attr(rq, "EventTriggerList", RootAttrStr);
    // get_event_count returns 1, so one trigger is written.
    for (int i = 0; i < get_event_count(); ++i)
        write_trigger(rq);
    xadd_etag(rq, "EventTriggerList");
}

void write_schedule(PSIA_REQUEST *rq)
{
    // The schedule holds a single DateTimeRange with a fixed begin and end.
    xadd_stag_attr(rq, "EventSchedule", RootAttrStr);
    xadd_stag(rq, "DateTimeRange");
    psia_elements(rq, {{"beginDateTime", "2000-01-01T00:00:00"}, {"endDateTime", "2037-12-31T23:59:59"}});
    xadd_etag(rq, "DateTimeRange");
    xadd_etag(rq, "EventSchedule");
}

void write_methods(PSIA_REQUEST *rq)
{
    // The root name matches the one update_custom_event_notification demands, and the three
    // elements cover kMethodsFields.
    psia_document(rq, "EvenNotificationMethods", {{"FTPFormat", "jpeg"}, {"EmailFormat", "jpeg"}, {"MediaFormat", "jpeg"}});
}

// Notification targets: the sample documents show no password.
void write_mailing(PSIA_REQUEST *rq)
{
    psia_document(rq, "MailingNotification", {{"id", "0"},
                       {"authenticationMode", "none"},
                       {"userName", ""},
                       {"password", ""},
                       {"addressingFormatType", "hostname"},
                       {"hostName", ""},
                       {"portNo", "25"}});
}

void write_ftp(PSIA_REQUEST *rq)
{
    psia_document(rq, "FTPNotification", {{"id", "0"},
                       {"addressingFormatType", "hostname"},
                       {"hostName", ""},
                       {"portNo", "21"},
                       {"userName", ""},
                       {"password", ""},
                       {"uploadPath", "/"}});
}

void write_http_host(PSIA_REQUEST *rq)
{
    psia_document(rq, "HttpHostNotification", {{"id", "0"}, {"url", ""}, {"protocolType", "HTTP"}, {"httpAuthenticationMethod", "none"}});
}

// Adapts the void writers to handler results: it runs one writer and reports PSIA_OK, since the
// writers have no failure to return.
int written(PSIA_REQUEST *rq, void (*document)(PSIA_REQUEST *))
{
    document(rq);
    return PSIA_OK;
}
} // namespace

// Fixed at one, so custom_build_tree adds a single channel node.
int get_channel_count()
{
    return 1;
}

// One region node is built under each channel's /regions.
int get_region_count()
{
    return 1;
}

// Sets the number of sample triggers write_triggers emits: one.
int get_event_count()
{
    return 1;
}

// Builds /motionDetection under node. Each channel gets a numbered node with /regions beneath it,
// and each region a numbered node, all with their standard children. Every callback is a
// custom_node instance, so each node dispatches by method. seg's 16 characters fit a slash, any
// int's digits and the terminator.
int custom_build_tree(PSIA_NODE *node)
{
    PSIA_NODE *md = add_node(node, "/motionDetection", PSIA_RESOURCE,
                             custom_node<retrieve_custom_analytics_motiondetection, nullptr, nullptr, nullptr>);
    add_std_id(md);
    for (int c = 0; c < get_channel_count(); ++c)
    {
        char seg[16];
        get_channel_url(seg, sizeof seg, c);
        PSIA_NODE *ch = add_node(md, seg, PSIA_RESOURCE,
                                 custom_node<retrieve_custom_analytics_motiondetection_id,
                                             update_custom_analytics_motiondetection_id, nullptr, nullptr>);
        add_std_ird(ch);
        // /regions serves all four methods. Its create and delete always answer
        // PSIA_INVALID_OPERATION, and its put runs the single-region check.
        PSIA_NODE *regions = add_node(ch, "/regions", PSIA_RESOURCE,
                                      custom_node<retrieve_custom_analytics_motiondetection_id_regions,
                                                  update_custom_analytics_motiondetection_id_regions,
                                                  create_custom_analytics_motiondetection_id_regions,
                                                  delete_custom_analytics_motiondetection_id_regions>);
        add_std_ird(regions);
        for (int r = 0; r < get_region_count(); ++r)
        {
            // Region segments come from get_channel_url as well, so they take the same "/%d" form
            // as channels.
            get_channel_url(seg, sizeof seg, r);
            // Region nodes get /index and /description but no /indexr, and they have no POST
            // handler.
            add_std_id(add_node(regions, seg, PSIA_RESOURCE,
                                custom_node<retrieve_custom_analytics_motiondetection_id_regions_id,
                                            update_custom_analytics_motiondetection_id_regions_id, nullptr,
                                            delete_custom_analytics_motiondetection_id_regions_id>));
        }
    }
    // add_node results are not checked one by one. psia_tree_failed reports any node allocation
    // that failed in this request, so this single check covers the whole build and turns it into
    // 503.
    return psia_tree_failed() ? 503 : 200;
}

int custom_analytics(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    // The branch is built on each call before the walk, so process_branch can match
    // /motionDetection below node. A failed build answers 503, and no walk takes place.
    if (custom_build_tree(node) != 200)
        return 503;
    return process_branch(rq, node);
}

// ---- event handlers ----------------------------------------------------------------------
int retrieve_custom_event(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // The event document nests the trigger list, the schedule and the methods, each written with
    // its own root element and RootAttrStr.
    xadd_stag_attr(rq, "EventNotification", RootAttrStr);
    write_triggers(rq);
    write_schedule(rq);
    write_methods(rq);
    xadd_etag(rq, "EventNotification");
    return PSIA_OK;
}
int retrieve_custom_event_triggers(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // The single reads ignore the node, so an id in the path is never read and the samples always
    // show id 0.
    return written(rq, write_triggers);
}
int retrieve_custom_event_triggers_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return written(rq, write_trigger);
}
int retrieve_custom_event_triggers_id_notifications(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return written(rq, write_trigger_notifications);
}
int retrieve_custom_event_triggers_id_notifications_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return written(rq, write_trigger_notification);
}
int retrieve_custom_event_schedule(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return written(rq, write_schedule);
}
int retrieve_custom_event_notification(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return written(rq, write_methods);
}
int retrieve_custom_event_notification_mailing(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // Lists of notification targets are always empty, while the single-target reads return a
    // sample document.
    return psia_empty_list(rq, "MailingNotificationList");
}
int retrieve_custom_event_notification_mailing_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return written(rq, write_mailing);
}
int retrieve_custom_event_notification_ftp(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_empty_list(rq, "FTPNotificationList");
}
int retrieve_custom_event_notification_ftp_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return written(rq, write_ftp);
}
int retrieve_custom_event_notification_httpHost(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_empty_list(rq, "HttpHostNotificationList");
}
int retrieve_custom_event_notification_httpHost_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return written(rq, write_http_host);
}

// Writes of single documents demand all their fields; the list forms take any document.
int update_custom_event(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // psia_unsupported_document does not look at the root. Any document that parses gets
    // PSIA_INVALID_OPERATION, and one that does not parse gets PSIA_INVALID_XML_FORMAT.
    return psia_unsupported_document(rq);
}
int update_custom_event_triggers(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_document(rq);
}
int update_custom_event_triggers_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // The body needs the root EventTrigger and all of kTriggerFields; a missing field answers
    // PSIA_INVALID_XML_CONTENT.
    return demand(rq, "EventTrigger", kTriggerFields);
}
int update_custom_event_triggers_id_notifications(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_document(rq);
}
int update_custom_event_triggers_id_notifications_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return demand(rq, "EventTrigger", kTriggerFields);
}
int update_custom_event_schedule(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return demand(rq, "EventTrigger", kTriggerFields);
}
int update_custom_event_notification(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // The root name demanded here is the one write_methods writes, so a read reply carries every
    // field this write checks.
    return demand(rq, "EvenNotificationMethods", kMethodsFields);
}
int update_custom_event_notification_mailing(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_document(rq);
}
int update_custom_event_notification_mailing_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // The body needs the root MailingNotification and all seven kMailingFields; a missing one
    // answers PSIA_INVALID_XML_CONTENT.
    return demand(rq, "MailingNotification", kMailingFields);
}
int update_custom_event_notification_ftp(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_document(rq);
}
int update_custom_event_notification_ftp_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // The body needs the root FTPNotification and all seven kFtpFields.
    return demand(rq, "FTPNotification", kFtpFields);
}
int update_custom_event_notification_httpHost(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_document(rq);
}
int update_custom_event_notification_httpHost_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return demand(rq, "HttpHostNotification", kHttpHostFields);
}

// Triggers and notification targets are neither created nor deleted here.
int create_custom_event_triggers(PSIA_REQUEST *, PSIA_NODE *)
{
    // None of the creates and deletes reads the body or the node. Each returns
    // PSIA_INVALID_OPERATION, which psia_dispatch turns into a ResponseStatus after its right
    // check.
    return PSIA_INVALID_OPERATION;
}
int delete_custom_event_triggers(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_custom_event_triggers_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int create_custom_event_triggers_id_notifications(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_custom_event_triggers_id_notifications(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_custom_event_triggers_id_notifications_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int create_custom_event_notification_mailing(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_custom_event_notification_mailing(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_custom_event_notification_mailing_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int create_custom_event_notification_ftp(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_custom_event_notification_ftp(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_custom_event_notification_ftp_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int create_custom_event_notification_httpHost(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_custom_event_notification_httpHost(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_custom_event_notification_httpHost_id(PSIA_REQUEST *, PSIA_NODE *)
{
    // Like every delete in this group, this one ignores both the request and the node and carries
    // out nothing.
    return PSIA_INVALID_OPERATION;
}
