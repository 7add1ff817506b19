// Network interface configuration through the firmware's shell tools.
#include "QX_NET_Export.h"

#include "cmdrun.h"
#include "devroot.h"
#include "model_property.h"
#include "qx_log.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <ctime>
#include <unistd.h>

#ifndef IPCAM_DEFAULT_DNS
// The fall-back name server, replaceable at build time; QX_NET_DefaultDNS parses it and answers 0
// if the text is not a dotted IPv4 address.
#define IPCAM_DEFAULT_DNS "8.8.8.8"
#endif

namespace
{
constexpr const char *kIf = "eth0";
constexpr const char *kResolv = "/tmp/resolv.conf";

// Guards the link-local cache and the IPv6 record. The DHCP branch of QX_NET_SetIPAddress,
// GetAutoIP and QX_NET_SetIPaddress_IPV6 all take it.
std::mutex g_lock; // link-local address and the IPv6 record
uint32_t g_autoip = 0;
bool g_autoip_known = false;
std::string g_v6_addr, g_v6_gw;
int g_v6_prefix = 0;
// True while no IPv6 address is recorded, so QX_NET_SetIPaddress_IPV6 has nothing of its own to
// remove.
bool g_v6_none = true;

std::string dotted(uint32_t a)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return buf;
}

// Runs a configuration command, logging its line and a non-zero exit status;
// returns the exit status (-1 when it could not be run).
int run_logged(const CmdArgs &argv)
{
    std::string line;
    for (const auto &a : argv)
        line += (line.empty() ? "" : " ") + a;
    LOG_INFO("%s", line.c_str());
    int rc = CMD_Run(argv);
    if (rc != 0)
        LOG_ERR("command failed (%d): %s", rc, line.c_str());
    return rc;
}

// The IPv4 set-up goes on past a tool that ran and failed (say "route add"
// answering that the route exists); only one that could not run fails it.
bool ran(int rc) { return rc >= 0; }

// Removes every default route of eth0 so that the new one can be added (an
// existing one would make "route add" fail).
void drop_default_routes()
{
    // Each pass deletes one default route of eth0, so up to eight are removed. The first failure
    // means none is left and ends the loop.
    for (int i = 0; i < 8; ++i)
        if (CMD_Run({"/sbin/route", "del", "-net", "default", "dev", kIf}) != 0)
            break;
}

// Answers false only when "route add" could not run at all; a tool that ran and failed still
// counts as success.
bool set_default_route(uint32_t gw)
{
    drop_default_routes();
    return ran(run_logged({"/sbin/route", "add", "-net", "default", "gw", dotted(gw), "dev", kIf}));
}

// True when the boot environment's nfs_mode starts with '1'. An empty or missing value gives
// false.
bool nfs_root()
{
    std::string out;
    CMD_Run({"/bin/fw_printenv", "-n", "nfs_mode"}, &out);
    return !out.empty() && out[0] == '1';
}

// The link-local address (host order); called with g_lock held.
uint32_t get_autoip()
{
    // The address is 169.254.mac[4].(mac[5]+j) mod 256, trying j from 0 to 254. With mac[4]=0x12
    // and mac[5]=0xFE, j=3 gives 169.254.18.1. The loop stops at the first candidate
    // CheckDuplicate does not report as in use (an arping that could not run also stops it). If
    // every candidate is taken, the last one tried is answered.
    unsigned char mac[6] = {};
    GetMyMACAddress(mac);
    LOG_INFO("mac[4] %d mac[5] %d", mac[4], mac[5]);
    uint32_t candidate = 0;
    for (int j = 0; j <= 254; ++j)
    {
        candidate = (169u << 24) | (254u << 16) | (uint32_t{mac[4]} << 8) | ((mac[5] + j) % 256);
        if (CheckDuplicate(htonl(candidate)) != 1)
            break;
    }
    return candidate; // host order
}

int if_ioctl(const char *ifname, unsigned long request, struct ifreq &ifr)
{
    // The datagram socket only serves as a handle for interface ioctls and is closed at once. The
    // ioctl's result, or -1, is returned.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    std::memset(&ifr, 0, sizeof ifr);
    // Names longer than IFNAMSIZ-1 are cut so that ifr_name stays terminated.
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    int rc = ::ioctl(s, request, &ifr);
    ::close(s);
    return rc;
}

