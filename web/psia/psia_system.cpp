// /PSIA/System: device information and status, reboot and factory reset, and
// the Network, IO, Video, Audio and Serial sub-services. Values are read from
// the live settings the parameter API reads; the audio write goes through the
// same applier as a SetParam of the audio page.
#include "psia.h"
#include "psia_values.h"

#include "initval.h"
#include "system_state.h"
#include "modifysetup.h"
#include "qx_etc.h"
#include "webapi.h"
#include "webman.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace
{
std::string ipv4(uint32_t a)
{
    char t[20];
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return t;
}

// ---- device ------------------------------------------------------------------------
int retrieve_system_deviceinfo(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // The same six MAC bytes make up the deviceID suffix, the serialNumber and the macAddress. A
    // device therefore reports the same identity after every restart as long as its MAC is
    // unchanged.
    const uint8_t *m = gInitVal.NET_MAC;
    char id[64], mac[24];
    std::snprintf(id, sizeof id, "1e5fb2fd-3988-4b4e-8809-%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    // The colon-separated form, e.g. 00:11:22:AA:BB:CC, is written twice below, once as
    // serialNumber and once as macAddress.
    std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    xadd_stag_attr(rq, "DeviceInfo", RootAttrStr);
    xadd_elem(rq, "deviceName", "VUZaraz");
    xadd_elem(rq, "deviceID", id);
    xadd_elem(rq, "model", psia_param("SYS_MODELNAME").c_str());
    xadd_elem(rq, "serialNumber", mac);
    xadd_elem(rq, "macAddress", mac);
    xadd_elem(rq, "firmwareVersion", psia_param("SYS_VERSION").c_str());
    // The hardware version is the main board ID, written as a plain number.
    xadd_elem_int(rq, "hardwareVersion", goMainBoardID);
    xadd_etag(rq, "DeviceInfo");
    return PSIA_OK;
}

// tm_year counts from 1900, so a two-digit year of 24 becomes 124, which is the year 2024. The
// month is zero-based. Both uptime times pass through here with the same conversion, so only their
// difference matters.
time_t local_seconds(int year2, int month0, int day, int hour, int minute, int second)
{
    struct tm t{};
    t.tm_year = 100 + year2;
    t.tm_mon = month0;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = 0; // the same setting for both times of a difference
    return std::mktime(&t);
}

int retrieve_system_status(PSIA_REQUEST *rq, PSIA_NODE *)
{
    RTC_TIME now{};
    QX_ETC_RTC_GetTime(&now);
    char text[40];
    // The RTC century and two-digit year print side by side, so 20 and 24 give 2024. The RTC month
    // is zero-based, hence the +1. The trailing Z is fixed text.
    std::snprintf(text, sizeof text, "%02d%02d-%02d-%02dT%02d:%02d:%02dZ", now.century, now.year, now.month + 1,
                  now.day, now.hour, now.minute, now.second);
    const uint8_t *s = gInitVal.SYS_STARTTIME; // second, minute, hour, weekday, day, month, year
    // Uptime is now minus the stored start time. For example, a start of 23:59:50 and a now of
    // 00:00:10 on the next day gives 20. The start bytes are stored second-first and are passed
    // year-first, with s[5] going in the zero-based month slot, like now.month.
    long up = static_cast<long>(local_seconds(now.year, now.month, now.day, now.hour, now.minute, now.second) -
                                local_seconds(s[6], s[5], s[4], s[2], s[1], s[0]));
    xadd_stag_attr(rq, "DeviceStatus", RootAttrStr);
    xadd_elem(rq, "currentDeviceTime", text);
    xadd_elem_int(rq, "deviceUpTime", up);
    xadd_etag(rq, "DeviceStatus");
    return PSIA_OK;
}

int do_system_reboot(PSIA_REQUEST *, PSIA_NODE *)
{
    // This only raises the flag and reports PSIA_REBOOT_REQUIRED; nothing in this function
    // restarts the device.
    nFlagRebootRequired = 1;
    return PSIA_REBOOT_REQUIRED;
}

int do_system_factory_reset(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // A missing query is treated as empty text, which has no '=' and is rejected on the next line.
    const char *q = rq->query ? rq->query : "";
    const char *eq = std::strchr(q, '=');
    // The key before '=' must be exactly the four characters mode. So "modes=full" (key length 5)
    // and a bare "mode" with no '=' both return PSIA_INVALID_OPERATION.
    if (!eq || static_cast<size_t>(eq - q) != 4 || std::strncmp(q, "mode", 4) != 0)
        return PSIA_INVALID_OPERATION;
    int mode;
    // The value must match in full: "full" selects reset mode 0 and "basic" selects mode 1.
    // Anything else, such as "full&x=1", is refused before any reset happens.
    if (std::strcmp(eq + 1, "full") == 0)
        mode = 0;
    else if (std::strcmp(eq + 1, "basic") == 0)
        mode = 1;
    else
        return PSIA_INVALID_OPERATION;
    // The reset runs first and the reboot flag is set after it; neither happens unless the query
    // was accepted.
    SysFactoryReset(mode);
    nFlagRebootRequired = 1;
    return PSIA_REBOOT_REQUIRED;
}

int retrieve_system_configurationdata(PSIA_REQUEST *, PSIA_NODE *)
{
    // Returns success without writing any body.
    return PSIA_OK;
}
int update_system_configurationdata(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int do_system_updatefirmware(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int update_system_deviceinfo(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_write(rq, "DeviceInfo");
}

// ---- network -----------------------------------------------------------------------------
// The interface of a node: its own number, or its parent's for /ipAddress and /discovery.
int interface_of(PSIA_NODE *node)
{
    // psia_node_number is negative for a node without a number, so /ipAddress and /discovery fall
    // back to their parent. For /interfaces/0/ipAddress the result is 0. A null node is passed on
    // as a null parent and is not dereferenced.
    int n = psia_node_number(node);
    return n >= 0 ? n : psia_node_number(node ? node->parent : nullptr);
}

void write_ipaddress(PSIA_REQUEST *rq)
{
    const INIT_VAL &v = gInitVal;
    // Any nonzero NET_LOCALIPMODE counts as dynamic. In that case the address, mask and gateway
    // are left out of the document.
    bool dynamic = v.NET_LOCALIPMODE != 0;
    xadd_stag_attr(rq, "IPAddress", RootAttrStr);
    xadd_elem(rq, "ipVersion", "v4");
    xadd_elem(rq, "addressingType", dynamic ? "dynamic" : "static");
    if (!dynamic)
    {
        xadd_elem(rq, "ipAddress", ipv4(v.NET_LOCALIP).c_str());
        xadd_elem(rq, "subnetMask", ipv4(v.NET_LOCALSUBNET).c_str());
        xadd_stag(rq, "DefaultGateway");
        xadd_elem(rq, "ipAddress", ipv4(v.NET_LOCALGATEWAY).c_str());
        xadd_etag(rq, "DefaultGateway");
    }
    // DNS servers are written for a static address, or for a dynamic one whose DNS is set by hand
    // (NET_DNSAUTO 0). Only a dynamic address with automatic DNS omits them.
    if (!dynamic || v.NET_DNSAUTO == 0)
    {
        xadd_stag(rq, "PrimaryDNS");
        xadd_elem(rq, "ipAddress", ipv4(v.NET_DNSIP).c_str());
        xadd_etag(rq, "PrimaryDNS");
        xadd_stag(rq, "SecondaryDNS");
        xadd_elem(rq, "ipAddress", ipv4(v.NET_DNSIP2).c_str());
        xadd_etag(rq, "SecondaryDNS");
    }
    xadd_etag(rq, "IPAddress");
}

void write_discovery(PSIA_REQUEST *rq)
{
    xadd_stag_attr(rq, "Discovery", RootAttrStr);
    xadd_stag(rq, "UPnP");
    // Both discovery protocols are always reported as disabled; the values are fixed text and are
    // not read from settings.
    xadd_elem(rq, "enabled", "0");
    xadd_etag(rq, "UPnP");
    xadd_stag(rq, "Zeroconf");
    xadd_elem(rq, "enabled", "0");
    xadd_etag(rq, "Zeroconf");
    xadd_etag(rq, "Discovery");
}

int retrieve_system_network_interfaces_id_ipaddress(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    // Only interface 0 carries addresses. Any other interface number gets an OK reply with no
    // body.
    if (interface_of(node) == 0)
        write_ipaddress(rq);
    return PSIA_OK;
}

int retrieve_system_network_interfaces_id_discovery(PSIA_REQUEST *rq, PSIA_NODE *)
{
    write_discovery(rq);
    return PSIA_OK;
}

void write_interface(PSIA_REQUEST *rq, int n)
{
    xadd_stag_attr(rq, "NetworkInterface", RootAttrStr);
    xadd_elem_int(rq, "id", n);
    // Each interface nests the same Discovery document as its own resource. It nests the IPAddress
    // document only when it is interface 0.
    if (n == 0)
        write_ipaddress(rq);
    write_discovery(rq);
    xadd_etag(rq, "NetworkInterface");
}

int retrieve_system_network_interfaces_id(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    write_interface(rq, psia_node_number(node));
    return PSIA_OK;
}

int retrieve_system_network_interfaces(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    xadd_stag_attr(rq, "NetworkInterfaceList", RootAttrStr);
    // Children of kind PSIA_STANDARD are skipped, so only interface nodes become list entries,
    // each numbered from its own node.
    for (PSIA_NODE *c = node->first_child; c; c = c->next_sibling)
        if (c->kind != PSIA_STANDARD)
            write_interface(rq, psia_node_number(c));
    xadd_etag(rq, "NetworkInterfaceList");
    return PSIA_OK;
}

int update_system_network_interfaces_id_ipaddress(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // An empty body is rejected as bad XML before the generic unsupported-write handling runs.
    return rq->body_length < 1 ? PSIA_INVALID_XML_FORMAT : psia_unsupported_write(rq, "IPAddress");
}
int update_system_network_interfaces_id_discovery(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_write(rq, "Discovery");
}
// The interface write takes any document (its address and discovery parts
// alike) and carries out nothing.
int update_system_network_interfaces_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_document(rq);
}

int process_system_network(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    // These tables are static so that the captureless lambdas below can refer to them. A lambda
    // with no captures converts to a plain node callback. Writes to the interface, its address and
    // its discovery need manager rights; the list only has a read.
    static const PSIA_METHODS kInterfaces{retrieve_system_network_interfaces};
    static const PSIA_METHODS kInterface{retrieve_system_network_interfaces_id, update_system_network_interfaces_id, nullptr, nullptr, RIGHTS_MANAGER};
    static const PSIA_METHODS kIp{retrieve_system_network_interfaces_id_ipaddress, update_system_network_interfaces_id_ipaddress, nullptr, nullptr, RIGHTS_MANAGER};
    static const PSIA_METHODS kDisc{retrieve_system_network_interfaces_id_discovery, update_system_network_interfaces_id_discovery, nullptr, nullptr, RIGHTS_MANAGER};
    PSIA_NODE *list = add_node(node, "/interfaces", PSIA_RESOURCE,
                               [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kInterfaces); });
    add_std_ird(list);
    // One interface node is built per network, with its segment named by get_network_url into 16
    // chars. Since get_network_count returns 1, only index 0 is built.
    for (int i = 0; i < get_network_count(); ++i)
    {
        char seg[16];
        get_network_url(seg, sizeof seg, i);
        PSIA_NODE *itf = add_node(list, seg, PSIA_RESOURCE,
                                  [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kInterface); });
        add_std_ird(itf);
        add_std_id(add_node(itf, "/ipAddress", PSIA_RESOURCE,
                            [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kIp); }));
        add_std_id(add_node(itf, "/discovery", PSIA_RESOURCE,
                            [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kDisc); }));
    }
    // If any node addition failed, the request is answered with 503 instead of being routed
    // through a partly built branch. The same check ends every process_* builder here.
    return psia_tree_failed() ? 503 : process_branch(rq, node);
}

