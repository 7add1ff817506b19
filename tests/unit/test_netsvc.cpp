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
#include <cerrno>
#include <chrono>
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
    // The 48-byte SNTP reply that SNTP_CheckAnswer reads. All bytes start at zero, so only the
    // fields set below differ between cases.
    uint8_t b[48] = {};
    // The defaults make a reply that must be accepted. 0x1C is leap indicator 0, version 3, mode 4
    // (server); the stratum is 2; the origin and the transmit seconds are nonzero. Each case
    // changes one of these.
    Answer(uint8_t first = 0x1C, uint8_t stratum = 2, uint64_t origin = 0x1122334455667788ull,
           uint32_t tx_seconds = 0xE8000000u)
    {
        b[0] = first;
        b[1] = stratum;
        // The origin timestamp goes to bytes 24..31, most significant byte first, as NTP orders
        // it. With the default origin, i = 0 shifts by 56 and stores 0x11, and i = 7 stores 0x88.
        for (int i = 0; i < 8; ++i)
            b[24 + i] = static_cast<uint8_t>(origin >> (56 - 8 * i));
        // The transmit timestamp seconds go to bytes 40..43, big-endian. The fraction in bytes
        // 44..47 stays zero.
        for (int i = 0; i < 4; ++i)
            b[40 + i] = static_cast<uint8_t>(tx_seconds >> (24 - 8 * i));
    }
};

TEST(Sntp, AnswersAreTakenOnlyWhenTheyMatchTheRequestAndComeFromASyncedServer)
{
    // Must equal Answer's default origin, so that only the "wrong origin" and "no origin" cases
    // fail to match.
    const uint64_t origin = 0x1122334455667788ull;
    // Each case gives a name, the reply, the length handed to the check, and whether the reply
    // must be accepted. The length lets "too short" reuse a full 48-byte buffer. A pending leap
    // second is accepted, but leap indicator 3 is refused. Stratum 0 and stratum 16 are refused,
    // and so is a transmit time of 0.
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
        // The seconds are only compared when the reply is accepted. The test makes no claim about
        // them on refusal.
        EXPECT_EQ(SNTP_CheckAnswer(c.a.b, c.len, origin, &seconds), c.ok);
        if (c.ok)
        {
            // An accepted reply yields the transmit seconds field unchanged, which here is the
            // default 0xE8000000.
            EXPECT_EQ(seconds, 0xE8000000u);
        }
    }
}

// ---- firewall -----------------------------------------------------------------------------
class Firewall : public DeviceRootTest
{
  protected:
    // The settings record the rules are built from. ResetRecord refills it, so values do not leak
    // from one case into the next.
    INIT_VAL rec{};
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        ResetRecord();
    }
    void ResetRecord()
    {
        // Starts from the static defaults, then pins every field the expected rule text depends
        // on. A change to the defaults then cannot change these expectations.
        INI_BuildStaticDefaults(&rec);
        // A DSCP of 46 appears in the rules as --set-dscp 0x2e.
        rec.NET_DSCP = 46;
        rec.NET_SSH_ENABLE = 0;
        rec.NET_SSH_PORT = 22;
        rec.NET_HTTPPORT = 80;
        rec.NET_HTTPSPORT = 443;
        rec.NET_RTSPPORT = 8554;
        rec.NET_IP_FILTER_ENABLE = 0;
        rec.NET_IP_FILTER_TYPE = 0;
        // Zeroed rules leave every filter entry unused until Entry fills one.
        std::memset(rec.NET_IP_FILTER_RULES, 0, sizeof rec.NET_IP_FILTER_RULES);
    }
    void Entry(int i, int used, const char *addr, int prefix)
    {
        // Each filter entry takes 12 bytes: a 4-byte used flag, the IPv4 address in network byte
        // order from inet_pton, then a 4-byte prefix length. The two ints are in host order. For
        // example, entry 2 starts at byte 24.
        uint8_t *e = rec.NET_IP_FILTER_RULES + 12 * i;
        in_addr a{};
        // A malformed address stops the helper before any byte of the entry is written.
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
        // Without root, or without iptables-restore, the check cannot run. The empty result tells
        // the caller to skip.
        if (geteuid() != 0 || std::system("command -v iptables-restore >/dev/null 2>&1") != 0)
            return "";
        // The IPv4 and IPv6 sets go to separate files under the test's root directory.
        std::string path = root + (v6 ? "/check6.rules" : "/check.rules");
        FILE *f = std::fopen(path.c_str(), "w");
        std::fputs(rules.c_str(), f);
        std::fclose(f);
        // Probes whether unshare -n can make a network namespace here. If it cannot, the check is
        // skipped.
        if (std::system("unshare -n true 2>/dev/null") != 0)
            return "";
        // --test makes the loader parse and check the rules without committing them. unshare -n
        // runs it in a fresh network namespace. Both stdout and stderr go to check.out, so the
        // loader's complaint can be returned.
        std::string cmd = std::string("unshare -n ") + (v6 ? "ip6tables-restore" : "iptables-restore") +
                          " --test " + path + " >" + root + "/check.out 2>&1";
        int st = std::system(cmd.c_str());
        // Exit status 0 means the loader accepted the set. Otherwise the captured output is the
        // result.
        return st == 0 ? "ok" : ReadFile(root + "/check.out");
    }
};

