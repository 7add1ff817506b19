// Stream control with the real RTSP server library and real clients: H.264
// streams made by ffmpeg's libx264 go through RTSPMAN_Send, the send queue and
// the "RTSPWrite" thread; ffprobe and ffmpeg read them back, the parameter-set
// store is compared with the stream, a new SPS and a restart of the server are
// followed, and a scripted RTSP client checks authentication and the ONVIF
// metadata after PLAY.
#include "free_port.h"
#include "ini_file.h"
#include "initval.h"
#include "qvp_rtsp.h"
#include "rtsp_test_util.h"
#include "rtspman.h"
#include "rtspman_internal.h"
#include "test_support.h"
#include "userman.h"
#include "userman_build.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace
{
struct Frame
{
    std::string data; // NAL units with 4-byte start codes
    bool key = false;
    std::string sps, pps;
};

std::string Shell(const std::string &cmd, int *rc = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p))
        out += buf;
    int status = p ? pclose(p) : -1;
    if (rc)
        *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Splits an Annex B stream into access units, each NAL unit behind a 4-byte start code.
std::vector<Frame> SplitFrames(const std::string &es)
{
    std::vector<std::pair<size_t, size_t>> nals; // start of the NAL header, end
    size_t i = 0;
    std::vector<size_t> starts;
    while (i + 3 <= es.size())
    {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1)
        {
            starts.push_back(i + 3);
            i += 3;
        }
        else
            i++;
    }
    for (size_t k = 0; k < starts.size(); k++)
    {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : es.size();
        while (end > starts[k] && es[end - 1] == 0)
            end--; // the leading zero of a 4-byte start code, trailing zeros
        nals.emplace_back(starts[k], end);
    }
    std::vector<Frame> frames;
    Frame cur;
    bool has_slice = false;
    for (auto [s, e] : nals)
    {
        int type = es[s] & 0x1f;
        bool starts_au = (type == 7 || type == 9 || type == 6 || type == 1 || type == 5) && has_slice;
        if (starts_au)
        {
            frames.push_back(cur);
            cur = Frame{};
            has_slice = false;
        }
        cur.data += std::string("\0\0\0\1", 4) + es.substr(s, e - s);
        if (type == 7)
            cur.sps = es.substr(s, e - s);
        if (type == 8)
            cur.pps = es.substr(s, e - s);
        if (type == 5)
            cur.key = true;
        if (type == 1 || type == 5)
            has_slice = true;
    }
    if (has_slice)
        frames.push_back(cur);
    return frames;
}

std::vector<Frame> MakeStream(const std::string &dir, const char *size)
{
    std::string file = dir + "/" + size + ".h264";
    std::string cmd = std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=") + size +
                      ":rate=25 -t 2 -c:v libx264 -preset veryfast -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 "
                      "-x264-params repeat-headers=1 -pix_fmt yuv420p -f h264 " +
                      file + " 2>&1";
    int rc = 0;
    std::string out = Shell(cmd, &rc);
    EXPECT_EQ(rc, 0) << out;
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return SplitFrames(ss.str());
}


std::string B64(const std::string &s)
{
    char out[512];
    encode64(s.data(), static_cast<unsigned>(s.size()), out, sizeof out, nullptr);
    return out;
}

// A minimal RTSP client over one TCP connection.
class RtspClient
{
  public:
    explicit RtspClient(int port)
    {
        fd_ = ConnectLoopback(port, &connected_);
    }
    ~RtspClient() { close(fd_); }
    bool connected() const { return connected_; }

    // Sends a request and returns the whole response (headers and body).
    std::string Request(const std::string &method, const std::string &url, const std::string &headers = "")
    {
        early_.clear();
        std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers;
        if (!session_.empty())
            req += "Session: " + session_ + "\r\n";
        req += "\r\n";
        send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
        std::string resp;
        for (;;)
        {
            size_t end = buf_.find("\r\n\r\n");
            if (end != std::string::npos && buf_[0] == 'R')
            {
                size_t body = 0;
                size_t cl = buf_.find("Content-Length:");
                if (cl != std::string::npos && cl < end)
                    body = std::stoul(buf_.substr(cl + 15));
                if (buf_.size() >= end + 4 + body)
                {
                    resp = buf_.substr(0, end + 4 + body);
                    buf_.erase(0, end + 4 + body);
                    break;
                }
            }
            else if (!buf_.empty() && buf_[0] == '$')
            {
                early_.push_back(static_cast<uint8_t>(buf_[1]));
                if (!SkipInterleaved())
                    return "";
                continue;
            }
            if (!Fill(5000))
                return "";
        }
        size_t s = resp.find("Session: ");
        if (s != std::string::npos && session_.empty())
            session_ = resp.substr(s + 9, resp.find_first_of(";\r", s + 9) - (s + 9));
        return resp;
    }