// ---- IO ------------------------------------------------------------------------------------
int retrieve_system_IO_status(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // All three IO lists are always written empty.
    return psia_empty_list(rq, "IOPortStatusList");
}
int retrieve_system_IO_inputs(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_empty_list(rq, "IOInputPortList");
}
int retrieve_system_IO_outputs(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_empty_list(rq, "IOOutputPortList");
}

int process_system_IO(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    static const PSIA_METHODS kStatus{retrieve_system_IO_status};
    static const PSIA_METHODS kInputs{retrieve_system_IO_inputs};
    static const PSIA_METHODS kOutputs{retrieve_system_IO_outputs};
    add_std_ird(add_node(node, "/status", PSIA_RESOURCE,
                         [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kStatus); }));
    add_std_ird(add_node(node, "/inputs", PSIA_RESOURCE,
                         [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kInputs); }));
    add_std_ird(add_node(node, "/outputs", PSIA_RESOURCE,
                         [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kOutputs); }));
    return psia_tree_failed() ? 503 : process_branch(rq, node);
}

// ---- video ---------------------------------------------------------------------------------
void write_video_channel(PSIA_REQUEST *rq)
{
    xadd_stag_attr(rq, "VideoInputChannel", RootAttrStr);
    xadd_elem(rq, "id", "0");
    xadd_elem(rq, "inputPort", "0");
    xadd_elem(rq, "brightnessLevel", psia_param("VID_BRIGHTNESS").c_str());
    xadd_elem(rq, "contrastLevel", psia_param("VID_CONTRAST").c_str());
    xadd_elem(rq, "saturationLevel", psia_param("VID_SATURATION").c_str());
    xadd_elem(rq, "hueLevel", psia_param("VID_HUE").c_str());
    xadd_etag(rq, "VideoInputChannel");
}

