// Network configuration through the command runner (commands recorded, not run):
// the exact commands of each address mode, the resolver file, SSH, IPv6 and the
// refusal of input that must not reach a command or the resolver file. The same
// functions run for real in a network namespace in tests/integration.
#include "cmdrun.h"
#include "QX_NET_Export.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

namespace
{
uint32_t ip(const char *s)
{
    in_addr a;
    inet_pton(AF_INET, s, &a);
    return ntohl(a.s_addr);
}

// Linear scan for a recorded command whose whole argument vector matches exactly; the position
// among the recorded commands does not matter.
bool has(const std::vector<CmdArgs> &cmds, const CmdArgs &c)
{
    for (auto &x : cmds)
        if (x == c)
            return true;
    return false;
}

// Looks only at argv[0] and skips empty entries, so the path must match as recorded, e.g.
// "/sbin/udhcpc" and not "udhcpc".
bool any_program(const std::vector<CmdArgs> &cmds, const std::string &prog)
{
    for (auto &x : cmds)
        if (!x.empty() && x[0] == prog)
            return true;
    return false;
}
} // namespace

class NetTest : public DeviceRootTest
{
  protected:
    // Each emulation installed below captures test locals by reference, so it is removed here
    // before those locals go out of scope; a lambda left behind would run against a dead variable
    // in a later test.
    void TearDown() override
    {
        for (const char *p : {"ifconfig", "route", "arping", "dropbear", "udhcpc"})
            CMD_ClearEmulation(p);
        DeviceRootTest::TearDown();
    }
    // Each call re-reads the whole command log under the fixture root, so it holds every command
    // since the test began or since the last ClearLog.
    std::vector<CmdArgs> Cmds() { return RecordedCommands(root); }
    // The temporary stream truncates the log and closes at the end of the statement, so the next
    // Cmds() sees only commands issued after this point.
    void ClearLog() { std::ofstream(root + "/var/log/commands.log", std::ios::trunc); }
};

TEST_F(NetTest, StaticAddressRunsTheToolsAndWritesTheResolverFile)
{
    // Mode 0 is a static address. The arguments after it are address, gateway and mask, then four
    // zeros, then the two resolver addresses and a final zero. A return of 1 means the set-up
    // succeeded.
    ASSERT_EQ(QX_NET_SetIPAddress(0, ip("192.168.0.100"), ip("192.168.0.1"), ip("255.255.255.0"), 0, 0, 0, 0,
                                  ip("10.1.2.3"), ip("10.1.2.4"), 0),
              1);
    auto cmds = Cmds();
    // Any running DHCP client is killed before the static address is applied.
    EXPECT_TRUE(has(cmds, {"/usr/bin/killall", "udhcpc"}));
    EXPECT_TRUE(has(cmds, {"/sbin/ifconfig", "eth0", "192.168.0.100", "netmask", "255.255.255.0"}));
    EXPECT_TRUE(has(cmds, {"/sbin/route", "add", "-net", "default", "gw", "192.168.0.1", "dev", "eth0"}));
    EXPECT_TRUE(has(cmds, {"/sbin/route", "add", "-net", "224.0.0.0", "netmask", "240.0.0.0", "dev", "eth0"}));
    EXPECT_TRUE(has(cmds, {"/sbin/ifconfig", "eth0", "allmulti"}));
    EXPECT_FALSE(any_program(cmds, "/sbin/udhcpc"));
    // The resolver file lives under the fixture root and always starts with a "search local" line.
    EXPECT_EQ(ReadFile(root + "/tmp/resolv.conf"), "search local\nnameserver 10.1.2.3\nnameserver 10.1.2.4\n");
}

