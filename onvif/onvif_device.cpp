// ONVIF device service: handlers of the tds operations and the adapter
// functions between ONVIF values and the settings record.
#include "onvif_device.h"

#include "onvif_bridge.h"
#include "onvif_discovery.h"
#include "onvif_ptz.h"

#include "soapH.h"

#include "config/ini_file.h"
#include "etc/qx_etc.h"
#include "event/evtman.h"
#include "initval.h"
#include "system_state.h"
#include "model_property.h"
#include "modifysetup.h"
#include "net/QX_NET_Export.h"
#include "qx_log.h"
#include "users/userman.h"
#include "utf8_text.h"
#include "cmdrun.h"
#include "devroot.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{
// Guards build_ids so that the three identity texts are formatted once, on first use, by whichever
// thread asks first. After call_once returns, every caller sees the finished texts, so the getters
// read them without a lock.
std::once_flag g_id_once;
// The hardware ID is the model ID in decimal. The MAC text is six upper-case hex pairs joined by
// colons: 17 characters plus the terminator, well inside 32. The serial number is a copy of the
// MAC text.
char g_hardware_id[16];
char g_mac_text[32];
char g_serial_text[32];

// Guards g_tz_text between set_main_date_time, which writes it, and get_main_date_time, which
// reads it.
std::mutex g_tz_lock;
char g_tz_text[64]; // the TZ text last set, empty until then

// The FromDHCP choice of SetNTP. It lives only in memory, never in the settings record, and
// get_main_ntp reports it. It is atomic so that its readers and writers need no lock.
std::atomic<int> g_ntp_from_dhcp{0};

// The properties SetRelayOutputSettings stores for one relay, held in memory only. The defaults
// are bistable, open when idle and no delay.
struct RelaySetting
{
    int mode = 1;       // tt__RelayMode: 0 Monostable, 1 Bistable
    int idle_state = 1; // tt__RelayIdleState: 0 closed, 1 open
    // The xsd:duration text as the client sent it. SetRelayOutputSettings refuses anything over 15
    // characters, so the text always fits with its terminator.
    char delay[16] = "PT0S";
};
// Guards both g_relays and nOnvifRelayTimeout. set_main_relay_state, main_to_onvif_tick and the
// relay handlers take it only around these fields.
std::mutex g_relay_lock;
RelaySetting g_relays[2];
// One pulse countdown per relay index, counted in calls of main_to_onvif_tick. -1 means no pulse
// is pending. set_main_relay_state stores the pulse's seconds here, and the tick switches the
// relay off when the count runs out.
int nOnvifRelayTimeout[5] = {-1, -1, -1, -1, -1};

// Formats the hardware ID, MAC text and serial text from the model ID and the stored MAC bytes.
// Only the first call does any work.
void build_ids()
{
    std::call_once(g_id_once, [] {
        std::snprintf(g_hardware_id, sizeof g_hardware_id, "%d", static_cast<int>(get_model_id()));
        const uint8_t *m = gInitVal.NET_MAC;
        std::snprintf(g_mac_text, sizeof g_mac_text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4],
                      m[5]);
        std::snprintf(g_serial_text, sizeof g_serial_text, "%s", g_mac_text);
    });
}

const char *dotted(uint32_t v, char *out32)
{
    std::snprintf(out32, 32, "%u.%u.%u.%u", v >> 24 & 255, v >> 16 & 255, v >> 8 & 255, v & 255);
    return out32;
}

std::string xaddr(struct soap *soap, const char *path)
{
    ONVIF_REQUEST_CONTEXT *ctx = onvif_request_context(soap);
    char port[8], ip[32];
    // The port text needs at most 7 bytes (":65535" and its terminator), so the 8-byte buffer is
    // enough.
    get_main_http_port(port);
    // A request without a Host header gets the address the camera has.
    const char *host = ctx && ctx->host && *ctx->host ? ctx->host : get_main_ip(ip);
    return std::string("http://") + host + port + path;
}
} // namespace

// ---- adapter ---------------------------------------------------------------------------------

const char *get_main_model()
{
    return get_model_name();
}
const char *get_main_manufacturer()
{
    return get_model_company_long();
}
const char *get_main_firmware_version()
{
    return gaoVersion;
}
const char *get_main_hardware_id()
{
    build_ids();
    return g_hardware_id;
}
const char *get_main_mac_address()
{
    build_ids();
    return g_mac_text;
}
const char *get_main_serial_number()
{
    build_ids();
    return g_serial_text;
}
// The address the camera has now (see get_main_cur_ip_hex), written as dotted text into the
// caller's 32-byte buffer.
const char *get_main_ip(char *out32)
{
    return dotted(get_main_cur_ip_hex(), out32);
}
const char *get_main_gateway(char *out32)
{
    // In DHCP mode the network module is asked for the lease's gateway. A result of 0 (static
    // mode, or no lease yet) falls back to the stored static gateway.
    uint32_t gw = get_main_use_dhcp() ? GetMyGateway() : 0;
    return dotted(gw ? gw : gInitVal.NET_LOCALGATEWAY, out32);
}
// The address the camera has: in DHCP mode the one the network module keeps
// (the lease, or the link-local fall-back), not the stored static address;
// that only while nothing is known yet.
uint32_t get_main_cur_ip_hex()
{
    if (get_main_use_dhcp() && gInitVal.NET_CURRENTIP != 0)
        return gInitVal.NET_CURRENTIP;
    return gInitVal.NET_LOCALIP;
}
const char *get_main_http_port(char *out8)
{
    // Port 80 gives an empty suffix, so URLs leave out the default port; any other port gives text
    // such as ":8080".
    int port = gInitVal.NET_HTTPPORT;
    if (port == 80)
        out8[0] = 0;
    else
        std::snprintf(out8, 8, ":%d", port);
    return out8;
}
int get_main_httpport()
{
    return gInitVal.NET_HTTPPORT;
}
int get_main_rtspport()
{
    return gInitVal.NET_RTSPPORT;
}
int get_main_prefix_lenth()
{
    // The subnet mask comes from the network module only in DHCP mode with a known current
    // address; otherwise it is the stored mask. The loop counts leading one bits from the top bit
    // and stops at the first zero: 0xFFFFFF00 gives 24, and a mask of 0 gives 0.
    uint32_t m = get_main_use_dhcp() && gInitVal.NET_CURRENTIP != 0 ? GetMySubnetMask(0) : 0;
    if (m == 0)
        m = gInitVal.NET_LOCALSUBNET;
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n)))
        ++n;
    return n;
}
int get_main_use_dhcp()
{
    // Only mode value 1 counts as DHCP; every other stored value reads as static.
    return gInitVal.NET_LOCALIPMODE == 1;
}
int get_main_dns_from_dhcp()
{
    return gInitVal.NET_DNSAUTO == 1;
}

const char *get_main_linklocal(char *out32)
{
    // Asks the network module for the link-local address and logs it on every call.
    dotted(GetAutoIP(), out32);
    LOG_INFO("link-local %s", out32);
    return out32;
}

