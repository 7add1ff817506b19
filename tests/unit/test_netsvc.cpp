// SNTP answer checks, the firewall rule sets (checked by iptables-restore
// --test when it can run), and the dynamic-DNS client's readers, Base64 and
// glue errors. The clients against real servers are in
// tests/integration/test_netsvc_*.
#include "ddns.h"
#include "dyndns.h"
#include "firewall.h"
#include "netsvc_answers.h"
#include "netio.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <tuple>
#include <vector>

namespace
{
// ---- SNTP ---------------------------------------------------------------------------------
struct Answer
{
    uint8_t b[48] = {};
    Answer(uint8_t first = 0x1C, uint8_t stratum = 2, uint64_t origin = 0x1122334455667788ull,
           uint32_t tx_seconds = 0xE8000000u)
    {
        b[0] = first;
        b[1] = stratum;
        for (int i = 0; i < 8; ++i)
            b[24 + i] = static_cast<uint8_t>(origin >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i)
            b[40 + i] = static_cast<uint8_t>(tx_seconds >> (24 - 8 * i));
    }
};

TEST(Sntp, AnswersAreTakenOnlyWhenTheyMatchTheRequestAndComeFromASyncedServer)
{
    const uint64_t origin = 0x1122334455667788ull;
    struct Case
    {
        const char *what;
        Answer a;
        size_t len;
        bool ok;
    } cases[] = {
        {"server answer", Answer(), 48, true},
        {"leap second pending", Answer(0x5C), 48, true},
        {"too short", Answer(), 47, false},
        {"client mode", Answer(0x1B), 48, false},
        {"broadcast mode", Answer(0x1D), 48, false},
        {"unsynchronised", Answer(0xDC), 48, false},
        {"kiss of death", Answer(0x1C, 0), 48, false},
        {"stratum 16", Answer(0x1C, 16), 48, false},
        {"wrong origin", Answer(0x1C, 2, origin + 1), 48, false},
        {"no origin", Answer(0x1C, 2, 0), 48, false},
        {"transmit seconds 0", Answer(0x1C, 2, origin, 0), 48, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        uint32_t seconds = 0;
        EXPECT_EQ(SNTP_CheckAnswer(c.a.b, c.len, origin, &seconds), c.ok);
        if (c.ok)
        {
            EXPECT_EQ(seconds, 0xE8000000u);
        }
    }
}

// ---- firewall -----------------------------------------------------------------------------
class Firewall : public DeviceRootTest
{
  protected:
    INIT_VAL rec{};
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        ResetRecord();
    }
    void ResetRecord()
    {
        INI_BuildStaticDefaults(&rec);
        rec.NET_DSCP = 46;
        rec.NET_SSH_ENABLE = 0;
        rec.NET_SSH_PORT = 22;
        rec.NET_HTTPPORT = 80;
        rec.NET_HTTPSPORT = 443;
        rec.NET_RTSPPORT = 8554;
        rec.NET_IP_FILTER_ENABLE = 0;
        rec.NET_IP_FILTER_TYPE = 0;
        std::memset(rec.NET_IP_FILTER_RULES, 0, sizeof rec.NET_IP_FILTER_RULES);
    }
    void Entry(int i, int used, const char *addr, int prefix)
    {
        uint8_t *e = rec.NET_IP_FILTER_RULES + 12 * i;
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, addr, &a), 1);
        std::memcpy(e, &used, 4);
        std::memcpy(e + 4, &a.s_addr, 4);
        std::memcpy(e + 8, &prefix, 4);
    }
    // The rules through the loader's own check, inside a network namespace of
    // this test (so the host's tables are never read or changed). Empty when it
    // cannot run here; else "ok" or the loader's complaint.
    std::string LoaderCheck(const std::string &rules, bool v6)
    {
        if (geteuid() != 0 || std::system("command -v iptables-restore >/dev/null 2>&1") != 0)
            return "";
        std::string path = root + (v6 ? "/check6.rules" : "/check.rules");
        FILE *f = std::fopen(path.c_str(), "w");
        std::fputs(rules.c_str(), f);
        std::fclose(f);
        if (std::system("unshare -n true 2>/dev/null") != 0)
            return "";
        std::string cmd = std::string("unshare -n ") + (v6 ? "ip6tables-restore" : "iptables-restore") +
                          " --test " + path + " >" + root + "/check.out 2>&1";
        int st = std::system(cmd.c_str());
        return st == 0 ? "ok" : ReadFile(root + "/check.out");
    }
};

