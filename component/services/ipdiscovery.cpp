// UDP discovery and production service on port 4999 (see ipdiscovery.h).
#include "ipdiscovery.h"

#include "answer_limit.h"
#include "config_model.h"
#include "devroot.h"
#include "etc/qx_etc.h"
#include "ini_file.h"
#include "initval.h"
#include "model_property.h"
#include "modifysetup.h"
#include "net/QX_NET_Export.h"
#include "cmdrun.h"
#include "qx_log.h"
#include "system_state.h" // SysLeaveNetwork

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// A detached thread listens on the discovery UDP port. It receives each datagram with its arrival
// interface, classifies it with IPD_ParseDatagram and hands it to parser. Queries are answered by
// limited broadcast, sent twice, and held to answer_limit. Writes (network settings, MAC and
// serial number, model information) must name this start's random instance UUID and must arrive on
// the camera's host interface. str_uuid, MacAddr, protocolname and arrival_if are filled by the
// discovery thread and read while answering. The file also holds interface helpers that read the
// address and netmask by ioctl and the gateway from /proc/net/route.
char str_uuid[40];
// The six MAC bytes read at thread start, all zero when reading fails; MacAddr holds them as
// colon-separated upper-case text for the query answer.
uint8_t mac[8];
char MacAddr[20];
// Holds the first three bytes of the latest datagram of three or more bytes, copied before
// parsing. Every text answer begins with them, so an asker using "ZVR" is answered with "ZVR".
char protocolname[32];
// The listening socket, or -1 when it is not open; diep closes it and resets it.
int server_s = -1;
std::atomic<int> nIPDiscoveryStart{0};
// Search answers (broadcast twice, far longer than the query) are limited per
// source address and in all; writes name the instance UUID and are not.
ANSWER_Limit answer_limit;

constexpr const char *kIf = "eth0";
constexpr const char *kNeedInit = "/config/needInit";

// The interface the device calls eth0 is played by a host interface here.
std::string host_if(const char *name)
{
    // Only kIf is mapped to the host interface; any other name passes through unchanged.
    return std::strcmp(name, kIf) == 0 ? QX_NET_HostInterface() : std::string(name);
}

// Opens a throwaway datagram socket only to issue the interface ioctl. ifr is cleared and named
// first, so on success the caller reads the result from it. Returns the ioctl result, or -1 when
// no socket could be opened.
int if_ioctl(const char *name, unsigned long request, struct ifreq &ifr)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
    {
        LOG_ERR("Socket Open Fail!");
        return -1;
    }
    std::memset(&ifr, 0, sizeof ifr);
    std::string n = host_if(name);
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", n.c_str());
    int rc = ioctl(s, request, &ifr);
    close(s);
    return rc;
}

// Turns the IPv4 address the request leaves in ifr_addr into dotted text in out. Returns nullptr
// when the ioctl fails (after logging fail) or when the text does not fit in outlen.
char *if_addr_text(const char *name, unsigned long request, char *out, size_t outlen, const char *fail)
{
    struct ifreq ifr;
    if (if_ioctl(name, request, ifr) != 0)
    {
        LOG_ERR("%s", fail);
        return nullptr;
    }
    const auto *sin = reinterpret_cast<const sockaddr_in *>(&ifr.ifr_addr);
    if (!inet_ntop(AF_INET, &sin->sin_addr, out, static_cast<socklen_t>(outlen)))
        return nullptr;
    return out;
}

// Little-endian readers: the bytes 01 02 03 04 give 0x04030201. get_le16 yields a signed value, so
// FF FF gives -1.
uint32_t get_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
int16_t get_le16(const uint8_t *p) { return static_cast<int16_t>(p[0] | p[1] << 8); }
// Writes v low byte first, the counterpart of get_le32.
void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Text copy into a fixed field, always terminated, never past the field.
template <size_t N> void set_text(char (&dst)[N], const char *src)
{
    std::snprintf(dst, N, "%s", src ? src : "");
}

// Interface index the datagram being handled arrived on (0: unknown). Only
// the discovery thread reads and writes it.
unsigned arrival_if = 0;

// Writes are taken from whoever sent them on the camera's own network
// segment, whatever his address: a search tool re-addresses a camera still at
// its factory address in another subnet. A datagram that came in on another
// interface (another network, the loopback) is not taken.
bool on_own_link(const sockaddr_in &)
{
    // Compares the host interface's index with the one recvmsg reported. An unknown index on
    // either side (0) refuses the write.
    unsigned own = if_nametoindex(QX_NET_HostInterface().c_str());
    return own != 0 && arrival_if == own;
}

