// WS-Discovery thread (Probe answers, Hello and Bye) and the scope list.
#include "onvif_discovery.h"

#include "onvif_device.h"
#include "onvif_probe.h"

#include "config/ini_file.h"
#include "initval.h"
#include "model_property.h"
#include "modifysetup.h"
#include "net/QX_NET_Export.h"
#include "qx_log.h"
#include "answer_limit.h"
#include "sysclock.h"

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
// Base text of the fixed scopes built in build_locked: type, hardware, location and Profile scopes
// all start with it.
constexpr const char *kScopePrefix = "onvif://www.onvif.org/";
// Only the first kStoredSlots configurable slots, counted from ONVIF_SCOPE_FIXED, are copied into
// the settings record; later configurable slots live in memory only.
constexpr int kStoredSlots = INI_ONVIF_SCOPES_STORED; // slots 8 and 9
// One byte short of the record field, so a saved text always keeps at least one zero byte after
// it.
constexpr size_t kStoredLen = INI_ONVIF_SCOPE_LEN - 1;
// The WS-Discovery UDP port, used both to bind the receive socket and as the destination of Hello
// and Bye.
constexpr int kPort = 3702;
constexpr const char *kGroup = "239.255.255.250";

// Guards g_scope and g_scope_built; every function that reads or changes the list takes it and
// then calls build_locked.
std::mutex g_scope_lock;
// Set by the first build_locked, so the list is built from the model and the record only once per
// process.
bool g_scope_built = false;
// An empty string marks an unused slot; slots below ONVIF_SCOPE_FIXED are fixed, the rest
// configurable.
std::string g_scope[ONVIF_SCOPE_SLOTS];

// Set by callers and cleared only by the discovery thread once it has handled the request, whether
// or not anything was sent.
std::atomic<int> g_hello_request{0};
std::atomic<int> g_bye_request{0};
// Written once in onvif_discovery_init from the clock, then copied into every AppSequence
// InstanceId.
std::atomic<long> g_instance_id{0};
// Post-incremented by each Probe answer, fault, Hello and Bye, so every message carries its own
// MessageNumber.
std::atomic<int> g_message_number{1};
// ProbeMatches (about 1.4 kB) answer a Probe of a few dozen bytes from any
// source address: limited per source and in all.
ANSWER_Limit g_answer_limit;

// Caller must hold g_scope_lock. It marks the list built first, so later calls return at once even
// if a source text is empty.
void build_locked()
{
    if (g_scope_built)
        return;
    g_scope_built = true;
    std::string model = get_model_name() ? get_model_name() : "";
    // Keeps only the last word of the model name for the hardware scope: for "ABC XY-100", last is
    // "XY-100"; a name without a space is used whole.
    size_t sp = model.rfind(' ');
    std::string last = sp == std::string::npos ? model : model.substr(sp + 1);
    const std::string p = kScopePrefix;
    g_scope[0] = p + "type/Network_Video_Transmitter";
    g_scope[1] = p + "type/video_encoder";
    g_scope[2] = p + "type/audio_encoder";
    g_scope[3] = p + "type/ptz";
    // Cut to 62 characters, so a long model name yields a shortened hardware scope rather than a
    // longer one.
    g_scope[4] = (p + "hardware/" + last).substr(0, 62);
    const char *name_scope = get_model_onvif_scope();
    g_scope[5] = name_scope ? name_scope : "";
    g_scope[6] = p + "location/";
    g_scope[7] = p + "Profile/Streaming";
    for (int i = 0; i < kStoredSlots; ++i)
    {
        const char *s = gInitVal.onvif_scopes[i];
        // A stored field whose first byte is 0 or 0xFF counts as unset and leaves its slot empty.
        if (s[0] == 0 || static_cast<unsigned char>(s[0]) == 0xFF)
            continue;
        // strnlen bounds the read to kStoredLen, so a field with no terminator is cut instead of
        // reading into the next field.
        g_scope[ONVIF_SCOPE_FIXED + i] = std::string(s, strnlen(s, kStoredLen));
        LOG_INFO("save scope[%d] -> %s", ONVIF_SCOPE_FIXED + i, g_scope[ONVIF_SCOPE_FIXED + i].c_str());
    }
}