// Answers the interface's address (or netmask, by request) in host order, or 0 when the ioctl
// fails.
uint32_t if_addr(const char *ifname, unsigned long request)
{
    struct ifreq ifr;
    if (if_ioctl(ifname, request, ifr) != 0)
        return 0;
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&ifr.ifr_addr);
    return ntohl(sin->sin_addr.s_addr);
}

// The interface of the first default route in /proc/net/route, "" when there is none.
std::string default_route_interface()
{
    // The columns are Iface, Destination, Gateway, Flags, RefCnt, Use, Metric, Mask. The scan
    // keeps the name, the destination and the mask. A line with both destination and mask 0 is a
    // default route.
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line); // heading
    while (std::getline(in, line))
    {
        char ifname[IFNAMSIZ + 1] = {};
        unsigned long dest = 1, mask = 1;
        if (std::sscanf(line.c_str(), "%16s %lx %*x %*x %*d %*d %*d %lx", ifname, &dest, &mask) == 3 && dest == 0 &&
            mask == 0)
            return ifname;
    }
    return "";
}

// Accepts only the four-part decimal form. On failure, out is left unchanged, so callers that
// preset 0 keep it.
bool parse_dotted(const std::string &s, uint32_t &out)
{
    struct in_addr a;
    if (inet_pton(AF_INET, s.c_str(), &a) != 1)
        return false;
    out = ntohl(a.s_addr);
    return true;
}
} // namespace

uint32_t QX_NET_DefaultDNS()
{
    uint32_t a = 0;
    parse_dotted(IPCAM_DEFAULT_DNS, a);
    return a;
}

// Accepts labels of letters, digits, '-' and '_', up to 63 characters each and 253 in all. A label
// may not be empty or start or end with '-'. So "a..b", ".a" and "a-.b" fail, while a single
// trailing dot, as in "example.com.", passes.
bool QX_NET_ValidDomain(const char *text)
{
    if (!text)
        return false;
    size_t len = std::strlen(text);
    if (len == 0 || len > 253)
        return false;
    size_t label = 0;
    char prev = '.';
    for (size_t i = 0; i < len; ++i)
    {
        char c = text[i];
        if (c == '.')
        {
            if (label == 0 || prev == '-')
                return false;
            label = 0;
        }
        else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
        {
            if (label == 0 && c == '-')
                return false;
            if (++label > 63)
                return false;
        }
        else
            return false;
        prev = c;
    }
    return prev != '-';
}

bool QX_NET_ValidHostName(const char *text)
{
    if (!text)
        return false;
    std::string_view s(text);
    if (s.empty() || s.size() > 253)
        return false;
    size_t start = 0;
    while (true)
    {
        size_t dot = s.find('.', start);
        std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        bool digits = true;
        for (char c : label)
        {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                return false;
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
        }
        if (dot == std::string_view::npos)
            return !digits; // a numeric last label is an address, not a name
        start = dot + 1;
    }
}

bool QX_NET_ValidHost(const char *text)
{
    if (!text)
        return false;
    // Sized for an in6_addr, so it can receive either IPv4 or IPv6 parse output.
    unsigned char buf[sizeof(struct in6_addr)];
    return QX_NET_ValidHostName(text) || inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

int QX_NET_WriteDNS(uint32_t dns1, uint32_t dns2, const char *domain)
{
    if (domain && !QX_NET_ValidDomain(domain))
    {
        LOG_ERR("QX_NET_WriteDNS :: invalid search domain");
        return -1;
    }
    std::string text;
    if (domain)
        text += std::string("search ") + domain + "\n";
    text += "nameserver " + dotted(dns1) + "\nnameserver " + dotted(dns2) + "\n";
    std::string path = DEV_Path(kResolv);
    // Writing to a ".new" file and renaming it over the real path means readers see the old or the
    // new file whole, never a partial one.
    std::string tmp = path + ".new";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return -1;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0)
    {
        std::remove(tmp.c_str());
        return -1;
    }
    return 1;
}