    // The channels of the interleaved packets that came before the last response.
    const std::vector<int> &Early() const { return early_; }

    // Reads interleaved packets until one on the channel carries text; its RTP payload, or "".
    std::string WaitPayload(int channel, const std::string &text, int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until)
        {
            if (buf_.size() >= 4 && buf_[0] == '$')
            {
                size_t len = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
                if (buf_.size() >= 4 + len)
                {
                    std::string pkt = buf_.substr(4, len);
                    int ch = static_cast<uint8_t>(buf_[1]);
                    buf_.erase(0, 4 + len);
                    if (ch == channel && pkt.size() > 12 && pkt.find(text) != std::string::npos)
                        return pkt.substr(12);
                    continue;
                }
            }
            else if (!buf_.empty() && buf_[0] != '$')
            {
                buf_.clear(); // an unexpected text: drop it
            }
            if (!Fill(200))
                continue;
        }
        return "";
    }

  private:
    bool Fill(int ms) { return ReadMore(fd_, buf_, ms); }
    bool SkipInterleaved()
    {
        while (buf_.size() < 4)
            if (!Fill(5000))
                return false;
        size_t len = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
        while (buf_.size() < 4 + len)
            if (!Fill(5000))
                return false;
        buf_.erase(0, 4 + len);
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    int cseq_ = 0;
    std::string buf_, session_;
    std::vector<int> early_;
};

// An even/odd pair of UDP ports on 127.0.0.1 for RTP and RTCP; the RTP socket
// and its port, or -1.
int UdpPair(int *rtcp_fd, int *port)
{
    for (int attempt = 0; attempt < 50; attempt++)
    {
        int a = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(a, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            getsockname(a, reinterpret_cast<sockaddr *>(&sa), &len) != 0 || ntohs(sa.sin_port) % 2 != 0)
        {
            close(a);
            continue;
        }
        int b = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sb = sa;
        sb.sin_port = htons(static_cast<uint16_t>(ntohs(sa.sin_port) + 1));
        if (bind(b, reinterpret_cast<sockaddr *>(&sb), sizeof sb) == 0)
        {
            *rtcp_fd = b;
            *port = ntohs(sa.sin_port);
            return a;
        }
        close(a);
        close(b);
    }
    return -1;
}

// Reads RTP datagrams until one carries text; its payload, or "".
std::string WaitUdpPayload(int fd, const std::string &text, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char pkt[65536];
        ssize_t n = recv(fd, pkt, sizeof pkt, 0);
        if (n <= 12)
            continue;
        std::string d(pkt, static_cast<size_t>(n));
        if (d.find(text) != std::string::npos)
            return d.substr(12);
    }
    return "";
}

// One server for the whole program: the library runs once per process.
class RtspmanLiveTest : public DeviceRootTest
{
  protected:
    static inline std::atomic<int> primary_{0}; // which of the primary streams is fed
    static inline std::atomic<bool> stop_{false};
    static inline std::vector<Frame> streams_[3];
    std::thread feeder_;
    int port_ = 0;

