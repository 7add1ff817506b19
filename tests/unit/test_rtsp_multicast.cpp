// Multicast RTP sessions of librtspsrv through its public API, in a network
// namespace of the test's own (loopback only, with multicast routes), so no
// datagram leaves the test: destination checks of qvp_start_rtp_session, the
// session's description, one shared sender (one SSRC) per track whoever
// joins, the reference counts that keep a session while someone holds it,
// and the stop of the server while sessions run.
#include "mcast_test_util.h"
#include "qvp_rtsp.h"
#include "rtsp_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{

char kPrimary[] = "/Primary";
char kSecondary[] = "/Secondary";
char kPlain[] = "/Plain";
// Every channel gets these H.264 parameters unchanged. The tests only check ports, addresses and
// SSRCs, never these values.
char kPlid[] = "42e01f";
char kSprop[] = "Z0LgH9oBQBbsBEAAAAMAQAAADKPGDKg=,aM48gA==";
const char *const kGroup = "239.7.7.7";

// The test runs in a network namespace of its own, with loopback up and the
// multicast ranges routed to it. false when namespaces are not available.
bool private_network()
{
    // state is -1 before the first try, 0 after a failed one and 1 after success. It is set to 0
    // before unsharing, so later calls return the first result and never unshare again.
    static int state = -1;
    if (state < 0) {
        state = 0;
        // The shell commands run in a child that inherits the new namespace, so lo and its routes
        // change only there. Any failing step of the && chain leaves state 0, and every test then
        // skips.
        if (unshare(CLONE_NEWNET) == 0 &&
            std::system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && "
                        "ip -6 route add ff00::/8 dev lo table local") == 0)
            state = 1;
    }
    return state == 1;
}

sockaddr_in6 group6(const char *group, int port)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    std::string g = std::strchr(group, ':') ? group : std::string("::ffff:") + group;
    inet_pton(AF_INET6, g.c_str(), &a.sin6_addr);
    return a;
}

// Without a group, the three destinations stay value-initialised. With one, each track takes an
// RTP/RTCP pair two ports above the last: for port 52000, video gets 52000, audio 52002 and events
// 52004.
qvp_rtsp_ch_params_t channel(char *name, bool events, bool audio, const char *group, int port)
{
    qvp_rtsp_ch_params_t c{};
    c.name = name;
    c.video_format = QV_VIDEO_H264;
    c.h264_plid = kPlid;
    c.h264_sprop = kSprop;
    c.audio_format = audio ? QV_AUDIO_G711 : QV_AUDIO_NONE;
    c.event_enabled = events ? QV_EVENT_ONVIF : QV_EVENT_NONE;
    c.mcast_ttl = 5;
    if (group) {
        c.video_dest_6 = group6(group, port);
        c.audio_dest_6 = group6(group, port + 2);
        c.event_dest_6 = group6(group, port + 4);
    }
    return c;
}

// Holds the last count reported for each channel, with room for channels 0 to 7. The server
// callback writes it and the test thread reads it, so both sides take the lock.
std::mutex g_counts_lock;
std::vector<int> g_counts(8, 0);

// A channel outside 0..7 or a negative count is ignored, so the last valid value stays.
void on_sessions(const int ch, int n, void *)
{
    std::lock_guard<std::mutex> l(g_counts_lock);
    if (ch >= 0 && ch < static_cast<int>(g_counts.size()) && n >= 0)
        g_counts[static_cast<size_t>(ch)] = n;
}

// There is no bounds check; the tests only ask about channels 0 and 1.
int count_of(int ch)
{
    std::lock_guard<std::mutex> l(g_counts_lock);
    return g_counts[static_cast<size_t>(ch)];
}