TEST_F(Firewall, DefaultRuleSetOpensTheServicePortsAndMarksMediaWithTheDscpValue)
{
    // Pins the whole IPv4 text for the reset record. The raw and nat tables are empty. The mangle
    // chain marks UDP source ports 64702..64800 and the RTSP port 8554 with DSCP 46. The filter
    // accepts loopback, established traffic and the listed TCP ports, then drops all other TCP.
    // With SSH off, port 22 is absent.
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
    // The IPv6 set leaves out raw and nat. From *mangle on, it must match the IPv4 text byte for
    // byte.
    std::string v6 = FW_BuildRules(rec, true);
    EXPECT_EQ(v6.find("*raw"), std::string::npos);
    EXPECT_EQ(v6.find("*nat"), std::string::npos);
    EXPECT_EQ(v6.substr(v6.find("*mangle")), v4.substr(v4.find("*mangle")));
}

TEST_F(Firewall, SshAndSourceFilterVariantsAllPassTheLoadersCheck)
{
    // Each case sets SSH, the filter switch and the filter type, and lists text that must or must
    // not appear in the IPv4 set. In the allow list (type 1), entries with used 0 or prefix 40 are
    // left out, and listed sources RETURN before a final DROP. The deny list (type 0) drops listed
    // sources, leaves out prefix -1 and ends with RETURN. Type 7 makes the chain but puts no rules
    // in it.
    struct Case
    {
        const char *what;
        int ssh, filter, type;
        // Each entry is a (used flag, address, prefix) triple, written by Entry at its index.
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
        // Resets before each case. Entry writes only the indices a case names, so a longer earlier
        // list would otherwise leave entries behind.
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
        // Source rules never appear in the IPv6 set, since the entries hold IPv4 addresses. Only
        // the chain's closing rule may appear there.
        EXPECT_EQ(v6.find("-A ip_filter -s"), std::string::npos) << v6;
        if (!c.v6_chain.empty())
        {
            EXPECT_NE(v6.find(c.v6_chain), std::string::npos) << v6;
        }
        // Both sets go through the loader. The first set that cannot be checked skips the whole
        // test, including any later cases.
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
    // init_firewall reads the global record, so the fixture's record is copied into it first.
    gInitVal = rec;
    ASSERT_EQ(init_firewall(), 0);
    // The files under root hold exactly what FW_BuildRules gives for the same record.
    EXPECT_EQ(ReadFile(root + "/tmp/firewall.rules"), FW_BuildRules(rec, false));
    EXPECT_EQ(ReadFile(root + "/tmp/firewall6.rules"), FW_BuildRules(rec, true));
    // Exactly two loader runs are recorded as argument vectors, IPv4 first.
    auto cmds = RecordedCommands(root);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], (CmdArgs{"iptables-restore", root + "/tmp/firewall.rules"}));
    EXPECT_EQ(cmds[1], (CmdArgs{"ip6tables-restore", root + "/tmp/firewall6.rules"}));

    // A loader failure is reported, not taken for success.
    CMD_SetEmulation("ip6tables-restore", [](const CmdArgs &, std::string *) { return 2; });
    // The emulated ip6tables-restore exits with 2. init_firewall then returns -1, even though the
    // IPv4 load went through.
    EXPECT_EQ(init_firewall(), -1);
    // Removes the emulation, so the commands below are not failed by it.
    CMD_ClearEmulation("ip6tables-restore");

    // After a DSCP change to 10, the TCP 8554 marking rule with --set-dscp 0xa must be fourth from
    // the end of the recorded commands.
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
        // 16 bytes hold the longest dotted quad, 15 characters, plus its terminator.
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
    // Standard Base64 with = padding. One input byte gives two characters plus "==", two bytes
    // give three characters plus "=", and three bytes give four characters with no padding. The
    // empty input and the non-ASCII input here both make b64encode return null.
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
        // The result is heap memory owned by the caller. Freeing null does nothing, so both
        // branches end here.
        std::free(e);
    }
}