void write_video_channels(PSIA_REQUEST *rq)
{
    xadd_stag_attr(rq, "VideoInputChannelList", RootAttrStr);
    // The list holds the single channel only when goSystemMode is 0; otherwise it is an empty
    // list.
    if (goSystemMode == 0)
        write_video_channel(rq);
    xadd_etag(rq, "VideoInputChannelList");
}

int retrieve_system_video_channels_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // The channel resource writes channel 0 whatever goSystemMode is, unlike the list.
    write_video_channel(rq);
    return PSIA_OK;
}
int retrieve_system_video_channels(PSIA_REQUEST *rq, PSIA_NODE *)
{
    write_video_channels(rq);
    return PSIA_OK;
}
int retrieve_system_video_inputs(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // /inputs wraps the same channel list in a VideoInput element.
    xadd_stag_attr(rq, "VideoInput", RootAttrStr);
    write_video_channels(rq);
    xadd_etag(rq, "VideoInput");
    return PSIA_OK;
}
int update_system_video_channels_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_write(rq, "VideoInputChannel");
}

int process_system_video(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    static const PSIA_METHODS kInputs{retrieve_system_video_inputs};
    static const PSIA_METHODS kChannels{retrieve_system_video_channels};
    // Only the fixed /0 node exists under /channels, matching the single channel id 0 written
    // above.
    static const PSIA_METHODS kChannel{retrieve_system_video_channels_id, update_system_video_channels_id};
    PSIA_NODE *inputs = add_node(node, "/inputs", PSIA_RESOURCE,
                                 [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kInputs); });
    add_std_ird(inputs);
    PSIA_NODE *channels = add_node(inputs, "/channels", PSIA_RESOURCE,
                                   [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kChannels); });
    add_std_ird(channels);
    add_std_ird(add_node(channels, "/0", PSIA_RESOURCE,
                         [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kChannel); }));
    return psia_tree_failed() ? 503 : process_branch(rq, node);
}