// Caller must hold the lock. Empty fixed slots are skipped, so an empty text never counts as
// fixed.
bool is_fixed_locked(const std::string &text)
{
    for (int i = 0; i < ONVIF_SCOPE_FIXED; ++i)
        if (!g_scope[i].empty() && g_scope[i] == text)
            return true;
    return false;
}

// Copies the stored slots into the record and saves it. A scope longer than
// a stored text is kept in memory only (never cut, never run into the next
// field).
void save_locked()
{
    // Zeroed first: a slot that is empty or too long is saved as all zeros, i.e. as unset.
    char stored[kStoredSlots][INI_ONVIF_SCOPE_LEN] = {};
    for (int i = 0; i < kStoredSlots; ++i)
    {
        const std::string &s = g_scope[ONVIF_SCOPE_FIXED + i];
        // Texts of up to kStoredLen bytes fit with their terminator; longer ones leave the zeroed
        // field in place.
        if (s.size() <= kStoredLen)
            std::memcpy(stored[i], s.data(), s.size());
        else
            LOG_WARN("scope of %zu characters kept in memory only", s.size());
    }
    // Updates the in-memory record only; callers write it out with INI_WriteBlock after releasing
    // the lock.
    std::memcpy(gInitVal.onvif_scopes, stored, sizeof stored);
}

// Builds a random UUID text for wsa:MessageID. If RAND_bytes fails, the clock time, a process-wide
// counter and a fixed fill are used instead, which keeps IDs distinct within one run.
std::string new_message_id()
{
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
    {
        static std::atomic<unsigned> counter{0};
        unsigned c = ++counter;
        long long t = CLK_Time();
        std::memcpy(b, &t, 8);
        std::memcpy(b + 8, &c, 4);
        std::memset(b + 12, 0x5A, 4);
    }
    // Forces the version nibble to 4: a byte 0xAB becomes 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // Forces the two top bits to 10: 0xFF becomes 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // "urn:uuid:" (9) plus 36 UUID characters plus the terminator is 46 bytes, inside 48.
    char out[48];
    std::snprintf(out, sizeof out, "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// The device-service URL peers are told to call; with HTTP port 8080 the address is followed by
// ":8080", with port 80 by nothing.
std::string xaddrs()
{
    char ip[32], port[8];
    return std::string("http://") + get_main_ip(ip) + get_main_http_port(port) + "/onvif/device_service";
}

// The %s is the prefix bound to the discovery namespace: "d" in Probe answers, "wsd" in Hello and
// Bye.
const char *kEnvelopeNs =
    "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:%s=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
    "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"";
// The types the device implements, as its answers name them.
const char *kTypes = "dn:NetworkVideoTransmitter tds:Device";

// snprintf into 512 bytes is enough for the namespace list with a short prefix; a longer text
// would be truncated.
std::string envelope_start(const char *d)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, kEnvelopeNs, d);
    return std::string("<SOAP-ENV:Envelope ") + buf + ">";
}

// Omitted when the Probe carried no MessageID to relate the answer to.
std::string relates_element(const PROBE_INFO &info)
{
    if (!info.relates_to[0])
        return "";
    return std::string("<wsa:RelatesTo>") + info.relates_to + "</wsa:RelatesTo>";
}

// Unicast answer to a matching Probe: endpoint UUID, types, the scope list (texts totalling under
// 1024 characters) and the XAddrs URL.
std::string probe_matches(const PROBE_INFO &info)
{
    int number = g_message_number++;
    std::string uuid = QX_UPNP_Get_UUID();
    std::string m = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + envelope_start("d");
    m += "<SOAP-ENV:Header><wsa:MessageID>" + new_message_id() + "</wsa:MessageID>" + relates_element(info);
    m += "<wsa:To SOAP-ENV:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous"
         "</wsa:To>";
    m += "<wsa:Action SOAP-ENV:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches"
         "</wsa:Action>";
    m += "<d:AppSequence SOAP-ENV:mustUnderstand=\"true\" MessageNumber=\"" + std::to_string(number) +
         "\" InstanceId=\"" + std::to_string(g_instance_id.load()) + "\"></d:AppSequence></SOAP-ENV:Header>";
    m += "<SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:" + uuid +
         "</wsa:Address></wsa:EndpointReference><d:Types>" + std::string(kTypes) + "</d:Types><d:Scopes>" +
         get_main_scope(1024) + "</d:Scopes><d:XAddrs>" + xaddrs() +
         "</d:XAddrs><d:MetadataVersion>2</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body>"
         "</SOAP-ENV:Envelope>";
    return m;
}