// The four unnamed ints and the last one are not read. Answers 1 on success and -1 on failure or
// an unknown mode.
int QX_NET_SetIPAddress(int mode, uint32_t ip, uint32_t gateway, uint32_t netmask, int, int, int, int, uint32_t dns1,
                        uint32_t dns2, int)
{
    bool ok = true;
    if (nfs_root())
    {
        // The root file system is on the network: the interface stays as it is.
        QX_NET_WriteDNS(dns1 ? dns1 : QX_NET_DefaultDNS(), dns2, "local");
    }
    else if (mode == QX_NET_MODE_DHCP)
    {
        uint32_t ll;
        {
            std::lock_guard lk(g_lock);
            // A new link-local address is computed on each DHCP set-up and cached for GetAutoIP.
            ll = get_autoip();
            g_autoip = ll;
            g_autoip_known = true;
        }
        CMD_Run({"/usr/bin/killall", "udhcpc"});
        // The interface first gets the link-local address on a /16, with a default route to it.
        // The device is then reachable before or without a DHCP lease.
        ok = ran(run_logged({"/sbin/ifconfig", kIf, dotted(ll), "netmask", "255.255.0.0"})) && ok;
        ok = set_default_route(ll) && ok;
        // udhcpc runs in the background (-b), so only a failure to start it fails the call. Lease
        // results arrive later.
        if (CMD_Run({"/sbin/udhcpc", "-a", "-b", "-i", kIf}) < 0)
        {
            LOG_ERR("QX_NET_SetIPAddress :: udhcpc Error");
            return -1;
        }
        // The DHCP client writes the resolver file.
    }
    else if (mode == QX_NET_MODE_STATIC)
    {
        CMD_Run({"/usr/bin/killall", "udhcpc"});
        ok = ran(run_logged({"/sbin/ifconfig", kIf, dotted(ip), "netmask", dotted(netmask)})) && ok;
        uint32_t gw = gateway;
        if (((ip ^ gateway) & netmask) != 0)
        {
            // The gateway is not on the interface's network: take its host part there.
            gw = (ip & netmask) | (gateway & ~netmask);
            if ((gw & 0xFF) == 0)
                gw |= 1;
            else if ((gw & 0xFF) == 255)
                gw = (gw & ~0xFFu) | 254;
        }
        ok = set_default_route(gw) && ok;
        QX_NET_WriteDNS(dns1 ? dns1 : QX_NET_DefaultDNS(), dns2, "local");
    }
    else
    {
        LOG_INFO("error");
        return -1;
    }
    // ok is false only when an ifconfig or "route add" above could not be run.
    if (!ok)
    {
        std::perror("system");
        return -1;
    }
    CMD_Run({"/sbin/route", "del", "-net", "224.0.0.0", "netmask", "240.0.0.0", "dev", kIf});
    run_logged({"/sbin/route", "add", "-net", "224.0.0.0", "netmask", "240.0.0.0", "dev", kIf});
    run_logged({"/sbin/ifconfig", kIf, "allmulti"});
    return 1;
}

int QX_NET_Start_SSH(int port)
{
    // Any running dropbear is stopped first, so the new one can bind the port. Answers 0 when the
    // start command exits 0, else -1.
    if (port < 1 || port > 65535)
    {
        LOG_ERR("Failed to start ssh service (%d)", port);
        return -1;
    }
    CMD_Run({"/usr/bin/killall", "dropbear"});
    int rc = CMD_Run({"/sbin/dropbear", "-w", "-p", std::to_string(port)});
    if (rc != 0)
    {
        LOG_ERR("Failed to start ssh service (%d)", rc);
        return -1;
    }
    LOG_INFO("ssh service(%d) started", port);
    return 0;
}

int QX_NET_Stop_SSH() { return CMD_Run({"/usr/bin/killall", "dropbear"}); }

std::string QX_NET_HostInterface()
{
    // An IPCAM_NET_IF value is used only if it is non-empty and fits ifr_name with its terminator.
    // Otherwise eth0 is used if it exists, then the default route's interface, and "lo" as the
    // last resort.
    const char *named = std::getenv("IPCAM_NET_IF");
    if (named && *named && std::strlen(named) < IFNAMSIZ)
        return named;
    if (if_nametoindex(kIf) != 0)
        return kIf;
    std::string route = default_route_interface();
    return route.empty() ? "lo" : route;
}