TEST_F(Firewall, DefaultRuleSetOpensTheServicePortsAndMarksMediaWithTheDscpValue)
{
    std::string v4 = FW_BuildRules(rec, false);
    EXPECT_EQ(v4, "*raw\n:PREROUTING ACCEPT\n:OUTPUT ACCEPT\nCOMMIT\n"
                  "*nat\n:PREROUTING ACCEPT\n:INPUT ACCEPT\n:OUTPUT ACCEPT\n:POSTROUTING ACCEPT\nCOMMIT\n"
                  "*mangle\n:PREROUTING ACCEPT\n:INPUT ACCEPT\n:OUTPUT ACCEPT\n:POSTROUTING ACCEPT\n:dscp_mark -\n"
                  "-A OUTPUT -j dscp_mark\n"
                  "-A dscp_mark -p udp -m udp --sport 64702:64800 -j DSCP --set-dscp 0x2e\n"
                  "-A dscp_mark -p tcp -m tcp --sport 8554 -j DSCP --set-dscp 0x2e\n"
                  "COMMIT\n"
                  "*filter\n:INPUT ACCEPT\n:FORWARD ACCEPT\n:OUTPUT ACCEPT\n"
                  "-A INPUT -i lo -j ACCEPT\n"
                  "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
                  "-A INPUT -p tcp -m tcp --dport 80 -j ACCEPT\n"
                  "-A INPUT -p tcp -m tcp --dport 443 -j ACCEPT\n"
                  "-A INPUT -p tcp -m tcp --dport 8554 -j ACCEPT\n"
                  "-A INPUT -p tcp -m tcp --dport 81 -j ACCEPT\n"
                  "-A INPUT -p tcp -m tcp --dport 4000 -j ACCEPT\n"
                  "-A INPUT -p tcp -m tcp --dport 49152 -j ACCEPT\n"
                  "-A INPUT -p tcp -j DROP\n"
                  "COMMIT\n");
    std::string v6 = FW_BuildRules(rec, true);
    EXPECT_EQ(v6.find("*raw"), std::string::npos);
    EXPECT_EQ(v6.find("*nat"), std::string::npos);
    EXPECT_EQ(v6.substr(v6.find("*mangle")), v4.substr(v4.find("*mangle")));
}