// Sent when a Probe names a matching rule it cannot use; the detail lists rfc3986 and strcmp0, the
// two rules match_main_scope knows.
std::string rule_fault(const PROBE_INFO &info)
{
    int number = g_message_number++;
    std::string m = "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + envelope_start("d");
    m += "<SOAP-ENV:Header><wsa:Action SOAP-ENV:mustUnderstand=\"true\">"
         "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>";
    m += "<wsa:MessageID>" + new_message_id() + "</wsa:MessageID>" + relates_element(info);
    m += "<d:AppSequence InstanceId=\"" + std::to_string(g_instance_id.load()) + "\" MessageNumber=\"" +
         std::to_string(number) + "\" />";
    m += "<wsa:To SOAP-ENV:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous"
         "</wsa:To></SOAP-ENV:Header>";
    m += "<SOAP-ENV:Body><SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
         "<SOAP-ENV:Subcode><SOAP-ENV:Value>d:MatchingRuleNotSupported</SOAP-ENV:Value></SOAP-ENV:Subcode>"
         "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">The matching rule specified is not "
         "supported</SOAP-ENV:Text></SOAP-ENV:Reason><SOAP-ENV:Detail><d:SupportedMatchingRules>"
         "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986 "
         "http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0</d:SupportedMatchingRules></SOAP-ENV:Detail>"
         "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return m;
}

// Multicast announcement. Bye carries only the endpoint address; Hello also carries types, scopes
// and XAddrs, as a Probe answer does.
std::string hello_or_bye(bool hello)
{
    int number = g_message_number++;
    std::string uuid = QX_UPNP_Get_UUID();
    std::string m = "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + envelope_start("wsd");
    m += "<SOAP-ENV:Header><wsa:MessageID SOAP-ENV:mustUnderstand=\"true\">" + new_message_id() +
         "</wsa:MessageID>";
    m += "<wsa:To SOAP-ENV:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>";
    m += std::string("<wsa:Action SOAP-ENV:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/") +
         (hello ? "Hello" : "Bye") + "</wsa:Action>";
    m += "<wsd:AppSequence MessageNumber=\"" + std::to_string(number) + "\" InstanceId=\"" +
         std::to_string(g_instance_id.load()) + "\"></wsd:AppSequence></SOAP-ENV:Header><SOAP-ENV:Body>";
    if (hello)
        m += "<wsd:Hello><wsa:EndpointReference><wsa:Address>urn:uuid:" + uuid +
             "</wsa:Address></wsa:EndpointReference><wsd:Types>" + std::string(kTypes) + "</wsd:Types><wsd:Scopes>" +
             get_main_scope(1024) + "</wsd:Scopes><wsd:XAddrs>" + xaddrs() +
             "</wsd:XAddrs><wsd:MetadataVersion>2</wsd:MetadataVersion></wsd:Hello>";
    else
        m += "<wsd:Bye><wsa:EndpointReference><wsa:Address>urn:uuid:" + uuid +
             "</wsa:Address></wsa:EndpointReference></wsd:Bye>";
    m += "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return m;
}

// The multicast group is joined and sent to on the camera's own interface
// (eth0, or the host interface that stands for it), never on whatever
// interface the default route happens to name.
int camera_ifindex()
{
    // if_nametoindex yields 0 when the interface name is unknown.
    return static_cast<int>(if_nametoindex(QX_NET_HostInterface().c_str()));
}

// Returns -1 only when the socket cannot be made; a failed TTL or interface option is just logged
// and the socket is still used.
int set_send_multicast_sock()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
    {
        LOG_ERR("sock is -1");
        LOG_ERR("set_send_multicast_sock error");
        return -1;
    }
    // A TTL of 1 keeps Hello and Bye on the local link.
    unsigned char ttl = 1;
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0)
    {
        LOG_ERR("setsockopt error");
        LOG_ERR("set_send_multicast_sock error");
    }
    ip_mreqn via{};
    via.imr_ifindex = camera_ifindex();
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) < 0)
        LOG_WARN("multicast interface not set: %s", std::strerror(errno));
    return s;
}