// ---- audio ---------------------------------------------------------------------------------
void write_audio_channel(PSIA_REQUEST *rq)
{
    // Both tables are indexed by AUD_AUDIOMODE. Mode 0 reports enabled false with listenonly, 1
    // talkonly, 2 listenonly and 3 talkandlisten, the last three enabled. This is the reverse of
    // the mapping in update_system_audio_channels_id.
    static const char *const kEnabled[] = {"false", "true", "true", "true"};
    static const char *const kMode[] = {"listenonly", "talkonly", "listenonly", "talkandlisten"};
    unsigned mode = gInitVal.AUD_AUDIOMODE;
    xadd_stag_attr(rq, "AudioChannel", RootAttrStr);
    xadd_elem(rq, "id", "0");
    // A mode of 4 or more has no table entry, so only the id is written.
    if (mode < 4)
    {
        xadd_elem(rq, "enabled", kEnabled[mode]);
        xadd_elem(rq, "audioMode", kMode[mode]);
    }
    xadd_etag(rq, "AudioChannel");
}

int retrieve_system_audio_channels_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    write_audio_channel(rq);
    return PSIA_OK;
}

int retrieve_system_audio_channels(PSIA_REQUEST *rq, PSIA_NODE *)
{
    xadd_stag_attr(rq, "AudioChannelList", RootAttrStr);
    write_audio_channel(rq);
    xadd_etag(rq, "AudioChannelList");
    return PSIA_OK;
}

