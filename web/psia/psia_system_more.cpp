// /PSIA/System resources that the service provides and its tree does not
// attach: the IO ports, time and NTP servers, video overlays, the privacy
// mask and the support report. Reads report the device's values where it
// has them; writes check their body and carry out nothing.
#include "psia.h"
#include "psia_values.h"

#include "evtman.h"
#include "initval.h"
#include "qx_etc.h"

#include <cstdio>
#include <iterator>

namespace
{
// sizeof gives the byte size of SER_SENSORTYPE. retrieve_system_IO_inputs_id uses this as the
// exclusive upper bound of input port numbers.
constexpr int kInputs = static_cast<int>(sizeof gInitVal.SER_SENSORTYPE);

// The port of an IO node: its own number, or its parent's for /status and /trigger.
int port_of(PSIA_NODE *node)
{
    // A negative own number falls back to the parent's, so /inputs/2/status resolves to 2. A null
    // node passes a null parent on without dereferencing it.
    int n = psia_node_number(node);
    return n >= 0 ? n : psia_node_number(node ? node->parent : nullptr);
}

int io_port_status(PSIA_REQUEST *rq, int port, const char *type, bool active)
{
    // A negative port writes nothing and still reports PSIA_OK.
    if (port < 0)
        return PSIA_OK;
    xadd_stag_attr(rq, "IOPortStatus", RootAttrStr);
    xadd_elem_int(rq, "ioPortID", port);
    // The caller decides activity; here it only chooses between the texts active and inactive.
    psia_elements(rq, {{"ioPortType", type}, {"ioState", active ? "active" : "inactive"}});
    xadd_etag(rq, "IOPortStatus");
    return PSIA_OK;
}

// ---- time --------------------------------------------------------------------------
void write_time(PSIA_REQUEST *rq)
{
    RTC_TIME now{};
    QX_ETC_RTC_GetTime(&now);
    char local[40];
    // The date layout is the same as the system status time but has no Z suffix. timeMode is fixed
    // manual, and timeZone comes from the SYS_TIMEZONE parameter.
    std::snprintf(local, sizeof local, "%02d%02d-%02d-%02dT%02d:%02d:%02d", now.century, now.year, now.month + 1,
                  now.day, now.hour, now.minute, now.second);
    psia_document(rq, "Time",
                  {{"timeMode", "manual"}, {"localTime", local}, {"timeZone", psia_param("SYS_TIMEZONE").c_str()}});
}

void write_ntpserver(PSIA_REQUEST *rq, int id)
{
    xadd_stag_attr(rq, "NtpServer", RootAttrStr);
    xadd_elem_int(rq, "id", id);
    // The server is reported by host name from SYS_NTPDOMAIN, with empty IP fields and fixed port
    // 123.
    psia_elements(rq, {{"addressingFormatType", "hostname"},
                       {"hostName", psia_param("SYS_NTPDOMAIN").c_str()},
                       {"ipAddress", ""},
                       {"ipv6Address", ""},
                       {"portNo", "123"}});
    xadd_etag(rq, "NtpServer");
}

// ---- overlays ----------------------------------------------------------------------
void write_text_overlay(PSIA_REQUEST *rq)
{
    // Every value is fixed text: a single disabled overlay with id 1. Nothing is read from
    // settings, and the same holds for the image overlay below.
    psia_document(rq, "TextOverlay", {{"id", "1"},
                       {"enabled", "false"},
                       {"timeStamp", "false"},
                       {"positionX", "0"},
                       {"positionY", "0"},
                       {"message", ""},
                       {"fontSize", "16"},
                       {"fontColor", "FFFFFF"},
                       {"backgroundColor", "000000"},
                       {"horizontalAlignType", "left"},
                       {"verticalAlignType", "top"}});
}

void write_image_overlay(PSIA_REQUEST *rq)
{
    psia_document(rq, "ImageOverlay", {{"id", "1"},
                       {"enabled", "false"},
                       {"timeStamp", "false"},
                       {"imageName", ""},
                       {"positionX", "0"},
                       {"positionY", "0"},
                       {"transparentColorEnabled", "false"},
                       {"transparentColor", "000000"}});
}

void write_text_overlays(PSIA_REQUEST *rq)
{
    xadd_stag_attr(rq, "TextOverlayList", RootAttrStr);
    write_text_overlay(rq);
    xadd_etag(rq, "TextOverlayList");
}

void write_image_overlays(PSIA_REQUEST *rq)
{
    xadd_stag_attr(rq, "ImageOverlayList", RootAttrStr);
    write_image_overlay(rq);
    xadd_etag(rq, "ImageOverlayList");
}

// These name lists match, in order, the elements that write_text_overlay (11) and
// write_image_overlay (8) emit. The overlay writes pass them with their counts to
// psia_unsupported_fields.
const char *const kTextOverlayFields[] = {"id",       "enabled",   "timeStamp",       "positionX",
                                          "positionY", "message",  "fontSize",        "fontColor",
                                          "backgroundColor", "horizontalAlignType", "verticalAlignType"};
const char *const kImageOverlayFields[] = {"id",        "enabled",   "timeStamp",
                                           "imageName", "positionX", "positionY",
                                           "transparentColorEnabled", "transparentColor"};
// The time list holds the three elements write_time emits. The NTP list leaves out id and
// addressingFormatType.
const char *const kTimeFields[] = {"timeMode", "localTime", "timeZone"};
const char *const kNtpFields[] = {"hostName", "ipAddress", "ipv6Address", "portNo"};
} // namespace