std::string sender_text(const sockaddr_in &from)
{
    char a[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, a, sizeof a);
    return std::string(a) + ":" + std::to_string(ntohs(from.sin_port));
}

// Makes a new UUID at each start, so a write must name the UUID that this start's query answer
// reported. Without a random source str_uuid is left empty; IPD_NamesInstance rejects an empty
// UUID, so every write and model query is then refused.
void CreateDeviceUUID()
{
    uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1)
    {
        // The kernel's source, when the library's generator cannot be used.
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        ssize_t got = fd >= 0 ? read(fd, b, sizeof b) : -1;
        if (fd >= 0)
            close(fd);
        if (got != static_cast<ssize_t>(sizeof b))
        {
            LOG_ERR("no random source for the instance UUID: writes stay refused");
            str_uuid[0] = 0;
            return;
        }
    }
    for (auto &v : b)
        v = static_cast<uint8_t>(v % 255);
    // Lays the bytes out in 8-4-4-4-12 groups: 36 characters plus NUL fit in 40. The first ten
    // bytes are upper-case and the last six lower-case, and IPD_NamesInstance compares bytes
    // exactly, so the case must match.
    std::snprintf(str_uuid, sizeof str_uuid,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
                  b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    LOG_INFO("UUID: %s", str_uuid);
}

