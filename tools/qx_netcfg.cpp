// Runs the camera's network configuration for real (the tools are executed, not
// recorded only). Meant for a network namespace whose interface is named eth0:
//   qx_netcfg static ADDRESS NETMASK GATEWAY [DNS1 [DNS2]]
//   qx_netcfg dhcp
//   qx_netcfg autoip
// Prints the result and, for autoip, the link-local address chosen.
#include "cmdrun.h"
#include "devroot.h"
#include "qx_net.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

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
    std::fprintf(stderr, "usage: %s static ADDRESS NETMASK GATEWAY [DNS1 [DNS2]] | dhcp | autoip\n", argv[0]);
    return 2;
}