int GetMyMACAddress(unsigned char mac[6])
{
    if (!mac)
        return -1;
    // The boot environment's MAC wins. The interface's hardware address is read only when ethaddr
    // is missing or malformed.
    if (MODEL_ReadBootMac(mac))
        return 1;
    struct ifreq ifr;
    if (if_ioctl(QX_NET_HostInterface().c_str(), SIOCGIFHWADDR, ifr) != 0)
        return -1;
    std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 1;
}

// Selector 2 reads ppp0 and 99 reads wlan0; any other value reads the host interface. 0 means no
// address could be read.
uint32_t GetMyIPAddress(int selector)
{
    if (selector == 2 || selector == 99)
        return if_addr(selector == 2 ? "ppp0" : "wlan0", SIOCGIFADDR);
    return if_addr(QX_NET_HostInterface().c_str(), SIOCGIFADDR);
}

uint32_t GetMySubnetMask(int selector)
{
    return if_addr(selector == 2 ? "ppp0" : QX_NET_HostInterface().c_str(), SIOCGIFNETMASK);
}

// Only the first five lines are scanned, heading included. The heading fails the hex conversions
// and is skipped. The kernel prints the gateway as its raw network-order word, so ntohl turns the
// parsed value into host order. Answers 0 when no gateway on the host interface is found.
uint32_t GetMyGateway()
{
    std::ifstream in("/proc/net/route");
    if (!in)
        return 0;
    std::string host = QX_NET_HostInterface();
    std::string line;
    for (int i = 0; i < 5 && std::getline(in, line); ++i)
    {
        char ifname[IFNAMSIZ + 1] = {};
        unsigned long dest = 0, gw = 0;
        if (std::sscanf(line.c_str(), "%16s %lx %lx", ifname, &dest, &gw) != 3)
            continue;
        if (host == ifname && gw != 0)
            return ntohl(static_cast<uint32_t>(gw));
    }
    return 0;
}

// Takes the first two "nameserver" lines with an IPv4 address among the first ten lines. Slots not
// found are set to 0. Answers -1 only when the file cannot be opened, and 0 otherwise, even with
// no server found.
int GetMyDNS(uint32_t *dns1, uint32_t *dns2)
{
    uint32_t found[2] = {0, 0};
    std::ifstream in(DEV_Path("/etc/resolv.conf"));
    if (!in)
        return -1;
    std::string line;
    int n = 0;
    for (int i = 0; i < 10 && n < 2 && std::getline(in, line); ++i)
    {
        char word[16] = {}, addr[64] = {};
        if (std::sscanf(line.c_str(), "%15s %63s", word, addr) == 2 && std::strcmp(word, "nameserver") == 0 &&
            parse_dotted(addr, found[n]))
            ++n;
    }
    if (dns1)
        *dns1 = found[0];
    if (dns2)
        *dns2 = found[1];
    return 0;
}

// Computed once on first use, probing the network with arping, and afterwards answered from the
// cache. The DHCP branch of QX_NET_SetIPAddress replaces it.
uint32_t GetAutoIP()
{
    std::lock_guard lk(g_lock);
    if (!g_autoip_known)
    {
        g_autoip = get_autoip();
        g_autoip_known = true;
    }
    return g_autoip;
}

// Sends one duplicate-address probe with arping. "Unicast reply" in its output means another host
// holds the address (1). A probe that could not run gives -1, and otherwise 0.
int CheckDuplicate(uint32_t addr_network_order)
{
    std::string addr = dotted(ntohl(addr_network_order));
    CmdArgs argv = {"arping", "-D", "-I", kIf, "-c", "1", "-w", "0", addr};
    LOG_INFO("cmd arping -D -I %s -c 1 -w 0 %s", kIf, addr.c_str());
    std::string out;
    if (CMD_Run(argv, &out) < 0)
        return -1;
    if (out.find("Unicast reply") != std::string::npos)
    {
        LOG_ERR("Addrsss is in use");
        return 1;
    }
    return 0;
}