// Waits up to 4 s for the channel's session count to become n.
bool count_becomes(int ch, int n)
{
    // The loop polls 400 times, 10 ms apart. The final comparison is returned, so a change during
    // the last sleep still counts.
    for (int i = 0; i < 400 && count_of(ch) != n; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count_of(ch) == n;
}

// Wraps one RTSP connection on loopback. It keeps the CSeq counter, bytes read past the last
// answer, that answer, and the session id, which it sends on every later request once known.
class Client
{
  public:
    explicit Client(int port) : port_(port)
    {
        fd_ = ConnectLoopback(port);
    }
    ~Client() { close(); }
    // The function can be called repeatedly, because fd_ becomes -1. Tests call it, or destroy the
    // Client, to make the server see the client leave.
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    // Returns the status code of the answer. It returns 0 when the send is short, the peer closes
    // or errors, or no complete answer comes within 3 s.
    int request(const std::string &method, const std::string &path, const std::string &headers = "")
    {
        std::string req = method + " rtsp://127.0.0.1:" + std::to_string(port_) + path + " RTSP/1.0\r\nCSeq: " +
                          std::to_string(++cseq_) + "\r\n" + (session_.empty() ? "" : "Session: " + session_ + "\r\n") +
                          headers + "\r\n";
        if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            return 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            // An answer is complete once the blank line has arrived and Content-Length bytes of
            // body follow it. Anything after that stays in buf_ for the next request.
            auto end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t body = 0;
                auto cl = buf_.find("Content-Length: ");
                // The check cl < end makes sure the Content-Length belongs to this answer's
                // headers, not to a later message already buffered.
                if (cl != std::string::npos && cl < end)
                    body = std::stoul(buf_.substr(cl + 16));
                if (buf_.size() >= end + 4 + body) {
                    last_ = buf_.substr(0, end + 4 + body);
                    buf_.erase(0, end + 4 + body);
                    std::smatch m;
                    // Only the digits are captured, so a ";timeout=" suffix is dropped. Once seen,
                    // the id is kept and sent as "Session:" on every later request.
                    if (std::regex_search(last_, m, std::regex("Session: (\\d+)")))
                        session_ = m[1];
                    // "RTSP/1.0 " is 9 characters, so for "RTSP/1.0 503 Service Unavailable" this
                    // takes "503".
                    return std::stoi(last_.substr(9, 3));
                }
            }
            // The 100 ms poll makes the loop recheck the deadline even while no bytes arrive.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char tmp[8192];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0)
                return 0;
            buf_.append(tmp, static_cast<size_t>(n));
        }
        return 0;
    }
    const std::string &last() const { return last_; }

    // DESCRIBE and SETUP of one track with the given transport; the SETUP status.
    int setup(const std::string &path, const std::string &track, const std::string &transport)
    {
        if (request("DESCRIBE", path, "Accept: application/sdp\r\n") != 200)
            return 0;
        return request("SETUP", path + "/" + track, "Transport: " + transport + "\r\n");
    }

  private:
    int fd_ = -1;
    int port_;
    int cseq_ = 0;
    std::string buf_, last_, session_;
};

// Holds the fields of a multicast Transport header. ok stays false, and all numbers stay 0, when
// no such header matched.
struct McastTransport {
    std::string group;
    unsigned port = 0, rtcp = 0, ttl = 0;
    uint32_t ssrc = 0;
    bool ok = false;
};

McastTransport transport_of(const std::string &answer)
{
    McastTransport t;
    std::smatch m;
    if (std::regex_search(answer, m,
                          std::regex("Transport: RTP/AVP;multicast;destination=([0-9a-f.:]+);port=(\\d+)-(\\d+);"
                                     "ttl=(\\d+);ssrc=([0-9a-f]{8})\r\n"))) {
        t.group = m[1];
        t.port = static_cast<unsigned>(std::stoul(m[2]));
        t.rtcp = static_cast<unsigned>(std::stoul(m[3]));
        t.ttl = static_cast<unsigned>(std::stoul(m[4]));
        t.ssrc = static_cast<uint32_t>(std::stoul(m[5], nullptr, 16));
        t.ok = true;
    }
    return t;
}

