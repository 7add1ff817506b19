// Firewall and DSCP marking. Incoming TCP is accepted on the camera's service
// ports only (optionally after a source filter of up to 50 IPv4 prefixes, as a
// deny or an allow list); outgoing RTP (UDP source ports 64702-64800) and RTSP
// (TCP source port = the RTSP port) get the configured DSCP value. Nothing from
// the settings reaches a shell: the rules go into files that the loaders read,
// and every command is an argument vector.
#include "firewall.h"

#include "cmdrun.h"
#include "devroot.h"
#include "qx_log.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace
{
constexpr const char *kRules4 = "/tmp/firewall.rules";
constexpr const char *kRules6 = "/tmp/firewall6.rules";
constexpr const char *kRtpPorts = "64702:64800";
constexpr int kFilterEntries = 50;

struct FilterEntry
{
    int32_t used;
    uint32_t address_be; // network byte order
    int32_t prefix;
};

FilterEntry entry_at(const INIT_VAL &rec, int i)
{
    FilterEntry e;
    const uint8_t *p = rec.NET_IP_FILTER_RULES + 12 * i;
    std::memcpy(&e.used, p, 4);
    std::memcpy(&e.address_be, p + 4, 4);
    std::memcpy(&e.prefix, p + 8, 4);
    return e;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string mark_rule(const char *proto, const std::string &ports, int dscp)
{
    return fmt("-A dscp_mark -p %s -m %s --sport %s -j DSCP --set-dscp 0x%x\n", proto, proto, ports.c_str(), dscp);
}

std::string accept_port(int port) { return fmt("-A INPUT -p tcp -m tcp --dport %d -j ACCEPT\n", port); }

bool write_file(const char *device_path, const std::string &text)
{
    FILE *f = DEV_fopen(device_path, "w");
    if (!f)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}
} // namespace

std::string FW_BuildRules(const INIT_VAL &rec, bool v6)
{
    const int dscp = rec.NET_DSCP & 0x3F;
    const bool filter = rec.NET_IP_FILTER_ENABLE != 0;
    std::string r;
    if (!v6)
    {
        r += "*raw\n:PREROUTING ACCEPT\n:OUTPUT ACCEPT\nCOMMIT\n";
        r += "*nat\n:PREROUTING ACCEPT\n:INPUT ACCEPT\n:OUTPUT ACCEPT\n:POSTROUTING ACCEPT\nCOMMIT\n";
    }
    r += "*mangle\n:PREROUTING ACCEPT\n:INPUT ACCEPT\n:OUTPUT ACCEPT\n:POSTROUTING ACCEPT\n:dscp_mark -\n";
    r += "-A OUTPUT -j dscp_mark\n";
    r += mark_rule("udp", kRtpPorts, dscp);
    r += mark_rule("tcp", std::to_string(rec.NET_RTSPPORT), dscp);
    r += "COMMIT\n";

    r += "*filter\n:INPUT ACCEPT\n:FORWARD ACCEPT\n:OUTPUT ACCEPT\n";
    if (filter)
        r += ":ip_filter -\n";
    r += "-A INPUT -i lo -j ACCEPT\n";
    if (filter)
        r += "-A INPUT -j ip_filter\n";
    r += "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n";
    if (rec.NET_SSH_ENABLE)
        r += accept_port(rec.NET_SSH_PORT);
    r += accept_port(rec.NET_HTTPPORT);
    r += accept_port(rec.NET_HTTPSPORT);
    r += accept_port(rec.NET_RTSPPORT);
    if (rec.NET_HTTPPORT < 65535) // RTSP over HTTP, which the stream URIs name
        r += accept_port(rec.NET_HTTPPORT + 1);
    r += accept_port(4000);
    r += accept_port(49152);
    r += "-A INPUT -p tcp -j DROP\n";
    if (filter && (rec.NET_IP_FILTER_TYPE == 0 || rec.NET_IP_FILTER_TYPE == 1))
    {
        const bool allow = rec.NET_IP_FILTER_TYPE == 1;
        // The list holds IPv4 prefixes only: IPv6 sources are never listed.
        if (!v6)
            for (int i = 0; i < kFilterEntries; ++i)
            {
                FilterEntry e = entry_at(rec, i);
                if (!e.used)
                    continue;
                if (e.prefix < 0 || e.prefix > 32)
                {
                    LOG_WARN("init_firewall : filter entry %d has prefix %d, left out", i, e.prefix);
                    continue;
                }
                char addr[INET_ADDRSTRLEN] = {};
                in_addr a{};
                a.s_addr = e.address_be;
                inet_ntop(AF_INET, &a, addr, sizeof addr);
                r += fmt("-A ip_filter -s %s/%d -j %s\n", addr, e.prefix, allow ? "RETURN" : "DROP");
            }
        r += allow ? "-A ip_filter -j DROP\n" : "-A ip_filter -j RETURN\n";
    }
    r += "COMMIT\n";
    return r;
}

int init_firewall()
{
    const std::string v4 = FW_BuildRules(gInitVal, false), v6 = FW_BuildRules(gInitVal, true);
    if (!write_file(kRules4, v4) || !write_file(kRules6, v6))
    {
        LOG_ERR("init_firewall : fopen fail");
        return -1;
    }
    int rc = CMD_Run({"iptables-restore", DEV_Path(kRules4)});
    if (rc != 0)
    {
        LOG_ERR("init_firewall : iptables-restore fail (%d)", rc);
        return -1;
    }
    // The IPv6 rules follow the IPv4 ones; a kernel without IPv6 filtering
    // leaves IPv6 open, which is said here.
    int rc6 = CMD_Run({"ip6tables-restore", DEV_Path(kRules6)});
    if (rc6 != 0)
    {
        LOG_ERR("init_firewall : ip6tables-restore fail (%d): IPv6 is not filtered", rc6);
        return -1;
    }
    return rc;
}

int update_qos_dscp(int dscp)
{
    dscp &= 0x3F;
    const std::string value = fmt("0x%x", dscp);
    const std::string rtsp = std::to_string(gInitVal.NET_RTSPPORT);
    int rc = 0;
    for (const char *tool : {"iptables", "ip6tables"})
    {
        const CmdArgs cmds[] = {
            {tool, "-t", "mangle", "-F", "dscp_mark"},
            {tool, "-t", "mangle", "-A", "dscp_mark", "-p", "udp", "-m", "udp", "--sport", kRtpPorts, "-j", "DSCP",
             "--set-dscp", value},
            {tool, "-t", "mangle", "-A", "dscp_mark", "-p", "tcp", "-m", "tcp", "--sport", rtsp, "-j", "DSCP",
             "--set-dscp", value},
        };
        for (const CmdArgs &c : cmds)
        {
            rc = CMD_Run(c);
            if (rc != 0)
            {
                LOG_ERR("update_qos_dscp : %s fail", tool);
                return -1;
            }
        }
    }
    return rc;
}