int QX_NET_Ping(uint32_t addr)
{
    // Answers 1 when one echo is answered within the one-second limit of ping, else -1.
    int rc = CMD_Run({"ping", "-c", "1", "-w", "1", dotted(addr)}) == 0 ? 1 : -1;
    std::printf("QX_NET_Ping :: 0x%08X = %d\n", addr, rc);
    return rc;
}

int QX_NET_Ping2(const char *host)
{
    if (!host || !*host || std::strlen(host) > 253)
        return -1;
    uint32_t addr = 0;
    bool name = false;
    // Any letter makes the text a name to resolve, so "0x0a000001" goes to the resolver. Text
    // without letters must be a dotted IPv4 address.
    for (const char *p = host; *p; ++p)
        if (std::isalpha(static_cast<unsigned char>(*p)))
            name = true;
    if (name)
    {
        struct addrinfo hints = {}, *res = nullptr;
        hints.ai_family = AF_INET;
        if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
            return -1;
        // Only the first IPv4 result of the lookup is pinged.
        addr = ntohl(reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr.s_addr);
        freeaddrinfo(res);
    }
    else if (!parse_dotted(host, addr))
        return -1;
    int rc = CMD_Run({"ping", "-c", "1", "-w", "1", dotted(addr)}) == 0 ? 1 : -1;
    std::printf("QX_NET_Ping2 :: 0x%08X = %d\n", addr, rc);
    return rc;
}

// Writes the host interface's link-local address with its prefix, as in "fe80::1/64". Answers 0
// even when none is found, leaving out empty. Answers -1 only for a bad buffer or a missing
// /proc/net/if_inet6.
int QX_NET_GetIPaddress_IPV6(char *out, size_t outlen)
{
    if (!out || outlen == 0)
    {
        LOG_ERR("linklocal is NULL");
        return -1;
    }
    out[0] = '\0';
    std::ifstream in("/proc/net/if_inet6");
    if (!in)
    {
        LOG_ERR("system does'nt support ipv6");
        return -1;
    }
    std::string host = QX_NET_HostInterface();
    std::string line;
    while (std::getline(in, line))
    {
        char hex[33] = {}, ifname[IFNAMSIZ + 1] = {};
        unsigned idx, plen, scope, flags;
        // Each line holds 32 hex digits of address, then interface index, prefix length, scope and
        // flags in hex, then the name. Scope 0x20 marks a link-local address.
        if (std::sscanf(line.c_str(), "%32s %x %x %x %x %16s", hex, &idx, &plen, &scope, &flags, ifname) != 6)
            continue;
        if (host != ifname || scope != 0x20)
            continue;
        struct in6_addr a;
        for (int i = 0; i < 16; ++i)
        {
            unsigned byte;
            if (std::sscanf(hex + 2 * i, "%2x", &byte) != 1)
                return 0;
            a.s6_addr[i] = static_cast<uint8_t>(byte);
        }
        char text[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, &a, text, sizeof text))
            return 0;
        std::snprintf(out, outlen, "%s/%u", text, plen);
        return 0;
    }
    return 0;
}