// Checks the characters only. It returns -1 for null text or for any character other than a digit
// or a dot, -2 when the text does not hold exactly three dots, and 0 otherwise. Only the first 128
// characters are looked at. The callers pair it with addr_value (inet_pton) to check the values
// themselves.
int is_valid_ipv4(const char *text)
{
    if (!text)
        return -1;
    int dots = 0;
    for (int i = 0; i < 128 && text[i]; ++i)
    {
        if (text[i] == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return -1;
    }
    return dots == 3 ? 0 : -2;
}

bool onvif_valid_hostname(const char *name)
{
    return QX_NET_ValidHostName(name);
}

bool onvif_valid_user_name(const char *name)
{
    return USERMAN_ValidName(name);
}

// Accepts indexes 0 to 4. A pulsed activation (state 1, pulse 1, seconds > 0) stores its countdown
// under the lock. Every call then passes the state to the event manager as a remote event, with
// the arguments -1, 4, the 1-based index and the state, and returns what the event manager
// returns.
int set_main_relay_state(int index, int state, int pulse, int seconds)
{
    if (index < 0 || index >= 5)
        return -1;
    {
        std::lock_guard lk(g_relay_lock);
        if (state == 1 && pulse == 1 && seconds > 0)
            nOnvifRelayTimeout[index] = seconds;
    }
    return EVTMAN_RemoteEvent(-1, 4, index + 1, state);
}

// Each call counts down every pending pulse. A count that reaches 1 is cleared to -1 and its relay
// is switched off by a remote event. For example, seconds = 3 turns into 2, then 1, and the third
// call fires. The event is sent after the lock is released. The function returns the result of the
// last event fired, or 0 when none fired. The argument is not used.
int main_to_onvif_tick(int)
{
    int result = 0;
    for (int i = 0; i < 5; ++i)
    {
        bool fire = false;
        {
            std::lock_guard lk(g_relay_lock);
            if (nOnvifRelayTimeout[i] > 0)
            {
                if (nOnvifRelayTimeout[i] == 1)
                {
                    fire = true;
                    nOnvifRelayTimeout[i] = -1;
                }
                else
                    --nOnvifRelayTimeout[i];
            }
        }
        if (fire)
            result = EVTMAN_RemoteEvent(-1, 4, i + 1, 0);
    }
    return result;
}

// ---- identity and system -----------------------------------------------------------------------

int __tds__GetDeviceInformation(struct soap *soap, _tds__GetDeviceInformation *, _tds__GetDeviceInformationResponse &r)
{
    // Texts of the settings and the model file: only what XML may carry.
    r.Manufacturer = UTF8_XmlText(get_main_manufacturer());
    // The other identity texts pass through the same filter as the manufacturer.
    r.Model = UTF8_XmlText(get_main_model());
    r.FirmwareVersion = UTF8_XmlText(get_main_firmware_version());
    r.SerialNumber = UTF8_XmlText(get_main_serial_number());
    r.HardwareId = UTF8_XmlText(get_main_hardware_id());
    return SOAP_OK;
}

namespace
{
// Converts the device's RTC_TIME into an ONVIF DateTime. The RTC month is 0-based, hence +1. The
// year is rebuilt from its two halves: century 20 and year 24 give 2024. All objects are allocated
// in the soap context and freed with the request.
tt__DateTime *date_time(struct soap *soap, const RTC_TIME &t)
{
    auto *dt = soap_new_tt__DateTime(soap);
    dt->Date = soap_new_tt__Date(soap);
    dt->Time = soap_new_tt__Time(soap);
    dt->Date->Year = t.century * 100 + t.year;
    dt->Date->Month = t.month + 1;
    dt->Date->Day = t.day;
    dt->Time->Hour = t.hour;
    dt->Time->Minute = t.minute;
    dt->Time->Second = t.second;
    return dt;
}

// The reverse split for a UTC second count: gmtime_r breaks it down, the month stays 0-based as
// RTC_TIME keeps it, and the full year is split into century and two-digit year, so 2024 gives 20
// and 24.
void rtc_from_utc(long long utc, RTC_TIME &t)
{
    time_t v = static_cast<time_t>(utc);
    struct tm tm;
    gmtime_r(&v, &tm);
    t.second = static_cast<uint8_t>(tm.tm_sec);
    t.minute = static_cast<uint8_t>(tm.tm_min);
    t.hour = static_cast<uint8_t>(tm.tm_hour);
    t.weekday = static_cast<uint8_t>(tm.tm_wday);
    t.day = static_cast<uint8_t>(tm.tm_mday);
    t.month = static_cast<uint8_t>(tm.tm_mon);
    t.year = static_cast<uint8_t>((tm.tm_year + 1900) % 100);
    t.century = static_cast<uint8_t>((tm.tm_year + 1900) / 100);
}
} // namespace

// Reads the first offset in a POSIX TZ text and returns the index of the first sTimeZone entry
// with that offset, or -1. The zone-name letters before the first sign or digit are skipped. POSIX
// signs run west-positive, so "CET-1" gives +3600 and "EST5EDT" gives -18000. Only hours[:minutes]
// are read; seconds and any DST rule after the offset are ignored. Zones that share an offset map
// to the lowest index.
int get_main_time_zone(const char *text)
{
    if (!text)
        return -1;
    const char *p = text;
    while (*p && *p != '+' && *p != '-' && !std::isdigit(static_cast<unsigned char>(*p)))
        ++p;
    if (!*p)
        return -1;
    int sign = -1; // POSIX: "+" or none is west of Greenwich
    if (*p == '-')
    {
        sign = 1;
        ++p;
    }
    else if (*p == '+')
        ++p;
    int hours = 0, minutes = 0;
    // The hours < 100 bound stops the digit loops from overflowing on long digit runs; the value
    // found then matches no table entry.
    while (std::isdigit(static_cast<unsigned char>(*p)) && hours < 100)
        hours = hours * 10 + (*p++ - '0');
    if (*p == ':')
    {
        ++p;
        while (std::isdigit(static_cast<unsigned char>(*p)) && minutes < 100)
            minutes = minutes * 10 + (*p++ - '0');
    }
    int offset = sign * (hours * 3600 + minutes * 60);
    for (int i = 0; i < QX_ETC_TIMEZONE_COUNT; ++i)
        if (sTimeZone[i].offset == offset)
            return i;
    return -1;
}

// Fills each output that is not null. tz gets the text SetSystemDateAndTime stored, or failing
// that the table text of the stored zone index, or an empty string when that index is out of
// range. The return value is 1 when NTP is enabled, 0 otherwise.
int get_main_date_time(int *dst, char *tz, size_t size, RTC_TIME *local, RTC_TIME *utc)
{
    if (dst)
        *dst = gInitVal.SYS_DLSENABLE != 0;
    if (tz && size > 0)
    {
        std::lock_guard lk(g_tz_lock);
        const char *text = g_tz_text[0]                                 ? g_tz_text
                           : gInitVal.SYS_TIMEZONE < QX_ETC_TIMEZONE_COUNT ? sTimeZone[gInitVal.SYS_TIMEZONE].tz
                                                                           : "";
        std::snprintf(tz, size, "%s", text);
    }
    if (local)
        QX_ETC_RTC_GetTime(local);
    // UTC of the device clock: the same time base that the WS-Security check uses.
    if (utc)
        rtc_from_utc(onvif_utc_now(), *utc);
    return gInitVal.SYS_NTPENABLE != 0 ? 1 : 0;
}

// tz is sized like g_tz_text, so a stored TZ text is never cut short. The NTP flag returned by
// get_main_date_time picks the DateTimeType.
int __tds__GetSystemDateAndTime(struct soap *soap, _tds__GetSystemDateAndTime *,
                                _tds__GetSystemDateAndTimeResponse &r)
{
    auto *s = soap_new_tt__SystemDateTime(soap);
    int dst = 0;
    char tz[sizeof g_tz_text] = {};
    RTC_TIME local{}, utc{};
    s->DateTimeType = get_main_date_time(&dst, tz, sizeof tz, &local, &utc) ? tt__SetDateTimeType__NTP
                                                                            : tt__SetDateTimeType__Manual;
    s->DaylightSavings = dst != 0;
    s->TimeZone = soap_new_tt__TimeZone(soap);
    s->TimeZone->TZ = tz;
    s->LocalDateTime = date_time(soap, local);
    s->UTCDateTime = date_time(soap, utc);
    r.SystemDateAndTime = s;
    return SOAP_OK;
}

// ---- capabilities, WSDL address, host name ------------------------------------------------------

namespace
{
// Both helpers allocate in the soap context, so the value is freed with the request. On allocation
// failure they return null and the optional element is simply left out of the reply.
bool *new_bool(struct soap *soap, bool v)
{
    bool *p = static_cast<bool *>(soap_malloc(soap, sizeof(bool)));
    if (p)
        *p = v;
    return p;
}
int *new_int(struct soap *soap, int v)
{
    int *p = static_cast<int *>(soap_malloc(soap, sizeof(int)));
    if (p)
        *p = v;
    return p;
}

} // namespace

// Only the first category of the request is honoured. An empty list, or All, fills every section.
// Every service gets the same "/onvif" address, the path the bridge serves. A category not tested
// below returns empty Capabilities.
int __tds__GetCapabilities(struct soap *soap, _tds__GetCapabilities *req, _tds__GetCapabilitiesResponse &r)
{
    int category = tt__CapabilityCategory__All;
    if (req && !req->Category.empty())
        category = req->Category.front();
    const std::string addr = xaddr(soap, "/onvif");
    auto *c = soap_new_tt__Capabilities(soap);
    r.Capabilities = c;
    bool all = category == tt__CapabilityCategory__All;
    if (all || category == tt__CapabilityCategory__Analytics)
    {
        c->Analytics = soap_new_tt__AnalyticsCapabilities(soap);
        c->Analytics->XAddr = addr;
        c->Analytics->RuleSupport = true;
        c->Analytics->AnalyticsModuleSupport = true;
    }
    if (all || category == tt__CapabilityCategory__Device)
    {
        auto *d = soap_new_tt__DeviceCapabilities(soap);
        d->XAddr = addr;
        d->Network = soap_new_tt__NetworkCapabilities(soap);
        d->Network->IPFilter = new_bool(soap, false);
        d->Network->ZeroConfiguration = new_bool(soap, false);
        d->Network->IPVersion6 = new_bool(soap, false);
        d->Network->DynDNS = new_bool(soap, false);
        d->System = soap_new_tt__SystemCapabilities(soap);
        // Advertises ONVIF versions 1.0 and 2.0.
        for (int major : {1, 2})
        {
            auto *v = soap_new_tt__OnvifVersion(soap);
            v->Major = major;
            v->Minor = 0;
            d->System->SupportedVersions.push_back(v);
        }
        d->IO = soap_new_tt__IOCapabilities(soap);
        d->IO->InputConnectors = new_int(soap, get_main_sensor_number());
        d->IO->RelayOutputs = new_int(soap, get_main_relay_number());
        d->IO->Extension = soap_new_tt__IOCapabilitiesExtension(soap);
        d->IO->Extension->Auxiliary = new_bool(soap, true);
        // The auxiliary commands advertised here come from ONVIF_AUX_COMMANDS.
        // SendAuxiliaryCommand accepts a command only when onvif_aux_command_code gives it a code.
        for (const char *a : ONVIF_AUX_COMMANDS)
            d->IO->Extension->AuxiliaryCommands.push_back(a);
        d->IO->Extension->Extension = soap_new_tt__IOCapabilitiesExtension2(soap);
        d->Security = soap_new_tt__SecurityCapabilities(soap);
        c->Device = d;
    }
    if (all || category == tt__CapabilityCategory__Events)
    {
        c->Events = soap_new_tt__EventCapabilities(soap);
        c->Events->XAddr = addr;
    }
    if (all || category == tt__CapabilityCategory__Imaging)
    {
        c->Imaging = soap_new_tt__ImagingCapabilities(soap);
        c->Imaging->XAddr = addr;
    }
    if (all || category == tt__CapabilityCategory__Media)
    {
        c->Media = soap_new_tt__MediaCapabilities(soap);
        c->Media->XAddr = addr;
        c->Media->StreamingCapabilities = soap_new_tt__RealTimeStreamingCapabilities(soap);
        c->Media->StreamingCapabilities->RTPMulticast = new_bool(soap, true);
        c->Media->StreamingCapabilities->RTP_USCORETCP = new_bool(soap, true);
        c->Media->StreamingCapabilities->RTP_USCORERTSP_USCORETCP = new_bool(soap, true);
    }
    if (all || category == tt__CapabilityCategory__PTZ)
    {
        c->PTZ = soap_new_tt__PTZCapabilities(soap);
        c->PTZ->XAddr = addr;
    }
    return SOAP_OK;
}

int __tds__GetWsdlUrl(struct soap *soap, _tds__GetWsdlUrl *, _tds__GetWsdlUrlResponse &r)
{
    // The WSDL address uses the same host and port rules as the service addresses.
    r.WsdlUrl = xaddr(soap, "/wsdl/onvif");
    return SOAP_OK;
}

namespace
{
// Guards g_hostname between SetHostname, which writes it, and GetHostname, which reads it.
std::mutex g_hostname_lock;
std::string g_hostname; // set by SetHostname; not stored
} // namespace

// Returns the name last set through set_main_hostname in this run, or else what gethostname
// reports. The 257-byte buffer starts zeroed and gethostname gets only 256 bytes, so the text
// stays terminated even when it is cut short. FromDHCP is always false.
int __tds__GetHostname(struct soap *soap, _tds__GetHostname *, _tds__GetHostnameResponse &r)
{
    std::string name;
    {
        std::lock_guard lk(g_hostname_lock);
        name = g_hostname;
    }
    if (name.empty())
    {
        char buf[257] = {};
        gethostname(buf, 256);
        name = buf;
    }
    r.HostnameInformation = soap_new_tt__HostnameInformation(soap);
    r.HostnameInformation->FromDHCP = false;
    r.HostnameInformation->Name = soap_new_std__string(soap);
    *r.HostnameInformation->Name = name;
    return SOAP_OK;
}

int __tds__SetHostname(struct soap *soap, _tds__SetHostname *req, _tds__SetHostnameResponse &)
{
    const std::string &name = req->Name;
    // Only RFC 1123 names: nothing that the tool could read as an option.
    if (name.find('\0') != std::string::npos || !onvif_valid_hostname(name.c_str()))
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidHostname",
                                        "The requested hostname cannot be accepted by the device.");
    // The name has already passed onvif_valid_hostname above, so the -1 result of
    // set_main_hostname is not expected here and is not checked.
    set_main_hostname(name.c_str());
    return SOAP_OK;
}