TEST(DynDns, GlueRefusesASecondContextOverlongHostNamesAndMissingContexts)
{
    uint32_t ip = 0;
    // Before dyndns_init there is no context, so both calls report that.
    EXPECT_EQ(dyndns_check_ip(&ip), RC_DYNDNS_NO_CONTEXT);
    EXPECT_EQ(dyndns_term(), RC_DYNDNS_NO_CONTEXT);
    ASSERT_EQ(dyndns_init("127.0.0.1", 80, "user", "pass"), 0);
    // Only one context may exist at a time, so a second init is refused.
    EXPECT_EQ(dyndns_init("127.0.0.2", 81, "other", "x"), RC_DYNDNS_CONTEXT_EXISTS);
    // A 261-character host name does not fit the context's field.
    EXPECT_EQ(dyndns_updtate_ip(std::string(261, 'h').c_str(), htonl(0x7F000001)), RC_DYNDNS_BUFFER_TOO_SMALL_FIELD);
    EXPECT_EQ(dyndns_term(), 0);
    // A 51-character user name is too long. Yet the following dyndns_term returns 0 rather than
    // NO_CONTEXT, so the failed init still leaves a context that must be ended.
    EXPECT_EQ(dyndns_init("127.0.0.1", 80, std::string(51, 'u').c_str(), "p"), RC_DYNDNS_BUFFER_TOO_SMALL_FIELD);
    EXPECT_EQ(dyndns_term(), 0);
}

TEST(DynDns, PlatformShims)
{
    uint32_t be = 0;
    EXPECT_EQ(os_convert_ip_to_inet_addr(&be, "192.0.2.7"), 0);
    EXPECT_EQ(be, htonl(0xC0000207));
    // Three parts are not an address.
    EXPECT_EQ(os_convert_ip_to_inet_addr(&be, "192.0.2"), RC_OS_INVALID_IP_ADDRESS);
    EXPECT_EQ(os_ip_support_startup(), 0);
    EXPECT_EQ(os_ip_support_cleanup(), 0);
    // The error of the last failed socket call.
    EXPECT_LT(socket(-1, SOCK_STREAM, 0), 0);
    // Address family -1 is invalid, so socket fails and sets errno. errno is read at once, before
    // another call can change it.
    const int expected = errno;
    EXPECT_NE(expected, 0);
    EXPECT_EQ(os_get_socket_error(), expected);
    EXPECT_LT(send(-1, "x", 1, 0), 0);
    // A send on descriptor -1 replaces the earlier error with EBADF.
    EXPECT_EQ(os_get_socket_error(), EBADF);
    // A sleep lasts at least what it was asked for; nothing to wait for 0 or less.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(os_sleep_ms(30), 0);
    // steady_clock is used so that a wall-clock change cannot shorten or stretch the measured
    // time.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    EXPECT_EQ(os_sleep_ms(0), 0);
    EXPECT_EQ(os_sleep_ms(-5), 0);
}

TEST(Ddns, AnswerFieldsAndDomainNamesFromTheService)
{
    char out[32];
    // Filling the buffer with '#' shows which bytes http_get wrote.
    std::memset(out, '#', sizeof out);
    // http_get copies the text after the key up to, but not including, the next LF, so the CR
    // before the LF is kept. The 15 name characters plus the CR make 16, which is the return
    // value.
    EXPECT_EQ(http_get("HTTP/1.0 200 OK\r\n\r\nRespond=1\r\nDNAME=cam.example.org\r\n", "DNAME=", out, 31), 16);
    EXPECT_EQ(std::string(out, 16), "cam.example.org\r");
    EXPECT_EQ(out[16], '#'); // no terminator added
    // Without an LF after the key, nothing is copied and 0 is returned.
    EXPECT_EQ(http_get("Respond=1", "Respond=", out, 31), 0);    // no LF
    // With a limit of 3, only "123" is copied, and the count equals the limit.
    EXPECT_EQ(http_get("x\nRespond=12345\n", "Respond=", out, 3), 3); // cut to size
    // A key that does not occur also gives 0.
    EXPECT_EQ(http_get("nothing\n", "DNAME=", out, 31), 0);

    // Letters, digits, dots, hyphens and underscores pass.
    for (const char *ok : {"cam.example.org", "a", "my-cam_01.ddns.example"})
        EXPECT_TRUE(DDNS_ValidDomain(ok)) << ok;
    const std::string too_long(64, 'a');
    // Refused: the empty name, a space, an escape sequence, a trailing CR, angle brackets, and a
    // 64-character name.
    for (const char *bad : {"", "a b", "x\x1b[2J", "name\r", "<script>", too_long.c_str()})
        EXPECT_FALSE(DDNS_ValidDomain(bad)) << bad;
}