// Opens a new socket per answer and sends the data to the limited broadcast address on IPD_PORT
// twice. If either send fails it returns -1, but the second send is still tried.
int SendPacket(const void *data, size_t length)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
    {
        std::perror("socket");
        return -1;
    }
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // The limited broadcast leaves through the camera's own interface: routed,
    // it needs a default route, which a new camera on a network without a
    // gateway does not have. (Loopback stands in only on a development machine
    // without a network; there the route decides as before.)
    const std::string dev = QX_NET_HostInterface();
    if (dev != "lo" && setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), dev.size()) != 0)
        LOG_WARN("IP discovery: answers are routed (%s: %s)", dev.c_str(), std::strerror(errno));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(IPD_PORT);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    int rc = 0;
    for (int i = 0; i < 2; ++i)
        if (sendto(s, data, length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        {
            std::perror("sendto()");
            rc = -1;
        }
    close(s);
    return rc;
}

// The format attribute lets the compiler check the arguments against fmt.
int send_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int send_text(const char *fmt, ...)
{
    char buf[IPD_MAX_DATAGRAM + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have. Anything above IPD_MAX_DATAGRAM was
    // cut, so nothing is sent rather than a truncated answer.
    if (n < 0 || static_cast<size_t>(n) > IPD_MAX_DATAGRAM)
    {
        LOG_ERR("answer too long for one datagram: not sent");
        return -1;
    }
    return SendPacket(buf, static_cast<size_t>(n));
}

// Builds the "1002" answer, in which each field is closed by '&'. Address or netmask is left empty
// when the interface has none.
int GetQueryConfig()
{
    char ip[INET_ADDRSTRLEN] = "", netmask[INET_ADDRSTRLEN] = "", gw[20];
    if (!if_get_ip(kIf, ip, sizeof ip))
        ip[0] = 0;
    if (!if_get_netmask(kIf, netmask, sizeof netmask))
        netmask[0] = 0;
    uint32_t g = static_cast<uint32_t>(if_get_gateway(kIf));
    // The low byte is printed first, so a table value 0x0101A8C0 prints 192.168.1.1. A gateway
    // result of -1 (none found) prints 255.255.255.255.
    std::snprintf(gw, sizeof gw, "%u.%u.%u.%u", g & 0xFF, (g >> 8) & 0xFF, (g >> 16) & 0xFF, g >> 24);
    LOG_INFO("get ip:%s netmask:%s gw:%s", ip, netmask, gw);
    char model[64], version[32], serial[64];
    set_text(model, gInitVal.SYS_MODELNAME);
    set_text(version, gInitVal.SYS_VERSION);
    set_text(serial, gInitVal.SYS_SERIALNUMBER);
    // An empty serial number is reported as sixteen zeros, so the field is never empty.
    if (!serial[0])
        set_text(serial, "0000000000000000");
    char buf[IPD_MAX_DATAGRAM + 1];
    int n = std::snprintf(buf, sizeof buf, "%s1002&%s&%s&%s&%s&%s&%s&%s&%d&%s&", protocolname, model, MacAddr, ip,
                          netmask, gw, version, serial, gInitVal.NET_LOCALIPMODE, str_uuid);
    if (n < 0 || static_cast<size_t>(n) > IPD_MAX_DATAGRAM)
        return -1;
    LOG_INFO("SEND_PAACKET=%s", buf);
    SendPacket(buf, static_cast<size_t>(n));
    return 0;
}

// Accepts only a strict dotted quad and returns it in host byte order.
bool dotted(const char *text, uint32_t &out)
{
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1)
        return false;
    out = ntohl(a.s_addr);
    return true;
}

// "1003": the answer reports 1 when the settings are taken, 0 when refused.
int SetNetworkConfig(const IPD_REQUEST &r, const sockaddr_in &from)
{
    const char *uuid = r.field[0];
    std::string who = sender_text(from);
    if (!on_own_link(from))
    {
        LOG_WARN("network settings write from %s refused: not received on the camera's interface", who.c_str());
        send_text("%s1004&0&%s&", protocolname, uuid);
        return 0;
    }
    // Any nonzero number selects mode 1; text that atoi cannot read counts as 0, the static mode.
    int mode = std::atoi(r.field[1]) != 0 ? 1 : 0;
    // The change is made on a copy, so gInitVal stays untouched until ModifySetup stores it.
    INIT_VAL copy = gInitVal;
    uint32_t ip = 0, mask = 0, gw = 0;
    bool parsed = dotted(r.field[2], ip) && dotted(r.field[3], mask) && dotted(r.field[4], gw);
    // Static mode needs all three; given in DHCP mode they are kept as the
    // static fall-back, so they must make sense there too.
    if ((mode == 0 && !parsed) || (parsed && ((ip ^ gw) & mask) != 0))
    {
        LOG_WARN("network settings write from %s refused: address '%s', netmask '%s', gateway '%s'", who.c_str(),
                 r.field[2], r.field[3], r.field[4]);
        send_text("%s1004&0&%s&", protocolname, uuid);
        return 0;
    }
    copy.NET_LOCALIPMODE = static_cast<uint8_t>(mode);
    if (parsed)
    {
        copy.NET_LOCALIP = ip;
        copy.NET_LOCALGATEWAY = gw;
        copy.NET_LOCALSUBNET = mask;
    }
    LOG_INFO("network settings write from %s", who.c_str());
    LOG_INFO("MODE=%d, IPADDR=%X, GW=%X, MASK=%X", mode, copy.NET_LOCALIP, copy.NET_LOCALGATEWAY,
             copy.NET_LOCALSUBNET);
    // Answered first: a changed address restarts the camera a second later.
    send_text("%s1004&1&%s&", protocolname, uuid);
    INI_PAGE_AREA a = INI_PageArea(INI_PAGE_NETWORK);
    // Only the network page is handed over: a pointer into the copy at the offset INI_PageArea
    // gives for that page.
    ModifySetup(INI_PAGE_NETWORK, reinterpret_cast<uint8_t *>(&copy) + a.offset);
    return 0;
}

// "1005": MAC address and serial number, then a board reset.
int SetProductionConfig(const IPD_REQUEST &r, const sockaddr_in &from)
{
    const char *uuid = r.field[0], *mac_text = r.field[1], *serial = r.field[2];
    std::string who = sender_text(from);
    if (!on_own_link(from))
    {
        LOG_WARN("production write from %s refused: not received on the camera's interface", who.c_str());
        send_text("%s1006&0&%s&%s&", protocolname, uuid, mac_text);
        return 0;
    }
    // Both texts are checked before anything is written, so a refused request changes nothing.
    if (!INI_ValidMacText(mac_text) || !INI_ValidSerialText(serial))
    {
        LOG_WARN("production write from %s refused: MAC '%s' or serial number not valid", who.c_str(), mac_text);
        send_text("%s1006&0&%s&%s&", protocolname, uuid, mac_text);
        return 0;
    }
    LOG_INFO("production write from %s: MAC %s, serial number %s", who.c_str(), mac_text, serial);
    bool ok = true;
    if (INI_WriteMacAddress(mac_text) >= 0)
        std::printf("Mac Address Write done\n");
    else
    {
        std::printf("Mac Address Write error\n");
        ok = false;
    }
    // The serial number is written even when the MAC write failed. Either failure makes the answer
    // report 0 and skips the reset.
    if (WriteSerialNumber(serial) != 0)
    {
        LOG_ERR("serial number write failed");
        ok = false;
    }
    send_text("%s1006&%d&%s&%s&", protocolname, ok ? 1 : 0, uuid, mac_text);
    if (!ok)
        return 0;
    // The flush and the two-second pause come after the answer has been sent and before
    // QX_ETC_INFO_Reset.
    CMD_Run({"sync"});
    sleep(2);
    QX_ETC_INFO_Reset();
    return 0;
}

// Maps the model's thermal sensor code to its name. Any code not listed gives "Lepton35".
const char *sensor_name(int32_t code)
{
    switch (static_cast<uint32_t>(code))
    {
    case 0x21000001: return "Lepton25";
    case 0x22000001: return "S0";
    case 0x22000002: return "T3";
    case 0x22000003: return "T6";
    case 0x24000001: return "Tiny";
    default: return "Lepton35";
    }
}

// Answers only a query naming this start's UUID, with a binary MODEL_INFO_REPLY. Its numbers are
// little-endian, and video_type is 1 only when the model's video type is 1, otherwise 0.
void model_query(const IPD_REQUEST &r)
{
    LOG_INFO("protocl_ID = %s", "IPD2001");
    LOG_INFO("uuid = %s, str_uuid = %s", r.uuid, str_uuid);
    if (!IPD_NamesInstance(&r, str_uuid))
        return;
    MODEL_INFO_REPLY rep{};
    set_text(rep.magic, "IPD2002");
    set_text(rep.uuid, str_uuid);
    set_text(rep.default_model, get_default_model_name());
    set_text(rep.model, get_model_name());
    set_text(rep.company, get_model_company_long());
    set_text(rep.sensor, sensor_name(get_model_thermal_sensor()));
    put_le32(rep.thermal_lens, static_cast<uint32_t>(get_model_thermal_lens()));
    put_le32(rep.video_type, get_model_video_type() == 1 ? 1 : 0);
    SendPacket(&rep, sizeof rep);
}

// The packet is printed before the own-link check, so even a refused write shows on the console.
// An accepted write stores the model, leaves the reinit marker and ends the process.
void model_write(const IPD_REQUEST &r, const sockaddr_in &from)
{
    const MODEL_INFO_PACKET &p = r.packet;
    const uint8_t *o = p.offset_thermal, *c = p.offset_cmos, *l = p.ldc, *st = p.scale_thermal, *sc = p.scale_cmos;
    char model[33], company[33];
    // The packet's texts need not be terminated: strnlen keeps the copy within the field, and
    // set_text cuts it to 32 characters.
    set_text(model, std::string(p.model, strnlen(p.model, sizeof p.model)).c_str());
    set_text(company, std::string(p.company, strnlen(p.company, sizeof p.company)).c_str());
    std::printf("----------------------------------------\n");
    std::printf("uuid %s = %s\n", r.uuid, str_uuid);
    std::printf("Model = %s\n", model);
    std::printf("Company = %s\n", company);
    std::printf("Thermal Lens = %d\n", static_cast<int32_t>(get_le32(p.thermal_lens)));
    std::printf("Video Mode = %d\n", static_cast<int32_t>(get_le32(p.video_mode)));
    std::printf("Offset Thermal(%d , %d)\n", get_le16(o), get_le16(o + 2));
    std::printf("Offset CMOS(%d , %d)\n", get_le16(c), get_le16(c + 2));
    std::printf("Scale Thermal(%d , %d)\n", get_le16(st), get_le16(st + 2));
    std::printf("Scale CMOS(%d , %d)\n", get_le16(sc), get_le16(sc + 2));
    std::printf("LDC(%d , %d)\n", get_le16(l), get_le16(l + 2));
    std::printf("----------------------------------------\n");
    std::fflush(stdout);
    std::string who = sender_text(from);
    if (!on_own_link(from))
    {
        LOG_WARN("model-information write from %s refused: not received on the camera's interface", who.c_str());
        return;
    }
    LOG_INFO("model-information write from %s: model '%s', company '%s'", who.c_str(), model, company);
    if (configModel_write(&p) != 0)
    {
        LOG_ERR("model-information write from %s failed: nothing changed", who.c_str());
        return;
    }
    // The marker makes checkNeedReinit return 1 at the next start. Without it the process keeps
    // running and the settings keep the old model's defaults.
    int fd = DEV_open(kNeedInit, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        LOG_ERR("cannot leave %s: the settings keep the old model's defaults", kNeedInit);
        return;
    }
    close(fd);
    LOG_INFO("model information written: restarting");
    SysLeaveNetwork();
    std::fflush(stdout);
    std::fflush(stderr);
    ::sync();
    // _Exit runs no destructors or exit handlers, which is why the streams are flushed and the
    // disks synced first.
    std::_Exit(0);
}

void parser(const IPD_REQUEST &r, const sockaddr_in &from)
{
    // Only queries that will be answered count against the limit; a model query naming another
    // UUID is not counted. Writes are never limited.
    if ((r.kind == IPD_QUERY || (r.kind == IPD_MODEL_QUERY && IPD_NamesInstance(&r, str_uuid))) &&
        !answer_limit.Allow(ntohl(from.sin_addr.s_addr), "UDP discovery"))
        return;
    switch (r.kind)
    {
    case IPD_QUERY: GetQueryConfig(); break;
    case IPD_SET_NETWORK:
    case IPD_SET_PRODUCTION:
    case IPD_MODEL_WRITE:
        // A write that does not name this start's UUID (a model name, another
        // camera's UUID, a part of ours) changes nothing and gets no answer.
        if (!IPD_NamesInstance(&r, str_uuid))
            LOG_WARN("write command %s from %s ignored: not this camera's instance UUID",
                     r.kind == IPD_SET_NETWORK ? "1003" : r.kind == IPD_SET_PRODUCTION ? "1005" : "IPD2003",
                     sender_text(from).c_str());
        else if (r.kind == IPD_SET_NETWORK)
            SetNetworkConfig(r, from);
        else if (r.kind == IPD_SET_PRODUCTION)
            SetProductionConfig(r, from);
        else
            model_write(r, from);
        break;
    // The text model commands are only logged; they get no answer.
    case IPD_TEXT_GET_MODEL: LOG_INFO("===> Get Model Informations !!"); break;
    case IPD_TEXT_SET_MODEL: LOG_INFO("===> Set Model Informations !!"); break;
    case IPD_MODEL_QUERY: model_query(r); break;
    case IPD_MALFORMED: LOG_WARN("datagram from %s dropped: %s", sender_text(from).c_str(), r.why); break;
    case IPD_IGNORED: break;
    }
}

// Closes the listening socket and marks it closed, then prints message with the error text.
void diep(const char *message)
{
    if (server_s >= 0)
        close(server_s);
    server_s = -1;
    std::perror(message);
}

// Parks the thread for good after a setup or receive failure; it does not return, and the service
// stays silent.
[[noreturn]] void idle()
{
    for (;;)
        sleep(2);
}

void *IPDiscoveryThreadFunction(void *)
{
    CreateDeviceUUID();
    uint8_t m[6] = {};
    if (GetMyMACAddress(m) < 0)
        std::memset(m, 0, sizeof m);
    std::memcpy(mac, m, 6);
    std::snprintf(MacAddr, sizeof MacAddr, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);

    server_s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (server_s < 0)
    {
        std::perror("socket");
        idle();
    }
    int on = 1;
    setsockopt(server_s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Without IP_PKTINFO, arrival_if stays 0 and on_own_link refuses every write.
    if (setsockopt(server_s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        LOG_WARN("IP discovery: no arrival interface (%s): writes stay refused", std::strerror(errno));
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(IPD_PORT);
    me.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(server_s, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0)
    {
        diep("bind");
        idle();
    }
    // Static, so they do not sit on the thread's stack; only this thread touches them.
    static uint8_t buf[IPD_MAX_DATAGRAM + 1];
    static IPD_REQUEST req;
    for (;;)
    {
        // Cleared each round so a short datagram does not carry bytes of the one before. The byte
        // past the receive length stays 0, which always ends the text.
        std::memset(buf, 0, sizeof buf);
        sockaddr_in from{};
        iovec iov{buf, IPD_MAX_DATAGRAM};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // MSG_TRUNC gives the datagram's real length: a longer one is dropped whole.
        ssize_t n = recvmsg(server_s, &msg, MSG_TRUNC);
        // Reset before reading the control data, so a datagram without pktinfo cannot inherit the
        // previous datagram's interface.
        arrival_if = 0;
        for (cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                arrival_if = static_cast<unsigned>(info.ipi_ifindex);
            }
        // An interrupted receive is retried; any other error closes the socket and parks the
        // thread.
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            diep("recvfrom()");
            sleep(2);
            idle();
        }
        if (static_cast<size_t>(n) > IPD_MAX_DATAGRAM)
        {
            LOG_WARN("datagram of %zd bytes from %s dropped: longer than %zu", n, sender_text(from).c_str(),
                     IPD_MAX_DATAGRAM);
            continue;
        }
        if (n >= 3)
            std::memcpy(protocolname, buf, 3);
        IPD_ParseDatagram(buf, static_cast<size_t>(n), &req);
        parser(req, from);
    }
    return nullptr;
}

} // namespace

// The UUID of this start; it is empty before the thread has made it or when no random source was
// available.
const char *IPD_InstanceUUID() { return str_uuid; }

// Copies the first six bytes of the hardware address; returns -1 when the ioctl fails.
int if_get_mac(const char *name, uint8_t out[6])
{
    struct ifreq ifr;
    if (if_ioctl(name, SIOCGIFHWADDR, ifr) != 0)
        return -1;
    std::memcpy(out, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

char *if_get_ip(const char *name, char *out, size_t outlen)
{
    return if_addr_text(name, SIOCGIFADDR, out, outlen, "Get IP address fail");
}

char *if_get_netmask(const char *name, char *out, size_t outlen)
{
    return if_addr_text(name, SIOCGIFNETMASK, out, outlen, "Get netmask fail");
}

// Returns the first nonzero gateway listed for the interface, as the raw hex value of the table.
// The name must be followed by a tab or space, so "eth0" does not match "eth01". Returns -1 when
// the file is missing, no line has a gateway, or a line cannot be read.
long if_get_gateway(const char *name)
{
    FILE *f = std::fopen("/proc/net/route", "r");
    if (!f)
    {
        std::printf("Do not support /proc file system?\n");
        return -1;
    }
    std::string n = host_if(name);
    char line[256];
    long found = -1;
    while (std::fgets(line, sizeof line, f))
    {
        if (std::strncmp(line, n.c_str(), n.size()) != 0 || (line[n.size()] != '\t' && line[n.size()] != ' '))
            continue;
        unsigned long dest = 0, gw = 0;
        char ifname[IFNAMSIZ + 1];
        if (std::sscanf(line, "%16s %lx %lx", ifname, &dest, &gw) != 3 || dest == 0xFFFFFFFFul ||
            gw == 0xFFFFFFFFul)
        {
            std::printf("Unable to read routing table!\n");
            found = -1;
            break;
        }
        if (gw != 0)
        {
            found = static_cast<long>(gw);
            break;
        }
    }
    std::fclose(f);
    return found;
}

// Starts the discovery thread detached. A failure to set the detach state is only printed; the
// thread is still created.
void IPDiscovery_Init()
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        std::perror("Attribute creation failed");
        return;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
        std::perror("Setting detached attribute failed");
    pthread_t t;
    if (pthread_create(&t, &attr, IPDiscoveryThreadFunction, nullptr) != 0)
        std::perror("IPDiscoveryThread creation failed");
    else
        pthread_setname_np(t, "IPDiscovery");
    pthread_attr_destroy(&attr);
}

// Polls nIPDiscoveryStart up to 100 times at 20 ms intervals, about two seconds, and returns -1 if
// it is still set.
int IPDiscovery_Term()
{
    for (int i = 0; i < 100 && nIPDiscoveryStart; ++i)
        usleep(20000);
    if (nIPDiscoveryStart)
    {
        std::printf("IPDiscovery_Term :: thread kill fail\n");
        return -1;
    }
    return 0;
}

// Returns 1 once per marker: the file is removed so the next start does not reinitialise again. A
// failed removal is logged, and 1 is still returned.
int checkNeedReinit()
{
    std::string path = DEV_Path(kNeedInit);
    if (access(path.c_str(), F_OK) == 0)
    {
        if (unlink(path.c_str()) != 0)
            LOG_ERR("cannot remove %s", kNeedInit);
        return 1;
    }
    LOG_INFO("/config/needInit does NOT exist !!! (%d)", 1);
    return 0;
}