TEST_F(NetTest, GatewayOffTheNetworkIsMovedOntoIt)
{
    struct Case
    {
        const char *gw, *used;
    } cases[] = {
        {"192.168.0.1", "192.168.0.1"}, {"10.0.0.0", "192.168.0.1"}, {"10.0.0.255", "192.168.0.254"},
        {"10.0.0.77", "192.168.0.77"},  {"0.0.0.0", "192.168.0.1"},
    };
    for (const Case &c : cases)
    {
        // The log is cleared each round so that has() can only match the route of this round's
        // call.
        ClearLog();
        ASSERT_EQ(QX_NET_SetIPAddress(0, ip("192.168.0.100"), ip(c.gw), ip("255.255.255.0"), 0, 0, 0, 0, 0, 0, 0), 1);
        EXPECT_TRUE(has(Cmds(), {"/sbin/route", "add", "-net", "default", "gw", c.used, "dev", "eth0"})) << c.gw;
    }
    // No first DNS server: the default resolver; no second one: 0.0.0.0.
    std::string def = ReadFile(root + "/tmp/resolv.conf");
    char expect[128];
    // The default resolver comes back in host order and is printed octet by octet; a value such as
    // 0x0A010203 would print as 10.1.2.3.
    uint32_t d = QX_NET_DefaultDNS();
    ASSERT_NE(d, 0u);
    std::snprintf(expect, sizeof expect, "search local\nnameserver %u.%u.%u.%u\nnameserver 0.0.0.0\n", d >> 24,
                  (d >> 16) & 255, (d >> 8) & 255, d & 255);
    EXPECT_EQ(def, expect);
}