TEST(Ddns, HostNamesAreEncodedForRequestLines)
{
    EXPECT_EQ(NETIO_UrlEncode("cam.example.org"), "cam.example.org");
    // Dots stay as they are, while space, &, =, CR, LF and colon are percent-encoded. A host name
    // therefore cannot end the request line early or add header lines.
    EXPECT_EQ(NETIO_UrlEncode("a b&c=d\r\nHost: x"), "a%20b%26c%3Dd%0D%0AHost%3A%20x");
}

// One connection on 127.0.0.1: reads the request until the client pauses,
// answers and closes.
struct OneShotServer
{
    // The listening socket, which the destructor closes.
    int fd = -1;
    // Stays 0 when bind, listen or getsockname fails, and tests check it before use.
    uint16_t port = 0;
    // Everything the client sent, appended by the server thread.
    std::string request;
    std::thread th;
    explicit OneShotServer(std::string answer)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then
        // reads back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        // The thread captures answer by copy, because the constructor's parameter ends when the
        // constructor returns.
        th = std::thread(
            [this, answer]
            {
                int c = accept(fd, nullptr, nullptr);
                if (c < 0)
                    return;
                char buf[4096];
                pollfd p{c, POLLIN, 0};
                // Reading stops after 500 ms with no data, or when the peer closes or recv fails.
                // A request is therefore taken as whole only once the client has been quiet for
                // that long.
                while (poll(&p, 1, 500) > 0)
                {
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    request.append(buf, static_cast<size_t>(n));
                }
                // MSG_NOSIGNAL stops a client that has already gone from raising SIGPIPE in the
                // test process.
                send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                close(c);
            });
    }
    ~OneShotServer()
    {
        // Shutting down the listener makes an accept that is still waiting return, so the join
        // below does not block when no client ever connected.
        shutdown(fd, SHUT_RDWR);
        if (th.joinable())
            th.join();
        close(fd);
    }
};

TEST(Ddns, MakersProtocolRequestsOnTheWire)
{
    // A zero-initialised config; only the fields the requests use are set.
    DDNS_CONFIG cfg{};
    std::snprintf(cfg.server, sizeof cfg.server, "127.0.0.1");
    std::snprintf(cfg.hostname, sizeof cfg.hostname, "cam.example.org");
    std::snprintf(cfg.model, sizeof cfg.model, "QS5503 TR");
    // The MAC identifies the device in both kinds of request below.
    const uint8_t mac[6] = {0x00, 0x1C, 0x63, 0xD6, 0x00, 0x01};
    std::memcpy(cfg.mac, mac, 6);
    {
        OneShotServer srv("HTTP/1.0 200 OK\r\n\r\ngood 198.51.100.7\n");
        ASSERT_NE(srv.port, 0);
        cfg.port = srv.port;
        // A second ddns_init while the client is started is refused. Each later block therefore
        // calls ddns_term first.
        ASSERT_EQ(ddns_init(&cfg, 0), 0);
        EXPECT_EQ(ddns_init(&cfg, 0), DDNS_ERR_STARTED);
        EXPECT_EQ(ddns_inner_update_ip2("198.51.100.7"), 0);
        // The update request names the device by its MAC as twelve upper-case hex digits. It
        // carries the configured host name in email and the model with its space encoded. It has
        // no Host line and ends with an extra CRLF after the blank line.
        EXPECT_EQ(srv.request, "GET /nic/update?mode=0&hostname=001C63D60001&myip=198.51.100.7&platform=linux"
                               "&email=cam.example.org&devicemodel=QS5503%20TR HTTP/1.0\r\nAccept: */*\r\n"
                               "Content-Length: 0\r\nAccept-Language: en-us\r\nConnection: Keep-Alive\r\n"
                               "Content-Type: application/x-www-form-urlencoded\r\n\r\n\r\n");
        // The listener stays open while srv lives, so a connection to its port succeeds and gives
        // 0.
        EXPECT_EQ(http_server_is_available("127.0.0.1", srv.port), 0);
    }
    {
        OneShotServer srv("HTTP/1.0 200 OK\r\n\r\nRespond=1\r\nDNAME=cam01.ddns.example.com\r\n");
        // Ends the client started in the previous block before starting it again with the new
        // port.
        ddns_term();
        cfg.port = srv.port;
        ASSERT_EQ(ddns_init(&cfg, 0), 0);
        char name[64];
        // The 22-character name plus its terminator needs more than the 10 bytes offered.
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
        // The request body is the command plus the MAC in lower-case hex with leading zeros
        // dropped. 46 is 4 bytes of CRLFs, plus the 40-byte body, plus its closing CRLF of 2.
        EXPECT_EQ(srv.request.substr(srv.request.size() - 46), "\r\n\r\ncommand=getDomainName&MAC=0:1c:63:d6:0:1\r\n");
    }
    {
        OneShotServer srv("HTTP/1.0 200 OK\r\n\r\nRespond=1\r\n"); // no address in the answer
        ddns_term();
        cfg.port = srv.port;
        ASSERT_EQ(ddns_init(&cfg, 0), 0);
        // A 200 reply without a line giving "good" and the address counts as refused, not as
        // success.
        EXPECT_EQ(ddns_inner_update_ip2("198.51.100.7"), DDNS_ERR_UPDATE_REFUSED);
    }
    ddns_term();
    // After ddns_term, an update is refused as not started.
    EXPECT_EQ(ddns_inner_update_ip2("198.51.100.7"), DDNS_ERR_NOT_STARTED);
    // Nothing is expected to listen on loopback port 1, so the connect fails.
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
    // The injected create function returns EAGAIN, as pthread_create does when it cannot make a
    // thread.
    DDNSMAN_SetThreadCreate([](pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; });
    EXPECT_EQ(DDNSMAN_Init(), -1);
    // The status agrees with the failed init.
    EXPECT_EQ(DDNSMAN_GetStatus(), -1);
    // nullptr removes the injected create function.
    DDNSMAN_SetThreadCreate(nullptr);
    rec.NET_DDNSREGISTER = 0; // off: nothing to start, nothing failed
    gInitVal = rec;
    EXPECT_EQ(DDNSMAN_Init(), 0);
    // Ends any DDNS client the inits may have started.
    ddns_term();
}
} // namespace