int update_system_audio_channels_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    // Rejects a body whose root is not AudioChannel and returns the check's own status.
    int st = xml_check_root(rq, "AudioChannel");
    if (st != PSIA_OK)
        return st;
    const char *id = xml_child_text(rq->root, "id");
    const char *enabled = xml_child_text(rq->root, "enabled");
    const char *mode = xml_child_text(rq->root, "audioMode");
    // A missing id is taken as channel 0. An id parsing to nonzero, such as "1", is refused, while
    // text like "abc" parses to 0 and is accepted.
    if (id && std::strtol(id, nullptr, 10) != 0)
        return PSIA_INVALID_OPERATION;
    int value;
    // Anything other than exactly "true", including a missing element, gives 0. So enabled false
    // gives 0 whatever audioMode says, and enabled true with talkandlisten gives 3.
    if (!enabled || std::strcmp(enabled, "true") != 0)
        value = 0;
    else if (mode && std::strcmp(mode, "talkonly") == 0)
        value = 1;
    else if (mode && std::strcmp(mode, "listenonly") == 0)
        value = 2;
    else if (mode && std::strcmp(mode, "talkandlisten") == 0)
        value = 3;
    else
        value = gInitVal.AUD_AUDIOMODE; // any other mode keeps the current one
    // The lock lives until return, so the copy, the apply and the read-back comparison run without
    // another post in between.
    WEBAPI_SemLock g(&semaWebManPost);
    // The setup copy starts from the live values, so every other field of the audio page is passed
    // back unchanged and only the mode differs.
    std::memcpy(&gSetupVal, &gInitVal, sizeof gSetupVal);
    gSetupVal.AUD_AUDIOMODE = static_cast<uint8_t>(value);
    INI_PAGE_AREA area = INI_PageArea(3);
    std::printf("Modify audio page\n");
    // ModifySetup gets a pointer into gSetupVal at the page area's offset. The page number 3 here
    // must match the one given to INI_PageArea above.
    ModifySetup(3, reinterpret_cast<uint8_t *>(&gSetupVal) + area.offset);
    // The applier takes only the audio fields it applies (the mode is not among
    // them): a mode it did not take is not reported as done.
    return gInitVal.AUD_AUDIOMODE == value ? PSIA_OK : PSIA_INVALID_OPERATION;
}