// ---- IO ports ---------------------------------------------------------------------------
int retrieve_system_IO_inputs_id(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    int n = port_of(node);
    // A port outside 0 to kInputs-1 gets an empty OK reply.
    if (n < 0 || n >= kInputs)
        return PSIA_OK;
    int type = gInitVal.SER_SENSORTYPE[n];
    xadd_stag_attr(rq, "IOInputPort", RootAttrStr);
    xadd_elem_int(rq, "id", n);
    // Sensor types 0 and 3 report disable, 1 reports high and 2 reports low. Any other type writes
    // the port with no triggeringType.
    if (type == 0 || type == 3)
        xadd_elem(rq, "triggeringType", "disable");
    else if (type == 1)
        xadd_elem(rq, "triggeringType", "high");
    else if (type == 2)
        xadd_elem(rq, "triggeringType", "low");
    xadd_etag(rq, "IOInputPort");
    return PSIA_OK;
}

int retrieve_system_IO_inputs_id_status(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    int n = port_of(node);
    // n >= 0 is tested first, so no event lookup is made for an unresolved port. The input counts
    // as active only when the lookup returns exactly 1.
    return io_port_status(rq, n, "input", n >= 0 && EVTMAN_GetEventFromLocal(nullptr, 0, n) == 1);
}

int retrieve_system_IO_outputs_id(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    int n = port_of(node);
    if (n < 0)
        return PSIA_OK;
    xadd_stag_attr(rq, "IOOutputPort", RootAttrStr);
    xadd_elem_int(rq, "id", n);
    xadd_stag(rq, "PowerOnState");
    // The power-on state is fixed text, identical for every output port.
    psia_elements(rq, {{"defaultState", "low"}, {"outputState", "high"}});
    xadd_etag(rq, "PowerOnState");
    xadd_etag(rq, "IOOutputPort");
    return PSIA_OK;
}

int retrieve_system_IO_outputs_id_status(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    int n = port_of(node);
    // The output counts as active only when EVT_GetAlarm returns exactly 1; a negative port skips
    // the call.
    return io_port_status(rq, n, "output", n >= 0 && EVT_GetAlarm(n) == 1);
}

int update_system_IO_inputs_id(PSIA_REQUEST *, PSIA_NODE *)
{
    // IO input and output settings and the output trigger cannot be written; each write returns
    // PSIA_INVALID_OPERATION.
    return PSIA_INVALID_OPERATION;
}

int update_system_IO_outputs_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