// Checks the name again for callers other than the handler. It runs the hostname command with the
// name as a separate argument, then records the name for GetHostname. The lock is taken only for
// the record, not around the command.
int set_main_hostname(const char *name)
{
    if (!onvif_valid_hostname(name))
        return -1;
    // The host name of the system goes through the command runner (an argument,
    // no shell), never sethostname on the machine the application runs on.
    CMD_Run({"hostname", name});
    std::lock_guard lk(g_hostname_lock);
    g_hostname = name;
    return 0;
}

// ---- settings through the applier ----------------------------------------------------------------

namespace
{
// What the applier made of the changes a setter asked for.
enum class APPLIED
{
    ALL,  // every change asked for is in the record (or nothing was asked)
    SOME, // some are, others were refused
    NONE, // none is: the record is as it was
};

// Applies a page with the change that fill makes in a copy of the record and
// tells which of the changed bytes the applier took. The address-change mode
// byte is set in the copy for the applier's information only and never taken
// over, so it does not count.
template <class F> APPLIED apply_page_parts(int page, F fill)
{
    // The page area gives the offset and size of the page's bytes inside INIT_VAL. ModifySetup is
    // handed a pointer to that slice of the changed copy, never to the live record.
    INI_PAGE_AREA a = INI_PageArea(page);
    auto copy = std::make_unique<INIT_VAL>(gInitVal);
    // The snapshot is taken before fill and before ModifySetup, so the comparison below measures
    // against the record as it was, not against what the applier wrote.
    const INIT_VAL before = gInitVal;
    fill(*copy);
    // A refused page means nothing was taken, so no byte comparison is needed.
    if (ModifySetup(static_cast<unsigned>(page), reinterpret_cast<uint8_t *>(copy.get()) + a.offset) ==
        MODIFYSETUP_REFUSED)
        return APPLIED::NONE;
    const uint8_t *want = reinterpret_cast<const uint8_t *>(copy.get());
    const uint8_t *old = reinterpret_cast<const uint8_t *>(&before);
    const uint8_t *now = reinterpret_cast<const uint8_t *>(&gInitVal);
    bool taken = false, missed = false;
    // Compares byte by byte across the page. Bytes that fill left unchanged, and the
    // address-change mode byte, are skipped. Each changed byte counts as taken when the live
    // record now holds the wanted value, and as missed otherwise. For example, if fill changes
    // NET_HTTPPORT and NET_LOCALIP and only the port is kept, the result is both taken and missed,
    // which is SOME.
    for (uint32_t i = a.offset; i < a.offset + a.size; ++i)
    {
        if (i == offsetof(INIT_VAL, net_byte_1089) || want[i] == old[i])
            continue;
        (want[i] == now[i] ? taken : missed) = true;
    }
    // No missed byte gives ALL, including when fill changed nothing. Missed bytes beside taken
    // ones give SOME. Only missed bytes give NONE.
    return !missed ? APPLIED::ALL : taken ? APPLIED::SOME : APPLIED::NONE;
}

// True when the applier took every change that fill made.
template <class F> bool apply_page(int page, F fill)
{
    // For setters that want all or nothing: a partly applied change counts as failed.
    return apply_page_parts(page, fill) == APPLIED::ALL;
}

uint32_t addr_value(const std::string &text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return 0xFFFFFFFFu;
    return ntohl(a.s_addr);
}

// Maps an ONVIF user level to the stored priority, where lower means more privileged:
// Administrator 0, Operator 1, User 2. Every other level, such as Anonymous, gets 3.
int user_priority(int level)
{
    switch (level)
    {
    case tt__UserLevel__Administrator:
        return 0;
    case tt__UserLevel__Operator:
        return 1;
    case tt__UserLevel__User:
        return 2;
    default:
        return 3;
    }
}

// The reverse of user_priority. Priorities 3 and above are reported as Anonymous.
tt__UserLevel user_level(int priority)
{
    switch (priority)
    {
    case 0:
        return tt__UserLevel__Administrator;
    case 1:
        return tt__UserLevel__Operator;
    case 2:
        return tt__UserLevel__User;
    default:
        return tt__UserLevel__Anonymous;
    }
}

// The one fault every setter returns when the applier keeps the record as it was.
int refused_by_applier(struct soap *soap)
{
    return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:ConfigurationConflict",
                                    "The device refused the requested settings.");
}
} // namespace

// Only logs and sets the reboot flag. The function returns 0 at once, and the reboot itself is
// left to whatever reads nFlagRebootRequired.
int set_main_reboot()
{
    LOG_INFO("Call Reboot");
    nFlagRebootRequired = 1;
    return 0;
}