// ---- the stand-alone front end and the layers ---------------------------------------------
namespace
{
struct Ctx
{
    // Owned by Ctx: dyn_dns_construct makes it, and the destructor frees it with dyn_dns_destruct.
    DYNDNS_CONTEXT *c = nullptr;
    Ctx()
    {
        EXPECT_EQ(dyn_dns_construct(&c), 0);
        // Defaults are loaded first, so each parse changes only what its words name.
        EXPECT_EQ(get_default_config_data(c), 0);
    }
    ~Ctx() { dyn_dns_destruct(c); }
    // Takes words by value. argv points into this copy's strings, which live until get_config_data
    // returns.
    int parse(std::vector<std::string> words)
    {
        // The parser reads its options from argv[1] on, like main's arguments, so a program name
        // is put first.
        words.insert(words.begin(), "dyndns_client");
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        return get_config_data(c, static_cast<int>(argv.size()), argv.data());
    }
};

// Writes text to a new file under /tmp. mkstemp replaces the XXXXXX with a unique name, and the
// caller unlinks the returned path.
std::string temp_file(const std::string &text)
{
    char path[] = "/tmp/dyndns_cli_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return path;
}
} // namespace

TEST(DynDnsCli, InputTextIsSplitIntoOptionWords)
{
    // The first word of a line gets "--" unless it already starts with "-"; later words on the
    // line stay as they are. # starts a comment that runs to the end of the line. A backslash
    // keeps a following space or # inside the word. Tabs, CR and a NUL byte all separate words.
    struct Case
    {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"username joe\npassword se\\ cret # not this\n", {"--username", "joe", "--password", "se cret"}},
        {"# only a comment\n\n   \n", {}},
        {"-a cam.example.org\n--iterations\t1\r\n", {"-a", "cam.example.org", "--iterations", "1"}},
        {"alias a\\#b\nbackground", {"--alias", "a#b", "--background"}},
        {"ip_server_name host:81 /path two\n", {"--ip_server_name", "host:81", "/path", "two"}},
        {"verbose 1 # a \\ in a comment\nsyslog\n", {"--verbose", "1", "--syslog"}},
        {std::string("user\0name x\n", 12), {"--user", "name", "x"}},
    };
    for (auto &c : cases)
    {
        std::vector<std::string> words;
        EXPECT_EQ(dyn_dns_split_input(c.text.data(), c.text.size(), &words), 0) << c.text;
        EXPECT_EQ(words, c.words) << c.text;
    }
    std::vector<std::string> words;
    // A 249-character word fits the splitter's buffer. One character more fails the whole input
    // with RC_FILE_IO_OUT_OF_BUFFER, even though the lines around it are fine.
    std::string fits = "alias " + std::string(249, 'h') + "\n";
    EXPECT_EQ(dyn_dns_split_input(fits.data(), fits.size(), &words), 0);
    std::string over = "x\nalias " + std::string(250, 'h') + "\nnext\n";
    EXPECT_EQ(dyn_dns_split_input(over.data(), over.size(), &words), RC_FILE_IO_OUT_OF_BUFFER);
}