TEST_F(Firewall, SshAndSourceFilterVariantsAllPassTheLoadersCheck)
{
    struct Case
    {
        const char *what;
        int ssh, filter, type;
        std::vector<std::tuple<int, const char *, int>> entries;
        std::vector<std::string> present, absent;
        std::string v6_chain; // the closing rule of the IPv6 chain ("" none)
    } cases[] = {
        {"ssh on", 1, 0, 0, {}, {"--dport 22 -j ACCEPT"}, {":ip_filter -"}, ""},
        {"ssh off", 0, 0, 0, {}, {}, {"--dport 22 "}, ""},
        {"allow list",
         0,
         1,
         1,
         {{1, "192.0.2.0", 24}, {0, "198.51.100.0", 24}, {1, "203.0.113.9", 40}, {1, "203.0.113.7", 32}},
         {":ip_filter -\n", "-A INPUT -j ip_filter\n",
          "-A ip_filter -s 192.0.2.0/24 -j RETURN\n-A ip_filter -s 203.0.113.7/32 -j RETURN\n-A ip_filter -j DROP\n"},
         {"198.51.100.0", "203.0.113.9"},
         "-A ip_filter -j DROP\n"},
        {"deny list", 0, 1, 0, {{1, "192.0.2.0", 24}, {1, "10.1.2.3", -1}},
         {"-A ip_filter -s 192.0.2.0/24 -j DROP\n-A ip_filter -j RETURN\n"}, {"10.1.2.3"}, "-A ip_filter -j RETURN\n"},
        {"empty deny list", 0, 1, 0, {}, {":ip_filter -\n-A INPUT -i lo -j ACCEPT\n-A INPUT -j ip_filter\n",
                                          "-A INPUT -p tcp -j DROP\n-A ip_filter -j RETURN\nCOMMIT\n"}, {}, ""},
        {"unknown type", 0, 1, 7, {{1, "192.0.2.0", 24}}, {":ip_filter -\n", "-A INPUT -p tcp -j DROP\nCOMMIT\n"},
         {"-A ip_filter"}, ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        ResetRecord();
        rec.NET_SSH_ENABLE = static_cast<uint8_t>(c.ssh);
        rec.NET_IP_FILTER_ENABLE = static_cast<uint32_t>(c.filter);
        rec.NET_IP_FILTER_TYPE = static_cast<uint32_t>(c.type);
        for (size_t i = 0; i < c.entries.size(); ++i)
            Entry(static_cast<int>(i), std::get<0>(c.entries[i]), std::get<1>(c.entries[i]), std::get<2>(c.entries[i]));
        std::string v4 = FW_BuildRules(rec, false), v6 = FW_BuildRules(rec, true);
        for (const std::string &p : c.present)
            EXPECT_NE(v4.find(p), std::string::npos) << p << "\n" << v4;
        for (const std::string &p : c.absent)
            EXPECT_EQ(v4.find(p), std::string::npos) << p << "\n" << v4;
        EXPECT_EQ(v6.find("-A ip_filter -s"), std::string::npos) << v6;
        if (!c.v6_chain.empty())
        {
            EXPECT_NE(v6.find(c.v6_chain), std::string::npos) << v6;
        }
        for (bool six : {false, true})
        {
            std::string r = LoaderCheck(six ? v6 : v4, six);
            if (r.empty())
                GTEST_SKIP() << "iptables-restore cannot run here";
            EXPECT_EQ(r, "ok") << (six ? v6 : v4);
        }
    }
}

TEST_F(Firewall, InitFirewallWritesBothFilesAndLoadsThemAsArgumentVectors)
{
    gInitVal = rec;
    ASSERT_EQ(init_firewall(), 0);
    EXPECT_EQ(ReadFile(root + "/tmp/firewall.rules"), FW_BuildRules(rec, false));
    EXPECT_EQ(ReadFile(root + "/tmp/firewall6.rules"), FW_BuildRules(rec, true));
    auto cmds = RecordedCommands(root);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], (CmdArgs{"iptables-restore", root + "/tmp/firewall.rules"}));
    EXPECT_EQ(cmds[1], (CmdArgs{"ip6tables-restore", root + "/tmp/firewall6.rules"}));

    // A loader failure is reported, not taken for success.
    CMD_SetEmulation("ip6tables-restore", [](const CmdArgs &, std::string *) { return 2; });
    EXPECT_EQ(init_firewall(), -1);
    CMD_ClearEmulation("ip6tables-restore");

    ASSERT_EQ(update_qos_dscp(10), 0);
    cmds = RecordedCommands(root);
    ASSERT_GE(cmds.size(), 6u);
    EXPECT_EQ(cmds[cmds.size() - 4], (CmdArgs{"iptables", "-t", "mangle", "-A", "dscp_mark", "-p", "tcp", "-m", "tcp",
                                              "--sport", "8554", "-j", "DSCP", "--set-dscp", "0xa"}));
}

// ---- dynamic DNS --------------------------------------------------------------------------
TEST(DynDns, CheckIpAnswersYieldTheFirstValidDottedQuad)
{
    struct Case
    {
        const char *answer;
        const char *ip; // nullptr: none
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>Current IP Address: 192.0.2.7</body></html>",
         "192.0.2.7"},
        {"HTTP/1.0 200 OK\r\n\r\nCurrent IP Address: 0.1.2.3", nullptr},
        {"Current IP Address: 256.1.2.3 then 10.0.0.1", "56.1.2.3"},
        {"IP Address: 1.2.3", nullptr},
        {"IP Address: 99999999999999999999.1.2.3", "99.1.2.3"}, // each digit starts a new try
        {"", nullptr},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.answer);
        char out[16] = {};
        EXPECT_EQ(dyndns_find_ip(c.answer, out), c.ip != nullptr);
        if (c.ip)
        {
            EXPECT_STREQ(out, c.ip);
        }
    }
}