// Only mode 0 (hard) and mode 1 (soft) start a reset. Any other value is returned as it came, with
// nothing done. Once a reset has run, the reboot flag is set whatever SysFactoryReset returned.
int set_main_factory_default(int mode)
{
    if (mode != 0 && mode != 1)
        return mode;
    int rc = SysFactoryReset(mode);
    nFlagRebootRequired = 1;
    return rc;
}

int __tds__SystemReboot(struct soap *, _tds__SystemReboot *, _tds__SystemRebootResponse &r)
{
    // The response message is set before the reboot flag, and the handler returns SOAP_OK either
    // way.
    r.Message = "The System will reboot";
    set_main_reboot();
    return SOAP_OK;
}

int __tds__SetSystemFactoryDefault(struct soap *soap, _tds__SetSystemFactoryDefault *req,
                                   _tds__SetSystemFactoryDefaultResponse &)
{
    // Hard maps to mode 0; every other FactoryDefault value maps to the soft mode 1.
    int mode = req->FactoryDefault == tt__FactoryDefaultType__Hard ? 0 : 1;
    // A hard reset also resets the user table (and so the administrator's
    // password): only the administrator may ask for it; a soft one keeps the users.
    ONVIF_REQUEST_CONTEXT *ctx = onvif_request_context(soap);
    if (mode == 0 && (!ctx || ctx->priority != 0))
        return onvif_fault_not_authorized(soap);
    set_main_factory_default(mode);
    return SOAP_OK;
}

// The checks come before any change. A TZ text whose offset matches no table zone, or that is
// longer than g_tz_text can hold, gives -2. utc6 holds seconds, minutes, hours, day, month and
// year, and any value out of range gives -1. The day is checked only against 1..31, not against
// the length of the month.
int set_main_date_time(int ntp, int dst, const char *tz, const int *utc6)
{
    int zone = -1;
    if (tz)
    {
        zone = get_main_time_zone(tz);
        if (zone < 0 || std::strlen(tz) > 63)
            return -2;
    }
    uint32_t time_word = 0, date_word = 0;
    if (utc6)
    {
        const int sec = utc6[0], min = utc6[1], hour = utc6[2], day = utc6[3], month = utc6[4], year = utc6[5];
        if (year < 2000 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
            min < 0 || min > 59 || sec < 0 || sec > 59)
            return -1;
        // The RTC words pack one field per byte. For 2024-03-15 12:30:45, time_word is 0x000C1E2D
        // (seconds, minutes, hours) and date_word is 0x1418020F (day, 0-based month, two-digit
        // year, century).
        time_word = static_cast<uint32_t>(sec | min << 8 | hour << 16);
        date_word = static_cast<uint32_t>(day | (month - 1) << 8 | (year % 100) << 16 | (year / 100) << 24);
    }
    // DST and NTP are always written; the zone only when a TZ text was given. All three must be
    // taken, and a refusal returns -3 before the TZ text or the clock is touched.
    bool taken = apply_page(INI_PAGE_SYSTEM, [&](INIT_VAL &c) {
        c.SYS_DLSENABLE = dst ? 1 : 0;
        c.SYS_NTPENABLE = ntp ? 1 : 0;
        if (zone >= 0)
            c.SYS_TIMEZONE = static_cast<uint8_t>(zone);
    });
    if (!taken)
        return -3;
    if (zone >= 0)
    {
        std::lock_guard lk(g_tz_lock);
        std::snprintf(g_tz_text, sizeof g_tz_text, "%s", tz);
    }
    // The clock is set last, only once the settings have been taken. A clock failure returns -1,
    // but the settings written above stay.
    if (utc6 && QX_ETC_RTC_SetTimeUTC(time_word, date_word) != 0)
        return -1;
    return 0;
}

int __tds__SetSystemDateAndTime(struct soap *soap, _tds__SetSystemDateAndTime *req,
                                _tds__SetSystemDateAndTimeResponse &)
{
    // A TZ text with an embedded NUL is emptied. An empty text holds no offset, so
    // set_main_date_time answers it with -2 and the client gets InvalidTimeZone.
    std::string tz = req->TimeZone ? req->TimeZone->TZ : std::string();
    if (tz.find('\0') != std::string::npos)
        tz.clear();
    int utc6[6];
    // The clock is set only for Manual with a UTCDateTime present. An NTP request, or Manual
    // without UTCDateTime, changes only the settings.
    bool set_clock = req->DateTimeType == tt__SetDateTimeType__Manual && req->UTCDateTime;
    if (set_clock)
    {
        const tt__DateTime *u = req->UTCDateTime;
        if (!u->Date || !u->Time)
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidDateTime",
                                            "An invalid date or time was specified");
        const int v[6] = {u->Time->Second, u->Time->Minute, u->Time->Hour, u->Date->Day, u->Date->Month,
                          u->Date->Year};
        // utc6 gets the order set_main_date_time expects: seconds first, year last.
        std::memcpy(utc6, v, sizeof utc6);
    }
    int rc = set_main_date_time(req->DateTimeType == tt__SetDateTimeType__NTP, req->DaylightSavings ? 1 : 0,
                                req->TimeZone ? tz.c_str() : nullptr, set_clock ? utc6 : nullptr);
    // -2 is a time-zone fault and -1 a date/time fault; any other non-zero code (-3) means the
    // applier refused.
    if (rc == -2)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidTimeZone",
                                        "An invalid time zone was specified.");
    if (rc == -1)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidDateTime",
                                        "An invalid date or time was specified");
    if (rc != 0)
        return refused_by_applier(soap);
    return SOAP_OK;
}

// ---- DNS and NTP -----------------------------------------------------------------------------------

int __tds__GetDNS(struct soap *soap, _tds__GetDNS *, _tds__GetDNSResponse &r)
{
    // The resolver file is looked for in /etc first and then in /tmp, both under DEV_Path.
    FILE *f = std::fopen(DEV_Path("/etc/resolv.conf").c_str(), "r");
    if (!f)
        f = std::fopen(DEV_Path("/tmp/resolv.conf").c_str(), "r");
    auto *d = soap_new_tt__DNSInformation(soap);
    d->FromDHCP = get_main_dns_from_dhcp() != 0;
    r.DNSInformation = d;
    if (!f)
    {
        // No resolver file yet: no servers are in use.
        LOG_ERR("can't open /etc/resolv.conf");
        return SOAP_OK;
    }
    char line[256];
    for (int n = 0; n < 10 && std::fgets(line, sizeof line, f); ++n)
    {
        const char *p;
        if ((p = std::strstr(line, "nameserver")) && std::strlen(p) > 11)
        {
            auto *a = soap_new_tt__IPAddress(soap);
            a->Type = tt__IPType__IPv4;
            a->IPv4Address = soap_new_std__string(soap);
            *a->IPv4Address = p + 11;
            while (!a->IPv4Address->empty() && std::isspace(static_cast<unsigned char>(a->IPv4Address->back())))
                a->IPv4Address->pop_back();
            (d->FromDHCP ? d->DNSFromDHCP : d->DNSManual).push_back(a);
        }
        else if ((p = std::strstr(line, "search")) && std::strlen(p) > 7)
        {
            std::string s = p + 7;
            while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
                s.pop_back();
            d->SearchDomain.push_back(s);
        }
    }
    std::fclose(f);
    r.DNSInformation = d;
    return SOAP_OK;
}

namespace
{
bool valid_unicast(const std::string &text)
{
    if (is_valid_ipv4(text.c_str()) != 0)
        return false;
    uint32_t v = addr_value(text);
    return v != 0xFFFFFFFFu && v != 0 && (v >> 28) != 0xE;
}
} // namespace

// Every server and search domain is checked before anything changes, so one bad entry leaves the
// settings as they were. set_main_dns uses only the first two servers and the first search domain.
// Servers are passed even when FromDHCP is set; set_main_dns then ignores them.
int __tds__SetDNS(struct soap *soap, _tds__SetDNS *req, _tds__SetDNSResponse &)
{
    std::vector<uint32_t> servers;
    for (const tt__IPAddress *a : req->DNSManual)
    {
        if (!a || a->Type != tt__IPType__IPv4 || !a->IPv4Address || !valid_unicast(*a->IPv4Address))
        {
            LOG_ERR("invalid dns address[%s]", a && a->IPv4Address ? a->IPv4Address->c_str() : "");
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidIPv4Address",
                                            "The suggested IPv4 address is invalid");
        }
        servers.push_back(addr_value(*a->IPv4Address));
    }
    for (const std::string &s : req->SearchDomain)
        if (s.find('\0') != std::string::npos || !QX_NET_ValidHostName(s.c_str()))
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidSearchDomain",
                                            "The suggested search domain is invalid");
    set_main_dns(req->FromDHCP ? 1 : 0, servers.data(), static_cast<int>(servers.size()),
                 req->SearchDomain.empty() ? nullptr : req->SearchDomain.front().c_str());
    return SOAP_OK;
}