TEST(DynDnsCli, OptionsTakeTheirArgumentsAndRefuseBadOnes)
{
    // Most cases add a valid --alias, so the parse reaches the option under test instead of
    // failing for a missing host name.
    const std::vector<std::string> need = {"--alias", "cam.example.org"};
    auto with = [&](std::vector<std::string> w) {
        w.insert(w.end(), need.begin(), need.end());
        return w;
    };
    // An option that takes arguments consumes the next words, whatever they look like. A word
    // without "--" is unknown. Numbers must parse and must not be negative. A server port must be
    // nonzero and the host before it nonempty. User names or passwords of 51 characters, a
    // 260-character alias and a 1024-character log file are too long. An alias must come before a
    // comma.
    struct Case
    {
        std::vector<std::string> words;
        int rc;
    } cases[] = {
        {with({"--nope"}), RC_CMD_PARSER_INVALID_OPTION},
        {with({"username"}), RC_CMD_PARSER_INVALID_OPTION},
        {with({"--username"}), RC_CMD_PARSER_INVALID_OPTION},  // takes --alias as the name, then a stray word
        {{"--alias"}, RC_CMD_PARSER_INVALID_OPTION_ARGUMENT},
        {with({"--ip_server_name", "h"}), RC_CMD_PARSER_INVALID_OPTION}, // "--alias" is its path, then a stray word
        {{"--ip_server_name", "h"}, RC_CMD_PARSER_INVALID_OPTION_ARGUMENT},
        {with({"--username", std::string(51, 'u')}), RC_DYNDNS_BUFFER_TOO_SMALL_FIELD},
        {with({"--password", std::string(51, 'p')}), RC_DYNDNS_BUFFER_TOO_SMALL_FIELD},
        {with({"--iterations", "x"}), RC_DYNDNS_INVALID_OPTION_VALUE},
        {with({"--iterations", "-1"}), RC_DYNDNS_INVALID_OPTION_VALUE},
        {with({"--dyndns_server_name", "h:0"}), RC_DYNDNS_INVALID_OPTION_VALUE},
        {with({"--dyndns_server_name", ":80"}), RC_DYNDNS_INVALID_OPTION_VALUE},
        {with({"--dyndns_system", "no-such-service"}), RC_DYNDNS_INVALID_OPTION_VALUE},
        {with({"--change_persona", "abc"}), RC_DYNDNS_INVALID_OPTION_VALUE},
        {with({"--log_file", std::string(1024, 'l')}), RC_DYNDNS_BUFFER_TOO_SMALL_FIELD},
        {with({"--alias", std::string(260, 'h')}), RC_DYNDNS_BUFFER_TOO_SMALL_FIELD},
        {with({"--alias", ",hash"}), RC_DYNDNS_INVALID_OPTION_VALUE},
        {{"--username", "u"}, RC_DYNDNS_INVALID_OR_MISSING_PARAMETERS},             // no host name
        {with({"--dyndns_system", "custom@http_basic_auth"}), RC_DYNDNS_INVALID_OR_MISSING_PARAMETERS}, // no server
        {with({"--dyndns_system", "custom@http_basic_auth", "--dyndns_server_name", "h"}), 0},
    };
    for (auto &c : cases)
    {
        Ctx ctx;
        std::string all;
        for (auto &w : c.words)
            all += w.substr(0, 40) + " ";
        EXPECT_EQ(ctx.parse(c.words), c.rc) << all;
    }
    Ctx many;
    std::vector<std::string> w;
    // One alias beyond DYNDNS_MAX_ALIAS is refused.
    for (int i = 0; i < DYNDNS_MAX_ALIAS + 1; ++i)
        w.insert(w.end(), {"-a", "h" + std::to_string(i)});
    EXPECT_EQ(many.parse(w), RC_DYNDNS_TOO_MANY_ALIASES);
}