TEST(DynDns, Base64OfCredentialsAndItsLimits)
{
    struct Case
    {
        const char *in, *out;
    } cases[] = {{"user:pass", "dXNlcjpwYXNz"}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
                 {"", nullptr},                {"\xC3\xA9t\xC3\xA9", nullptr}};
    for (const Case &c : cases)
    {
        char *e = b64encode(c.in);
        if (c.out)
        {
            EXPECT_STREQ(e, c.out);
        }
        else
        {
            EXPECT_EQ(e, nullptr);
        }
        std::free(e);
    }
}

TEST(DynDns, GlueRefusesASecondContextOverlongHostNamesAndMissingContexts)
{
    uint32_t ip = 0;
    EXPECT_EQ(dyndns_check_ip(&ip), RC_DYNDNS_NO_CONTEXT);
    EXPECT_EQ(dyndns_term(), RC_DYNDNS_NO_CONTEXT);
    ASSERT_EQ(dyndns_init("127.0.0.1", 80, "user", "pass"), 0);
    EXPECT_EQ(dyndns_init("127.0.0.2", 81, "other", "x"), RC_DYNDNS_CONTEXT_EXISTS);
    EXPECT_EQ(dyndns_updtate_ip(std::string(261, 'h').c_str(), htonl(0x7F000001)), RC_DYNDNS_BUFFER_TOO_SMALL_FIELD);
    EXPECT_EQ(dyndns_term(), 0);
    EXPECT_EQ(dyndns_init("127.0.0.1", 80, std::string(51, 'u').c_str(), "p"), RC_DYNDNS_BUFFER_TOO_SMALL_FIELD);
    EXPECT_EQ(dyndns_term(), 0);
}

TEST(Ddns, AnswerFieldsAndDomainNamesFromTheService)
{
    char out[32];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(http_get("HTTP/1.0 200 OK\r\n\r\nRespond=1\r\nDNAME=cam.example.org\r\n", "DNAME=", out, 31), 16);
    EXPECT_EQ(std::string(out, 16), "cam.example.org\r");
    EXPECT_EQ(out[16], '#'); // no terminator added
    EXPECT_EQ(http_get("Respond=1", "Respond=", out, 31), 0);    // no LF
    EXPECT_EQ(http_get("x\nRespond=12345\n", "Respond=", out, 3), 3); // cut to size
    EXPECT_EQ(http_get("nothing\n", "DNAME=", out, 31), 0);

    for (const char *ok : {"cam.example.org", "a", "my-cam_01.ddns.example"})
        EXPECT_TRUE(DDNS_ValidDomain(ok)) << ok;
    const std::string too_long(64, 'a');
    for (const char *bad : {"", "a b", "x\x1b[2J", "name\r", "<script>", too_long.c_str()})
        EXPECT_FALSE(DDNS_ValidDomain(bad)) << bad;
}

TEST(Ddns, HostNamesAreEncodedForRequestLines)
{
    EXPECT_EQ(NETIO_UrlEncode("cam.example.org"), "cam.example.org");
    EXPECT_EQ(NETIO_UrlEncode("a b&c=d\r\nHost: x"), "a%20b%26c%3Dd%0D%0AHost%3A%20x");
}

// One connection on 127.0.0.1: reads the request until the client pauses,
// answers and closes.
struct OneShotServer
{
    int fd = -1;
    uint16_t port = 0;
    std::string request;
    std::thread th;
    explicit OneShotServer(std::string answer)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        th = std::thread(
            [this, answer]
            {
                int c = accept(fd, nullptr, nullptr);
                if (c < 0)
                    return;
                char buf[4096];
                pollfd p{c, POLLIN, 0};
                while (poll(&p, 1, 500) > 0)
                {
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    request.append(buf, static_cast<size_t>(n));
                }
                send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                close(c);
            });
    }
    ~OneShotServer()
    {
        shutdown(fd, SHUT_RDWR);
        if (th.joinable())
            th.join();
        close(fd);
    }
};