// Writes the live record directly, not through apply_page. DHCP mode only sets the auto flag and
// keeps the stored servers. Manual mode overwrites the first and second server in order (a missing
// second keeps the old one) and writes the resolver file. goApplyInitvalFlag then asks for the
// record to be applied.
int set_main_dns(int from_dhcp, const uint32_t *servers, int count, const char *domain)
{
    if (from_dhcp)
    {
        LOG_INFO("DNS Set DHCP");
        gInitVal.NET_DNSAUTO = 1;
    }
    else
    {
        gInitVal.NET_DNSAUTO = 0;
        if (servers && count > 0)
            gInitVal.NET_DNSIP = servers[0];
        if (servers && count > 1)
            gInitVal.NET_DNSIP2 = servers[1];
        QX_NET_WriteDNS(gInitVal.NET_DNSIP, gInitVal.NET_DNSIP2, domain);
    }
    goApplyInitvalFlag = 1;
    return 0;
}

// The buffer is one byte longer than the stored field, so even a field with no terminator becomes
// a complete string. A server of digits and dots only is reported as IPv4 and anything else as a
// DNS name; an empty server counts as IPv4. The reply always holds one host.
int __tds__GetNTP(struct soap *soap, _tds__GetNTP *, _tds__GetNTPResponse &r)
{
    auto *n = soap_new_tt__NTPInformation(soap);
    auto *h = soap_new_tt__NetworkHost(soap);
    char text[sizeof gInitVal.SYS_NTPDOMAIN + 1];
    n->FromDHCP = get_main_ntp(text, sizeof text) != 0;
    std::string server = UTF8_XmlText(text);
    bool name = false;
    for (char c : server)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.')
            name = true;
    if (name)
    {
        h->Type = tt__NetworkHostType__DNS;
        h->DNSname = soap_new_std__string(soap);
        *h->DNSname = server;
    }
    else
    {
        h->Type = tt__NetworkHostType__IPv4;
        h->IPv4Address = soap_new_std__string(soap);
        *h->IPv4Address = server;
    }
    (n->FromDHCP ? n->NTPFromDHCP : n->NTPManual).push_back(h);
    r.NTPInformation = n;
    return SOAP_OK;
}

// strnlen bounds the copy by the field's size, so the stored field need not be terminated. The
// return value is the in-memory FromDHCP flag, not anything in the record.
int get_main_ntp(char *server, size_t size)
{
    if (server && size > 0)
        std::snprintf(server, size, "%.*s", static_cast<int>(strnlen(gInitVal.SYS_NTPDOMAIN, sizeof gInitVal.SYS_NTPDOMAIN)),
                      gInitVal.SYS_NTPDOMAIN);
    return g_ntp_from_dhcp != 0 ? 1 : 0;
}

// FromDHCP only sets the in-memory flag and leaves the stored server alone. Manual mode uses the
// first entry only. An entry of another type, or one without its value, is accepted without any
// change.
int __tds__SetNTP(struct soap *soap, _tds__SetNTP *req, _tds__SetNTPResponse &)
{
    if (req->FromDHCP)
    {
        g_ntp_from_dhcp = 1;
        return SOAP_OK;
    }
    g_ntp_from_dhcp = 0;
    if (req->NTPManual.empty() || !req->NTPManual.front())
        return SOAP_OK;
    const tt__NetworkHost *h = req->NTPManual.front();
    std::string server;
    if (h->Type == tt__NetworkHostType__IPv4 && h->IPv4Address)
    {
        // The character check of is_valid_ipv4 is paired with inet_pton, which also checks each
        // octet's range.
        if (is_valid_ipv4(h->IPv4Address->c_str()) != 0 || addr_value(*h->IPv4Address) == 0xFFFFFFFFu)
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidIPv4Address",
                                            "The suggested IPv4 address is invalid.");
        server = *h->IPv4Address;
    }
    else if (h->Type == tt__NetworkHostType__DNS && h->DNSname)
    {
        if (h->DNSname->find('\0') != std::string::npos || !QX_NET_ValidHostName(h->DNSname->c_str()))
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidDnsName",
                                            "The suggested NTP server name is invalid.");
        server = *h->DNSname;
    }
    else
        return SOAP_OK;
    int rc = set_main_ntp(server.c_str());
    if (rc == -1)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidDnsName",
                                        "The suggested NTP server name is too long or invalid.");
    if (rc != 0)
        return refused_by_applier(soap);
    return SOAP_OK;
}

// The name must fit the field with at least one byte to spare, so after the memset and the copy it
// is always terminated. The result is -1 for null, too long or an invalid host, -2 when the
// applier does not take it, and 0 otherwise.
int set_main_ntp(const char *server)
{
    size_t n = server ? std::strlen(server) : 0;
    if (!server || n >= sizeof gInitVal.SYS_NTPDOMAIN || !QX_NET_ValidHost(server))
        return -1;
    return apply_page(INI_PAGE_SYSTEM, [&](INIT_VAL &c) {
               std::memset(c.SYS_NTPDOMAIN, 0, sizeof c.SYS_NTPDOMAIN);
               std::memcpy(c.SYS_NTPDOMAIN, server, n);
           })
               ? 0
               : -2;
}

// ---- network interface, protocols, gateway ---------------------------------------------------------

int __tds__GetNetworkInterfaces(struct soap *soap, _tds__GetNetworkInterfaces *, _tds__GetNetworkInterfacesResponse &r)
{
    // One interface, token "eth0", is reported with the current address and prefix. The address
    // goes under FromDHCP in DHCP mode and under Manual otherwise.
    auto *ni = soap_new_tt__NetworkInterface(soap);
    ni->token = "eth0";
    ni->Enabled = true;
    ni->Info = soap_new_tt__NetworkInterfaceInfo(soap);
    ni->Info->HwAddress = get_main_mac_address();
    ni->IPv4 = soap_new_tt__IPv4NetworkInterface(soap);
    ni->IPv4->Enabled = true;
    ni->IPv4->Config = soap_new_tt__IPv4Configuration(soap);
    ni->IPv4->Config->DHCP = get_main_use_dhcp() != 0;
    auto *addr = soap_new_tt__PrefixedIPv4Address(soap);
    char ip[32];
    addr->Address = get_main_ip(ip);
    addr->PrefixLength = get_main_prefix_lenth();
    if (ni->IPv4->Config->DHCP)
        ni->IPv4->Config->FromDHCP = addr;
    else
        ni->IPv4->Config->Manual.push_back(addr);
    r.NetworkInterfaces.push_back(ni);
    return SOAP_OK;
}

int __tds__SetNetworkInterfaces(struct soap *soap, _tds__SetNetworkInterfaces *req,
                                _tds__SetNetworkInterfacesResponse &r)
{
    // Only the "eth" prefix of the token is checked, so any token starting with "eth" selects the
    // one interface.
    if (req->InterfaceToken.compare(0, 3, "eth") != 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidNetworkInterface",
                                        "The supplied network interface token does not exist.");
    const tt__NetworkInterfaceSetConfiguration *n = req->NetworkInterface;
    r.RebootNeeded = false;
    if (!n)
        return SOAP_OK;
    if (n->IPv6)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidInterfaceType",
                                        "The IPv6 is not support.");
    // Enabled and MTU are only logged; neither changes anything.
    if (n->Enabled)
        LOG_INFO("interface->Enabled %d", *n->Enabled ? 1 : 0);
    if (n->MTU)
        LOG_INFO("interface->MTU %d", *n->MTU);
    if (!n->IPv4)
        return SOAP_OK;
    const tt__IPv4NetworkInterfaceSetConfiguration *v4 = n->IPv4;
    // A three-way DHCP choice: -1 when the element is absent (the mode is kept), 0 for off and 1
    // for on.
    const int dhcp = v4->DHCP ? (*v4->DHCP ? 1 : 0) : -1;
    // With DHCP on the address comes from the DHCP server: a Manual entry
    // beside it (some clients always send one) is not used.
    const tt__PrefixedIPv4Address *m = v4->Manual.empty() || dhcp == 1 ? nullptr : v4->Manual.front();
    // A snapshot taken before the change, so RebootNeeded can tell whether the mode, address or
    // mask really changed.
    INIT_VAL before = gInitVal;
    int rc = set_main_ipaddr(dhcp, m ? m->Address.c_str() : nullptr, m ? m->PrefixLength : 0);
    if (rc == -1)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidIPv4Address",
                                        "The suggested IPv4 address is invalid.");
    if (rc != 0)
        return refused_by_applier(soap);
    // The applier resets the device to bring a changed address set-up into use.
    r.RebootNeeded = before.NET_LOCALIPMODE != gInitVal.NET_LOCALIPMODE || before.NET_LOCALIP != gInitVal.NET_LOCALIP ||
                     before.NET_LOCALSUBNET != gInitVal.NET_LOCALSUBNET;
    return SOAP_OK;
}