// The first argument is not read. The address and gateway must both parse as IPv6, and the address
// must not be link-local. Answers 0 when both the address and its route are added, else -1.
int QX_NET_SetIPaddress_IPV6(int, const char *address, int prefix, const char *gateway)
{
    if (!address || !std::strchr(address, ':'))
        return -1;
    if (!gateway || !std::strchr(gateway, ':'))
    {
        LOG_ERR("gateway[%s] is not valid ipv6", gateway ? gateway : "");
        return -1;
    }
    if (std::strlen(address) > 64)
    {
        LOG_ERR("address[%.64s] is invalid", address);
        return -1;
    }
    if (std::strlen(gateway) > 64)
    {
        LOG_ERR("gateway[%.64s] is invalid", gateway);
        return -1;
    }
    struct in6_addr a, g;
    if (inet_pton(AF_INET6, address, &a) != 1)
    {
        LOG_ERR("address[%s] is invalid", address);
        return -1;
    }
    if (inet_pton(AF_INET6, gateway, &g) != 1)
    {
        LOG_ERR("gateway[%s] is invalid", gateway);
        return -1;
    }
    if (IN6_IS_ADDR_LINKLOCAL(&a))
    {
        LOG_ERR("address[%s] is linklocal", address);
        return -1;
    }
    if (prefix < 1 || prefix > 128)
    {
        LOG_ERR("prefix length %d is invalid", prefix);
        return -1;
    }
    char abuf[INET6_ADDRSTRLEN], gbuf[INET6_ADDRSTRLEN];
    // Both texts are put in canonical form, so the record matches what ifconfig and route later
    // need to delete.
    inet_ntop(AF_INET6, &a, abuf, sizeof abuf);
    inet_ntop(AF_INET6, &g, gbuf, sizeof gbuf);
    std::lock_guard lk(g_lock);
    // The previously recorded address and route are removed before the new one is added. Failures
    // here are only logged.
    if (!g_v6_none)
    {
        std::string old = g_v6_addr + "/" + std::to_string(g_v6_prefix);
        run_logged({"/sbin/ifconfig", kIf, "del", old});
        run_logged({"/sbin/route", "-A", "inet6", "del", old, "gw", g_v6_gw, kIf});
    }
    std::string now = std::string(abuf) + "/" + std::to_string(prefix);
    bool ok = run_logged({"/sbin/ifconfig", kIf, "add", now}) == 0;
    // The record is replaced only after the address is added. A route that then fails still leaves
    // it recorded, so the next call removes it. A failed add clears the record, since the old
    // address was already deleted.
    if (ok)
    {
        g_v6_addr = abuf;
        g_v6_prefix = prefix;
        g_v6_gw = gbuf;
        g_v6_none = false;
        ok = run_logged({"/sbin/route", "-A", "inet6", "add", now, "gw", gbuf, kIf}) == 0;
    }
    else
        g_v6_none = true;
    return ok ? 0 : -1;
}

// ---- ICMP echo on a raw socket ------------------------------------------------------------
namespace
{
constexpr size_t kEchoData = 56;             // ICMP data: the send time, then filler
constexpr int kEchoRecvBuf = 60 * 1024;      // receive buffer of the raw socket
constexpr int kEchoWaitMs = 1000;            // the whole wait for an answer
constexpr int kEchoMaxPackets = 2;           // received packets looked at
constexpr int kIcmpFilter = 1;               // ICMP_FILTER of <linux/icmp.h> (its icmphdr clashes)
// Atomic, so concurrent callers send distinct sequence numbers and do not take each other's
// replies.
std::atomic<uint16_t> g_echo_seq{0};
// Set by sig_alrm when the calling thread's wait is over.
thread_local volatile bool t_echo_expired = false;

// Milliseconds on the monotonic clock, so a wall-clock change during the wait does not move the
// deadline.
int64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}
} // namespace

