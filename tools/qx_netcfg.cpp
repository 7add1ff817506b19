// Runs the camera's network configuration for real (the tools are executed, not
// recorded only). Meant for a network namespace whose interface is named eth0:
//   qx_netcfg static ADDRESS NETMASK GATEWAY [DNS1 [DNS2]]
//   qx_netcfg dhcp
//   qx_netcfg autoip
//   qx_netcfg echo ADDRESS...
// Prints the result and, for autoip, the link-local address chosen; echo sends
// one ICMP echo request to each address at the same time (one thread each) and
// prints "echo ADDRESS RESULT" per address (1 answered, -2 not).
#include "cmdrun.h"
#include "devroot.h"
#include "QX_NET_Export.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

static bool parse(const char *s, uint32_t &out)
{
    in_addr a;
    if (inet_pton(AF_INET, s, &a) != 1)
        return false;
    out = ntohl(a.s_addr);
    return true;
}

int main(int argc, char **argv)
{
    DEV_PrepareRoot();
    CMD_SetExecute(true);
    if (argc >= 5 && std::strcmp(argv[1], "static") == 0)
    {
        uint32_t ip, mask, gw, d1 = 0, d2 = 0;
        if (!parse(argv[2], ip) || !parse(argv[3], mask) || !parse(argv[4], gw) ||
            (argc > 5 && !parse(argv[5], d1)) || (argc > 6 && !parse(argv[6], d2)))
        {
            std::fprintf(stderr, "bad address\n");
            return 2;
        }
        int rc = QX_NET_SetIPAddress(QX_NET_MODE_STATIC, ip, gw, mask, 0, 0, 0, 0, d1, d2, 0);
        std::printf("result %d\n", rc);
        return rc == 1 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "dhcp") == 0)
    {
        int rc = QX_NET_SetIPAddress(QX_NET_MODE_DHCP, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        std::printf("result %d\n", rc);
        return rc == 1 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "autoip") == 0)
    {
        uint32_t a = GetAutoIP();
        std::printf("autoip %u.%u.%u.%u\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "echo") == 0)
    {
        std::vector<uint32_t> addrs;
        for (int i = 2; i < argc; ++i)
        {
            uint32_t a;
            if (!parse(argv[i], a))
            {
                std::fprintf(stderr, "bad address\n");
                return 2;
            }
            addrs.push_back(a);
        }
        std::vector<int> results(addrs.size(), 0);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < addrs.size(); ++i)
            threads.emplace_back([&, i] { results[i] = readloop(addrs[i]); });
        for (auto &t : threads)
            t.join();
        for (size_t i = 0; i < addrs.size(); ++i)
            std::printf("echo %s %d\n", argv[i + 2], results[i]);
        return 0;
    }
    std::fprintf(stderr, "usage: %s static ADDRESS NETMASK GATEWAY [DNS1 [DNS2]] | dhcp | autoip | echo ADDRESS...\n",
                 argv[0]);
    return 2;
}