TEST(Ddns, MakersProtocolRequestsOnTheWire)
{
    DDNS_CONFIG cfg{};
    std::snprintf(cfg.server, sizeof cfg.server, "127.0.0.1");
    std::snprintf(cfg.hostname, sizeof cfg.hostname, "cam.example.org");
    std::snprintf(cfg.model, sizeof cfg.model, "QS5503 TR");
    const uint8_t mac[6] = {0x00, 0x1C, 0x63, 0xD6, 0x00, 0x01};
    std::memcpy(cfg.mac, mac, 6);
    {
        OneShotServer srv("HTTP/1.0 200 OK\r\n\r\ngood 198.51.100.7\n");
        ASSERT_NE(srv.port, 0);
        cfg.port = srv.port;
        ASSERT_EQ(ddns_init(&cfg, 0), 0);
        EXPECT_EQ(ddns_init(&cfg, 0), DDNS_ERR_STARTED);
        EXPECT_EQ(ddns_inner_update_ip2("198.51.100.7"), 0);
        EXPECT_EQ(srv.request, "GET /nic/update?mode=0&hostname=001C63D60001&myip=198.51.100.7&platform=linux"
                               "&email=cam.example.org&devicemodel=QS5503%20TR HTTP/1.0\r\nAccept: */*\r\n"
                               "Content-Length: 0\r\nAccept-Language: en-us\r\nConnection: Keep-Alive\r\n"
                               "Content-Type: application/x-www-form-urlencoded\r\n\r\n\r\n");
        EXPECT_EQ(http_server_is_available("127.0.0.1", srv.port), 0);
    }
    {
        OneShotServer srv("HTTP/1.0 200 OK\r\n\r\nRespond=1\r\nDNAME=cam01.ddns.example.com\r\n");
        ddns_term();
        cfg.port = srv.port;
        ASSERT_EQ(ddns_init(&cfg, 0), 0);
        char name[64];
        EXPECT_EQ(ddns_get_mydomainname(name, 10), DDNS_ERR_ARGUMENT); // longer than the caller's buffer
    }
    {
        OneShotServer srv("HTTP/1.0 200 OK\r\n\r\nRespond=1\r\nDNAME=cam01.ddns.example.com\r\n");
        ddns_term();
        cfg.port = srv.port;
        ASSERT_EQ(ddns_init(&cfg, 0), 0);
        char name[64];
        EXPECT_EQ(ddns_get_mydomainname(name, sizeof name), 0);
        EXPECT_STREQ(name, "cam01.ddns.example.com");
        EXPECT_EQ(srv.request.substr(srv.request.size() - 46), "\r\n\r\ncommand=getDomainName&MAC=0:1c:63:d6:0:1\r\n");
    }
    {
        OneShotServer srv("HTTP/1.0 200 OK\r\n\r\nRespond=1\r\n"); // no address in the answer
        ddns_term();
        cfg.port = srv.port;
        ASSERT_EQ(ddns_init(&cfg, 0), 0);
        EXPECT_EQ(ddns_inner_update_ip2("198.51.100.7"), DDNS_ERR_UPDATE_REFUSED);
    }
    ddns_term();
    EXPECT_EQ(ddns_inner_update_ip2("198.51.100.7"), DDNS_ERR_NOT_STARTED);
    EXPECT_EQ(http_server_is_available("127.0.0.1", 1), DDNS_ERR_CONNECT);
}

// The manager reports a start thread it could not make as a failure, so that the
// applier does not take the new DDNS settings for applied.
TEST(Ddns, ManagerReportsAStartThreadThatCannotBeMade)
{
    INIT_VAL rec{};
    INI_BuildStaticDefaults(&rec);
    rec.NET_DDNSREGISTER = 2; // the DynDNS client
    gInitVal = rec;
    DDNSMAN_SetThreadCreate([](pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; });
    EXPECT_EQ(DDNSMAN_Init(), -1);
    EXPECT_EQ(DDNSMAN_GetStatus(), -1);
    DDNSMAN_SetThreadCreate(nullptr);
    rec.NET_DDNSREGISTER = 0; // off: nothing to start, nothing failed
    gInitVal = rec;
    EXPECT_EQ(DDNSMAN_Init(), 0);
    ddns_term();
}
} // namespace