// Bound to port 3702 on all addresses and joined to the group on the camera interface, so both
// multicast and unicast Probes arrive. A failed bind or join closes the socket and returns -1.
int set_recv_sock()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
    {
        LOG_ERR("socket error");
        LOG_ERR("set_recv_sock error");
        return -1;
    }
    int one = 1;
    // SO_REUSEADDR lets this socket share port 3702 with other local listeners.
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        LOG_ERR("setsockopt error");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
    {
        LOG_ERR("bind error");
        LOG_ERR("set_recv_sock error");
        close(s);
        return -1;
    }
    ip_mreqn m{};
    inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
    m.imr_ifindex = camera_ifindex();
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) < 0)
    {
        LOG_ERR("setsockopt error");
        LOG_ERR("set_recv_sock error");
        close(s);
        return -1;
    }
    return s;
}

// A failed send is only logged; no retry is made.
void send_udp_msg_2(int s, const sockaddr_in &to, const std::string &text)
{
    if (sendto(s, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0)
    {
        LOG_ERR("sendto");
        LOG_ERR("sendto error");
    }
}

void send_multicast_msg(int s, const std::string &text)
{
    // Skips sending when set_send_multicast_sock failed.
    if (s < 0)
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, kGroup, &to.sin_addr);
    send_udp_msg_2(s, to, text);
}

// Callback handed to is_probe_match: it makes a terminated copy of length bytes of item and checks
// it against the scope list.
int probe_scope(const char *item, size_t length, int rule)
{
    return match_main_scope(std::string(item, length).c_str(), rule);
}

// Probes answered lately, by MessageID (the discovery thread's own).
PROBE_Seen g_probes_seen;

// Order matters: a repeat MessageID is dropped before the rate limit counts it, and an ID is
// remembered only after the limit allowed it. A Probe dropped by the limit can therefore be
// answered when it is resent. Answers go back to the sender's address and port from the receive
// socket.
void handle_probe(int s, const char *buf, size_t n, const sockaddr_in &from)
{
    PROBE_INFO info{};
    PROBE_RESULT r = is_probe_match(buf, n, probe_scope, &info);
    if (r == PROBE_IGNORE)
        return;
    // Steady clock, so a change of the wall clock does not shift the repeat window.
    const long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (g_probes_seen.Seen(info.message_id, now_ms))
        return; // a repeat of a Probe answered already
    if (!g_answer_limit.Allow(ntohl(from.sin_addr.s_addr), "WS-Discovery"))
        return;
    // Remembered for every result but PROBE_IGNORE, including results that send nothing below.
    g_probes_seen.Remember(info.message_id, now_ms);
    if (r == PROBE_MATCH)
        send_udp_msg_2(s, from, probe_matches(info));
    else if (r == PROBE_BAD_RULE)
        send_udp_msg_2(s, from, rule_fault(info));
}

// Wakes the discovery thread from its wait, so that a Hello or Bye request
// (a Bye before the process ends) is served at once.
int g_wake_fd = -1;
// The eventfd is made once, by whichever of the thread or a caller gets here first.
std::once_flag g_wake_once;