int process_system_audio(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    static const PSIA_METHODS kChannels{retrieve_system_audio_channels};
    static const PSIA_METHODS kChannel{retrieve_system_audio_channels_id, update_system_audio_channels_id};
    PSIA_NODE *channels = add_node(node, "/channels", PSIA_RESOURCE,
                                   [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kChannels); });
    add_std_ird(channels);
    add_std_ird(add_node(channels, "/0", PSIA_RESOURCE,
                         [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kChannel); }));
    return psia_tree_failed() ? 503 : process_branch(rq, node);
}

// ---- serial --------------------------------------------------------------------------------
void write_serial_port(PSIA_REQUEST *rq, int p)
{
    // Only ports 0 and 1 exist. Any other number writes nothing, which leaves an empty OK reply.
    if (p != 0 && p != 1)
        return;
    // A port's fields are every second byte from SER_PROTOCOL_1 plus p. Port 0 reads bytes
    // 0,2,4,6,8 and port 1 reads 1,3,5,7,9, in the order type, baud, bits, parity, stop.
    const uint8_t *base = reinterpret_cast<const uint8_t *>(&gInitVal.SER_PROTOCOL_1) + p;
    int type = base[0], baud = base[2], bits = base[4], parity = base[6], stop = base[8];
    static const char *const kBaud[] = {"2400", "4800", "9600", "19200", "38400", "57600", "115200", "230400"};
    static const char *const kBits[] = {"5", "6", "7"};
    xadd_stag_attr(rq, "SerialPort", RootAttrStr);
    xadd_elem_int(rq, "id", p);
    xadd_elem(rq, "enabled", "TRUE");
    // Type 1 is RS422 and type 2 is RS485, reported as half duplex. Any other type is RS232 with
    // full duplex.
    xadd_elem(rq, "serialPortType", type == 1 ? "RS422" : type == 2 ? "RS485" : "RS232");
    xadd_elem(rq, "duplexMode", type == 2 ? "half" : "full");
    xadd_elem(rq, "direction", "bidircetional");
    // Out-of-range indices fall back: baud index 7 gives 230400 and 8 or more gives 9600. Data
    // bits 0 to 2 give 5 to 7 and anything higher gives 8. Parity 1 is even, 2 is odd, and
    // anything else is none. Stop 1 means 2 stop bits, anything else 1.
    xadd_elem(rq, "baudRate", baud >= 0 && baud < 8 ? kBaud[baud] : "9600");
    xadd_elem(rq, "dataBits", bits < 3 ? kBits[bits] : "8");
    xadd_elem(rq, "parityType", parity == 1 ? "even" : parity == 2 ? "odd" : "none");
    xadd_elem(rq, "stopBits", stop == 1 ? "2" : "1");
    xadd_etag(rq, "SerialPort");
}

// Given the port's node, or the /ports node with the port in the list index.
int retrieve_system_serial_ports_id(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    int p = psia_node_number(node);
    // Whichever source the port comes from, a value other than 0 or 1 writes nothing.
    write_serial_port(rq, p >= 0 ? p : rq->list_index);
    return PSIA_OK;
}

int retrieve_system_serial_ports(PSIA_REQUEST *rq, PSIA_NODE *)
{
    xadd_stag_attr(rq, "SerialPortList", RootAttrStr);
    // The loop starts at 1 when SYS_ISIPCAM is nonzero, the same start process_system_serial uses
    // for its port nodes, so the list and the reachable ports agree. list_index is set before each
    // port is written.
    for (int p = gInitVal.SYS_ISIPCAM == 0 ? 0 : 1; p <= 1; ++p)
    {
        rq->list_index = p;
        write_serial_port(rq, p);
    }
    xadd_etag(rq, "SerialPortList");
    return PSIA_OK;
}

