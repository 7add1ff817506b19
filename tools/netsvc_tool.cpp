// netsvc_tool: runs the SNTP client, the firewall or the dynamic-DNS client
// alone, on the factory settings changed by NAME=value assignments.
//
//   netsvc_tool --root DIR [NAME=value ...] [--filter USED,A.B.C.D,PREFIX ...] COMMAND
//     firewall   writes and loads the firewall rules (init_firewall); prints rc=N
//     sntp       reads commands from standard input, one a line:
//                  server TEXT   (re)start the SNTP client with that server
//                  offset        print "offset N": device clock minus host clock, s
//                  stop          stop the client; prints "stopped"
//                  quit
//     ddns       prints "ready VERSION" (the firmware version sent to the
//                service), then reads commands from standard input:
//                  set NAME=value  change one setting
//                  init          DDNSMAN_Init with the settings; prints "init N"
//                  status        prints "status DOMAIN|ERRBIT"
//                  quit
// The SNTP client starts with the device clock at 2020-01-01 (time zone 28, UTC). Commands are
// recorded under the root unless IPCAM_CMD_EXEC=1.
#include "board_sim.h"
#include "ddns.h"
#include "devroot.h"
#include "firewall.h"
#include "initval.h"
#include "initval_fields.h"
#include "modifysetup.h"
#include "qx_etc.h"
#include "sntp.h"
#include "sysclock.h"
#include "system_state.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace
{
int usage()
{
    std::fprintf(stderr, "usage: netsvc_tool --root DIR [NAME=value ...] [--filter USED,A.B.C.D,PREFIX ...] "
                         "firewall|sntp|ddns\n");
    return 2;
}

bool set_filter(int index, const std::string &text)
{
    int used = 0, prefix = 0;
    char addr[64] = {};
    if (index >= 50 || std::sscanf(text.c_str(), "%d,%63[^,],%d", &used, addr, &prefix) != 3)
        return false;
    in_addr a{};
    if (inet_pton(AF_INET, addr, &a) != 1)
        return false;
    uint8_t *e = gInitVal.NET_IP_FILTER_RULES + 12 * index;
    std::memcpy(e, &used, 4);
    std::memcpy(e + 4, &a.s_addr, 4); // network byte order
    std::memcpy(e + 8, &prefix, 4);
    return true;
}

// The answers of the tool; the clients' own log lines (some on standard
// output) go to standard error so that they never mix with the answers.
FILE *g_out = stdout;
void flush() { std::fflush(g_out); }

int run_sntp()
{
    if (BRD_PrepareBoard() != 0 || QX_ETC_I2C_Initialization() != 0 || QX_ETC_RTC_Initialization(28, 0) != 0)
    {
        std::fprintf(stderr, "netsvc_tool: RTC not ready\n");
        return 1;
    }
    // Start far from the host clock: 2020-01-01 00:00:00 UTC (a Wednesday).
    if (QX_ETC_RTC_SetTimeUTC(3u << 24, 1u | 0u << 8 | 20u << 16 | 20u << 24) != 0)
    {
        std::fprintf(stderr, "netsvc_tool: cannot set the RTC\n");
        return 1;
    }
    std::string line;
    std::fprintf(g_out, "ready\n");
    flush();
    while (std::getline(std::cin, line))
    {
        if (line.rfind("server ", 0) == 0)
            NTPman_Init(line.substr(7).c_str());
        else if (line == "offset")
        {
            struct timeval dev{}, host{};
            CLK_GetTimeOfDay(&dev);
            gettimeofday(&host, nullptr);
            std::fprintf(g_out, "offset %lld\n", static_cast<long long>(dev.tv_sec) - static_cast<long long>(host.tv_sec));
        }
        else if (line == "stop")
        {
            NTPman_Term(0);
            std::fprintf(g_out, "stopped\n");
        }
        else if (line == "quit")
            break;
        flush();
    }
    NTPman_Term(0);
    QX_ETC_RTC_Termination();
    return 0;
}

bool assign(const std::string &s)
{
    size_t eq = s.find('=');
    const INI_FIELD *f = eq == std::string::npos ? nullptr : INI_FindField(std::string_view(s).substr(0, eq));
    return f && INI_ParseField(&gInitVal, *f, std::string_view(s).substr(eq + 1)) == 0;
}

int run_ddns()
{
    std::string line;
    std::snprintf(gaoModelName, sizeof gaoModelName, "%.15s", gInitVal.SYS_MODELNAME);
    std::fprintf(g_out, "ready %.16s\n", gaoVersion);
    flush();
    while (std::getline(std::cin, line))
    {
        if (line.rfind("set ", 0) == 0)
            std::fprintf(g_out, "%s\n", assign(line.substr(4)) ? "set" : "bad setting");
        else if (line == "init")
            std::fprintf(g_out, "init %d\n", DDNSMAN_Init());
        else if (line == "status")
            std::fprintf(g_out, "status %.64s|%u\n", gInitVal.NET_CURRENTDOMAIN, dwCurrentRuntimeError.load() & 1u);
        else if (line == "quit")
            break;
        flush();
    }
    ddns_term();
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    const char *root = nullptr;
    std::string command;
    std::vector<std::string> sets, filters;
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc)
            root = argv[++i];
        else if (a == "--filter" && i + 1 < argc)
            filters.push_back(argv[++i]);
        else if (a.find('=') != std::string::npos)
            sets.push_back(a);
        else
            command = a;
    }
    if (!root || command.empty())
        return usage();
    int answers = dup(STDOUT_FILENO);
    if (answers < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0 || !(g_out = fdopen(answers, "w")))
        return 1;
    DEV_SetRoot(root);
    if (DEV_PrepareRoot() != 0)
        return 1;
    INI_BuildStaticDefaults(&gInitVal);
    for (const std::string &s : sets)
    {
        if (!assign(s))
        {
            std::fprintf(stderr, "netsvc_tool: bad setting '%s'\n", s.c_str());
            return 2;
        }
    }
    for (size_t i = 0; i < filters.size(); ++i)
        if (!set_filter(static_cast<int>(i), filters[i]))
        {
            std::fprintf(stderr, "netsvc_tool: bad filter entry '%s'\n", filters[i].c_str());
            return 2;
        }
    if (command == "firewall")
    {
        int rc = init_firewall();
        std::fprintf(g_out, "rc=%d\n", rc);
        return rc == 0 ? 0 : 1;
    }
    if (command == "sntp")
        return run_sntp();
    if (command == "ddns")
        return run_ddns();
    return usage();
}
