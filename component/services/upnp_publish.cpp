// The camera as a UPnP root device (libupnp): the description is served by the
// library's own web server, the device announced with a 360 s lifetime.
#include "general_discovery.h"

#include "initval.h"
#include "net/QX_NET_Export.h"
#include "qx_log.h"

#include <upnp/upnp.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <mutex>

// The UUID text announced as the device's UDN. It stays empty until QX_UPNP_Get_UUID or
// QX_UPNP_Init fills it, and it is written only under g_uuid_lock.
char aoUUID[128];

namespace
{
// 24 characters. With the twelve hex digits of a MAC address it makes a 36-character UUID: for
// example, 00:11:22:AA:BB:CC gives the tail 001122AABBCC.
constexpr const char *kPrefix = "1e5fb2fd-3988-4b4e-8809-";
constexpr const char *kFallbackUUID = "1e5fb2fd-3988-4b4e-"; // 19 characters: no MAC address known
std::mutex g_uuid_lock;
// Set only after registration and advertisement both succeeded, so stop_locked leaves the library
// alone after a failed start.
bool g_upnp_started = false;
UpnpDevice_Handle g_device = -1;

// Fills out only when the MAC address was read. On failure out is left as it was and false is
// returned.
bool mac_uuid(char *out, size_t outlen)
{
    unsigned char m[6] = {};
    if (GetMyMACAddress(m) < 0)
        return false;
    std::snprintf(out, outlen, "%s%02X%02X%02X%02X%02X%02X", kPrefix, m[0], m[1], m[2], m[3], m[4], m[5]);
    return true;
}

// Appends text to out. Bytes of 0x80 and above pass unchanged, so UTF-8 survives, while a newline
// is dropped like the other control characters. For example, "A&B" becomes "A&amp;B".
void xml_escape(std::string &out, const char *text)
{
    for (const char *p = text; *p; ++p)
        switch (*p)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // Control characters have no place in an XML 1.0 text.
            if (static_cast<unsigned char>(*p) >= 0x20 || *p == '\t')
                out += *p;
        }
}

// Every event the library delivers for the device is only logged.
int upnp_event_handler(Upnp_EventType type, const void *, void *)
{
    LOG_INFO("UNKOWN EVENT TYPE %d", static_cast<int>(type));
    return 0;
}

// Takes no lock of its own. It unregisters the device and finishes the library only after a
// successful start, then resets the handle, so a second call does nothing.
void stop_locked(bool log)
{
    if (!g_upnp_started)
        return;
    UpnpUnRegisterRootDevice(g_device);
    UpnpFinish();
    g_upnp_started = false;
    g_device = -1;
    if (log)
        LOG_INFO("Shutting down upnp");
}
} // namespace

// Fills the text once, and later calls return it as it stands unless QX_UPNP_Init rewrote it.
// Without a MAC address it holds only the short fallback.
const char *QX_UPNP_Get_UUID()
{
    std::lock_guard lk(g_uuid_lock);
    if (!aoUUID[0])
    {
        if (mac_uuid(aoUUID, sizeof aoUUID))
            LOG_INFO("ONVIF DISCOVERY: %s", aoUUID);
        else
            std::snprintf(aoUUID, sizeof aoUUID, "%s", kFallbackUUID);
    }
    return aoUUID;
}

