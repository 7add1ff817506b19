// The preconfigured multicast session of stream control with the real RTSP
// server library, in a network namespace of the test's own (loopback only,
// with the multicast range routed to it): it starts with the first key frame
// of its channel, its SDP names the group, TTL and ports, video and the event
// documents reach the group, a client that SETUPs multicast joins it, and a
// restart of the library stops it and starts it again.
#include "initval.h"
#include "mcast_test_util.h"
#include "qvp_rtsp.h"
#include "rtspman.h"
#include "rtspman_internal.h"
#include "test_support.h"
#include "userman.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

namespace
{

const char *const kGroup = "239.9.9.9";
constexpr int kPort = 55000;

bool private_network()
{
    static int state = -1;
    if (state < 0)
        state = unshare(CLONE_NEWNET) == 0 &&
                std::system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo") == 0;
    return state == 1;
}

// A listener of the group on loopback; it exists before the camera's sender,
// which then binds another port pair of its own (one host).
class Listener
{
  public:
    explicit Listener(int port)
    {
        // The joined socket comes from JoinGroupSocket and is closed by the destructor.
        fd_ = JoinGroupSocket(kGroup, port);
    }
    ~Listener() { close(fd_); }
    // The next datagram within ms milliseconds whose payload holds `text`, or "".
    std::string Wait(const std::string &text, int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until)
        {
            pollfd p{fd_, POLLIN, 0};
            // Polling in 50 ms steps rechecks the deadline about every 50 ms even while nothing
            // arrives.
            if (poll(&p, 1, 50) <= 0)
                continue;
            char b[2048];
            ssize_t n = recv(fd_, b, sizeof b, 0);
            // The first 12 bytes are skipped as the fixed RTP header before searching, so an empty
            // text matches any datagram of at least 12 bytes. The whole datagram is returned,
            // header included, so callers can read its SSRC.
            if (n >= 12 && std::string(b + 12, static_cast<size_t>(n) - 12).find(text) != std::string::npos)
                return std::string(b, static_cast<size_t>(n));
        }
        return "";
    }

    // Reads and forgets what has come so far.
    void Drain()
    {
        char b[2048];
        // MSG_DONTWAIT makes recv fail at once on an empty queue, which ends the loop.
        while (recv(fd_, b, sizeof b, MSG_DONTWAIT) > 0)
        {
        }
    }

  private:
    int fd_;
};

// Reads bytes 8 to 11 of an RTP header, big-endian, as the SSRC; the packet must hold at least 12
// bytes, which the test asserts before each call.
uint32_t ssrc_of(const std::string &pkt)
{
    auto b = reinterpret_cast<const unsigned char *>(pkt.data());
    return (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11];
}

// Sends DESCRIBE and SETUP pipelined in one write on a new connection. It reads until an answer
// carrying CSeq: 2 arrives, the peer closes, or 3 s pass. It returns that SETUP answer from its
// status line on, or "" if it never came or the connect failed.
std::string Answer(int port, const std::string &path, const std::string &transport)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string all;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
    {
        std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + path;
        std::string req = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\nSETUP " + url +
                          "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until && all.find("CSeq: 2\r\n") == std::string::npos)
        {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char b[4096];
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0)
                break;
            all.append(b, static_cast<size_t>(n));
        }
    }
    close(fd);
    auto at = all.find("CSeq: 2\r\n");
    // Searching back from the CSeq header to the nearest status line skips the DESCRIBE answer
    // that came first.
    return at == std::string::npos ? "" : all.substr(all.rfind("RTSP/1.0", at));
}

class RtspmanMulticastTest : public DeviceRootTest
{
  protected:
    std::atomic<bool> stop_{false};
    std::thread feeder_;
    int port_ = 0;