int update_system_IO_outputs_id_trigger(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

// Input and output settings and the output trigger are event settings: a user's.
int system_IO_inputs_id(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    // Each wrapper keeps its method table static, so the table outlives the call that
    // psia_dispatch makes with it.
    static const PSIA_METHODS kMethods{retrieve_system_IO_inputs_id, update_system_IO_inputs_id};
    return psia_dispatch(rq, node, kMethods);
}

int system_IO_inputs_id_status(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    static const PSIA_METHODS kMethods{retrieve_system_IO_inputs_id_status};
    return psia_dispatch(rq, node, kMethods);
}

int system_IO_outputs_id(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    static const PSIA_METHODS kMethods{retrieve_system_IO_outputs_id, update_system_IO_outputs_id};
    return psia_dispatch(rq, node, kMethods);
}

int system_IO_outputs_id_trigger(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    static const PSIA_METHODS kMethods{nullptr, update_system_IO_outputs_id_trigger};
    return psia_dispatch(rq, node, kMethods);
}

int system_IO_outputs_id_status(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    static const PSIA_METHODS kMethods{retrieve_system_IO_outputs_id_status};
    return psia_dispatch(rq, node, kMethods);
}

// ---- time and NTP servers -----------------------------------------------------------------
int retrieve_system_time(PSIA_REQUEST *rq, PSIA_NODE *)
{
    write_time(rq);
    return PSIA_OK;
}

int update_system_time(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // The field count comes from std::size, so adding a name to kTimeFields updates the count
    // automatically.
    return psia_unsupported_fields(rq, "Time", kTimeFields, static_cast<int>(std::size(kTimeFields)));
}

int retrieve_system_time_localtime(PSIA_REQUEST *rq, PSIA_NODE *)
{
    write_time(rq);
    return PSIA_OK;
}

// Local time and time zone refuse every write; only /time checks a body.
int update_system_time_localtime(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

int retrieve_system_time_timezone(PSIA_REQUEST *rq, PSIA_NODE *)
{
    write_time(rq);
    return PSIA_OK;
}

int update_system_time_timezone(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

int get_ntpserver_count()
{
    return 1;
}

int retrieve_system_time_ntpservers(PSIA_REQUEST *rq, PSIA_NODE *)
{
    xadd_stag_attr(rq, "NtpServerList", RootAttrStr);
    // Writes ids 0 up to get_ntpserver_count minus one, which with a count of 1 is a single entry
    // with id 0.
    for (int i = 0; i < get_ntpserver_count(); ++i)
        write_ntpserver(rq, i);
    xadd_etag(rq, "NtpServerList");
    return PSIA_OK;
}

int retrieve_system_time_ntpservers_id(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    int n = psia_node_number(node);
    // Any id other than 0 gets an OK reply with an empty body.
    if (n >= 0 && n < get_ntpserver_count())
        write_ntpserver(rq, n);
    return PSIA_OK;
}

int update_system_time_ntpservers(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

int update_system_time_ntpservers_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_fields(rq, "NtpServer", kNtpFields, static_cast<int>(std::size(kNtpFields)));
}

int create_system_time_ntpservers(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

int delete_system_time_ntpservers(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

int delete_system_time_ntpservers_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

// ---- overlays and privacy mask -----------------------------------------------------------
int retrieve_system_video_channels_id_overlays(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // Combines the text and image lists in one document, each list holding its single fixed
    // overlay.
    xadd_stag_attr(rq, "VideoOverlay", RootAttrStr);
    write_text_overlays(rq);
    write_image_overlays(rq);
    xadd_etag(rq, "VideoOverlay");
    return PSIA_OK;
}

int update_system_video_channels_id_overlays(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_write(rq, "VideoOverlay");
}

int retrieve_system_video_channels_id_overlays_text(PSIA_REQUEST *rq, PSIA_NODE *)
{
    write_text_overlays(rq);
    return PSIA_OK;
}

int update_system_video_channels_id_overlays_text(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_write(rq, "TextOverlayList");
}

int retrieve_system_video_channels_id_overlays_text_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    write_text_overlay(rq);
    return PSIA_OK;
}

int update_system_video_channels_id_overlays_text_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_fields(rq, "TextOverlay", kTextOverlayFields,
                                   static_cast<int>(std::size(kTextOverlayFields)));
}

int retrieve_system_video_channels_id_overlays_image(PSIA_REQUEST *rq, PSIA_NODE *)
{
    write_image_overlays(rq);
    return PSIA_OK;
}

int update_system_video_channels_id_overlays_image(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_write(rq, "ImageOverlayList");
}

int retrieve_system_video_channels_id_overlays_image_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    write_image_overlay(rq);
    return PSIA_OK;
}

int update_system_video_channels_id_overlays_image_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_fields(rq, "ImageOverlay", kImageOverlayFields,
                                   static_cast<int>(std::size(kImageOverlayFields)));
}

// Overlays are neither created nor deleted here.
int create_system_video_channels_id_overlays(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_system_video_channels_id_overlays(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int create_system_video_channels_id_overlays_text(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_system_video_channels_id_overlays_text(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int create_system_video_channels_id_overlays_text_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_system_video_channels_id_overlays_text_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int create_system_video_channels_id_overlays_image(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_system_video_channels_id_overlays_image(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int create_system_video_channels_id_overlays_image_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_system_video_channels_id_overlays_image_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

int retrieve_system_video_channels_id_privacymask(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // The mask is reported with one fixed enabled element, and psia_document's result is returned
    // as the status.
    return psia_document(rq, "PrivacyMask", {{"enabled", "TRUE"}});
}

int update_system_video_channels_id_privacymask(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_write(rq, "PrivacyMask");
}

int retrieve_system_supportreport(PSIA_REQUEST *, PSIA_NODE *)
{
    // Returns success without writing any body.
    return PSIA_OK;
}