int update_system_serial_ports_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_write(rq, "SerialPort");
}
int update_system_serial_ports_id_command(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

int process_system_serial(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    static const PSIA_METHODS kPorts{retrieve_system_serial_ports};
    static const PSIA_METHODS kPort{retrieve_system_serial_ports_id, update_system_serial_ports_id};
    // The command node has no read, and its write always returns PSIA_INVALID_OPERATION.
    static const PSIA_METHODS kCommand{nullptr, update_system_serial_ports_id_command};
    PSIA_NODE *ports = add_node(node, "/ports", PSIA_RESOURCE,
                                [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kPorts); });
    add_std_ird(ports);
    // Port 0 is hidden while the serial-port-0 flag is set (the range check sets it).
    for (int p = gInitVal.SYS_ISIPCAM == 0 ? 0 : 1; p <= 1; ++p)
    {
        PSIA_NODE *port = add_node(ports, p == 0 ? "/0" : "/1", PSIA_RESOURCE,
                                   [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kPort); });
        add_std_ird(port);
        add_std_id(add_node(port, "/command", PSIA_RESOURCE,
                            [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kCommand); }));
    }
    return psia_tree_failed() ? 503 : process_branch(rq, node);
}
} // namespace

int get_network_count()
{
    return 1;
}

int process_system(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    // Reboot and factory reset need manager rights; firmware and configuration data need admin
    // rights. Device info and status give no rights value in their tables.
    static const PSIA_METHODS kReboot{nullptr, do_system_reboot, nullptr, nullptr, RIGHTS_MANAGER};
    static const PSIA_METHODS kFirmware{nullptr, do_system_updatefirmware, nullptr, nullptr,
                                        RIGHTS_ADMIN};
    static const PSIA_METHODS kConfig{retrieve_system_configurationdata, update_system_configurationdata, nullptr, nullptr,
                                      RIGHTS_ADMIN};
    static const PSIA_METHODS kReset{nullptr, do_system_factory_reset, nullptr, nullptr, RIGHTS_MANAGER};
    static const PSIA_METHODS kInfo{retrieve_system_deviceinfo, update_system_deviceinfo};
    static const PSIA_METHODS kStatus{retrieve_system_status};
    struct Leaf
    {
        const char *pattern;
        PSIA_NODE_CALLBACK cb;
    };
    // leaves is a local array, but each callback is captureless. Its converted function pointer
    // therefore stays valid in the node after the array is gone.
    const Leaf leaves[] = {
        {"/reboot", [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kReboot); }},
        {"/updateFirmware", [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kFirmware); }},
        {"/configurationData", [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kConfig); }},
        {"/factoryReset",
         [](PSIA_REQUEST *r, PSIA_NODE *n)
         {
             // The full reset restores the factory accounts: the administrator's.
             const char *q = r->query ? r->query : "";
             // GET requests and basic resets go straight to the table's manager check. Only a
             // non-GET whose query is exactly mode=full also needs the SYS_RESET write priority,
             // and is answered 401 before dispatch otherwise. Other queries are still refused by
             // do_system_factory_reset.
             if (r->method != PSIA_M_GET && std::strcmp(q, "mode=full") == 0 &&
                 !RIGHTS_Allows(r->requester_priority, RIGHTS_KeyWritePriority("SYS_RESET")))
             {
                 std::printf("psia :: %s refused: priority %d\n", r->path, r->requester_priority);
                 return 401;
             }
             return psia_dispatch(r, n, kReset);
         }},
        {"/deviceInfo", [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kInfo); }},
        {"/status", [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kStatus); }},
    };
    // Each leaf gets add_std_id and each service gets add_std_ird. A service's own subtree is
    // built by its callback when a request is routed into it.
    for (const Leaf &l : leaves)
        add_std_id(add_node(node, l.pattern, PSIA_RESOURCE, l.cb));
    add_std_ird(add_node(node, "/Network", PSIA_SERVICE, process_system_network));
    add_std_ird(add_node(node, "/IO", PSIA_SERVICE, process_system_IO));
    add_std_ird(add_node(node, "/Video", PSIA_SERVICE, process_system_video));
    add_std_ird(add_node(node, "/Audio", PSIA_SERVICE, process_system_audio));
    add_std_ird(add_node(node, "/Serial", PSIA_SERVICE, process_system_serial));
    return psia_tree_failed() ? 503 : process_branch(rq, node);
}