    void SetUp() override
    {
        // The skip happens before DeviceRootTest::SetUp, which is why TearDown returns early for a
        // skipped test.
        if (!private_network())
            GTEST_SKIP() << "network namespaces cannot be made here (needs root)";
        DeviceRootTest::SetUp();
        INI_BuildStaticDefaults(&gInitVal);
        ASSERT_NO_FATAL_FAILURE(WriteBlankSettings());
        ASSERT_EQ(USERMAN_Init(), 1);
        // The port is derived from the process id: pid 123456 gives 20000 + 3456 = 23456, and HTTP
        // takes 23457.
        port_ = 20000 + static_cast<int>(getpid() % 30000); // the namespace is ours alone
        gInitVal.NET_RTSPPORT = static_cast<uint16_t>(port_);
        gInitVal.NET_HTTPPORT = static_cast<uint16_t>(port_ + 1);
        gInitVal.NET_USERTSPAUTH = 0;
        gInitVal.AUD_AUDIOMODE = 0;
        gInitVal.VID_DUALALGORITHM = 0;
        // These settings make up the preconfigured multicast session that the test checks in the
        // SDP. NET_RTPSESSIONUSER shows up as o=tester, kGroup and kPort as the c= and m=video
        // lines, and NET_CURRENTIP 0x0A000002 as 10.0.0.2.
        gInitVal.NET_USERTPSESSION = 1;
        gInitVal.NET_RTPSESSIONPORT = kPort;
        std::snprintf(gInitVal.NET_RTPSESSIONIP, sizeof gInitVal.NET_RTPSESSIONIP, "%s", kGroup);
        std::snprintf(gInitVal.NET_RTPSESSIONUSER, sizeof gInitVal.NET_RTPSESSIONUSER, "%s", "tester");
        gInitVal.NET_RTPSESSIONVIDEO = 0; // the primary stream's channel
        gInitVal.NET_TTL = 0;             // 64
        gInitVal.NET_CURRENTIP = 0x0A000002;
    }
    void StartFeeding()
    {
        // The thread uses this; TearDown sets stop_ and joins it before the fixture is destroyed.
        feeder_ = std::thread([this] {
            // a key frame (SPS, PPS, IDR) every 25 frames, like the encoder
            const std::string sc("\0\0\0\1", 4);
            const std::string key = sc + "\x67\x42\xe0\x1f\xda\x01\x40\x16\xec\x04\x40" + sc + "\x68\xce\x3c\x80" +
                                    sc + "\x65\x88\x84\x21\x43\x11\x22\x33";
            const std::string inter = sc + "\x41\x9a\x02\x12\x34\x56";
            uint32_t ts = 0;
            for (int i = 0; !stop_; i++)
            {
                // Frame 0 is a key frame, so the session can start with the first send; after that
                // one key frame comes every 25 frames, which is once a second at 40 ms per frame.
                // The 3600 tick step is 40 ms on a 90 kHz clock.
                const std::string &fr = i % 25 == 0 ? key : inter;
                RTSPMAN_Send(0, 1, fr.data(), static_cast<int>(fr.size()), ts, 2048000, i % 25 == 0);
                ts += 3600;
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    void TearDown() override
    {
        if (IsSkipped())
            return;
        stop_ = true;
        if (feeder_.joinable())
            feeder_.join();
        // The multicast session and the server are stopped under the library lock.
        // nRTPSessionStarted holds the session's channel, or -1 when none runs, and is reset
        // afterwards. The channel flags are cleared so that the next RTSPMAN_Init describes the
        // channels again.
        nRTSPInit = 0;
        RtspLibraryLock::Lock();
        if (nRTPSessionStarted >= 0)
            qvp_stop_rtp_session(nRTPSessionStarted);
        nRTPSessionStarted = -1;
        qvp_rtsp_srv_term(10);
        RtspLibraryLock::Unlock();
        for (auto &f : RTSPchInitFlag)
            f = 0;
        DeviceRootTest::TearDown();
    }
    static bool WaitStarted(int ch)
    {
        // Polls every 20 ms up to 500 times, about 10 s, until the running session reports this
        // channel.
        for (int i = 0; i < 500 && nRTPSessionStarted != ch; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return nRTPSessionStarted == ch;
    }
};

TEST_F(RtspmanMulticastTest, PreconfiguredSessionFollowsTheStreamAndTheRestart)
{
    // The events listener sits on kPort + 4, the port the SDP gives the application (metadata)
    // track.
    Listener video(kPort), events(kPort + 4);
    ASSERT_EQ(RTSPMAN_Init(), 0);
    char *sdp = nullptr;
    // Before any frame has been fed, no session exists and get_sdp returns 0.
    EXPECT_EQ(RTSPMAN_get_sdp(nullptr, &sdp), 0) << "nothing before the channel is described";
    StartFeeding();
    ASSERT_TRUE(WaitStarted(0));
    ASSERT_EQ(RTSPMAN_get_sdp(nullptr, &sdp), 1);
    std::string s = sdp;
    EXPECT_NE(s.find("o=tester "), std::string::npos) << s;
    EXPECT_NE(s.find(" IN IP4 10.0.0.2\r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("c=IN IP4 239.9.9.9/64\r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("m=video 55000 RTP/AVP 96\r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("m=application 55004 RTP/AVP 107\r\n"), std::string::npos) << s;

    std::string pkt = video.Wait("", 3000);
    ASSERT_GE(pkt.size(), 12u) << "no video on the group";
    // A SETUP asking for multicast must be answered with the group, ports and TTL of the
    // preconfigured session.
    std::string answer = Answer(port_, "/Primary", "RTP/AVP;multicast");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(answer, m, std::regex("destination=239\\.9\\.9\\.9;port=55000-55001;ttl=64;"
                                                        "ssrc=([0-9a-f]{8})")))
        << answer;
    // The SSRC in the answer must equal the one in the packets on the group, so the client joins
    // the running session and not a new one.
    EXPECT_EQ(static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)), ssrc_of(pkt))
        << "the client joins the session whose packets the group gets";

    std::string doc;
    // The event is sent up to five times, with 1 s of listening after each, stopping at the first
    // MotionAlarm document.
    for (int i = 0; i < 5 && doc.empty(); i++)
    {
        RTSPMAN_SendEvent(2, 0, 1);
        doc = events.Wait("MotionAlarm", 1000);
    }
    EXPECT_FALSE(doc.empty()) << "event documents reach the group of the metadata track";

    EXPECT_EQ(RTSPMAN_Clear(), 0);
    // the restart stopped the session; the next key frame starts it again
    ASSERT_TRUE(WaitStarted(0));
    ASSERT_EQ(RTSPMAN_get_sdp(nullptr, &sdp), 1);
    EXPECT_NE(std::string(sdp).find("c=IN IP4 239.9.9.9/64\r\n"), std::string::npos) << sdp;
    // Dropping queued datagrams makes the packet read next, and its SSRC, belong to the restarted
    // session.
    video.Drain(); // what came before the restart
    std::string again = video.Wait("", 3000);
    ASSERT_GE(again.size(), 12u) << "no video after the restart";
    answer = Answer(port_, "/Primary", "RTP/AVP;multicast");
    ASSERT_TRUE(std::regex_search(answer, m, std::regex("port=55000-55001;ttl=64;ssrc=([0-9a-f]{8})"))) << answer;
    EXPECT_EQ(static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)), ssrc_of(again));
}

} // namespace