// Sums 16-bit words in memory order and folds the carries twice. An odd trailing byte is padded
// with zero. The one's-complement sum is the same in either byte order, so the result goes into
// the header without htons.
uint16_t in_cksum(const void *data, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(data);
    uint32_t sum = 0;
    // 16-bit words in memory order; the folded complement is stored as it is.
    for (; len > 1; len -= 2, p += 2)
    {
        uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
    }
    if (len == 1)
    {
        uint16_t w = 0;
        std::memcpy(&w, p, 1);
        sum += w;
    }
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

void tv_sub(struct timeval *out, const struct timeval *in)
{
    out->tv_usec -= in->tv_usec;
    if (out->tv_usec < 0)
    {
        --out->tv_sec;
        out->tv_usec += 1000000;
    }
    out->tv_sec -= in->tv_sec;
}

void sig_alrm(int) { t_echo_expired = true; }

// The 64-byte echo carries the send time at byte 8. Each later byte holds its own offset as
// filler. Answers the bytes sent, or -1.
int send_v4(int fd, const struct sockaddr_in &to, uint16_t id, uint16_t seq)
{
    unsigned char pkt[8 + kEchoData] = {};
    auto *icmp = reinterpret_cast<struct icmphdr *>(pkt);
    icmp->type = ICMP_ECHO;
    icmp->code = 0;
    icmp->un.echo.id = htons(id);
    icmp->un.echo.sequence = htons(seq);
    for (size_t i = 8 + sizeof(struct timeval); i < sizeof pkt; ++i)
        pkt[i] = static_cast<unsigned char>(i);
    struct timeval now;
    gettimeofday(&now, nullptr);
    std::memcpy(pkt + 8, &now, sizeof now);
    icmp->checksum = 0;
    icmp->checksum = in_cksum(pkt, sizeof pkt);
    ssize_t n = ::sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
    return n < 0 ? -1 : static_cast<int>(n);
}

// Raw ICMP sockets deliver the IP header too. Its length is the low nibble times four: 0x45 gives
// 20. Id and sequence are read big-endian from ICMP bytes 4 to 7. Answers 1 only for an echo reply
// matching both; the round trip is the receive time minus the send time carried in the data.
int proc_v4(const void *packet, size_t len, uint16_t id, uint16_t seq, const struct timeval *tvrecv, double *rtt_ms)
{
    const auto *p = static_cast<const unsigned char *>(packet);
    if (!p || len < 20 || (p[0] >> 4) != 4 || p[9] != IPPROTO_ICMP)
        return 0;
    size_t hlen = size_t{p[0] & 0x0Fu} * 4;
    if (hlen < 20 || len < hlen + 8)
        return 0; // no room for the ICMP header
    const unsigned char *icmp = p + hlen;
    size_t icmplen = len - hlen;
    uint16_t rid = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
    uint16_t rseq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
    if (icmp[0] != ICMP_ECHOREPLY || rid != id || rseq != seq)
        return 0;
    if (icmplen < 8 + sizeof(struct timeval))
        return 0; // not enough data for the send time
    if (rtt_ms && tvrecv)
    {
        struct timeval sent, diff = *tvrecv;
        std::memcpy(&sent, icmp + 8, sizeof sent);
        tv_sub(&diff, &sent);
        *rtt_ms = static_cast<double>(diff.tv_sec) * 1000.0 + static_cast<double>(diff.tv_usec) / 1000.0;
    }
    return 1;
}

// Sends one echo to a host-order address and waits up to one second. Answers 1 on a matching reply
// and -2 on any failure or timeout.
int readloop(uint32_t addr)
{
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
    {
        LOG_ERR("readloop :: raw socket: %s", std::strerror(errno));
        return -2;
    }
    int size = kEchoRecvBuf;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Only echo replies reach this socket (the request to ourselves does not).
    uint32_t filter = ~(1u << ICMP_ECHOREPLY);
    setsockopt(fd, SOL_RAW, kIcmpFilter, &filter, sizeof filter);

    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(addr);
    // The process id, cut to 16 bits, tags this process's echoes. Together with the sequence
    // number, it lets proc_v4 ignore other pings' replies.
    auto id = static_cast<uint16_t>(getpid());
    uint16_t seq = g_echo_seq.fetch_add(1);
    int result = -2;
    if (send_v4(fd, to, id, seq) < 0)
    {
        LOG_ERR("readloop :: sendto %s: %s", dotted(addr).c_str(), std::strerror(errno));
        ::close(fd);
        return -2;
    }
    // The one-second bound is a deadline on the wait, not a process alarm.
    t_echo_expired = false;
    const int64_t deadline = mono_ms() + kEchoWaitMs;
    unsigned char buf[1500];
    for (int received = 0; received < kEchoMaxPackets && !t_echo_expired;)
    {
        int64_t left = deadline - mono_ms();
        if (left <= 0)
        {
            sig_alrm(SIGALRM);
            break;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r == 0)
        {
            sig_alrm(SIGALRM);
            break;
        }
        if (r < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        // MSG_DONTWAIT keeps a readiness report without data from blocking past the deadline.
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr);
        if (n < 0)
        {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            std::printf("recvfrom error %d\n", errno);
            break;
        }
        // Every packet read counts, matching or not. Two unmatched replies end the wait early with
        // -2.
        ++received;
        struct timeval now;
        gettimeofday(&now, nullptr);
        double rtt = 0;
        if (proc_v4(buf, static_cast<size_t>(n), id, seq, &now, &rtt) == 1)
        {
            LOG_INFO("echo reply from %s: seq=%u time=%.3f ms", dotted(addr).c_str(), seq, rtt);
            result = 1;
            break;
        }
    }
    ::close(fd);
    return result;
}