// Turns a prefix length into a mask: 24 gives ~(0xFFFFFFFF >> 24) = 0xFFFFFF00. 32 and above give
// all ones without a shift by 32, and 0 or less gives 0.
uint32_t set_main_prefix_length(int prefix_length)
{
    if (prefix_length <= 0)
        return 0;
    return prefix_length >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix_length);
}

// An address must pass both the character and the value check and come with a prefix from 1 to 32,
// or the result is -1. A given address always switches to static mode, even when dhcp is 1. The
// mode byte set in the copy is not counted by apply_page_parts. Only a change the applier took
// none of returns -2.
int set_main_ipaddr(int dhcp, const char *address, int prefix_length)
{
    uint32_t ip = 0, mask = 0;
    if (address)
    {
        ip = addr_value(address);
        if (is_valid_ipv4(address) != 0 || ip == 0xFFFFFFFFu || ip == 0 || prefix_length <= 0 || prefix_length > 32)
            return -1;
        mask = set_main_prefix_length(prefix_length);
    }
    // Any part taken is a change made (the applier resets the device for it):
    // only a request of which nothing was taken is refused.
    APPLIED applied = apply_page_parts(INI_PAGE_NETWORK, [&](INIT_VAL &c) {
        c.net_byte_1089 = 2;
        if (dhcp >= 0)
            c.NET_LOCALIPMODE = dhcp ? 1 : 0;
        if (address)
        {
            c.NET_LOCALIPMODE = 0;
            c.NET_LOCALIP = ip;
            c.NET_LOCALSUBNET = mask;
        }
    });
    return applied == APPLIED::NONE ? -2 : 0;
}

int __tds__GetNetworkProtocols(struct soap *soap, _tds__GetNetworkProtocols *, _tds__GetNetworkProtocolsResponse &r)
{
    // HTTP is always reported as enabled. RTSP is reported as enabled when its port is not 0.
    auto *http = soap_new_tt__NetworkProtocol(soap);
    http->Name = tt__NetworkProtocolType__HTTP;
    http->Enabled = true;
    http->Port.push_back(get_main_httpport());
    auto *rtsp = soap_new_tt__NetworkProtocol(soap);
    rtsp->Name = tt__NetworkProtocolType__RTSP;
    rtsp->Enabled = get_main_rtspport() != 0;
    rtsp->Port.push_back(get_main_rtspport());
    r.NetworkProtocols.push_back(http);
    r.NetworkProtocols.push_back(rtsp);
    return SOAP_OK;
}

int __tds__SetNetworkProtocols(struct soap *soap, _tds__SetNetworkProtocols *req, _tds__SetNetworkProtocolsResponse &)
{
    // Each protocol is applied on its own, so settings taken for an earlier entry stay when a
    // later one fails. HTTPS is refused; any name other than HTTP and HTTPS sets the RTSP port.
    for (const tt__NetworkProtocol *p : req->NetworkProtocols)
    {
        if (!p)
            continue;
        if (p->Name == tt__NetworkProtocolType__HTTPS)
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:ServiceNotSupported",
                                            "The supplied network service is not supported.");
        // Disabled gives port 0; enabled without a port gives -1, and that entry is skipped. For
        // example, enabled HTTP with port 8080 gives 8080, and disabled RTSP gives 0.
        int port = !p->Enabled ? 0 : p->Port.empty() ? -1 : p->Port.front();
        if (port < 0)
            continue;
        if (port > 65535)
            return refused_by_applier(soap);
        bool http = p->Name == tt__NetworkProtocolType__HTTP;
        if ((http ? set_main_httpport(port) : set_main_rtspport(port)) != 0)
            return refused_by_applier(soap);
    }
    return SOAP_OK;
}

// The range is checked before the applier is used. The result is -1 both for a bad port and for a
// refused change.
int set_main_httpport(int port)
{
    if (port < 0 || port > 65535)
        return -1;
    return apply_page(INI_PAGE_NETWORK, [&](INIT_VAL &c) { c.NET_HTTPPORT = static_cast<uint16_t>(port); }) ? 0 : -1;
}

int set_main_rtspport(int port)
{
    if (port < 0 || port > 65535)
        return -1;
    return apply_page(INI_PAGE_NETWORK, [&](INIT_VAL &c) { c.NET_RTSPPORT = static_cast<uint16_t>(port); }) ? 0 : -1;
}

int __tds__GetNetworkDefaultGateway(struct soap *soap, _tds__GetNetworkDefaultGateway *,
                                    _tds__GetNetworkDefaultGatewayResponse &r)
{
    r.NetworkGateway = soap_new_tt__NetworkGateway(soap);
    char gw[32];
    // The gateway is reported as get_main_gateway finds it, so in DHCP mode it is the lease's
    // gateway when one is known.
    r.NetworkGateway->IPv4Address.push_back(get_main_gateway(gw));
    return SOAP_OK;
}

int __tds__SetNetworkDefaultGateway(struct soap *soap, _tds__SetNetworkDefaultGateway *req,
                                    _tds__SetNetworkDefaultGatewayResponse &)
{
    // Only the first address is used; an empty list is accepted with no change.
    if (req->IPv4Address.empty())
        return SOAP_OK;
    if (set_main_gateway(req->IPv4Address.front().c_str()) != 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidGatewayAddress",
                                        "The suggested gateway address is invalid.");
    return SOAP_OK;
}

// Uses the same two-part check as the other address setters. The copy also gets the address-change
// mode byte, which apply_page_parts does not count. The result is -1 for bad text and for a
// refused change alike.
int set_main_gateway(const char *text)
{
    uint32_t gw = text ? addr_value(text) : 0xFFFFFFFFu;
    if (!text || is_valid_ipv4(text) != 0 || gw == 0xFFFFFFFFu)
        return -1;
    return apply_page(INI_PAGE_NETWORK, [&](INIT_VAL &c) {
               c.net_byte_1089 = 2;
               c.NET_LOCALGATEWAY = gw;
           })
               ? 0
               : -1;
}

int set_main_zeroconf()
{
    return 0;
}

int __tds__SetZeroConfiguration(struct soap *, _tds__SetZeroConfiguration *, _tds__SetZeroConfigurationResponse &)
{
    set_main_zeroconf();
    return SOAP_OK;
}

// ---- users -------------------------------------------------------------------------------------------

int get_main_user_list(USER_INFO *out16)
{
    // out16 must hold USERMAN_MAX_USER entries. Every password is zeroed before the table goes
    // back to the caller, and the return value counts the entries whose used flag is 1.
    USERMAN_GetTable(out16);
    int n = 0;
    for (int i = 0; i < USERMAN_MAX_USER; ++i)
    {
        std::memset(out16[i].password, 0, sizeof out16[i].password); // never leaves the user module
        n += out16[i].used == 1;
    }
    return n;
}

int get_main_user_num()
{
    USER_INFO table[USERMAN_MAX_USER];
    return get_main_user_list(table);
}

// Returns -1 for a null table or name, an empty name, or a name over 15 characters. Otherwise it
// returns the slot of the used entry with exactly that name, or -1 when there is none.
int get_main_user_exist(const USER_INFO *table, const char *name)
{
    if (!table || !name || !*name || std::strlen(name) > 15)
        return -1;
    for (int i = 0; i < USERMAN_MAX_USER; ++i)
        if (table[i].used == 1 && std::strcmp(name, table[i].name) == 0)
            return i;
    return -1;
}

// Name and password must each be 1 to 15 characters, or the result is -1. The search for a free
// slot starts at 1, so slot 0 is never filled here, and a full table gives -2. The slot is zeroed
// first, so the copied texts are followed by zero bytes.
int set_main_user_add(USER_INFO *table, const char *name, const char *password, int priority)
{
    size_t nl = name ? std::strlen(name) : 0, pl = password ? std::strlen(password) : 0;
    if (!table || nl == 0 || nl > 15 || pl == 0 || pl > 15)
        return -1;
    int slot = 1;
    while (slot < USERMAN_MAX_USER && table[slot].used == 1)
        ++slot;
    if (slot == USERMAN_MAX_USER)
        return -2;
    USER_INFO &n = table[slot];
    std::memset(&n, 0, sizeof n);
    std::memcpy(n.name, name, nl);
    std::memcpy(n.password, password, pl);
    n.used = 1;
    n.priority = static_cast<unsigned char>(priority);
    return slot;
}