// A listener of an IPv4 group and port on loopback.
class Listener
{
  public:
    Listener(const char *group, int port)
    {
        fd_ = JoinGroupSocket(group, port);
    }
    ~Listener() { close(fd_); }
    // SSRCs of the RTP packets received within ms milliseconds, at most `most`.
    std::vector<uint32_t> ssrcs(int ms, size_t most = 100000)
    {
        // Each datagram of at least 12 bytes gives the big-endian bytes 8 to 11 as its SSRC,
        // without checking the RTP version. Tests also call this just to drain what is queued
        // before measuring.
        std::vector<uint32_t> out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The loop ends at the deadline or after `most` packets, so most = 1 returns on the first
        // arrival. Each poll waits at most 20 ms.
        while (std::chrono::steady_clock::now() < deadline && out.size() < most) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            unsigned char b[2048];
            ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n >= 12)
                out.push_back((uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11]);
        }
        return out;
    }

  private:
    int fd_;
};

// Each test starts a server in SetUp's private namespace and terminates it in TearDown. Channel
// session counts come back through on_sessions into g_counts.
class RtspMulticastTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // GTEST_SKIP leaves SetUp, and the test body does not run.
        if (!private_network())
            GTEST_SKIP() << "network namespaces cannot be made here (needs root)";
        // Counts are cleared so that values reported in an earlier test cannot satisfy this one's
        // checks.
        std::lock_guard<std::mutex> l(g_counts_lock);
        std::fill(g_counts.begin(), g_counts.end(), 0);
    }
    void TearDown() override
    {
        // The pump thread is joined first, so none of its send calls overlap the termination.
        stop_frames();
        qvp_rtsp_srv_term(5);
    }

    // The server on a port of the private network; false on failure.
    bool start(std::vector<qvp_rtsp_ch_params_t> &ch)
    {
        // The generator is reseeded with the pid on every call. Each test in one process therefore
        // gets the same port in 20000..49999, below the 50000+ ports the multicast tests use.
        std::mt19937 rng(static_cast<unsigned>(getpid()));
        port_ = 20000 + static_cast<int>(rng() % 30000);
        qvp_rtsp_srv_params_t p{};
        p.channel_number = static_cast<int>(ch.size());
        p.channels = ch.data();
        p.rtsp_port = static_cast<uint16_t>(port_);
        p.max_connections = 16;
        p.session_list_changed = on_sessions;
        // A result of 0 means the server started. The parameters point into the caller's vector.
        return qvp_rtsp_srv_init_ver(&p, 5) == 0;
    }

    // Key frames to every channel, 25 a second, until stop_frames.
    void start_frames()
    {
        // run_ is atomic because the pump thread reads it while the test thread clears it.
        run_ = true;
        pump_ = std::thread([this] {
            // The frame has an Annex B start code, then NAL header 0x65, whose type field is 5, an
            // IDR slice, followed by a few payload bytes.
            char frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5, 6, 7};
            uint32_t t = 0;
            while (run_) {
                for (int ch = 0; ch < 3; ch++)
                    qvp_rtsp_rtp_send(ch, 1, frame, sizeof frame, t, 1000000, 1);
                // 3600 ticks equal 40 ms on a 90 kHz clock, matching the sleep below.
                t += 3600;
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    void stop_frames()
    {
        // The thread is joined only if it runs, so both a test and TearDown can call this.
        run_ = false;
        if (pump_.joinable())
            pump_.join();
    }

    int port_ = 0;
    std::atomic<bool> run_{false};
    std::thread pump_;
};

TEST_F(RtspMulticastTest, StartTakesOnlyUsableDestinations)
{
    // channel 0: video, audio and events (ports P to P + 5); channel 1: video only
    std::vector<qvp_rtsp_ch_params_t> ch{channel(kPrimary, true, true, nullptr, 0),
                                         channel(kSecondary, false, false, nullptr, 0)};
    ASSERT_TRUE(start(ch));
    sockaddr_un unix_addr{};
    unix_addr.sun_family = AF_UNIX;
    struct Case {
        const char *what;
        int ch;
        const void *dest;
    };
    // Each track needs an even RTP port and the next odd one for RTCP, with audio at +2 and events
    // at +4. From 65532, events would need 65536–65537. From 65535, rounded down to 65534, audio
    // would already need 65536.
    auto port0 = group6(kGroup, 0),
         top = group6(kGroup, 65532), top_odd = group6(kGroup, 65535);
    const Case cases[] = {
        {"no destination", 0, nullptr},
        {"not an IP family", 0, &unix_addr},
        {"port 0", 0, &port0},
        {"events would need ports past 65535", 0, &top},
        {"odd top port: video fits at 65534-65535, events do not", 0, &top_odd},
        {"bad channel", 2, nullptr},
        {"negative channel", -1, nullptr},
    };
    for (const auto &c : cases) {
        errno = 0;
        // The API's parameter is const sockaddr_in *, yet Unix and IPv6 records pass through it.
        // The cases expect the family field to be checked, and EINVAL for each refusal.
        EXPECT_EQ(qvp_start_rtp_session(c.ch, static_cast<const sockaddr_in *>(c.dest)), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
    // nothing was left behind by the refusals
    EXPECT_EQ(count_of(0), 0);
    // From 65530: video takes 65530–65531, audio 65532–65533 and events 65534–65535, so all three
    // fit and three sessions are counted.
    auto fits = group6(kGroup, 65530);
    EXPECT_EQ(qvp_start_rtp_session(0, reinterpret_cast<const sockaddr_in *>(&fits)), 0)
        << "65530 to 65535: the last RTCP port exists";
    EXPECT_TRUE(count_becomes(0, 3));
    // Channel 1 has video only, so 65535, rounded to 65534, needs just 65534–65535.
    auto top_video_only = group6(kGroup, 65535);
    EXPECT_EQ(qvp_start_rtp_session(1, reinterpret_cast<const sockaddr_in *>(&top_video_only)), 0)
        << "video alone at 65534-65535";
    EXPECT_TRUE(count_becomes(1, 1));
    EXPECT_EQ(qvp_stop_rtp_session(0), 0);
    EXPECT_EQ(qvp_stop_rtp_session(1), 0);
    EXPECT_TRUE(count_becomes(0, 0));
    EXPECT_TRUE(count_becomes(1, 0));
}

// A unicast UDP socket bound to addr:port (IPv4 or IPv6 text).
int UnicastSocket(const char *addr, int port)
{
    // Text with a ':' is treated as IPv6. The port is bound on that exact address, so only
    // datagrams sent there arrive.
    bool v6 = std::strchr(addr, ':') != nullptr;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, addr, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr, &a->sin_addr);
        len = sizeof *a;
    }
    // A failed bind closes the socket and returns -1; callers assert on that.
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The first RTP packet's SSRC arriving on fd within 5 s; 0 when none came.
uint32_t FirstSsrc(int fd)
{
    // Only datagrams whose first two bits hold version 2 count as RTP. A packet whose SSRC is 0
    // cannot be told apart from timing out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        unsigned char b[2048];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n >= 12 && (b[0] >> 6) == 2)
            return (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11];
    }
    return 0;
}

TEST_F(RtspMulticastTest, StartedSessionAlsoSendsToAUnicastReceiver)
{
    // A recorder's address entered as the session destination gets the stream.
    std::vector<qvp_rtsp_ch_params_t> ch{channel(kPrimary, false, false, nullptr, 0),
                                         channel(kSecondary, false, false, nullptr, 0)};
    ASSERT_TRUE(start(ch));
    struct Case {
        const char *what, *addr;
        int ch, port;
    } cases[] = {
        {"IPv4 record", "127.0.0.1", 0, 52000},
        {"IPv4-mapped", "::ffff:127.0.0.1", 1, 52010},
        {"IPv6", "::1", 0, 52020},
    };
    start_frames();
    for (const Case &c : cases) {
        bool mapped = std::strncmp(c.addr, "::ffff:", 7) == 0;
        // the receiver first: the session then binds another port pair
        int rx = UnicastSocket(mapped ? c.addr + 7 : c.addr, c.port);
        ASSERT_GE(rx, 0) << c.what;
        sockaddr_storage dest{};
        // Only the first case passes a sockaddr_in record; the others go through group6, which
        // keeps text containing ':' as it is.
        if (std::strcmp(c.what, "IPv4 record") == 0) {
            auto *a = reinterpret_cast<sockaddr_in *>(&dest);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(c.port));
            inet_pton(AF_INET, c.addr, &a->sin_addr);
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&dest);
            *a = group6(c.addr, c.port);
        }
        ASSERT_EQ(qvp_start_rtp_session(c.ch, reinterpret_cast<const sockaddr_in *>(&dest)), 0) << c.what;
        // Frames from the pump started above must reach the bound receiver within FirstSsrc's 5 s.
        EXPECT_NE(FirstSsrc(rx), 0u) << c.what << ": no RTP packet arrived";
        EXPECT_EQ(qvp_stop_rtp_session(c.ch), 0) << c.what;
        // Each case ends its session before the next one starts on the other channel or port.
        EXPECT_TRUE(count_becomes(c.ch, 0)) << c.what;
        close(rx);
    }
}