    void SetUp() override
    {
        DeviceRootTest::SetUp();
        INI_BuildStaticDefaults(&gInitVal);
        ASSERT_NO_FATAL_FAILURE(WriteBlankSettings());
        ASSERT_EQ(USERMAN_Init(), 1);
        streams_[0] = MakeStream(root, "320x240");
        streams_[1] = MakeStream(root, "352x288");
        streams_[2] = MakeStream(root, "176x144");
        for (auto &s : streams_)
            ASSERT_GT(s.size(), 40u);
        port_ = FreePort();
        gInitVal.NET_RTSPPORT = static_cast<uint16_t>(port_);
        gInitVal.NET_HTTPPORT = static_cast<uint16_t>(FreePort() - 1);
        gInitVal.NET_USERTSPAUTH = 0;
        gInitVal.AUD_AUDIOMODE = 0;
        gInitVal.VID_DUALALGORITHM = 0;
        ASSERT_EQ(RTSPMAN_Init(), 0);
        stop_ = false;
        feeder_ = std::thread([] {
            uint32_t ts = 0;
            for (size_t i = 0; !stop_; i++)
            {
                const auto &p = streams_[primary_];
                const Frame &a = p[i % p.size()];
                const Frame &b = streams_[2][i % streams_[2].size()];
                RTSPMAN_Send(0, 1, a.data.data(), static_cast<int>(a.data.size()), ts, 2048000, a.key);
                RTSPMAN_Send(1, 1, b.data.data(), static_cast<int>(b.data.size()), ts, 1024000, b.key);
                ts += 3600;
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    void TearDown() override
    {
        stop_ = true;
        if (feeder_.joinable())
            feeder_.join();
        // Stop the server, so that the next test of this program can start it.
        nRTSPInit = 0;
        RtspLibraryLock::Lock();
        qvp_rtsp_srv_term(10);
        RtspLibraryLock::Unlock();
        for (auto &f : RTSPchInitFlag)
            f = 0;
        DeviceRootTest::TearDown();
    }
    std::string Url(const char *path) const { return "rtsp://127.0.0.1:" + std::to_string(port_) + path; }
    // codec,width,height of the stream, from ffprobe.
    std::string Probe(const char *path, const char *transport = "tcp")
    {
        return Shell(std::string("timeout 30 ffprobe -v error -rtsp_transport ") + transport +
                   " -analyzeduration 1500000 -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 " + Url(path) + " 2>&1");
    }
    // Waits until the channel has been described with live parameter sets.
    static bool WaitReady(int ch, int ms = 10000)
    {
        for (int i = 0; i < ms / 20; i++)
        {
            if (RTSPMAN_ChannelReady(ch))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};
} // namespace

TEST_F(RtspmanLiveTest, StreamsParameterSetsNewSpsAndRestart)
{
    ASSERT_TRUE(WaitReady(0));
    ASSERT_TRUE(WaitReady(1));
    EXPECT_EQ(Probe("/Primary"), "h264,320,240\n");
    EXPECT_EQ(Probe("/Secondary", "udp"), "h264,176,144\n");
    EXPECT_EQ(Probe("/PSIA/Streaming/channels/1?videoCodecType=H.264"), "h264,176,144\n");
    EXPECT_NE(Probe("/PSIA/Streaming/channels/0?videoCodecType=MJPEG").find("404"), std::string::npos);

    // ffmpeg decodes over UDP without an error.
    int rc = -1;
    std::string out = Shell("timeout 40 ffmpeg -nostdin -v error -rtsp_transport udp -i " + Url("/Primary") +
                              " -t 4 -f null - 2>&1",
                          &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "");

    // The store at 0x2800 holds the stream's SPS and PPS.
    auto stored = [&](int n) {
        SPSPPS_ENTRY e[4];
        EXPECT_EQ(INI_ParamSetsRead(e, sizeof e), 0);
        return e[n];
    };
    const Frame &key = streams_[0][0];
    ASSERT_TRUE(key.key);
    SPSPPS_ENTRY e0 = stored(0);
    EXPECT_EQ(e0.valid, 1);
    EXPECT_EQ(std::string(e0.sprop), B64(key.sps) + "," + B64(key.pps));
    char plid[8];
    std::snprintf(plid, sizeof plid, "%02X%02X%02X", static_cast<uint8_t>(key.sps[1]),
                  static_cast<uint8_t>(key.sps[2]), static_cast<uint8_t>(key.sps[3]));
    EXPECT_STREQ(e0.plid, plid);
    EXPECT_EQ(std::string(stored(1).sprop), B64(streams_[2][0].sps) + "," + B64(streams_[2][0].pps));

    // A new SPS on the primary stream: the channel is described again.
    primary_ = 1;
    std::string probed;
    for (int i = 0; i < 10 && probed != "h264,352,288\n"; i++)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        probed = Probe("/Primary");
    }
    EXPECT_EQ(probed, "h264,352,288\n");
    EXPECT_EQ(std::string(stored(0).sprop), B64(streams_[1][0].sps) + "," + B64(streams_[1][0].pps));

    // A restart while frames flow and a client plays: the server comes back
    // and the channels are described again on their next key frames.
    std::thread player([&] {
        Shell("timeout 20 ffmpeg -nostdin -v quiet -rtsp_transport tcp -i " + Url("/Primary") + " -t 3 -f null - 2>&1");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(RTSPMAN_Clear(), 0);
    player.join();
    // Restarts back to back while both streams are fed: no frame is handed to
    // a library being stopped (the sanitizers would see it).
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(RTSPMAN_Clear(), 0);
    EXPECT_TRUE(WaitReady(0));
    EXPECT_EQ(Probe("/Primary"), "h264,352,288\n");
    EXPECT_EQ(Probe("/Secondary"), "h264,176,144\n");
}

TEST_F(RtspmanLiveTest, AuthenticationThroughTheUserTable)
{
    ASSERT_TRUE(WaitReady(0));
    gInitVal.NET_USERTSPAUTH = 1;
    {
        RtspClient c(port_);
        ASSERT_TRUE(c.connected());
        std::string r = c.Request("DESCRIBE", Url("/Primary"), "Accept: application/sdp\r\n");
        EXPECT_EQ(r.rfind("RTSP/1.0 401", 0), 0u) << r;
    }
    std::string admin = std::string("admin:") + IPCAM_ADMIN_DEFAULT_PASSWORD;
    char b64[128];
    encode64(admin.data(), static_cast<unsigned>(admin.size()), b64, sizeof b64, nullptr);
    {
        RtspClient c(port_);
        std::string r = c.Request("DESCRIBE", Url("/Primary"),
                                  std::string("Accept: application/sdp\r\nAuthorization: Basic ") + b64 + "\r\n");
        EXPECT_EQ(r.rfind("RTSP/1.0 200", 0), 0u) << r;
    }
    {
        RtspClient c(port_);
        std::string r = c.Request("DESCRIBE", Url("/Primary"),
                                  "Accept: application/sdp\r\nAuthorization: Basic YWRtaW46d3Jvbmc=\r\n");
        EXPECT_EQ(r.rfind("RTSP/1.0 401", 0), 0u) << r;
    }
    gInitVal.NET_USERTSPAUTH = 0;
}

TEST_F(RtspmanLiveTest, MetadataEventAfterPlay)
{
    ASSERT_TRUE(WaitReady(0));
    RtspClient c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(c.Request("DESCRIBE", Url("/Primary"), "Accept: application/sdp\r\n").rfind("RTSP/1.0 200", 0), 0u);
    ASSERT_EQ(c.Request("SETUP", Url("/Primary/trackID=0"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
                  .rfind("RTSP/1.0 200", 0),
              0u);
    ASSERT_EQ(c.Request("SETUP", Url("/Primary/events"), "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n")
                  .rfind("RTSP/1.0 200", 0),
              0u);
    ASSERT_EQ(c.Request("PLAY", Url("/Primary"), "Range: npt=0.000-\r\n").rfind("RTSP/1.0 200", 0), 0u);
    // PLAY makes stream control send the current event states at once (both
    // off here), once for each track that was set up: they come on the
    // connection after the PLAY answer, nothing of the events track before it.
    for (int ch : c.Early())
        EXPECT_NE(ch, 4) << "metadata before the PLAY answer";
    for (int track = 0; track < 2; track++)
        for (const char *topic : {"tns1:VideoSource/SignalLoss", "tns1:VideoSource/MotionAlarm"})
        {
            std::string state = c.WaitPayload(4, topic, 3000);
            EXPECT_NE(state.find("<tt:SimpleItem Name=\"State\" Value=\"false\"/>"), std::string::npos)
                << "interleaved client: no " << topic << " state after PLAY (" << track << "): " << state;
        }
    // The session count reaches stream control; then an event is sent.
    for (int i = 0; i < 100 && !RTSPMAN_isConnectionExist(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(RTSPMAN_isConnectionExist(), 1);
    std::string doc;
    for (int i = 0; i < 5 && doc.empty(); i++)
    {
        RTSPMAN_SendEvent(2, 0, 1);
        doc = c.WaitPayload(4, "MotionAlarm", 2000);
    }
    ASSERT_FALSE(doc.empty()) << "no metadata packet on the events track";
    EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><tt:MetadataStream ", 0), 0u) << doc;
    EXPECT_NE(doc.find("<tt:SimpleItem Name=\"State\" Value=\"true\"/>"), std::string::npos) << doc;
    // Kind 10 is the radiometry alarm.
    doc.clear();
    for (int i = 0; i < 5 && doc.empty(); i++)
    {
        RTSPMAN_SendEvent(10, 0, 0);
        doc = c.WaitPayload(4, "RadiometryAlarm", 2000);
    }
    EXPECT_NE(doc.find("Value=\"false\""), std::string::npos) << doc;
    c.Request("TEARDOWN", Url("/Primary"));
    // The states at PLAY, for a client that takes the events track over UDP.
    {
        int rtcp = -1, rtp_port = 0;
        int rtp = UdpPair(&rtcp, &rtp_port);
        ASSERT_GE(rtp, 0);
        RtspClient u(port_);
        ASSERT_EQ(u.Request("DESCRIBE", Url("/Primary"), "Accept: application/sdp\r\n").rfind("RTSP/1.0 200", 0), 0u);
        std::string transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp_port) + "-" +
                                std::to_string(rtp_port + 1) + "\r\n";
        ASSERT_EQ(u.Request("SETUP", Url("/Primary/events"), transport).rfind("RTSP/1.0 200", 0), 0u);
        ASSERT_EQ(u.Request("PLAY", Url("/Primary"), "Range: npt=0.000-\r\n").rfind("RTSP/1.0 200", 0), 0u);
        for (const char *topic : {"tns1:VideoSource/SignalLoss", "tns1:VideoSource/MotionAlarm"})
        {
            std::string state = WaitUdpPayload(rtp, topic, 3000);
            EXPECT_NE(state.find("<tt:SimpleItem Name=\"State\" Value=\"false\"/>"), std::string::npos)
                << "UDP client: no " << topic << " state after PLAY: " << state;
        }
        u.Request("TEARDOWN", Url("/Primary"));
        close(rtp);
        close(rtcp);
    }
}