// -1 when the name is not found, -2 for slot 0, which is never deleted. Otherwise the whole entry
// is zeroed, which also clears its used flag.
int set_main_user_delete(USER_INFO *table, const char *name)
{
    int slot = get_main_user_exist(table, name);
    if (slot < 0)
        return -1;
    if (slot == 0)
        return -2;
    std::memset(&table[slot], 0, sizeof table[slot]);
    return 0;
}

// Replaces the password (1 to 15 characters) and the priority of an existing user; the name stays.
// The result is -1 when the user is missing or the password length is out of range.
int set_main_user_set(USER_INFO *table, const char *name, const char *password, int priority)
{
    int slot = get_main_user_exist(table, name);
    size_t pl = password ? std::strlen(password) : 0;
    if (slot < 0 || pl == 0 || pl > 15)
        return -1;
    USER_INFO &e = table[slot];
    std::memset(e.password, 0, sizeof e.password);
    std::memcpy(e.password, password, pl);
    e.priority = static_cast<unsigned char>(priority);
    return 0;
}

int __tds__GetUsers(struct soap *soap, _tds__GetUsers *, _tds__GetUsersResponse &r)
{
    USER_INFO table[USERMAN_MAX_USER];
    get_main_user_list(table);
    for (const USER_INFO &e : table)
    {
        // Unused entries and entries with an empty name are left out. strnlen keeps the read
        // inside the name field even when it is not terminated.
        if (e.used != 1 || !e.name[0])
            continue;
        auto *u = soap_new_tt__User(soap);
        // A name stored before today's rule may hold what XML cannot carry.
        u->Username = UTF8_XmlText(std::string_view(e.name, strnlen(e.name, sizeof e.name)));
        u->UserLevel = user_level(e.priority);
        r.User.push_back(u);
    }
    return SOAP_OK;
}

namespace
{
// CreateUsers also returns this fault for a missing name or password and for a request for the
// administrator level or the name "admin".
int weak_password(struct soap *soap)
{
    return onvif_fault_sender_error(soap, "ter:OperationProhibited", "ter:Password", "Too weak password.");
}
int username_missing(struct soap *soap)
{
    return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:UsernameMissing", "Username NOT recognized.");
}
} // namespace

namespace
{
int too_many_users(struct soap *soap)
{
    return onvif_fault_receiver_error(soap, "ter:Action", "ter:TooManyUsers",
                                      "Maximum number of supported users exceeded.");
}

int fixed_level(struct soap *soap)
{
    return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:FixedUser",
                                    "The administrator level belongs to the built-in account alone.");
}

// A password ONVIF may set: 1-15 characters, no control character (a login
// with one is refused).
int password_fault(struct soap *soap, const std::string *password)
{
    // A null or empty password is too weak, and one over 15 characters is too long. Any control
    // character, DEL included, also counts as too weak, so "ab\tc" is refused.
    if (!password || password->empty())
        return weak_password(soap);
    if (password->size() > 15)
        return onvif_fault_sender_error(soap, "ter:OperationProhibited", "ter:PasswordTooLong",
                                        "The password was too long.");
    for (unsigned char c : *password)
        if (c < 0x20 || c == 0x7F)
            return weak_password(soap);
    return SOAP_OK;
}

int find_user(const USER_INFO *table, const std::string &name)
{
    // A name with an embedded NUL never matches, so a cut-off prefix cannot stand in for a stored
    // user.
    if (name.find('\0') != std::string::npos)
        return -1;
    return get_main_user_exist(table, name.c_str());
}

// Runs one user request as one change of the table: change() checks every
// entry against a copy of the table and changes the copy (returning SOAP_OK)
// or sets a fault and changes nothing stored; the copy is then saved in one
// write. Should another request change the table meanwhile, it starts again
// from the new table.
template <class F> int change_users(struct soap *soap, F change)
{
    // Up to three attempts. USERMAN_ReplaceTable returns 1 once the table is saved and -2 when the
    // stored table no longer equals the snapshot taken; the whole change then runs again on the
    // fresh table. Any other result gives the save fault, and three conflicts in a row give the
    // try-again fault. change may run up to three times, so it must touch only its copy.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        USER_INFO before[USERMAN_MAX_USER], after[USERMAN_MAX_USER];
        USERMAN_GetTable(before);
        std::memcpy(after, before, sizeof after);
        int rc = change(after);
        if (rc != SOAP_OK)
            return rc;
        rc = USERMAN_ReplaceTable(before, after);
        if (rc == 1)
            return SOAP_OK;
        if (rc != -2)
        {
            LOG_ERR("the user table could not be saved");
            return onvif_fault_receiver_error(soap, "ter:Action", nullptr, "The user table could not be saved.");
        }
    }
    return onvif_fault_receiver_error(soap, "ter:Action", nullptr, "The user table is being changed; try again.");
}
} // namespace

int __tds__CreateUsers(struct soap *soap, _tds__CreateUsers *req, _tds__CreateUsersResponse &)
{
    // Each user is checked against the copy as it grows, so a name given twice in one request
    // clashes with itself. A fault at any entry leaves the whole stored table unchanged. The
    // Administrator level and the name "admin" are refused with the weak-password fault.
    return change_users(soap, [&](USER_INFO *table) {
        for (const tt__User *u : req->User)
        {
            if (!u || u->Username.empty() || !u->Password || u->Password->empty() ||
                u->UserLevel == tt__UserLevel__Administrator || u->Username == "admin")
                return weak_password(soap);
            if (u->Username.size() > 15)
                return onvif_fault_sender_error(soap, "ter:OperationProhibited", "ter:UsernameTooLong",
                                                "The username was too long.");
            if (!onvif_valid_user_name(u->Username.c_str()) || u->Username.find('\0') != std::string::npos)
                return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidUsername",
                                                "The username contains a character that is not allowed.");
            if (int rc = password_fault(soap, u->Password); rc != SOAP_OK)
                return rc;
            if (find_user(table, u->Username) >= 0) // in the table, or earlier in this request
                return onvif_fault_sender_error(soap, "ter:OperationProhibited", "ter:UsernameClash",
                                                "Username already exists.");
            int slot = set_main_user_add(table, u->Username.c_str(), u->Password->c_str(), user_priority(u->UserLevel));
            if (slot == -2)
                return too_many_users(soap);
            if (slot < 0)
                return weak_password(soap);
        }
        return SOAP_OK;
    });
}

int __tds__DeleteUsers(struct soap *soap, _tds__DeleteUsers *req, _tds__DeleteUsersResponse &)
{
    // Three passes over the names: every name must exist, none may be the built-in slot 0, and
    // only then are they deleted. A name listed twice passes both checks; the second delete then
    // finds nothing, and its -1 is ignored.
    return change_users(soap, [&](USER_INFO *table) {
        for (const std::string &name : req->Username)
            if (find_user(table, name) < 0)
                return username_missing(soap);
        for (const std::string &name : req->Username)
            if (find_user(table, name) == 0)
                return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:FixedUser",
                                                "Username may not be deleted.");
        for (const std::string &name : req->Username)
            set_main_user_delete(table, name.c_str());
        return SOAP_OK;
    });
}

int __tds__SetUser(struct soap *soap, _tds__SetUser *req, _tds__SetUserResponse &)
{
    // Every user must exist before any change is made. The second pass then checks the password
    // and the level rule for each user in turn, so a fault at a later user keeps earlier changes
    // out of the saved table too. For example, slot 0 asking for Operator, or any other user
    // asking for Administrator, gets the fixed-level fault.
    return change_users(soap, [&](USER_INFO *table) {
        for (const tt__User *u : req->User)
            if (!u || find_user(table, u->Username) < 0)
                return username_missing(soap);
        for (const tt__User *u : req->User)
        {
            if (int rc = password_fault(soap, u->Password); rc != SOAP_OK)
                return rc;
            int slot = find_user(table, u->Username);
            // The built-in account stays the administrator, and nobody else becomes one.
            if ((slot == 0) != (u->UserLevel == tt__UserLevel__Administrator))
                return fixed_level(soap);
            if (set_main_user_set(table, u->Username.c_str(), u->Password->c_str(), user_priority(u->UserLevel)) != 0)
                return username_missing(soap);
        }
        return SOAP_OK;
    });
}

// ---- scopes and discovery mode --------------------------------------------------------------------

int __tds__GetScopes(struct soap *soap, _tds__GetScopes *, _tds__GetScopesResponse &r)
{
    for (const auto &[slot, text] : get_main_scopes())
    {
        auto *s = soap_new_tt__Scope(soap);
        // Slots below ONVIF_SCOPE_FIXED are reported as Fixed, and the rest as Configurable.
        s->ScopeDef = slot < ONVIF_SCOPE_FIXED ? tt__ScopeDefinition__Fixed : tt__ScopeDefinition__Configurable;
        s->ScopeItem = UTF8_XmlText(text); // the name scope follows the shown model name
        r.Scopes.push_back(s);
    }
    return SOAP_OK;
}