TEST_F(NetTest, FailingToolsAreLoggedButOnlyAToolThatCannotRunFailsTheSetUp)
{
    const uint32_t a = ip("192.168.0.100"), g = ip("192.168.0.1"), m = ip("255.255.255.0");
    // A tool that runs and exits non-zero (ifconfig refusing, "route add" answering
    // "File exists" every time) leaves the set-up successful, in both modes.
    int status = 1;
    // The shared status makes all three tools answer alike. Non-zero exits mean that the tool ran
    // but refused, while -1 means that it could not be run.
    CMD_SetEmulation("ifconfig", [&](const CmdArgs &, std::string *) { return status; });
    CMD_SetEmulation("route", [&](const CmdArgs &, std::string *) { return status; });
    CMD_SetEmulation("udhcpc", [&](const CmdArgs &, std::string *) { return status; });
    for (int round = 0; round < 3; ++round) // the watchdog retrying gets the same answer
    {
        // Mode 1 is DHCP (see the link-local test). Both modes must keep returning 1 across rounds
        // even though every tool exits 1.
        EXPECT_EQ(QX_NET_SetIPAddress(0, a, g, m, 0, 0, 0, 0, 0, 0, 0), 1) << round;
        EXPECT_EQ(QX_NET_SetIPAddress(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 1) << round;
    }
    // A failing ifconfig does not stop the sequence, since the later allmulti step is still
    // issued.
    EXPECT_TRUE(has(Cmds(), {"/sbin/ifconfig", "eth0", "allmulti"}));
    // A command that cannot be run at all fails it.
    status = -1;
    EXPECT_EQ(QX_NET_SetIPAddress(0, a, g, m, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(QX_NET_SetIPAddress(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    // Returning to status 0 shows that the earlier -1 left no state that blocks a later static
    // set-up.
    status = 0;
    EXPECT_EQ(QX_NET_SetIPAddress(0, a, g, m, 0, 0, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(QX_NET_SetIPAddress(7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1); // unknown mode
}

TEST_F(NetTest, NetworkRootLeavesTheInterfaceAlone)
{
    // With nfs_mode set in the boot environment, the address, default route and DHCP client are
    // skipped. Only allmulti, the multicast route and the resolver file remain.
    ASSERT_EQ(BENV_Set("nfs_mode", "1"), 0);
    ASSERT_EQ(QX_NET_SetIPAddress(0, ip("192.168.0.100"), ip("192.168.0.1"), ip("255.255.255.0"), 0, 0, 0, 0,
                                  ip("10.1.2.3"), 0, 0),
              1);
    auto cmds = Cmds();
    for (auto &c : cmds)
    {
        EXPECT_NE(c[0], "/sbin/udhcpc");
        if (c[0] == "/sbin/ifconfig")
        {
            EXPECT_EQ(c, (CmdArgs{"/sbin/ifconfig", "eth0", "allmulti"}));
        }
        if (c[0] == "/sbin/route")
        {
            // Index 3 is the network argument of "route add -net X", so the only route allowed
            // here is the multicast one.
            EXPECT_EQ(c[3], "224.0.0.0");
        }
    }
    EXPECT_TRUE(has(cmds, {"/sbin/route", "add", "-net", "224.0.0.0", "netmask", "240.0.0.0", "dev", "eth0"}));
    // A zero second resolver is still written, as 0.0.0.0.
    EXPECT_EQ(ReadFile(root + "/tmp/resolv.conf"), "search local\nnameserver 10.1.2.3\nnameserver 0.0.0.0\n");
}

TEST_F(NetTest, DhcpModeStartsFromAFreeLinkLocalAddress)
{
    // The first two candidates answer the duplicate check.
    int probes = 0;
    // The emulated probe checks every argument but the last, which is the candidate address. The
    // first two probes report a unicast reply with status 1 (the address is taken), and the third
    // returns 0 (free).
    CMD_SetEmulation("arping", [&](const CmdArgs &a, std::string *out) {
        EXPECT_EQ(CmdArgs(a.begin(), a.end() - 1), (CmdArgs{"arping", "-D", "-I", "eth0", "-c", "1", "-w", "0"}));
        if (++probes <= 2 && out)
            *out = "ARPING " + a.back() + "\nUnicast reply from " + a.back() + " [02:00:00:00:00:01]  0.5ms\n";
        return probes <= 2 ? 1 : 0;
    });
    ASSERT_EQ(QX_NET_SetIPAddress(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 1);
    auto cmds = Cmds();
    std::vector<std::string> tried;
    std::string configured;
    for (auto &c : cmds)
    {
        if (c[0] == "arping")
            tried.push_back(c.back());
        // Five arguments pick out the address-setting ifconfig and leave out the three-argument
        // allmulti call.
        if (c[0] == "/sbin/ifconfig" && c.size() == 5)
        {
            EXPECT_EQ(c[3], "netmask");
            EXPECT_EQ(c[4], "255.255.0.0");
            configured = c[2];
        }
    }
    // Three probes means the search stops at the first free candidate.
    ASSERT_EQ(tried.size(), 3u);
    EXPECT_EQ(configured, tried[2]);
    uint32_t a0 = ip(tried[0].c_str()), a2 = ip(tried[2].c_str());
    // In host order the top 16 bits are the first two octets, which must be the link-local
    // 169.254.
    EXPECT_EQ(a0 >> 16, 0xA9FEu);
    // Candidates advance only within the last octet. The /24 stays fixed, so a first candidate
    // ending in .254 would give a third ending in .0 in the same /24.
    EXPECT_EQ(a2 & 0xFFFFFF00u, a0 & 0xFFFFFF00u);
    EXPECT_EQ(a2 & 0xFF, (a0 + 2) & 0xFF);
    // GetAutoIP reports the address that was actually configured.
    EXPECT_EQ(GetAutoIP(), a2);
    // In this mode the default route points at the device's own link-local address.
    EXPECT_TRUE(has(cmds, {"/sbin/route", "add", "-net", "default", "gw", configured, "dev", "eth0"}));
    EXPECT_TRUE(has(cmds, {"/sbin/udhcpc", "-a", "-b", "-i", "eth0"}));
    EXPECT_FALSE(std::ifstream(root + "/tmp/resolv.conf").good()); // left to the DHCP client

    // A DHCP client that cannot be started fails DHCP mode, unlike one that runs and exits
    // non-zero.
    CMD_SetEmulation("udhcpc", [](const CmdArgs &, std::string *) { return -1; });
    EXPECT_EQ(QX_NET_SetIPAddress(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
}

TEST_F(NetTest, SearchDomainMustBeADnsName)
{
    ASSERT_EQ(QX_NET_WriteDNS(ip("10.0.0.53"), ip("10.0.0.54"), "cam.example-site.org"), 1);
    const std::string good = "search cam.example-site.org\nnameserver 10.0.0.53\nnameserver 10.0.0.54\n";
    EXPECT_EQ(ReadFile(root + "/tmp/resolv.conf"), good);
    // One character past the 63-byte DNS label limit.
    const std::string long_label(64, 'x');
    // Each refusal must leave the previously written file byte-for-byte intact. The newline case
    // would otherwise add an extra nameserver line.
    for (std::string bad : {"", "a b", "evil\nnameserver 6.6.6.6", "-lead.org", "trail-.org", "a..b", ".",
                            "semi;colon", "tab\there", long_label.c_str()})
    {
        EXPECT_EQ(QX_NET_WriteDNS(ip("1.1.1.1"), 0, bad.c_str()), -1) << bad;
        EXPECT_EQ(ReadFile(root + "/tmp/resolv.conf"), good);
    }
    // With no search domain, the search line is omitted entirely rather than written empty.
    EXPECT_EQ(QX_NET_WriteDNS(ip("10.0.0.53"), 0, nullptr), 1);
    EXPECT_EQ(ReadFile(root + "/tmp/resolv.conf"), "nameserver 10.0.0.53\nnameserver 0.0.0.0\n");
    // Mode 0500 forbids creating files in tmp, so the write must fail. Permissions are restored
    // afterwards so that fixture cleanup can delete the directory.
    ASSERT_EQ(chmod((root + "/tmp").c_str(), 0500), 0);
    // The superuser bypasses directory permission checks, so the failure can only be expected for
    // other users.
    if (geteuid() != 0) // root writes anyway
    {
        EXPECT_EQ(QX_NET_WriteDNS(0, 0, nullptr), -1);
    }
    chmod((root + "/tmp").c_str(), 0755);
}

// The one check of every setting that names a server, on every interface.
TEST(HostNames, NamesOfRfc1123OrAddresses)
{
    // `name` is the result of QX_NET_ValidHostName, which accepts DNS names only. `host` is the
    // result of QX_NET_ValidHost, which also accepts IPv4 and IPv6 literals. Leading dashes, shell
    // syntax, underscores, empty labels, edge hyphens and non-ASCII bytes fail both.
    struct Case
    {
        std::string text;
        bool name, host;
    } cases[] = {
        {"ntp.example.org", true, true},
        {"cam-1", true, true},
        {"1cam.example", true, true},
        {"A", true, true},
        {std::string(63, 'a') + ".org", true, true},
        {std::string(64, 'a') + ".org", false, false},
        {"192.0.2.1", false, true},
        {"2001:db8::1", false, true},
        {"::1", false, true},
        {"256.1.1.1", false, false},
        {"10.0.0", false, false},
        {"-x", false, false},
        {"--help", false, false},
        {"-oProxyCommand=id", false, false},
        {"$(id)", false, false},
        {"`id`", false, false},
        {"a b", false, false},
        {"ntp_1.example.org", false, false},
        {"cam.", false, false},
        {".cam", false, false},
        {"a..b", false, false},
        {"cam-.org", false, false},
        {"cam.-org", false, false},
        {"evil\nnameserver", false, false},
        {"ntp\xFF.org", false, false},
        {"\xE2\x80\xAEgro.ptn", false, false},
        {"", false, false},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(QX_NET_ValidHostName(c.text.c_str()), c.name) << c.text;
        EXPECT_EQ(QX_NET_ValidHost(c.text.c_str()), c.host) << c.text;
    }
    std::string label63(63, 'a');
    // 3 × 63 + 3 dots + 61 = 253 characters, the longest accepted; one more character gives 254
    // and is refused.
    std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a'); // 253
    EXPECT_TRUE(QX_NET_ValidHostName(longest.c_str()));
    EXPECT_FALSE(QX_NET_ValidHostName((longest + "a").c_str()));
    EXPECT_FALSE(QX_NET_ValidHost(nullptr));
}

TEST_F(NetTest, SshServerIsRestartedOnItsPort)
{
    int status = 0;
    // Unlike the address tools, a non-zero exit from the SSH server makes the start fail.
    CMD_SetEmulation("dropbear", [&](const CmdArgs &, std::string *) { return status; });
    EXPECT_EQ(QX_NET_Start_SSH(8022), 0);
    auto cmds = Cmds();
    ASSERT_GE(cmds.size(), 2u);
    // The old server is always killed immediately before the new one starts on the requested port.
    EXPECT_EQ(cmds[cmds.size() - 2], (CmdArgs{"/usr/bin/killall", "dropbear"}));
    EXPECT_EQ(cmds.back(), (CmdArgs{"/sbin/dropbear", "-w", "-p", "8022"}));
    status = 1;
    EXPECT_EQ(QX_NET_Start_SSH(22), -1);
    // Port 0, negatives and values above 65535 are refused before any server command is issued.
    for (int port : {0, -5, 65536})
    {
        ClearLog();
        EXPECT_EQ(QX_NET_Start_SSH(port), -1);
        EXPECT_FALSE(any_program(Cmds(), "/sbin/dropbear"));
    }
    ClearLog();
    QX_NET_Stop_SSH();
    // Stopping issues exactly one command, the killall.
    EXPECT_EQ(Cmds(), (std::vector<CmdArgs>{{"/usr/bin/killall", "dropbear"}}));
}

// Refused inputs: link-local fe80 addresses in either case, trailing shell text in the address or
// the gateway, IPv4 in either slot, prefixes 0 and 129, a malformed triple colon, and null
// pointers.
TEST_F(NetTest, Ipv6SetUpTakesOnlyValidGlobalAddresses)
{
    struct Bad
    {
        const char *addr;
        int prefix;
        const char *gw;
    } bad[] = {
        {"fe80::1", 64, "2001:db8::1"},
        {"FE80::abcd", 64, "2001:db8::1"},
        {"2001:db8::10; reboot", 64, "2001:db8::1"},
        {"2001:db8::10", 64, "2001:db8::1 eth0; reboot"},
        {"2001:db8::10", 64, "10.0.0.1"},
        {"192.168.0.1", 64, "2001:db8::1"},
        {"2001:db8::10", 0, "2001:db8::1"},
        {"2001:db8::10", 129, "2001:db8::1"},
        {"2001:db8:::10", 64, "2001:db8::1"},
        {nullptr, 64, "2001:db8::1"},
        {"2001:db8::10", 64, nullptr},
    };
    for (const Bad &b : bad)
        EXPECT_EQ(QX_NET_SetIPaddress_IPV6(0, b.addr, b.prefix, b.gw), -1) << (b.addr ? b.addr : "null");
    // No refused input may reach ifconfig.
    EXPECT_FALSE(any_program(Cmds(), "/sbin/ifconfig"));

    // The address is rewritten in canonical form, with lower case and a compressed zero group, so
    // "2001:DB8:0::10" appears as "2001:db8::10".
    ASSERT_EQ(QX_NET_SetIPaddress_IPV6(0, "2001:DB8:0::10", 64, "2001:db8::1"), 0);
    auto cmds = Cmds();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], (CmdArgs{"/sbin/ifconfig", "eth0", "add", "2001:db8::10/64"}));
    EXPECT_EQ(cmds[1], (CmdArgs{"/sbin/route", "-A", "inet6", "add", "2001:db8::10/64", "gw", "2001:db8::1", "eth0"}));

    ClearLog();
    // The previous successful address and its route are remembered: the second call first deletes
    // them, then adds the new address, making four commands.
    ASSERT_EQ(QX_NET_SetIPaddress_IPV6(0, "2001:db8:1::20", 48, "2001:db8:1::1"), 0);
    cmds = Cmds();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0], (CmdArgs{"/sbin/ifconfig", "eth0", "del", "2001:db8::10/64"}));
    EXPECT_EQ(cmds[1], (CmdArgs{"/sbin/route", "-A", "inet6", "del", "2001:db8::10/64", "gw", "2001:db8::1", "eth0"}));
    EXPECT_EQ(cmds[2], (CmdArgs{"/sbin/ifconfig", "eth0", "add", "2001:db8:1::20/48"}));

    // Here, unlike IPv4 mode, a route exit status of 7 makes the whole call fail.
    CMD_SetEmulation("route", [](const CmdArgs &, std::string *) { return 7; });
    EXPECT_EQ(QX_NET_SetIPaddress_IPV6(0, "2001:db8:2::1", 64, "2001:db8:2::fe"), -1);

    char text[QX_NET_IPV6_TEXT_LEN];
    // A null buffer is refused. With a real buffer the result must be terminated within its size,
    // whatever the host's addresses are.
    EXPECT_EQ(QX_NET_GetIPaddress_IPV6(nullptr, 0), -1);
    EXPECT_EQ(QX_NET_GetIPaddress_IPV6(text, sizeof text), 0); // whatever the host has; bounded
    EXPECT_LT(std::strlen(text), sizeof text);
}

TEST_F(NetTest, ResolverAndNamesAreReadBack)
{
    // The /etc directory is created under the fixture root so the file can be written there.
    ASSERT_EQ(DEV_MakeDirs("/etc"), 0);
    std::ofstream(root + "/etc/resolv.conf") << "# comment\nsearch x\nnameserver 10.9.8.7\nnameserver fe80::1\n"
                                                "nameserver 10.9.8.6\nnameserver 10.9.8.5\n";
    // Both outputs are preset to 1 so that the checks prove they were overwritten.
    uint32_t d1 = 1, d2 = 1;
    ASSERT_EQ(GetMyDNS(&d1, &d2), 0);
    // Comment and search lines are skipped, as is the non-IPv4 fe80::1. The first two IPv4
    // nameservers are taken and the third is ignored.
    EXPECT_EQ(d1, ip("10.9.8.7"));
    EXPECT_EQ(d2, ip("10.9.8.6"));
    unlink((root + "/etc/resolv.conf").c_str());
    EXPECT_EQ(GetMyDNS(&d1, &d2), -1);
    // Malformed dotted quads are refused with -1.
    for (const char *bad : {"", "999.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.-4"})
        EXPECT_EQ(QX_NET_Ping2(bad), -1) << bad;
    EXPECT_EQ(QX_NET_Ping2(nullptr), -1);
}

// The device's eth0 is read back from a host interface (here the loopback,
// named by IPCAM_NET_IF), while the commands still configure "eth0"; the MAC
// is the boot environment's ethaddr.
TEST_F(NetTest, DeviceInterfaceIsReadFromTheHostInterfaceAndTheBootEnvironment)
{
    ASSERT_EQ(setenv("IPCAM_NET_IF", "lo", 1), 0);
    EXPECT_EQ(QX_NET_HostInterface(), "lo");
    EXPECT_EQ(GetMyIPAddress(0), ip("127.0.0.1"));
    EXPECT_EQ(GetMySubnetMask(0), ip("255.0.0.0"));
    ASSERT_EQ(QX_NET_SetIPAddress(0, ip("192.168.0.100"), ip("192.168.0.1"), ip("255.255.255.0"), 0, 0, 0, 0, 0, 0,
                                  0),
              1);
    EXPECT_TRUE(has(Cmds(), {"/sbin/ifconfig", "eth0", "192.168.0.100", "netmask", "255.255.255.0"}));

    // Hex digits in ethaddr are accepted in either case. An unparsable or empty value falls back
    // to the interface's own address, which for the loopback is all zeros.
    struct Case
    {
        const char *ethaddr;
        unsigned char want[6];
    } cases[] = {
        {"00:1C:63:00:00:01", {0x00, 0x1C, 0x63, 0x00, 0x00, 0x01}},
        {"02:ab:CD:ef:10:FF", {0x02, 0xAB, 0xCD, 0xEF, 0x10, 0xFF}},
        {"not-a-mac", {0, 0, 0, 0, 0, 0}}, // the loopback's own address
        {"", {0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases)
    {
        ASSERT_EQ(BENV_Set("ethaddr", c.ethaddr), 0);
        // Prefilled with 9s so that each case proves all six bytes were written.
        unsigned char mac[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(GetMyMACAddress(mac), 1) << c.ethaddr;
        EXPECT_EQ(std::memcmp(mac, c.want, 6), 0) << c.ethaddr;
    }

    // Without a name the choice is an interface the host has (eth0, the default
    // route's or the loopback).
    ASSERT_EQ(unsetenv("IPCAM_NET_IF"), 0);
    std::string host = QX_NET_HostInterface();
    // A non-zero index proves the chosen name is a real interface on the host.
    EXPECT_NE(if_nametoindex(host.c_str()), 0u) << host;
}

// ---- ICMP echo helpers --------------------------------------------------------------------
TEST(IcmpEcho, InternetChecksumOfTheRfc1071ExampleAndItsVerification)
{
    // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2 (end-around
    // carry), so the checksum stored in the packet is the bytes 22 0d.
    const unsigned char example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The checksum is returned ready to store. Copying its bytes out makes the check independent
    // of host byte order.
    uint16_t c = in_cksum(example, sizeof example);
    unsigned char stored[2];
    std::memcpy(stored, &c, 2);
    EXPECT_EQ(stored[0], 0x22);
    EXPECT_EQ(stored[1], 0x0d);
    // An odd length counts the last byte as the high half of a zero-padded word.
    const unsigned char odd[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x12};
    c = in_cksum(odd, sizeof odd);
    std::memcpy(stored, &c, 2);
    EXPECT_EQ(stored[0], 0x10); // 2ddf0 + 1200 = 2eff0 -> eff2, stored 100d
    EXPECT_EQ(stored[1], 0x0d);
    // Data with its checksum inserted sums to zero (what a receiver checks).
    unsigned char pkt[64];
    for (size_t i = 0; i < sizeof pkt; ++i)
        pkt[i] = static_cast<unsigned char>(i * 37 + 11);
    // The checksum field at offset 2 is zeroed before computing, as when an ICMP header is built.
    pkt[2] = pkt[3] = 0;
    c = in_cksum(pkt, sizeof pkt);
    std::memcpy(pkt + 2, &c, 2);
    // Summing data with its own checksum in place gives all ones, and the complement of that is 0.
    EXPECT_EQ(in_cksum(pkt, sizeof pkt), 0);
    const unsigned char zeros[4] = {};
    // All-zero data sums to 0, so its checksum is the complement 0xFFFF.
    EXPECT_EQ(in_cksum(zeros, sizeof zeros), 0xFFFF);
}

TEST(IcmpEcho, TimeDifferenceBorrowsFromTheSeconds)
{
    struct Case
    {
        timeval out, in, want;
    } cases[] = {
        {{5, 300000}, {2, 100000}, {3, 200000}},
        {{5, 100000}, {2, 300000}, {2, 800000}},
        {{1, 0}, {0, 999999}, {0, 1}},
        {{7, 5}, {7, 5}, {0, 0}},
    };
    for (auto &c : cases)
    {
        timeval t = c.out;
        // The subtraction is done in place on the first argument. In the second case 100000 −
        // 300000 is negative, so one second is borrowed: 5 − 2 − 1 = 2 seconds and 800000
        // microseconds.
        tv_sub(&t, &c.in);
        EXPECT_EQ(t.tv_sec, c.want.tv_sec) << c.out.tv_sec << "." << c.out.tv_usec;
        EXPECT_EQ(t.tv_usec, c.want.tv_usec) << c.out.tv_sec << "." << c.out.tv_usec;
    }
}

namespace
{
// An IPv4 packet (20-byte header, or 24 with an option) carrying an ICMP message.
std::vector<unsigned char> icmp_packet(uint8_t type, uint16_t id, uint16_t seq, size_t data, bool option = false)
{
    // The low nibble of the first byte is the header length in 4-byte words, with version 4 in the
    // high nibble: 20 gives 0x45 and 24 gives 0x46.
    size_t hlen = option ? 24 : 20;
    std::vector<unsigned char> p(hlen + 8 + data, 0);
    p[0] = static_cast<unsigned char>(0x40 | (hlen / 4));
    p[9] = 1; // ICMP
    unsigned char *icmp = p.data() + hlen;
    icmp[0] = type;
    // Identifier and sequence go in big-endian order into bytes 4–7 of the ICMP header.
    icmp[4] = static_cast<unsigned char>(id >> 8);
    icmp[5] = static_cast<unsigned char>(id);
    icmp[6] = static_cast<unsigned char>(seq >> 8);
    icmp[7] = static_cast<unsigned char>(seq);
    // The send time sits at the start of the ICMP data in host layout, and only when there is room
    // for the whole struct.
    if (data >= sizeof(timeval))
    {
        timeval sent = {100, 250000};
        std::memcpy(icmp + 8, &sent, sizeof sent);
    }
    return p;
}
} // namespace

TEST(IcmpEcho, OnlyOurEchoReplyWithTheSendTimeIsTaken)
{
    // Received 100.262500 s minus sent 100.250000 s gives the expected 12.5 ms round trip.
    const timeval recv = {100, 262500};
    struct Case
    {
        const char *what;
        std::vector<unsigned char> pkt;
        int want;
    } cases[] = {
        {"our reply", icmp_packet(0, 0x1234, 7, 56), 1},
        {"our reply behind an IP option", icmp_packet(0, 0x1234, 7, 56, true), 1},
        {"just the send time", icmp_packet(0, 0x1234, 7, sizeof(timeval)), 1},
        {"data shorter than the send time", icmp_packet(0, 0x1234, 7, sizeof(timeval) - 1), 0},
        {"an echo request", icmp_packet(8, 0x1234, 7, 56), 0},
        {"another process's reply", icmp_packet(0, 0x1235, 7, 56), 0},
        {"another call's reply", icmp_packet(0, 0x1234, 8, 56), 0},
        {"unreachable", icmp_packet(3, 0x1234, 7, 56), 0},
    };
    for (auto &c : cases)
    {
        double rtt = -1;
        // proc_v4 takes the buffer and its length, the expected identifier and sequence, the
        // receive time and an optional round-trip output. It returns 1 only for an echo reply
        // (type 0) with both numbers matching and a full send time.
        EXPECT_EQ(proc_v4(c.pkt.data(), c.pkt.size(), 0x1234, 7, &recv, &rtt), c.want) << c.what;
        if (c.want == 1)
            EXPECT_NEAR(rtt, 12.5, 1e-9) << c.what;
    }
    // Malformed or cut packets are refused without reading past them.
    auto good = icmp_packet(0, 0x1234, 7, 56);
    // Every prefix shorter than 20 + 8 + sizeof(timeval) bytes is refused, and a null round-trip
    // pointer is accepted on refusal.
    for (size_t n = 0; n < 28 + sizeof(timeval); ++n)
    {
        std::vector<unsigned char> cut(good.begin(), good.begin() + static_cast<long>(n));
        EXPECT_EQ(proc_v4(cut.data(), cut.size(), 0x1234, 7, &recv, nullptr), 0) << n;
    }
    auto v6 = good;
    // 0x65 declares version 6 with a header length of 5 words.
    v6[0] = 0x65;
    EXPECT_EQ(proc_v4(v6.data(), v6.size(), 0x1234, 7, &recv, nullptr), 0);
    auto tcp = good;
    // Protocol 6 is TCP, not ICMP.
    tcp[9] = 6;
    EXPECT_EQ(proc_v4(tcp.data(), tcp.size(), 0x1234, 7, &recv, nullptr), 0);
    auto short_ihl = good;
    // A header length of 4 words (16 bytes) is below the 20-byte IPv4 minimum.
    short_ihl[0] = 0x44;
    EXPECT_EQ(proc_v4(short_ihl.data(), short_ihl.size(), 0x1234, 7, &recv, nullptr), 0);
    auto long_ihl = good;
    long_ihl[0] = 0x4F; // a 60-byte header: the message read there is not ours
    EXPECT_EQ(proc_v4(long_ihl.data(), long_ihl.size(), 0x1234, 7, &recv, nullptr), 0);
    // A null buffer of length zero is refused.
    EXPECT_EQ(proc_v4(nullptr, 0, 0x1234, 7, &recv, nullptr), 0);
}