TEST(DynDnsCli, SettingsAreCompletedFromTheServiceRowAndPeriodsKeptInRange)
{
    Ctx a;
    // "cam.example.org,abc" splits at the comma into the alias and its hash.
    ASSERT_EQ(a.parse({"-u", "joe", "-p", "pw", "-a", "cam.example.org,abc", "--update_period", "10000",
                       "--forced_update_period", "3600"}),
              0);
    // Without --dyndns_system, the service row with id 3 supplies the update and check-ip servers
    // and paths.
    const DYNDNS_SYSTEM *row3 = get_dns_system_by_id(3);
    EXPECT_STREQ(a.c->username, "joe");
    EXPECT_STREQ(a.c->password, "pw");
    EXPECT_STREQ(a.c->alias[0], "cam.example.org");
    EXPECT_STREQ(a.c->alias_hash[0], "abc");
    EXPECT_STREQ(a.c->update_server, row3->update_server);
    EXPECT_STREQ(a.c->update_path, row3->update_path);
    EXPECT_STREQ(a.c->checkip_server, row3->checkip_server);
    EXPECT_STREQ(a.c->checkip_path, row3->checkip_path);
    EXPECT_EQ(a.c->update_port, 80);
    EXPECT_EQ(a.c->checkip_port, 80);
    EXPECT_EQ(a.c->update_period_sec, 30); // 10 s is below the least period
    // The forced period is stored as a count of update periods: 3600 / 30 = 120.
    EXPECT_EQ(a.c->forced_update_times, 3600 / 30);

    Ctx b;
    ASSERT_EQ(b.parse({"-a", "h", "--update_period_sec", "999999999", "--ip_server_name", "ip.example:8245", "/x",
                       "--dyndns_server_name", "up.example:8080", "--dyndns_server_url", "/u?", "--proxy_server",
                       "proxy.example", "--change_persona", "1000:1001", "--dyndns_system", "custom@dyndns.example"}),
              0);
    // A period far above the bound is cut down to 864000 seconds. The forced count is then 2592000
    // divided by that period, which is 3.
    EXPECT_EQ(b.c->update_period_sec, 864000);
    EXPECT_EQ(b.c->forced_update_times, 2592000 / 864000);
    // Server names given as host:port are split. A missing port, as for the proxy, becomes 80.
    EXPECT_STREQ(b.c->checkip_server, "ip.example");
    EXPECT_EQ(b.c->checkip_port, 8245);
    EXPECT_STREQ(b.c->checkip_path, "/x");
    EXPECT_STREQ(b.c->update_server, "up.example");
    EXPECT_EQ(b.c->update_port, 8080);
    EXPECT_STREQ(b.c->update_path, "/u?");
    EXPECT_STREQ(b.c->proxy_server, "proxy.example");
    EXPECT_EQ(b.c->proxy_port, 80);
    EXPECT_TRUE(b.c->change_persona);
    // "1000:1001" is read as the uid followed by the gid.
    EXPECT_EQ(b.c->uid, 1000);
    EXPECT_EQ(b.c->gid, 1001);
    // A custom@ system name selects the row with id 2.
    EXPECT_EQ(b.c->system->id, 2);

    Ctx help;
    EXPECT_EQ(help.parse({"--help"}), 0);
    // --help parses without error but sets abort.
    EXPECT_TRUE(help.c->abort);
}

TEST(DynDnsCli, InputFilesNestOnlyAFewLevelsAndReportTheirErrors)
{
    // A file that names itself ends at the nesting bound, not in a stack overflow.
    char path[] = "/tmp/dyndns_cli_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file's only line reads the same file again, so each read nests one level deeper until
    // the bound is reached.
    std::string text = std::string("input_file ") + path + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    Ctx self;
    // The bound ends the nesting with RC_DYNDNS_INVALID_OPTION_VALUE.
    EXPECT_EQ(dyn_dns_read_input_file(self.c, path), RC_DYNDNS_INVALID_OPTION_VALUE);
    unlink(path);

    std::string ok = temp_file("alias cam.example.org\nusername joe # me\n");
    std::string bad = temp_file("alias cam.example.org\nfrobnicate 1\n");
    Ctx a, b, c;
    EXPECT_EQ(dyn_dns_read_input_file(a.c, ok.c_str()), 0);
    // The comment after the user name is dropped, and exactly one alias is counted.
    EXPECT_STREQ(a.c->username, "joe");
    EXPECT_EQ(a.c->alias_count, 1);
    // An unknown option in a file fails just as it does on the command line.
    EXPECT_EQ(dyn_dns_read_input_file(b.c, bad.c_str()), RC_CMD_PARSER_INVALID_OPTION);
    EXPECT_EQ(dyn_dns_read_input_file(c.c, "/nonexistent/dyndns.conf"), RC_FILE_IO_OPEN_ERROR);
    Ctx dir;
    // "/" opens, but reading a directory fails, so the result is a read error rather than an open
    // error.
    EXPECT_EQ(dyn_dns_read_input_file(dir.c, "/"), RC_FILE_IO_READ_ERROR);
    unlink(ok.c_str());
    unlink(bad.c_str());
}