namespace {
// One request on an IPv6 connection; the whole answer (headers and body).
std::string Ask6(int fd, const std::string &req)
{
    // The send must be whole, or the result is empty. On timeout, whatever has arrived so far is
    // returned.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return "";
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto cl = buf.find("Content-Length: ");
            // As in Client::request, the answer is complete once the headers and Content-Length
            // bytes of body are buffered.
            size_t body = cl != std::string::npos && cl < end ? std::stoul(buf.substr(cl + 16)) : 0;
            if (buf.size() >= end + 4 + body)
                return buf;
        }
        ReadMore(fd, buf, 100);
    }
    return buf;
}
} // namespace

TEST_F(RtspMulticastTest, Ipv6ClientGetsBracketedUrlsAndAnIp6Origin)
{
    std::vector<qvp_rtsp_ch_params_t> ch{channel(kPrimary, false, false, nullptr, 0)};
    ASSERT_TRUE(start(ch));
    // The connection goes to ::1, so the server sees an IPv6 peer and must bracket the address in
    // URLs.
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a = group6("::1", port_);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const std::string url = "rtsp://[::1]:" + std::to_string(port_) + kPrimary;
    std::string d = Ask6(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    EXPECT_NE(d.find("Content-Base: " + url + "\r\n"), std::string::npos) << d;
    // The regex allows negative session id and version numbers in the o= line; only "IN IP6 ::1"
    // is fixed.
    EXPECT_TRUE(std::regex_search(d, std::regex("\r\no=- -?\\d+ -?\\d+ IN IP6 ::1\r\n"))) << d;
    // The TCP interleaved transport needs no UDP ports, so SETUP and PLAY work on this one
    // connection.
    std::string s = Ask6(fd, "SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n"
                                              "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    std::smatch m;
    // The id may be negative here, which Client's digits-only regex would not catch, hence a
    // separate match.
    ASSERT_TRUE(std::regex_search(s, m, std::regex("Session: (-?\\d+)"))) << s;
    std::string p = Ask6(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + m[1].str() + "\r\n\r\n");
    EXPECT_NE(p.find("RTP-Info: url=" + url + "/trackID=0;seq="), std::string::npos) << p;
    close(fd);
}

TEST_F(RtspMulticastTest, StartedSessionDescribesItselfAndStopsOnce)
{
    std::vector<qvp_rtsp_ch_params_t> ch{channel(kPrimary, true, true, nullptr, 0),
                                         channel(kSecondary, false, false, nullptr, 0)};
    ASSERT_TRUE(start(ch));
    // an IPv4 address record, odd port: the even port below it is used
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(50001);
    inet_pton(AF_INET, kGroup, &dest.sin_addr);
    const sockaddr_in before = dest;
    ASSERT_EQ(qvp_start_rtp_session(0, &dest), 0);
    EXPECT_EQ(std::memcmp(&before, &dest, sizeof dest), 0) << "the caller's record is not changed";
    errno = 0;
    // A second start while the channel runs is refused with EBUSY, not restarted.
    EXPECT_EQ(qvp_start_rtp_session(0, &dest), -1);
    EXPECT_EQ(errno, EBUSY);
    char sdp[4096];
    // The fourth and fifth arguments appear as the o= user ("cam") and origin address. The c= line
    // carries the group with the channel's TTL of 5.
    ASSERT_EQ(qvp_get_session_sdp(0, sdp, sizeof sdp, "cam", "10.1.1.1"), 0);
    std::string s(sdp);
    EXPECT_NE(s.find("o=cam "), std::string::npos) << s;
    EXPECT_NE(s.find("c=IN IP4 239.7.7.7/5\r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("m=video 50000 RTP/AVP 96\r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("m=audio 50002 RTP/AVP 0\r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("m=application 50004 RTP/AVP 107\r\n"), std::string::npos) << s;
    EXPECT_TRUE(count_becomes(0, 3)) << "video, audio and events sessions";

    // each track is its own session, and a client joining one is told its ports
    Client c(port_);
    ASSERT_EQ(c.setup(kPrimary, "trackID=1", "RTP/AVP;multicast"), 200) << c.last();
    // trackID=1 is the audio track, so a client joining it is told audio's port pair 50002–50003,
    // not video's.
    auto audio = transport_of(c.last());
    EXPECT_TRUE(audio.ok) << c.last();
    EXPECT_EQ(audio.port, 50002u);
    EXPECT_EQ(audio.rtcp, 50003u);
    EXPECT_EQ(audio.ttl, 5u);
    EXPECT_EQ(audio.group, kGroup);
    c.close();

    EXPECT_EQ(qvp_stop_rtp_session(0), 0);
    EXPECT_TRUE(count_becomes(0, 0)) << "the sessions end within about a second";
    // Stopping a channel with no running session succeeds as a no-op. An unknown channel, as at
    // the end, gives EINVAL.
    EXPECT_EQ(qvp_stop_rtp_session(0), 0) << "nothing runs: nothing to stop";
    ASSERT_EQ(qvp_get_session_sdp(0, sdp, sizeof sdp, nullptr, nullptr), 0);
    EXPECT_NE(std::string(sdp).find("c=IN IP4 0.0.0.0\r\n"), std::string::npos) << sdp;
    EXPECT_NE(std::string(sdp).find("m=video 0 RTP/AVP 96\r\n"), std::string::npos) << sdp;

    // an IPv6 group is described as such; the channel can start again
    auto v6 = group6("ff15::7", 50010);
    // ff15::7 is sent as given by group6 (it contains ':'), so the description shows IN IP6
    // without the mapped form.
    ASSERT_EQ(qvp_start_rtp_session(1, reinterpret_cast<const sockaddr_in *>(&v6)), 0);
    ASSERT_EQ(qvp_get_session_sdp(1, sdp, sizeof sdp, nullptr, nullptr), 0);
    EXPECT_NE(std::string(sdp).find("c=IN IP6 ff15::7\r\n"), std::string::npos) << sdp;
    ASSERT_EQ(qvp_get_session_sdp(1, sdp, sizeof sdp, nullptr, "fd00::5"), 0);
    EXPECT_NE(std::string(sdp).find(" IN IP6 fd00::5\r\n"), std::string::npos) << "an IPv6 origin: " << sdp;
    EXPECT_EQ(qvp_stop_rtp_session(1), 0);
    // dest was left unchanged by the first start, so it still names port 50001.
    ASSERT_EQ(qvp_start_rtp_session(0, &dest), 0) << "started again after its stop";
    EXPECT_EQ(qvp_stop_rtp_session(0), 0);
    errno = 0;
    EXPECT_EQ(qvp_stop_rtp_session(2), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(RtspMulticastTest, EveryListenerSharesTheStartedSender)
{
    std::vector<qvp_rtsp_ch_params_t> ch{channel(kPrimary, false, false, nullptr, 0)};
    ASSERT_TRUE(start(ch));
    // the listener first: on one host the sender then binds another port pair
    Listener listener(kGroup, 51000);
    auto dest = group6(kGroup, 51000);
    // Only video is configured on this channel, so one session is expected, counted once below.
    ASSERT_EQ(qvp_start_rtp_session(0, reinterpret_cast<const sockaddr_in *>(&dest)), 0);
    start_frames();
    Client a(port_), b(port_);
    ASSERT_EQ(a.setup(kPrimary, "trackID=0", "RTP/AVP;multicast"), 200) << a.last();
    ASSERT_EQ(b.setup(kPrimary, "trackID=0", "RTP/AVP;multicast"), 200) << b.last();
    auto ta = transport_of(a.last()), tb = transport_of(b.last());
    ASSERT_TRUE(ta.ok && tb.ok) << a.last() << b.last();
    // Both clients join the application's session, so they report the same SSRC and the port the
    // application chose.
    EXPECT_EQ(ta.ssrc, tb.ssrc);
    EXPECT_EQ(ta.port, 51000u);
    EXPECT_EQ(tb.group, kGroup);
    EXPECT_EQ(count_of(0), 1) << "one session, however many listeners";
    // At most 10 packets within 2 s; each one must carry the session's SSRC.
    auto seen = listener.ssrcs(2000, 10);
    ASSERT_FALSE(seen.empty()) << "the started session sends without any client playing";
    for (auto s : seen)
        EXPECT_EQ(s, ta.ssrc);
    EXPECT_EQ(a.request("PLAY", kPrimary), 200);
    EXPECT_EQ(a.request("TEARDOWN", kPrimary), 200);
    a.close();
    b.close();
    // After the clients leave, the wait and the drain below discard packets already queued. The
    // next check then sees only what is sent afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    listener.ssrcs(100); // what came while the clients were there
    EXPECT_FALSE(listener.ssrcs(2000, 1).empty()) << "the application's session outlives its listeners";
    EXPECT_EQ(qvp_stop_rtp_session(0), 0);
    EXPECT_TRUE(count_becomes(0, 0));
    // Packets still queued from before the stop are drained, then 500 ms must pass in silence.
    listener.ssrcs(100);
    EXPECT_TRUE(listener.ssrcs(500).empty()) << "nothing is sent after the stop";
}

TEST_F(RtspMulticastTest, SetupSessionLivesWhileSomeoneHoldsIt)
{
    // /Plain has no multicast destination
    std::vector<qvp_rtsp_ch_params_t> ch{channel(kPrimary, false, false, kGroup, 52000),
                                         channel(kPlain, false, false, nullptr, 0)};
    ASSERT_TRUE(start(ch));
    Listener listener(kGroup, 52000);
    start_frames();
    auto a = std::make_unique<Client>(port_), b = std::make_unique<Client>(port_);
    // With a configured group, a client's SETUP alone creates the session, which count_becomes
    // then sees.
    ASSERT_EQ(a->setup(kPrimary, "trackID=0", "RTP/AVP;multicast"), 200) << a->last();
    EXPECT_TRUE(count_becomes(0, 1));
    ASSERT_EQ(b->setup(kPrimary, "trackID=0", "RTP/AVP;multicast"), 200) << b->last();
    auto ta = transport_of(a->last()), tb = transport_of(b->last());
    ASSERT_TRUE(ta.ok && tb.ok);
    EXPECT_EQ(ta.ssrc, tb.ssrc) << "the second client joins the first one's session";
    EXPECT_EQ(ta.port, 52000u);
    EXPECT_EQ(count_of(0), 1);
    // SETUP alone sends nothing to the group; the stream starts only once b plays.
    EXPECT_TRUE(listener.ssrcs(300).empty()) << "not played yet";
    EXPECT_EQ(b->request("PLAY", kPrimary), 200);
    auto seen = listener.ssrcs(2000, 1);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), ta.ssrc);

    // The wait is longer than count_becomes' polling step many times over, showing the count stays
    // 1 rather than briefly.
    a.reset(); // the first holder leaves; the session stays for the second
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(count_of(0), 1);
    Client c(port_);
    ASSERT_EQ(c.setup(kPrimary, "trackID=0", "RTP/AVP;multicast"), 200);
    EXPECT_EQ(transport_of(c.last()).ssrc, ta.ssrc);
    listener.ssrcs(100);
    EXPECT_FALSE(listener.ssrcs(2000, 1).empty()) << "the player still gets it";
    b.reset();
    c.close();
    // Both b and c hold the session; it ends only once both are gone.
    EXPECT_TRUE(count_becomes(0, 0)) << "the last holder gone, the session ends";
    listener.ssrcs(100);
    EXPECT_TRUE(listener.ssrcs(400).empty());

    // a track without multicast destination: 503, or the unicast the client also offered
    Client d(port_);
    // The 503 answer still carries a Session header, which the next check requires.
    EXPECT_EQ(d.setup(kPlain, "trackID=0", "RTP/AVP;multicast"), 503) << d.last();
    EXPECT_NE(d.last().find("Session: "), std::string::npos);
    Client e(port_);
    // The second Transport alternative is unicast with client ports, which the server accepts
    // instead of the multicast one.
    EXPECT_EQ(e.setup(kPlain, "trackID=0", "RTP/AVP;multicast,RTP/AVP;unicast;client_port=40000-40001"), 200)
        << e.last();
    EXPECT_NE(e.last().find("RTP/AVP;unicast;server_port="), std::string::npos) << e.last();
}

TEST_F(RtspMulticastTest, ApplicationTakesOverTheSessionOfAClient)
{
    std::vector<qvp_rtsp_ch_params_t> ch{channel(kPrimary, false, false, kGroup, 53000)};
    ASSERT_TRUE(start(ch));
    Client a(port_);
    ASSERT_EQ(a.setup(kPrimary, "trackID=0", "RTP/AVP;multicast"), 200);
    auto ta = transport_of(a.last());
    // the application starts the same group: still one sender, one SSRC
    auto dest = group6(kGroup, 53000);
    // The group and port equal the channel's configured destination, so the application's start
    // attaches to the client's session.
    ASSERT_EQ(qvp_start_rtp_session(0, reinterpret_cast<const sockaddr_in *>(&dest)), 0);
    Client b(port_);
    ASSERT_EQ(b.setup(kPrimary, "trackID=0", "RTP/AVP;multicast"), 200);
    EXPECT_EQ(transport_of(b.last()).ssrc, ta.ssrc);
    EXPECT_EQ(count_of(0), 1);
    // The application releases its hold, but a and b still hold the session, so the count stays 1.
    EXPECT_EQ(qvp_stop_rtp_session(0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(count_of(0), 1) << "the clients still hold it";
    a.close();
    b.close();
    EXPECT_TRUE(count_becomes(0, 0));
}

TEST_F(RtspMulticastTest, ServerStopEndsRunningSessions)
{
    std::vector<qvp_rtsp_ch_params_t> ch{channel(kPrimary, true, false, kGroup, 54000),
                                         channel(kSecondary, false, false, kGroup, 54010)};
    ASSERT_TRUE(start(ch));
    auto dest = group6(kGroup, 54000);
    ASSERT_EQ(qvp_start_rtp_session(0, reinterpret_cast<const sockaddr_in *>(&dest)), 0);
    start_frames();
    Client a(port_), b(port_);
    ASSERT_EQ(a.setup(kPrimary, "trackID=0", "RTP/AVP;multicast"), 200);
    EXPECT_EQ(a.request("PLAY", kPrimary), 200);
    ASSERT_EQ(b.setup(kSecondary, "trackID=0", "RTP/AVP;multicast"), 200);
    EXPECT_EQ(b.request("PLAY", kSecondary), 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Frames stop before termination, so the pump does not send while the server shuts down.
    // TearDown's second stop_frames and term then find nothing running.
    stop_frames();
    // clients still connected and playing, the started session not stopped
    EXPECT_EQ(qvp_rtsp_srv_term(5), 0) << "every session thread ends with the server";
    // Both counts are read immediately after termination returns, so the callback must have
    // reported zero by then.
    EXPECT_EQ(count_of(0), 0);
    EXPECT_EQ(count_of(1), 0);
}

} // namespace