int __tds__SetScopes(struct soap *soap, _tds__SetScopes *req, _tds__SetScopesResponse &)
{
    // Any non-zero result of set_main_scope becomes the scope-overwrite fault.
    if (set_main_scope(req->Scopes) != 0)
        return onvif_fault_sender_error(soap, "ter:OperationProhibited", "ter:ScopeOverwrite",
                                        "The requested scope list exceeds the supported number of scopes.");
    return SOAP_OK;
}

int __tds__AddScopes(struct soap *soap, _tds__AddScopes *req, _tds__AddScopesResponse &)
{
    // Any non-zero result of add_main_scope is reported as too many scopes.
    if (add_main_scope(req->ScopeItem) != 0)
        return onvif_fault_receiver_error(soap, "ter:Action", "ter:TooManyScopes",
                                          "The requested scope list exceeds the supported number of scopes.");
    return SOAP_OK;
}

int __tds__RemoveScopes(struct soap *soap, _tds__RemoveScopes *req, _tds__RemoveScopesResponse &)
{
    // Any non-zero result of del_main_scope is reported as a missing scope.
    if (del_main_scope(req->ScopeItem) != 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoScope",
                                        "Trying to Remove scope which does not exist.");
    return SOAP_OK;
}

int __tds__GetDiscoveryMode(struct soap *, _tds__GetDiscoveryMode *, _tds__GetDiscoveryModeResponse &r)
{
    // A non-zero mode reads as NonDiscoverable.
    r.DiscoveryMode = get_main_dicovery_mode() ? tt__DiscoveryMode__NonDiscoverable : tt__DiscoveryMode__Discoverable;
    return SOAP_OK;
}

int __tds__SetDiscoveryMode(struct soap *soap, _tds__SetDiscoveryMode *req, _tds__SetDiscoveryModeResponse &)
{
    // NonDiscoverable is stored as 1, every other value as 0. A non-zero result means the setting
    // was refused.
    if (set_main_dicovery_mode(req->DiscoveryMode == tt__DiscoveryMode__NonDiscoverable ? 1 : 0) != 0)
        return refused_by_applier(soap);
    return SOAP_OK;
}

// ---- relay outputs -----------------------------------------------------------------------------------

int get_main_relay_number()
{
    return 1;
}

int get_main_sensor_number()
{
    return 1;
}

namespace
{
// Set during static initialisation from get_main_relay_number. It bounds the relay loop of
// GetRelayOutputs and the tokens relay_index accepts.
const int kRelayCount = get_main_relay_number();

// The relay index of a token "<n>_RELAY", or -1.
int relay_index(const std::string &token)
{
    // The token must be exactly one digit followed by "_RELAY". "0_RELAY" gives 0, while
    // "10_RELAY" fails because its text after the first character is "0_RELAY". The digit must
    // also be below kRelayCount, so with one relay only "0_RELAY" is valid.
    if (token.size() < 7 || token.compare(1, std::string::npos, "_RELAY") != 0 ||
        !std::isdigit(static_cast<unsigned char>(token[0])))
        return -1;
    int n = token[0] - '0';
    return n < kRelayCount ? n : -1;
}

int relay_token_fault(struct soap *soap)
{
    return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:RelayToken", "Unknown relay token reference.");
}

} // namespace

// Whole seconds of an xsd:duration such as "PT5S", "PT1M30S" or "PT0.5S"; -1 when malformed.
long duration_seconds(const char *s)
{
    // Years and weeks are not accepted, and H, M and S only after the T, so M is always minutes.
    // Each number must lie between 0 and 1e7, the total must be at most 365 days, and fractions
    // are cut off. "PT1M30S" gives 90, "P1D" gives 86400, "PT0.5S" gives 0, and "P" or "PT" alone
    // gives -1.
    if (!s || s[0] != 'P')
        return -1;
    double total = 0;
    bool in_time = false, any = false;
    const char *p = s + 1;
    while (*p)
    {
        if (*p == 'T')
        {
            in_time = true;
            ++p;
            continue;
        }
        char *end = nullptr;
        double v = std::strtod(p, &end);
        if (end == p || v < 0 || v > 1e7)
            return -1;
        switch (*end)
        {
        case 'D': total += v * 86400; break;
        case 'H': if (!in_time) return -1; total += v * 3600; break;
        case 'M': if (!in_time) return -1; total += v * 60; break;
        case 'S': if (!in_time) return -1; total += v; break;
        default: return -1;
        }
        any = true;
        p = end + 1;
    }
    return any && total <= 86400.0 * 365 ? static_cast<long>(total) : -1;
}

int __tds__GetRelayOutputs(struct soap *soap, _tds__GetRelayOutputs *, _tds__GetRelayOutputsResponse &r)
{
    // The lock is held for the whole loop, so each relay's mode, idle state and delay are read as
    // one consistent set.
    std::lock_guard lk(g_relay_lock);
    for (int i = 0; i < kRelayCount; ++i)
    {
        auto *o = soap_new_tt__RelayOutput(soap);
        o->token = std::to_string(i) + "_RELAY";
        o->Properties = soap_new_tt__RelayOutputSettings(soap);
        o->Properties->Mode = g_relays[i].mode ? tt__RelayMode__Bistable : tt__RelayMode__Monostable;
        o->Properties->IdleState = g_relays[i].idle_state ? tt__RelayIdleState__open : tt__RelayIdleState__closed;
        o->Properties->DelayTime = g_relays[i].delay;
        r.RelayOutputs.push_back(o);
    }
    return SOAP_OK;
}

int __tds__SetRelayOutputSettings(struct soap *soap, _tds__SetRelayOutputSettings *req,
                                  _tds__SetRelayOutputSettingsResponse &)
{
    int i = relay_index(req->RelayOutputToken);
    if (i < 0)
        return relay_token_fault(soap);
    if (!req->Properties)
        return SOAP_OK;
    const std::string &delay = req->Properties->DelayTime;
    // The delay is checked before the lock is taken. A text over 15 characters, or one
    // duration_seconds cannot read, is refused, so the stored text always fits its buffer and can
    // be read again. The settings are kept in memory only.
    if (delay.size() > 15 || duration_seconds(delay.c_str()) < 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:DelayTimeNotSupported",
                                        "The requested delay time is not supported.");
    std::lock_guard lk(g_relay_lock);
    g_relays[i].mode = req->Properties->Mode == tt__RelayMode__Bistable ? 1 : 0;
    g_relays[i].idle_state = req->Properties->IdleState == tt__RelayIdleState__open ? 1 : 0;
    std::snprintf(g_relays[i].delay, sizeof g_relays[i].delay, "%s", delay.c_str());
    LOG_INFO("relay %d: mode %d idle %d delay %s", i, g_relays[i].mode, g_relays[i].idle_state, g_relays[i].delay);
    return SOAP_OK;
}

int __tds__SetRelayOutputState(struct soap *soap, _tds__SetRelayOutputState *req, _tds__SetRelayOutputStateResponse &)
{
    int i = relay_index(req->RelayOutputToken);
    if (i < 0)
        return relay_token_fault(soap);
    int mode;
    long seconds;
    {
        // Mode and delay are copied under the lock, and the relay is then switched without holding
        // it.
        std::lock_guard lk(g_relay_lock);
        mode = g_relays[i].mode;
        seconds = duration_seconds(g_relays[i].delay);
    }
    // Inactive switches the relay off. Bistable switches it on until told otherwise. Monostable
    // switches it on with a pulse of the delay in seconds, so "PT5S" gives 5 ticks of
    // main_to_onvif_tick. A delay of 0 sets no countdown, and the relay then stays on.
    if (req->LogicalState == tt__RelayLogicalState__inactive)
        set_main_relay_state(i, 0, 0, 0);
    else if (mode == 1)
        set_main_relay_state(i, 1, 0, 0);
    else
        set_main_relay_state(i, 1, 1, static_cast<int>(seconds > 0 ? seconds : 0));
    return SOAP_OK;
}

int __tds__SendAuxiliaryCommand(struct soap *soap, _tds__SendAuxiliaryCommand *req,
                                _tds__SendAuxiliaryCommandResponse &r)
{
    // An unknown command text gets a negative code and is refused before anything runs. Otherwise
    // the code is run with a first argument of 0, and the reply echoes the command text.
    int code = onvif_aux_command_code(req->AuxiliaryCommand.c_str());
    if (code < 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:AuxiliaryDataNotSupported",
                                        "The requested AuxiliaryCommand is not supported.");
    LOG_INFO("auxiliary command %s (%d)", req->AuxiliaryCommand.c_str(), code);
    run_main_auxcommand(0, code);
    r.AuxiliaryCommandResponse = soap_new_std__string(soap);
    *r.AuxiliaryCommandResponse = req->AuxiliaryCommand;
    return SOAP_OK;
}