// -1 if eventfd failed; poll then ignores that entry and requests are served on the one-second
// timeout.
int wake_fd()
{
    std::call_once(g_wake_once, [] { g_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
    return g_wake_fd;
}

void wake_thread()
{
    int fd = wake_fd();
    uint64_t one = 1;
    // EAGAIN means the counter is full, so a wake-up is pending already and nothing is lost.
    if (fd >= 0 && write(fd, &one, sizeof one) < 0 && errno != EAGAIN)
        LOG_WARN("discovery wake-up: %s", std::strerror(errno));
}

// Hello is requested before the loop, so the first pass announces the device. The one-second poll
// timeout makes the requests checked at least once a second even without traffic or wake-ups.
void *discovery_thread(void *)
{
    int send_sock = set_send_multicast_sock();
    g_hello_request = 1;
    int recv_sock = set_recv_sock();
    int wake = wake_fd();
    // Reads are capped at 3000 bytes, so buf[n] always has room for the terminator that
    // handle_probe relies on.
    static char buf[3001];
    for (;;)
    {
        pollfd p[2] = {{recv_sock, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(p, 2, 1000) > 0)
        {
            if (p[1].revents & POLLIN)
            {
                uint64_t count;
                // Reading resets the eventfd counter, so poll stops reporting it until the next
                // wake_thread.
                if (read(wake, &count, sizeof count) < 0 && errno != EAGAIN)
                    LOG_WARN("discovery wake-up: %s", std::strerror(errno));
            }
            if (p[0].revents & POLLIN)
            {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = recvfrom(recv_sock, buf, 3000, 0, reinterpret_cast<sockaddr *>(&from), &fl);
                // While discovery is off, datagrams are still read so the socket stops being
                // ready, then dropped.
                if (n < 0)
                    LOG_ERR("recvfrom error");
                else if (!get_main_WSDiscovery_enabled())
                    LOG_INFO("mode is off");
                else
                {
                    buf[n] = 0;
                    handle_probe(recv_sock, buf, static_cast<size_t>(n), from);
                }
            }
        }
        // Bye is handled before Hello in the same pass; both flags are cleared even when discovery
        // is off, so waiting callers return.
        if (g_bye_request)
        {
            if (get_main_WSDiscovery_enabled())
            {
                LOG_INFO("send bye");
                send_multicast_msg(send_sock, hello_or_bye(false));
            }
            g_bye_request = 0;
        }
        if (g_hello_request)
        {
            // No Hello is sent while the current address equals GetAutoIP().
            if (get_main_WSDiscovery_enabled() && gInitVal.NET_CURRENTIP != GetAutoIP())
            {
                LOG_INFO("send hello");
                send_multicast_msg(send_sock, hello_or_bye(true));
            }
            g_hello_request = 0;
        }
    }
    return nullptr;
}

// Set once the discovery thread has been started: without it nobody clears
// a request, and a caller does not wait for that.
std::atomic<bool> g_thread_started{false};

// Waits up to steps times 10 ms for the thread to clear flag: 50 steps is about half a second.
// Without a started thread it does not wait; a flag set by the caller then gives -1 at once.
int wait_cleared(std::atomic<int> &flag, int steps)
{
    if (!g_thread_started)
        return flag ? -1 : 0;
    for (int i = 0; i < steps; ++i)
    {
        if (!flag)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return flag ? -1 : 0;
}
} // namespace

// The instance id comes from the clock, so it differs between runs. A failed thread start is only
// logged; the result is that of pthread_attr_destroy.
int onvif_discovery_init()
{
    g_instance_id = static_cast<long>(CLK_Time());
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        LOG_ERR("attr error");
        return -1;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
        LOG_ERR("PTHREAD_CREATE_DETACHED error");
    pthread_t t;
    if (pthread_create(&t, &attr, discovery_thread, nullptr) != 0)
        LOG_ERR("discovery_thread error");
    else
        g_thread_started = true;
    return pthread_attr_destroy(&attr);
}

// n is the number of 10 ms steps to wait for the Hello to be handled; n of 0 or less only raises
// the request.
int onvif_discovery_hello(int n)
{
    LOG_INFO("call send");
    g_hello_request = 1;
    wake_thread();
    if (n <= 0)
        return 0;
    if (wait_cleared(g_hello_request, n) != 0)
    {
        LOG_WARN("call send timeout %d", n);
        return -1;
    }
    return 0;
}

// As onvif_discovery_hello, but the wait result is returned without a log line.
int onvif_discovery_bye(int n)
{
    g_bye_request = 1;
    wake_thread();
    if (n <= 0)
        return 0;
    return wait_cleared(g_bye_request, n);
}

int get_main_WSDiscovery_enabled()
{
    return gInitVal.NET_WSDISCOVERYENABLE;
}

// DiscoveryMode view of the switch: enabled gives 0 (Discoverable), disabled 1.
int onvif_discovery_get()
{
    return get_main_WSDiscovery_enabled() ? 0 : 1;
}

// Builds a full copy of the record with the new switch and passes the network page's part to
// ModifySetup. Success is judged by whether gInitVal holds the new value afterwards.
int set_main_WSDiscovery_enabled(int enabled)
{
    uint8_t want = enabled ? 1 : 0;
    if (gInitVal.NET_WSDISCOVERYENABLE == want)
        return 0;
    INI_PAGE_AREA a = INI_PageArea(INI_PAGE_NETWORK);
    auto copy = std::make_unique<INIT_VAL>(gInitVal);
    copy->NET_WSDISCOVERYENABLE = want;
    ModifySetup(INI_PAGE_NETWORK, reinterpret_cast<uint8_t *>(copy.get()) + a.offset);
    return gInitVal.NET_WSDISCOVERYENABLE == want ? 0 : -1;
}

int onvif_discovery_set(int mode)
{
    // DiscoveryMode 0 (Discoverable) turns the switch on; any other mode turns it off.
    return set_main_WSDiscovery_enabled(mode ? 0 : 1);
}

int get_main_dicovery_mode()
{
    return onvif_discovery_get();
}

int set_main_dicovery_mode(int mode)
{
    return onvif_discovery_set(mode);
}

// ---- scopes ----------------------------------------------------------------------------------------

int init_main_scope()
{
    // Forces the lazy build, so later readers find the list filled.
    std::lock_guard lk(g_scope_lock);
    build_locked();
    return 0;
}

int get_main_scope_number()
{
    std::lock_guard lk(g_scope_lock);
    build_locked();
    int n = 0;
    for (const auto &s : g_scope)
        n += !s.empty();
    return n;
}

std::vector<std::pair<int, std::string>> get_main_scopes()
{
    std::lock_guard lk(g_scope_lock);
    build_locked();
    std::vector<std::pair<int, std::string>> out;
    for (int i = 0; i < ONVIF_SCOPE_SLOTS; ++i)
        if (!g_scope[i].empty())
            out.emplace_back(i, g_scope[i]);
    return out;
}

// Only the texts' lengths count toward limit, not the spaces. With limit 1024 and scopes of 600
// and 500 characters, the total reaches 1100, so only the first is returned; every later scope is
// dropped too.
std::string get_main_scope(size_t limit)
{
    std::lock_guard lk(g_scope_lock);
    build_locked();
    std::string out;
    size_t total = 0;
    for (const auto &s : g_scope)
    {
        if (s.empty())
            continue;
        total += s.size();
        if (total >= limit)
            break;
        out += s;
        out += ' ';
    }
    return out;
}

int get_main_scope_by_index(char *text, size_t size, int index)
{
    if (index < 0 || index >= ONVIF_SCOPE_SLOTS)
    {
        LOG_WARN("invalid index %d [0..%d]", index, ONVIF_SCOPE_SLOTS);
        return -1;
    }
    std::lock_guard lk(g_scope_lock);
    build_locked();
    const std::string &s = g_scope[index];
    if (s.empty())
    {
        LOG_WARN("g_scope[%d] is NULL", index);
        return -2;
    }
    // Appended to what text holds, never past its size (a scope that does not
    // fit is refused rather than cut).
    size_t used = text ? strnlen(text, size) : size;
    if (!text || used >= size || s.size() >= size - used)
        return -3;
    std::memcpy(text + used, s.c_str(), s.size() + 1);
    return index < ONVIF_SCOPE_FIXED ? 1 : 0;
}

int match_main_scope(const char *text, int rule)
{
    // A null text matches nothing.
    if (!text)
        return 0;
    std::lock_guard lk(g_scope_lock);
    build_locked();
    size_t n = std::strlen(text);
    for (const auto &s : g_scope)
    {
        if (s.empty())
            continue;
        // strcmp0 needs exact equality; every other rule value goes to discovery_scope_matches.
        // The first hit ends the search.
        bool hit = rule == PROBE_RULE_STRCMP0 ? s == text : discovery_scope_matches(text, n, s.c_str());
        if (hit)
            return 1;
    }
    return 0;
}

// Reloads only slot 5 from the model; the change is neither saved nor announced by Hello.
int change_main_scope()
{
    std::lock_guard lk(g_scope_lock);
    build_locked();
    const char *name_scope = get_model_onvif_scope();
    std::string now = name_scope ? name_scope : "";
    LOG_INFO("%s  %s", g_scope[5].c_str(), now.c_str());
    g_scope[5] = now;
    return 0;
}

namespace
{
// Scope texts as peers send them: no white space inside (the lists are space separated).
bool valid_scope_text(const std::string &t)
{
    // Accepts 1 to 1023 bytes with no space or control byte; bytes of 0x80 and above pass.
    if (t.empty() || t.size() > 1023)
        return false;
    for (char c : t)
        if (static_cast<unsigned char>(c) <= 0x20)
            return false;
    return true;
}
} // namespace

// Every text is checked before any change, so a fixed scope or a bad text leaves the list
// untouched. Then all configurable slots are cleared and filled in order from slot 8. With ten
// texts, slots 8-15 take the first eight; they stay set, and -2 is returned.
int set_main_scope(const std::vector<std::string> &texts)
{
    int placed = 0;
    bool stored = false;
    {
        std::lock_guard lk(g_scope_lock);
        build_locked();
        for (const auto &t : texts)
            if (is_fixed_locked(t))
            {
                LOG_WARN("same scope %s %s", t.c_str(), t.c_str());
                return -1;
            }
            else if (!valid_scope_text(t))
                return -1;
        for (int i = ONVIF_SCOPE_FIXED; i < ONVIF_SCOPE_SLOTS; ++i)
            g_scope[i].clear();
        for (const auto &t : texts)
        {
            int slot = ONVIF_SCOPE_FIXED + placed;
            if (slot >= ONVIF_SCOPE_SLOTS)
                break;
            g_scope[slot] = t;
            // Duplicate texts each take their own slot.
            stored |= slot < ONVIF_SCOPE_FIXED + kStoredSlots;
            ++placed;
        }
        if (stored)
            save_locked();
    }
    // Written to storage after the lock is released, then Hello is raised without waiting so peers
    // learn the new list.
    if (stored)
        INI_WriteBlock();
    onvif_discovery_hello(0);
    if (placed != static_cast<int>(texts.size()))
    {
        LOG_WARN("%d -> %d", static_cast<int>(texts.size()), placed);
        return -2;
    }
    return 0;
}

// Fills the first empty configurable slots in order. If not all texts fit, the ones placed are
// kept and saved, -2 is returned and no Hello is raised.
int add_main_scope(const std::vector<std::string> &texts)
{
    size_t next = 0;
    bool stored = false;
    {
        std::lock_guard lk(g_scope_lock);
        build_locked();
        for (const auto &t : texts)
            if (!valid_scope_text(t))
                return -1;
        for (int i = ONVIF_SCOPE_FIXED; i < ONVIF_SCOPE_SLOTS && next < texts.size(); ++i)
        {
            if (!g_scope[i].empty())
                continue;
            g_scope[i] = texts[next++];
            stored |= i < ONVIF_SCOPE_FIXED + kStoredSlots;
        }
        if (stored)
            save_locked();
    }
    if (stored)
        INI_WriteBlock();
    if (next != texts.size())
    {
        LOG_WARN("%d -> %d", static_cast<int>(texts.size()), static_cast<int>(next));
        return -2;
    }
    onvif_discovery_hello(0);
    return 0;
}

// An empty list changes nothing and only re-announces the device.
int del_main_scope(const std::vector<std::string> &texts)
{
    if (texts.empty())
    {
        onvif_discovery_hello(0);
        return 0;
    }
    bool stored = false;
    {
        std::lock_guard lk(g_scope_lock);
        build_locked();
        // Every text must name a configurable scope; otherwise nothing is removed.
        for (const auto &t : texts)
        {
            bool found = false;
            for (int i = ONVIF_SCOPE_FIXED; i < ONVIF_SCOPE_SLOTS && !found; ++i)
                found = !g_scope[i].empty() && g_scope[i] == t;
            if (!found)
            {
                LOG_WARN("%d -> not found", static_cast<int>(texts.size()));
                return -2;
            }
        }
        // Each text clears only the first slot holding it; a text listed twice clears a second
        // matching slot if there is one.
        for (const auto &t : texts)
            for (int i = ONVIF_SCOPE_FIXED; i < ONVIF_SCOPE_SLOTS; ++i)
                if (g_scope[i] == t)
                {
                    g_scope[i].clear();
                    stored |= i < ONVIF_SCOPE_FIXED + kStoredSlots;
                    break;
                }
        if (stored)
            save_locked();
    }
    if (stored)
        INI_WriteBlock();
    onvif_discovery_hello(0);
    return 0;
}

// Rewrites the stored slots of the record from memory and writes the record, even when nothing
// changed.
int save_main_scope()
{
    {
        std::lock_guard lk(g_scope_lock);
        build_locked();
        save_locked();
    }
    INI_WriteBlock();
    return 0;
}