TEST(DynDnsLayers, SettersGettersAndTheReceiveLoop)
{
    DYNDNS_HTTP_CLIENT c;
    http_client_construct(&c);
    int v = -1;
    const char *name = "x";
    EXPECT_EQ(http_client_get_remote_timeout(&c, &v), 0);
    // A freshly constructed client's remote timeout is 20000.
    EXPECT_EQ(v, 20000);
    // Ports 65536 and -1 are refused, while 8245 is taken.
    EXPECT_EQ(ip_set_port(&c.ip, 65536), RC_IP_BAD_PARAMETER);
    EXPECT_EQ(ip_set_port(&c.ip, -1), RC_IP_BAD_PARAMETER);
    EXPECT_EQ(http_client_set_port(&c, 8245), 0);
    EXPECT_EQ(ip_get_port(&c.ip, &v), 0);
    EXPECT_EQ(v, 8245);
    EXPECT_EQ(ip_set_remote_name(&c.ip, "checkip.example"), 0);
    EXPECT_EQ(ip_get_remote_name(&c.ip, &name), 0);
    EXPECT_STREQ(name, "checkip.example");
    EXPECT_EQ(ip_set_remote_timeout(&c.ip, 500), 0);
    EXPECT_EQ(ip_get_remote_timeout(&c.ip, &v), 0);
    EXPECT_EQ(v, 500);
    // A null pointer in place of the object or the output gives RC_DYNDNS_INVALID_OPTION.
    EXPECT_EQ(ip_get_port(&c.ip, nullptr), RC_DYNDNS_INVALID_OPTION);
    EXPECT_EQ(ip_get_remote_name(nullptr, &name), RC_DYNDNS_INVALID_OPTION);
    char buf[16];
    int got = -1;
    // Before a connection exists, each layer reports its own not-initialised code: TCP, IP and
    // HTTP.
    EXPECT_EQ(tcp_send(&c, "x", 1, nullptr), RC_TCP_OBJECT_NOT_INITIALIZED);
    EXPECT_EQ(tcp_recv(&c, buf, sizeof buf, &got, nullptr), RC_TCP_OBJECT_NOT_INITIALIZED);
    EXPECT_EQ(ip_send(&c.ip, "x", 1, nullptr), RC_IP_OBJECT_NOT_INITIALIZED);
    // The fields are given in order: the request, its 18-byte length, the reply buffer with 15 of
    // its 16 bytes offered, and a last field of 0.
    DYNDNS_HTTP_TRANSACTION t = {"GET / HTTP/1.0\r\n\r\n", 18, buf, 15, 0};
    EXPECT_EQ(http_client_transaction(&c, &t, nullptr), RC_HTTP_OBJECT_NOT_INITIALIZED);

    // ip_recv on a connected socket: the capacity ends it, the peer's close
    // ends it (21 when nothing came); the count is returned in every case.
    struct Case
    {
        std::string sent;
        int capacity, rc, count;
    } cases[] = {
        {"hello world, long answer", 10, 0, 10},
        {"short", 15, 0, 5},
        {"", 15, RC_IP_RECV_ERROR, 0},
    };
    for (auto &k : cases)
    {
        int sv[2];
        // A socket pair stands in for a connected server. The bytes are written and the writing
        // end closed before ip_recv runs, so the reader sees the bytes and then the end of the
        // stream.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(write(sv[1], k.sent.data(), k.sent.size()), static_cast<ssize_t>(k.sent.size()));
        close(sv[1]);
        // Setting the fields directly makes the IP layer treat the socket as connected without its
        // connect step.
        c.ip.socket = sv[0];
        c.ip.initialized = true;
        c.ip.timeout_ms = 5000;
        got = -1;
        EXPECT_EQ(ip_recv(&c.ip, buf, k.capacity, &got, nullptr), k.rc) << k.sent;
        EXPECT_EQ(got, k.count) << k.sent;
        EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), k.sent.substr(0, static_cast<size_t>(got)));
        // ip_shutdown closes the socket and sets it to -1, so the next case can reuse the same
        // object.
        ip_shutdown(&c.ip);
        EXPECT_EQ(c.ip.socket, -1);
    }
    http_client_destruct(&c);
}