std::string UPNP_BuildDescription(const UPNP_DESCRIPTION_INFO &c, const char *uuid, const char *address)
{
    std::string d;
    auto line = [&d](const char *open, const char *text, const char *close) {
        d += open;
        xml_escape(d, text);
        d += close;
    };
    d += "<?xml version=\"1.0\"?>\r\n";
    d += "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n";
    d += "  <specVersion>\r\n    <major>1</major>\r\n    <minor>0</minor>\r\n  </specVersion>\r\n";
    d += "  <device>\r\n";
    d += "    <deviceType>urn:schemas-upnp-org:device:tvdevice:1</deviceType>\r\n";
    // The friendly name is the model name and the address joined by a dash, e.g. CAM-192.168.0.1.
    d += "    <friendlyName>";
    xml_escape(d, c.model_name);
    d += "-";
    xml_escape(d, address);
    d += "</friendlyName>\r\n";
    line("    <manufacturer>", c.manufacturer, "</manufacturer>\r\n");
    line("    <manufacturerURL>", c.homepage, "</manufacturerURL>\r\n");
    line("    <modelName>", c.model_name, "</modelName>\r\n");
    line("    <serialNumber>", c.serial, "</serialNumber>\r\n");
    line("    <modelURL>", c.homepage, "</modelURL>\r\n");
    line("    <modelDescription>", c.model_description, "</modelDescription>\r\n");
    line("    <modelNumber>", c.model_number, "</modelNumber>\r\n");
    line("    <UDN>uuid:", uuid, "</UDN>");
    d += "    <UPC>123456789</UPC>\r\n";
    d += "    <serviceList><service><serviceType>urn:schemas-upnp-org:service:tvpicture:1</serviceType>\r\n";
    d += "    <serviceId>urn:upnp-org:serviceId:tvpicture1</serviceId><controlURL>/upnp/control/tvpicture1"
         "</controlURL>\r\n";
    d += "    <eventSubURL>/upnp/event/tvpicture1</eventSubURL> <SCPDURL>/tvpictureSCPD.xml</SCPDURL> </service>"
         "</serviceList>\r\n";
    d += "    <presentationURL>http://";
    xml_escape(d, address);
    if (c.http_port != 80 && c.http_port != 0)
        d += ":" + std::to_string(c.http_port);
    d += "/</presentationURL>\r\n";
    d += "  </device>\r\n</root>\r\n";
    return d;
}

int QX_UPNP_Init(const UPNP_DESCRIPTION_INFO *config)
{
    if (!config)
    {
        LOG_ERR("config is NULL");
        return -1;
    }
    // A running device is torn down first, so each call replaces the registration with one built
    // from the current settings.
    stop_locked(false);
    {
        // Readers hold the text without the lock: it is rewritten only when it changes.
        char uuid[sizeof aoUUID];
        // Without a MAC address this path ends the UUID with the serial number, whereas
        // QX_UPNP_Get_UUID keeps the bare fallback.
        if (mac_uuid(uuid, sizeof uuid))
            LOG_INFO("ONVIF DISCOVERY: %s", uuid);
        else
            std::snprintf(uuid, sizeof uuid, "%s%s", kPrefix, config->serial);
        std::lock_guard lk(g_uuid_lock);
        if (std::strcmp(uuid, aoUUID) != 0)
            std::memcpy(aoUUID, uuid, sizeof aoUUID);
    }
    char address[INET_ADDRSTRLEN] = "UNKOWN";
    // The address comes back in host order, hence htonl: 0xC0A80001 prints as 192.168.0.1. With 0
    // the friendly name and the presentation URL carry the placeholder text.
    uint32_t ip = GetMyIPAddress(0);
    if (ip == 0)
        LOG_ERR("SIOCGIFADDR error");
    else
    {
        in_addr a{htonl(ip)};
        inet_ntop(AF_INET, &a, address, sizeof address);
    }
    std::string description = UPNP_BuildDescription(*config, aoUUID, address);
    // Checked before UpnpInit, so an oversized description fails without starting the library.
    if (description.size() >= 8192)
    {
        LOG_ERR("UPnP description too long (%zu bytes)", description.size());
        return -1;
    }
    int rc = UpnpInit(nullptr, 0);
    if (rc != UPNP_E_SUCCESS)
    {
        LOG_ERR("UpnpInit(): %d", rc);
        UpnpFinish();
        return -1;
    }
    // UPNPREG_BUF_DESC hands over the description from memory. Each failure after UpnpInit calls
    // UpnpFinish, so the next call starts from scratch.
    rc = UpnpRegisterRootDevice2(UPNPREG_BUF_DESC, description.c_str(), description.size(), 1, upnp_event_handler,
                                 nullptr, &g_device);
    if (rc != UPNP_E_SUCCESS)
    {
        UpnpFinish();
        LOG_ERR("UpnpRegisterRootDevice Error %d", rc);
        return -1;
    }
    // 360 is the advertisement lifetime in seconds. On failure the device is unregistered and the
    // handle reset, and g_upnp_started stays false.
    rc = UpnpSendAdvertisement(g_device, 360);
    if (rc != UPNP_E_SUCCESS)
    {
        LOG_ERR("UpnpSendAdvertisement Error(%d)", rc);
        UpnpUnRegisterRootDevice(g_device);
        UpnpFinish();
        g_device = -1;
        return -1;
    }
    LOG_INFO("UpnpSendAdvertisement OK");
    g_upnp_started = true;
    return 0;
}

int QX_UPNP_Term()
{
    stop_locked(true);
    return 0;
}
