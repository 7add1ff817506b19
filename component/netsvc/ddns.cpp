// Dynamic-DNS manager, the client of the maker's DDNS protocol (form posts to
// "/set") and the monitor thread that keeps the public address registered.
// Every connection, send and receive is bounded and ends as soon as the client
// is stopped, so a silent server holds neither the monitor nor the caller of
// DDNSMAN_Init. Passwords never reach a log.
#include "ddns.h"

#include "dyndns.h"
#include "initval.h"
#include "modifysetup.h"
#include "netio.h"
#include "netsvc_answers.h"
#include "qx_log.h"
#include "QX_NET_Export.h"
#include "system_state.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef IPCAM_DDNS_SERVER
#define IPCAM_DDNS_SERVER "ddns.example.com"
#endif
#ifndef IPCAM_DDNS_PARTNER_SERVER
#define IPCAM_DDNS_PARTNER_SERVER "ddns-partner.example.com"
#endif
#ifndef IPCAM_DYNDNS_SERVER
#define IPCAM_DYNDNS_SERVER "members.dyndns.example.com"
#endif

// The settings DDNSMAN_Init fills in. The init thread works on a heap copy of them and ddns_init
// copies them again into g_config, so later writes here never reach a running client.
DDNS_CONFIG ddns;

namespace
{
// Default update period in milliseconds. The monitor sleeps period/1000 seconds between rounds
// (600 s here), and ddns_init puts this value in when a config has period 0.
constexpr uint32_t kPeriodMs = 600000;
// Seconds of accumulated waits after which an unchanged address is posted again anyway: 15 × 86400
// = 1296000.
constexpr uint32_t kForcedSeconds = 1296000; // 15 days
// Bound on each connect, and one shared bound on the sending and all the receiving of a single
// exchange.
constexpr int kConnectMs = 10000;
constexpr int kAnswerMs = 20000;

// Status seen by callers: 0 while unknown or when DDNS is off, 1 after a good callback, -1 after a
// bad one or a failed start. The monitor thread writes it through ServerStatus, hence atomic.
std::atomic<int> nDDNSStatus{0};
int bAutoUpdate = 0;
// Stays -1 until the init thread's ddns_init succeeds, then 1.
std::atomic<int> nInitRet{-1};
// Serialises whole DDNSMAN_Init calls, so one call's stop and restart never interleave with
// another's.
std::mutex g_manager; // DDNSMAN_Init against itself

// Client state.
std::mutex g_client; // start and stop
// True from ddns_init's start until ddns_term. Every request function checks it first.
std::atomic<bool> g_started{false};
// Cleared by ddns_term. The monitor loop, its 100 ms sleeps and every NETIO wait given &g_run poll
// it, which is how a stop cuts a wait short. dyndns gets the same flag.
std::atomic<bool> g_run{false};
// Tells ddns_term whether g_thread has to be joined.
bool g_have_thread = false;
pthread_t g_thread;
// The client's own copy. The monitor holds a pointer to it, and ddns_init overwrites it only while
// no client is started.
DDNS_CONFIG g_config;
// Nonzero: the monitor reads the address of the host interface instead of calling dyndns_check_ip.
// Read afresh each round.
std::atomic<uint8_t> nCheckIPdisableFlag{0};
// Start at 1 so the first round sends to every configured service. An unconfigured service has its
// flag set to 0.
int update_fail_kelto = 1, update_fail_dyndns = 1;
// Address (network order) last handed to the updates. Each monitor start resets it to 0.
uint32_t g_last_sent = 0;                 // network order
// Grow by every wait, but network time is not counted. Each is reset only by a successful forced
// refresh in the unchanged branch.
uint32_t g_kelto_elapsed = 0, g_dyndns_elapsed = 0; // seconds

// Forwards a status code to the config's callback when one is set (ServerStatus under
// DDNSMAN_Init).
void report(const DDNS_CONFIG &c, int code)
{
    if (c.callback)
        c.callback(code);
}

std::string dotted(uint32_t be)
{
    char t[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = be;
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

// Unpadded lower-case hex, for example bytes 00 1a give "0:1a". This is the MAC form that
// updateInfo and getDomainName carry.
std::string mac_text(const uint8_t m[6])
{
    char t[32];
    std::snprintf(t, sizeof t, "%x:%x:%x:%x:%x:%x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

// A request to the maker's server (resolved now, then addressed by its dotted quad).
int kelto_post(const char *body, char *answer, int size)
{
    uint32_t a = ddns_inner_resolve_addr(g_config.server);
    return http_request(dotted(a).c_str(), g_config.port, "/set", body, answer, size);
}

// The decimal value after "Respond=" (at most 20 characters); false when missing.
bool respond_value(const char *answer, long *value)
{
    // Room for 20 characters and the terminator. strtol stops at the first non-digit, so "1\r\n"
    // reads as 1.
    char v[21] = {};
    if (http_get(answer, "Respond=", v, 20) <= 0)
        return false;
    *value = std::strtol(v, nullptr, 10);
    return true;
}

// A query to the maker's server that must answer "Respond=1".
int kelto_query(const std::string &body, char *answer, int size)
{
    // A transport error code passes through unchanged. Otherwise a missing Respond= or any value
    // other than 1 gives DDNS_ERR_REFUSED.
    int rc = kelto_post(body.c_str(), answer, size);
    if (rc)
        return rc;
    long v = 0;
    if (!respond_value(answer, &v) || v != 1)
        return DDNS_ERR_REFUSED;
    return 0;
}

} // namespace

// Posts updateInfo. A transport error passes through, an answer without Respond= gives
// DDNS_ERR_CONNECT, and a Respond other than 1 gives DDNS_ERR_UPDATE_REFUSED.
int ddns_inner_update_ip1(const char *address)
{
    if (!g_started)
        return DDNS_ERR_NOT_STARTED;
    std::string body = "command=updateInfo&mac=" + mac_text(g_config.mac) + "&ip=" + NETIO_UrlEncode(address) +
                       "&model=" + NETIO_UrlEncode(g_config.model) + "&version=" + NETIO_UrlEncode(g_config.version);
    char answer[1024];
    int rc = kelto_post(body.c_str(), answer, sizeof answer);
    if (rc)
        return rc;
    long v = 0;
    if (!respond_value(answer, &v))
        return DDNS_ERR_CONNECT;
    return v == 1 ? 0 : DDNS_ERR_UPDATE_REFUSED;
}

// The GET form of the update, for a record that names both a server and a
// host name: succeeds when the answer contains the address.
int ddns_inner_update_ip2(const char *address)
{
    if (!g_started)
        return DDNS_ERR_NOT_STARTED;
    char mac[13];
    const uint8_t *m = g_config.mac;
    // Here the MAC is 12 zero-padded upper-case hex digits. The 13-byte buffer holds exactly those
    // and the terminator.
    std::snprintf(mac, sizeof mac, "%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    std::string path = std::string("/nic/update?mode=0&hostname=") + mac + "&myip=" + NETIO_UrlEncode(address) +
                       "&platform=linux&email=" + NETIO_UrlEncode(g_config.hostname) +
                       "&devicemodel=" + NETIO_UrlEncode(g_config.model);
    char answer[1024];
    int rc = http_request2(dotted(ddns_inner_resolve_addr(g_config.server)).c_str(), g_config.port, path.c_str(),
                           "", answer, sizeof answer);
    if (rc)
        return rc;
    const char *body = std::strstr(answer, "\r\n\r\n");
    return body && std::strstr(body, address) ? 0 : DDNS_ERR_UPDATE_REFUSED;
}

namespace
{
// The current address of eth0 (network order); false when the interface has none.
bool eth0_address(uint32_t *out, bool *no_socket)
{
    *no_socket = false;
    // no_socket separates a socket failure, after which the monitor keeps running, from an
    // interface without an address, which ends the monitor.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        *no_socket = true;
        return false;
    }
    ifreq ifr{};
    // The name comes from QX_NET_HostInterface, so on a host it may not be eth0. snprintf keeps it
    // within the ifreq field.
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", QX_NET_HostInterface().c_str());
    bool ok = ioctl(fd, SIOCGIFADDR, &ifr) == 0;
    close(fd);
    if (ok)
        *out = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr)->sin_addr.s_addr;
    return ok;
}

// Each round gets the current address, then either sends updates (address changed or a service
// failed last time) or does the 15-day forced refreshes, then sleeps in 100 ms steps so that
// ddns_term's join waits about 0.1 s plus any network wait in flight.
void *ddns_monitor_thread(void *arg)
{
    const DDNS_CONFIG &c = *static_cast<const DDNS_CONFIG *>(arg);
    uint32_t current = 0;
    // With 0 here, the first round counts as changed whenever the address read is nonzero.
    g_last_sent = 0;
    while (g_run)
    {
        uint32_t wait = 0;
        // When the socket itself fails, current keeps the previous round's value.
        if (nCheckIPdisableFlag)
        {
            bool no_socket = false;
            uint32_t a = 0;
            if (eth0_address(&a, &no_socket))
                current = a;
            else if (!no_socket)
            {
                LOG_WARN("ddns: eth0 has no IPv4 address, monitor ends");
                break;
            }
        }
        else
        {
            uint32_t a = 0;
            // On failure, unless the client is stopping, report it and retry after 60 s. Those 60
            // s still count toward both forced-refresh timers.
            if (dyndns_check_ip(&a) != 0)
            {
                if (!g_run)
                    break;
                report(c, DDNS_CB_CHECK_IP_FAIL);
                wait = 60;
                g_kelto_elapsed += wait;
                g_dyndns_elapsed += wait;
                // 600 steps of 100 ms make the 60 s. The loop ends early once g_run drops.
                for (uint32_t i = 0; i < wait * 10 && g_run; ++i)
                    usleep(100000);
                continue;
            }
            current = a;
        }
        LOG_INFO("UpdateStatus my_iaddr.s_addr = %x", ntohl(current));
        report(c, DDNS_CB_CHECK_IP_OK);
        const bool changed = current != g_last_sent;
        if (changed || update_fail_kelto || update_fail_dyndns)
        {
            // Recorded before sending, so a failed update is retried through its failure flag, not
            // through changed.
            g_last_sent = current;
            const std::string text = dotted(current);
            // One service's part of the update: sent when the address changed
            // or its last update failed; a failure retries after 60 s.
            auto part = [&](bool configured, int &failed, auto send, int ok_code, int fail_code)
            {
                // An unconfigured service never counts as failed, so it never forces this branch.
                if (!configured)
                {
                    failed = 0;
                    return;
                }
                if (!g_run || !(changed || failed))
                    return;
                // A failure while still running sets the 60 s retry. A failure during shutdown
                // reports nothing.
                if (send() == 0)
                {
                    failed = 0;
                    report(c, ok_code);
                }
                else if (g_run)
                {
                    failed = 1;
                    report(c, fail_code);
                    wait = 60;
                }
            };
            // A config with a host name uses the GET form; otherwise the POST updateInfo form is
            // used.
            part(c.server[0] != 0, update_fail_kelto,
                 [&] { return c.hostname[0] ? ddns_inner_update_ip2(text.c_str()) : ddns_inner_update_ip1(text.c_str()); },
                 DDNS_CB_KELTO_UPDATE_SUCCESS, DDNS_CB_KELTO_UPDATE_FAIL);
            part(c.dyndns_server[0] != 0, update_fail_dyndns, [&] { return dyndns_updtate_ip(c.hostname, current); },
                 DDNS_CB_DYNDNS_UPDATE_SUCCESS, DDNS_CB_DYNDNS_UPDATE_FAIL);
            // 60 only when a part failed this round. Otherwise the full period follows.
            if (wait != 60)
                wait = c.period / 1000;
        }
        else
        {
            // With the default 600 s period this fires after 2160 unchanged rounds. The forced
            // refresh always uses the POST form, even when a host name is set.
            if (g_kelto_elapsed >= kForcedSeconds && c.server[0])
            {
                if (ddns_inner_update_ip1(dotted(current).c_str()) == 0)
                {
                    g_kelto_elapsed = 0;
                    report(c, DDNS_CB_KELTO_UPDATE_SUCCESS);
                }
                else if (g_run)
                    report(c, DDNS_CB_KELTO_UPDATE_FAIL);
            }
            // A failed DynDNS refresh reports nothing and leaves its counter over the limit, so
            // the next unchanged round tries again.
            if (g_dyndns_elapsed >= kForcedSeconds && c.dyndns_server[0] && g_run)
            {
                if (dyndns_updtate_ip(c.hostname, current) == 0)
                {
                    g_dyndns_elapsed = 0;
                    report(c, DDNS_CB_DYNDNS_UPDATE_SUCCESS);
                }
            }
            wait = c.period / 1000;
        }
        g_kelto_elapsed += wait;
        g_dyndns_elapsed += wait;
        for (uint32_t i = 0; i < wait * 10 && g_run; ++i)
            usleep(100000);
    }
    return nullptr;
}

// Runs ddns_init on the heap copy. ddns_init copies the config into g_config, so the copy can be
// freed right after.
void *TmpInitThreadFunction(void *arg)
{
    auto *cfg = static_cast<DDNS_CONFIG *>(arg);
    LOG_INFO("DDNSMAN_TmpInitThreadFunction start");
    int r = ddns_init(cfg, bAutoUpdate);
    nInitRet = r == 0 ? 1 : -1;
    LOG_INFO("DDNSMAN_TmpInitThreadFunction end nInitRet = %d %d", nInitRet.load(), r);
    delete cfg;
    return nullptr;
}

// Creator of the init thread. DDNSMAN_SetThreadCreate replaces it.
DDNS_THREAD_CREATE g_thread_create = pthread_create;

bool TmpInitThreadStart()
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        perror("TmpInitThread attribute");
        return false;
    }
    // Detached, so nobody joins it. On success the thread owns cfg and frees it; on failure it is
    // freed below.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto *cfg = new DDNS_CONFIG(ddns);
    pthread_t th;
    int rc = g_thread_create(&th, &attr, TmpInitThreadFunction, cfg);
    pthread_attr_destroy(&attr);
    if (rc != 0)
    {
        // pthread functions return the error number instead of setting errno, so it is copied
        // there for perror.
        errno = rc;
        perror("TmpInitThread creation failed");
        delete cfg;
        return false;
    }
    pthread_setname_np(th, "TmpInitThread");
    return true;
}

// Copies src up to its first NUL or src_size bytes, cut to cap-1 characters, always terminated.
// Example: a 10-character src with cap 4 keeps 3 characters. cap must be at least 1.
void copy_field(char *dst, size_t cap, const char *src, size_t src_size)
{
    size_t n = strnlen(src, src_size);
    if (n >= cap)
        n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// Writes the shown current-domain/status text, truncated to its field.
void set_status_text(const char *text)
{
    std::snprintf(gInitVal.NET_CURRENTDOMAIN, sizeof gInitVal.NET_CURRENTDOMAIN, "%s", text);
}

// Asks the server for the domain name, a full network exchange on the callback's thread. The
// answer is shown only when DDNS_ValidDomain accepts it, else the fallback text is shown.
void domain_or(const char *fallback)
{
    char name[64] = {};
    if (ddns_get_mydomainname(name, sizeof name) == 0 && DDNS_ValidDomain(name))
        set_status_text(name);
    else
        set_status_text(fallback);
}

// Types 1 and 3 show the fetched domain, type 2 the DynDNS host name, and any other type " Not
// Registered" followed by n_other.
void good(int type, const char *fixed13, int n_other)
{
    nDDNSStatus = 1;
    // Bit 0 of the runtime error word is cleared here and set by bad.
    dwCurrentRuntimeError &= ~0x01u;
    if (type == 1 || type == 3)
        domain_or(fixed13);
    else if (type == 2)
    {
        char host[65];
        copy_field(host, sizeof host, gInitVal.NET_DYNDNSDOMAIN, sizeof gInitVal.NET_DYNDNSDOMAIN);
        set_status_text(host);
    }
    else
    {
        // 15 characters of text, one digit (n_other is 3 to 6 here) and the terminator make 17.
        char t[17];
        std::snprintf(t, sizeof t, " Not Registered%d", n_other);
        set_status_text(t);
    }
}

void bad(int type, const char *t13, const char *t2, const char *other)
{
    nDDNSStatus = -1;
    dwCurrentRuntimeError |= 0x01u;
    set_status_text(type == 1 || type == 3 ? t13 : type == 2 ? t2 : other);
}
} // namespace

// ---- status callback ----------------------------------------------------------------------
int ServerStatus(int code)
{
    // The type is read on every call, so the text follows the current setting. Every code ends
    // with stdout flushed and a return of 0.
    const int type = gInitVal.NET_DDNSREGISTER;
    switch (code)
    {
    case DDNS_CB_SERVER_LOST:
        std::puts("DDNSMan :: ServerStatus DDNS_CB_SERVER_LOST");
        bad(type, " No Domain Name2", " No Domain Name3", " Not Registered2");
        break;
    case DDNS_CB_SERVER_RESTORED:
        std::puts("DDNSMan :: ServerStatus DDNS_CB_SERVER_RESTORED");
        good(type, " No Domain Name4", 3);
        break;
    case DDNS_CB_KELTO_UPDATE_SUCCESS:
        std::puts("DDNSMan :: ServerStatus DDNS_CB_KELTO_UPDATE_SUCCESS");
        good(type, " No Domain Name5", 4);
        break;
    case DDNS_CB_DYNDNS_UPDATE_SUCCESS:
        std::puts("DDNSMan :: ServerStatus DDNS_CB_DYNDNS_UPDATE_SUCCESS");
        good(type, " No Domain Name6", 5);
        break;
    // The two check-IP codes print nothing, since one of them arrives every round.
    case DDNS_CB_CHECK_IP_FAIL:
        bad(type, " Check IP Fail 1", " Check IP Fail 2", " Not Registered7");
        break;
    case DDNS_CB_KELTO_UPDATE_FAIL:
        std::puts("DDNSMan :: ServerStatus DDNS_CB_KELTO_UPDATE_FAIL");
        bad(type, " No Domain Name8", " No Domain Name9", " Not Registered8");
        break;
    case DDNS_CB_DYNDNS_UPDATE_FAIL:
        std::puts("DDNSMan :: ServerStatus DDNS_CB_DYNDNS_UPDATE_FAIL");
        bad(type, " No Domain NameA", " No Domain NameB", " Not Registered9");
        break;
    case DDNS_CB_CHECK_IP_OK:
        good(type, " No Domain Name7", 6);
        break;
    default:
        std::puts("DDNSMan :: ServerStatus default");
        break;
    }
    // Makes the puts lines appear promptly when stdout is a pipe or file.
    std::fflush(stdout);
    return 0;
}

// ---- manager ------------------------------------------------------------------------------
int DDNSMAN_Init()
{
    std::lock_guard lk(g_manager);
    LOG_INFO("DDNSMAN_Init start");
    // Cleared so fields of a previously configured type do not carry over.
    std::memset(&ddns, 0, sizeof ddns);
    // Applied before the type switch, so it also takes effect for type 0.
    ddns_checkipdisable(gInitVal.NET_DISABLECHECKIP);
    const int type = gInitVal.NET_DDNSREGISTER;
    auto device_identity = [](bool blanks_to_underscores)
    {
        // Type 3 replaces each blank in the whole model field with '_'. Terminators are untouched.
        copy_field(ddns.model, sizeof ddns.model, gaoModelName, sizeof gaoModelName);
        if (blanks_to_underscores)
            for (char &ch : ddns.model)
                if (ch == ' ')
                    ch = '_';
        copy_field(ddns.version, sizeof ddns.version, gaoVersion, sizeof gaoVersion);
        GetMyMACAddress(ddns.mac);
    };
    switch (type)
    {
    case 1:
        std::snprintf(ddns.server, sizeof ddns.server, "%s", IPCAM_DDNS_SERVER);
        ddns.port = 90;
        device_identity(false);
        break;
    case 2:
        std::snprintf(ddns.dyndns_server, sizeof ddns.dyndns_server, "%s", IPCAM_DYNDNS_SERVER);
        ddns.dyndns_port = 80;
        copy_field(ddns.user, sizeof ddns.user, gInitVal.NET_DYNDNSID, sizeof gInitVal.NET_DYNDNSID);
        copy_field(ddns.password, sizeof ddns.password, gInitVal.NET_DYNDNSPASSWD, sizeof gInitVal.NET_DYNDNSPASSWD);
        // 65 is the host-name capacity that ddns_init terminates at index 64.
        copy_field(ddns.hostname, 65, gInitVal.NET_DYNDNSDOMAIN, sizeof gInitVal.NET_DYNDNSDOMAIN);
        break;
    case 3:
        std::snprintf(ddns.server, sizeof ddns.server, "%s", IPCAM_DDNS_PARTNER_SERVER);
        ddns.port = 8080;
        device_identity(true);
        break;
    default:
        // Any other type means DDNS is off: stop the client, show status 0 and report success.
        bAutoUpdate = 0;
        ddns_term();
        nDDNSStatus = 0;
        return 0;
    }
    ddns.callback = ServerStatus;
    ddns.period = kPeriodMs;
    bAutoUpdate = 1;
    // A client still running is stopped whatever it reported so far, so that
    // the new settings always take effect.
    ddns_term();
    // Reset before the restart so the old client's result is not shown for the new settings.
    nDDNSStatus = 0;
    nInitRet = -1;
    if (!TmpInitThreadStart())
    {
        // Nothing runs: the caller must not report the new settings as applied.
        LOG_ERR("DDNSMAN_Init error");
        nDDNSStatus = -1;
        return -1;
    }
    // A fixed 3 s wait for the init thread. The result is nDDNSStatus as callbacks left it,
    // possibly still 0. nInitRet is only logged.
    sleep(3);
    if (nInitRet == 1)
        LOG_INFO("DDNSMAN_Init ok");
    else
        LOG_ERR("DDNSMAN_Init error");
    return nDDNSStatus;
}

void DDNSMAN_SetThreadCreate(DDNS_THREAD_CREATE create)
{
    // A null argument restores pthread_create.
    g_thread_create = create ? create : pthread_create;
}

int DDNSMAN_GetStatus() { return nDDNSStatus; }

int DDNSMAN_UpdateMyInfo()
{
    // Each manager query needs status 1, the last callback having been good.
    if (nDDNSStatus != 1)
        return -1;
    // Passes address 0, so the POST carries an empty ip= field and dyndns gets 0.
    return ddns_update_ip(0) == 0 ? 0 : -1;
}

int DDNSMAN_GetMyDomainName(char *buffer, int size)
{
    if (nDDNSStatus != 1)
        return -1;
    return ddns_get_mydomainname(buffer, size);
}

int DDNSMAN_GetIP(const char *name, uint32_t *out)
{
    if (nDDNSStatus != 1)
        return -1;
    uint32_t be = 0;
    int rc = ddns_get_ip(name, &be);
    if (rc == 0 && out)
        *out = ntohl(be);
    return rc;
}

// ---- client -------------------------------------------------------------------------------
int ddns_checkipdisable(uint8_t flag)
{
    // Takes effect at the monitor's next round.
    nCheckIPdisableFlag = flag;
    return 0;
}

uint32_t ddns_inner_resolve_addr(const char *name)
{
    if (!name || !*name)
        return 0;
    in_addr a{};
    // A name starting with a letter is resolved; anything else must be a dotted quad. So "1host"
    // fails, and so do empty input and a failed resolution, which all give 0.
    if (std::isalpha(static_cast<unsigned char>(name[0])))
        return NETIO_Resolve(name, &a) ? a.s_addr : 0;
    return inet_pton(AF_INET, name, &a) == 1 ? a.s_addr : 0;
}

int ddns_init(const DDNS_CONFIG *config, int auto_update)
{
    if (!config)
        return DDNS_ERR_ARGUMENT;
    std::lock_guard lk(g_client);
    // A second start is refused. DDNSMAN_Init calls ddns_term before starting again.
    if (g_started)
        return DDNS_ERR_STARTED;
    g_started = true;
    http_init();
    g_config = *config;
    // Forces terminators so later string use stays inside each field.
    g_config.server[sizeof g_config.server - 1] = 0;
    g_config.dyndns_server[sizeof g_config.dyndns_server - 1] = 0;
    g_config.hostname[64] = 0;
    g_config.user[sizeof g_config.user - 1] = 0;
    g_config.password[sizeof g_config.password - 1] = 0;
    uint32_t dyn = g_config.dyndns_server[0] ? ddns_inner_resolve_addr(g_config.dyndns_server) : 0;
    g_run = true;
    dyndns_set_run_flag(&g_run);
    dyndns_init(dotted(dyn).c_str(), g_config.dyndns_port, g_config.user, g_config.password);
    if (g_config.period == 0)
        g_config.period = kPeriodMs;
    if (auto_update)
    {
        // The thread gets &g_config, a global that stays fixed while the client runs. A creation
        // failure returns pthread's error number.
        int rc = pthread_create(&g_thread, nullptr, ddns_monitor_thread, &g_config);
        if (rc != 0)
        {
            LOG_ERR("Fail to create thread ");
            g_run = false;
            return rc;
        }
        pthread_setname_np(g_thread, "ddns_monitor");
        g_have_thread = true;
    }
    return 0;
}

int ddns_term()
{
    std::lock_guard lk(g_client);
    // Cleared before the join so the monitor's loop and its bounded waits end; the join then waits
    // for it.
    g_run = false;
    if (g_have_thread)
    {
        pthread_join(g_thread, nullptr);
        g_have_thread = false;
    }
    // Cleanup runs only once per start, so a second call finds nothing to do.
    if (g_started)
    {
        g_started = false;
        http_term();
        dyndns_term();
    }
    return 0;
}

int ddns_update_ip(uint32_t address_be)
{
    // Unlike the other requests, this one answers DDNS_ERR_ARGUMENT when the client is not
    // started.
    if (!g_started)
        return DDNS_ERR_ARGUMENT;
    int rc = 0;
    if (g_config.server[0])
        rc = ddns_inner_update_ip1(address_be ? dotted(address_be).c_str() : "");
    // When both services are configured, the DynDNS result is the one returned.
    if (g_config.dyndns_server[0])
        rc = dyndns_updtate_ip(g_config.hostname, address_be);
    return rc;
}

int ddns_get_mydomainname(char *buffer, int size)
{
    if (!g_started)
        return DDNS_ERR_NOT_STARTED;
    if (!buffer || size <= 0)
        return DDNS_ERR_ARGUMENT;
    std::string body = "command=getDomainName&MAC=" + mac_text(g_config.mac);
    char answer[1024];
    if (int rc = kelto_query(body, answer, sizeof answer))
        return rc;
    char name[257] = {};
    int n = http_get(answer, "DNAME=", name, 256);
    while (n > 0 && (name[n - 1] == '\r' || name[n - 1] == '\n'))
        name[--n] = 0;
    // The name must fit with its terminator: with size 64, at most 63 characters.
    if (n <= 0 || n >= size)
        return DDNS_ERR_ARGUMENT;
    std::memcpy(buffer, name, static_cast<size_t>(n) + 1);
    return 0;
}

int ddns_get_ip(const char *name, uint32_t *out_be)
{
    if (!g_started)
        return DDNS_ERR_NOT_STARTED;
    if (!name || !out_be)
        return DDNS_ERR_ARGUMENT;
    std::string body = "command=getIP&url=" + NETIO_UrlEncode(name);
    char answer[1024];
    if (int rc = kelto_query(body, answer, sizeof answer))
        return rc;
    // 20 characters cover a dotted quad (at most 15) plus any trailing line end, which is cut
    // next.
    char ip[21] = {};
    if (http_get(answer, "IP=", ip, 20) <= 0)
        return DDNS_ERR_ARGUMENT;
    ip[strcspn(ip, "\r\n")] = 0;
    in_addr a{};
    if (inet_pton(AF_INET, ip, &a) != 1)
        return DDNS_ERR_ARGUMENT;
    *out_be = a.s_addr;
    return 0;
}

// ---- HTTP/1.0 client of the maker's protocol ----------------------------------------------
namespace
{
// One HTTP/1.0 request per connection. The answer is zeroed first and filled to at most size-1
// bytes, so it always stays terminated. It returns 0 even when nothing was received, and callers
// then find no keys in the answer.
int http_exchange(const char *method, const char *server, uint16_t port, const char *path, const char *body,
                  char *answer, int size)
{
    if (!server || !path || !answer || size <= 0)
        return DDNS_ERR_ARGUMENT;
    std::memset(answer, 0, static_cast<size_t>(size));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return DDNS_ERR_SOCKET;
    in_addr a{};
    if (!NETIO_Resolve(server, &a))
    {
        close(fd);
        return DDNS_ERR_HOST;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = a;
    // Only a started client's waits end on stop. Calls made outside it wait their full timeouts.
    const std::atomic<bool> *run = g_started ? &g_run : nullptr;
    if (NETIO_Connect(fd, to, NETIO_NowMs() + kConnectMs, run) != 0)
    {
        close(fd);
        return DDNS_ERR_CONNECT;
    }
    const std::string b = body ? body : "";
    // Example: body "a=b" gives Content-Length: 3.
    std::string req = std::string(method) + " " + path + " HTTP/1.0\r\nAccept: */*\r\nContent-Length: " +
                      std::to_string(b.size()) +
                      "\r\nAccept-Language: en-us\r\nConnection: Keep-Alive\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n\r\n" +
                      b + "\r\n";
    // One 20 s deadline covers the send and all receives together.
    const int64_t until = NETIO_NowMs() + kAnswerMs;
    NETIO_SendAll(fd, req.data(), req.size(), until, run);
    int have = 0;
    // Reads until the buffer is full, the peer closes, an error, the deadline or a stop.
    while (have < size - 1)
    {
        ssize_t n = NETIO_Recv(fd, answer + have, static_cast<size_t>(size - 1 - have), until, run);
        if (n <= 0)
            break;
        have += static_cast<int>(n);
    }
    close(fd);
    return 0;
}
} // namespace

// Only tests that a TCP connect succeeds within 10 s. The address must be a dotted quad, and null
// fails.
int http_server_is_available(const char *address, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return DDNS_ERR_SOCKET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    int rc = inet_pton(AF_INET, address ? address : "", &to.sin_addr) == 1 &&
                     NETIO_Connect(fd, to, NETIO_NowMs() + kConnectMs, g_started ? &g_run : nullptr) == 0
                 ? 0
                 : DDNS_ERR_CONNECT;
    close(fd);
    return rc;
}

// POST form. Its GET counterpart, http_request2, drops its body argument and sends an empty body.
int http_request(const char *server, uint16_t port, const char *path, const char *body, char *answer, int size)
{
    return http_exchange("POST", server, port, path, body, answer, size);
}

// Both do nothing and return 0.
int http_init() { return 0; }
int http_term() { return 0; }

int http_request2(const char *server, uint16_t port, const char *path, const char *, char *answer, int size)
{
    return http_exchange("GET", server, port, path, "", answer, size);
}

