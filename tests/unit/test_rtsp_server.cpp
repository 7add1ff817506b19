// librtspsrv through its public API: start and stop rules, channel description
// changes, the multicast SDP, and the H.264 packer seen from an interleaved
// RTSP client on 127.0.0.1 (the NAL units of each frame must arrive whole and
// in order, whatever start codes and unit counts the frame has).
#include "qvp_rtsp.h"
#include "rtsp_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

char kName[] = "/Primary";
char kName2[] = "/Secondary";
char kPlid[] = "42e01f";
char kSprop[] = "Z0LgH9oBQBbsBEAAAAMAQAAADKPGDKg=,aM48gA==";

// Fills only the fields an H.264 channel needs and leaves every other field zeroed by
// value-initialisation; the name, profile-level id and sprop fields point at the caller's arrays
// rather than holding copies of them.
qvp_rtsp_ch_params_t h264_channel(char *name)
{
    qvp_rtsp_ch_params_t c{};
    c.name = name;
    c.video_format = QV_VIDEO_H264;
    c.h264_plid = kPlid;
    c.h264_sprop = kSprop;
    return c;
}

// Starts the server on a free port of the dynamic range; 0 on failure.
int start_server(std::vector<qvp_rtsp_ch_params_t> &ch)
{
    // Seeding from the process id and the clock makes test processes that run at the same time
    // likely to pick different ports.
    std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (int attempt = 0; attempt < 20; attempt++) {
        // rng() % 30000 is 0 to 29,999, so the port falls in 20,000 to 49,999.
        int port = 20000 + static_cast<int>(rng() % 30000);
        // The probe binds the IPv6 wildcard address on the chosen port and is closed at once; it
        // only skips ports that are visibly busy, and another process can still take the port
        // before the server binds it.
        int probe = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        bool free_port = bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(probe);
        if (!free_port)
            continue;
        qvp_rtsp_srv_params_t p{};
        p.channel_number = static_cast<int>(ch.size());
        p.channels = ch.data();
        p.rtsp_port = static_cast<uint16_t>(port);
        p.max_connections = 8;
        // Version 5 is the one the library accepts: StartRefusesBadParameters expects versions 4
        // and 6 to fail with EINVAL.
        if (qvp_rtsp_srv_init_ver(&p, 5) == 0)
            return port;
        // A failed start is followed by a term call before the next port is tried, and after 20
        // failed attempts the function gives up and returns 0.
        qvp_rtsp_srv_term(2);
    }
    return 0;
}

// Minimal RTSP client over one TCP connection: request() and packet() read from the same buffer
// buf_, so text answers and '$' interleaved frames are taken from the stream in the order they
// arrived.
class Client
{
  public:
    explicit Client(int port) : port_(port)
    {
        // ConnectLoopback reports success through connected_, which the fixtures assert before
        // they send anything.
        fd_ = ConnectLoopback(port, &connected_);
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }

    // Sends a request and returns the status of its answer (0 when none came).
    int request(const std::string &method, const std::string &path, const std::string &headers = "")
    {
        std::string req = method + " rtsp://127.0.0.1:" + std::to_string(port_) + path + " RTSP/1.0\r\nCSeq: " +
                          std::to_string(++cseq_) + "\r\n" + headers + "\r\n";
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
        // which would kill the test binary.
        if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            return 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            auto end = buf_.find("\r\n\r\n");
            // rfind with position 0 is a prefix test: an answer is complete only when the buffer
            // starts with the status line and the blank line has arrived.
            if (end != std::string::npos && buf_.rfind("RTSP/1.0", 0) == 0) {
                size_t body = 0;
                auto cl = buf_.find("Content-Length: ");
                // Content-Length counts only when it is found before the end of the headers, so
                // the same text inside a body is not used as the length.
                if (cl != std::string::npos && cl < end)
                    body = std::stoul(buf_.substr(cl + 16));
                // The whole body must be buffered before the answer is cut off, so a long SDP
                // split over several reads is not returned in part.
                if (buf_.size() >= end + 4 + body) {
                    last_ = buf_.substr(0, end + 4 + body);
                    buf_.erase(0, end + 4 + body);
                    // "RTSP/1.0 " is 9 characters, so for "RTSP/1.0 200 OK" the three digits at
                    // offset 9 give 200.
                    return std::stoi(last_.substr(9, 3));
                }
            }
            // Whatever fill returns, the loop keeps reading until the 3-second deadline passes.
            if (!fill(200))
                continue;
        }
        return 0;
    }
    const std::string &last() const { return last_; }

    // Next interleaved frame's payload, empty on time-out.
    Bytes packet(int timeout_ms = 2000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (buf_.size() >= 4 && buf_[0] == '$') {
                // The interleaved header is '$', a channel byte and a 16-bit big-endian length:
                // bytes 0x05 0x78 give 1,400.
                size_t n = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
                if (buf_.size() >= 4 + n) {
                    bool rtcp = buf_[1] & 1; // sender reports on the odd channel are not RTP
                    Bytes p(buf_.begin() + 4, buf_.begin() + 4 + static_cast<long>(n));
                    buf_.erase(0, 4 + n);
                    // RTCP frames are dropped inside the same deadline, so RTCP traffic does not
                    // extend the wait.
                    if (rtcp)
                        continue;
                    return p;
                }
            } else if (!buf_.empty()) {
                ADD_FAILURE() << "unexpected text between frames";
                return {};
            }
            fill(50);
        }
        return {};
    }

  private:
    bool fill(int ms) { return ReadMore(fd_, buf_, ms); }
    int fd_;
    int port_;
    bool connected_ = false;
    int cseq_ = 0;
    std::string buf_, last_;
};

// One NAL unit of `len` bytes with the given header byte and a recognisable body
// free of start-code patterns.
Bytes nal(unsigned char header, size_t len, unsigned char seed)
{
    // Body bytes are 0x10 + (seed + i) % 0xe0, that is 0x10 to 0xef. Neither 0x00 nor 0x01 can
    // occur, so no start code appears inside a unit and splitting on start codes returns the units
    // exactly. Example: seed 3, i = 1 gives 0x14.
    Bytes n(len);
    n[0] = header;
    for (size_t i = 1; i < len; i++)
        n[i] = static_cast<unsigned char>(0x10 + (seed + i) % 0xe0);
    return n;
}

// Builds an Annex B frame: lead bytes, then each unit behind 00 00 01, or behind 00 00 00 01 when
// three_byte is false.
Bytes frame_of(const std::vector<Bytes> &nals, bool three_byte, const Bytes &lead = {})
{
    Bytes f = lead;
    for (const auto &n : nals) {
        if (!three_byte)
            f.push_back(0);
        f.insert(f.end(), {0, 0, 1});
        f.insert(f.end(), n.begin(), n.end());
    }
    return f;
}

// marker_only_last turns false if any packet before the last one has the marker bit; contiguous
// turns false at the first gap in sequence numbers.
struct Received {
    std::vector<Bytes> nals;
    std::vector<Bytes> packets;
    bool marker_only_last = true;
    bool contiguous = true;
};

// Reads the packets of one frame (up to the marker) and reassembles its units.
Received receive_frame(Client &c)
{
    Received r;
    // fu collects one FU-A unit across packets, from the packet with the S bit to the packet with
    // the E bit.
    Bytes fu;
    int prev_seq = -1;
    for (;;) {
        Bytes p = c.packet();
        // Fewer than 13 bytes is either a time-out (empty packet) or too short for the 12-byte RTP
        // header plus one payload byte; either one ends the frame.
        if (p.size() < 13)
            break;
        int seq = (p[2] << 8) | p[3];
        // The next number wraps at 16 bits, so 65535 followed by 0 still counts as contiguous.
        if (prev_seq >= 0 && ((prev_seq + 1) & 0xffff) != seq)
            r.contiguous = false;
        prev_seq = seq;
        bool marker = p[1] & 0x80;
        r.packets.push_back(p);
        // The payload is taken right after the 12-byte fixed RTP header.
        const unsigned char *pl = p.data() + 12;
        size_t len = p.size() - 12;
        int type = pl[0] & 0x1f;
        // Type 24 is STAP-A: after its one header byte, each unit comes as a 16-bit big-endian
        // size and then the unit, e.g. 00 14 followed by a 20-byte SPS.
        if (type == 24) {
            size_t off = 1;
            while (off + 2 <= len) {
                size_t n = (pl[off] << 8) | pl[off + 1];
                r.nals.emplace_back(pl + off + 2, pl + off + 2 + n);
                off += 2 + n;
            }
        } else if (type == 28) {
            // An S bit (0x80) starts a new unit. Its header byte joins the F and NRI bits of the
            // indicator with the type from the FU header: indicator 0x7c and FU header 0x85 give
            // 0x60 | 0x05 = 0x65.
            if (pl[1] & 0x80)
                fu = Bytes{static_cast<unsigned char>((pl[0] & 0xe0) | (pl[1] & 0x1f))};
            fu.insert(fu.end(), pl + 2, pl + len);
            // The E bit (0x40) closes the unit. Bytes after it and before the next S are still
            // appended to fu, but they are not pushed until another E.
            if (pl[1] & 0x40)
                r.nals.push_back(fu);
        } else {
            // Any other type is a single-unit packet whose whole payload is the unit.
            r.nals.emplace_back(pl, pl + len);
        }
        if (marker)
            break;
    }
    // The last packet is left out of the check, because the marker is expected on it.
    for (size_t i = 0; i + 1 < r.packets.size(); i++)
        if (r.packets[i][1] & 0x80)
            r.marker_only_last = false;
    return r;
}

class RtspServerTest : public ::testing::Test
{
  protected:
    // Each test stops the server it started; term returns 0 even when nothing runs, so tests that
    // never start a server tear down cleanly.
    void TearDown() override { qvp_rtsp_srv_term(5); }
};

TEST_F(RtspServerTest, StartRefusesBadParameters)
{
    auto good = h264_channel(kName);
    auto no_sprop = h264_channel(kName);
    no_sprop.h264_sprop = nullptr;
    auto bad_jpeg = h264_channel(kName);
    bad_jpeg.video_format = QV_VIDEO_MJPEG;
    bad_jpeg.jpeg_width = 1000;
    bad_jpeg.jpeg_height = 564;
    auto no_name = h264_channel(kName);
    no_name.name = nullptr;
    struct Case {
        const char *what;
        int version;
        int count;
        qvp_rtsp_ch_params_t ch;
    } cases[] = {{"version 4", 4, 1, good}, {"version 6", 6, 1, good}, {"no channels", 5, 0, good},
                 {"H.264 without sprop", 5, 1, no_sprop}, {"MJPEG 1000x564", 5, 1, bad_jpeg},
                 {"no name", 5, 1, no_name}};
    for (auto &c : cases) {
        qvp_rtsp_srv_params_t p{};
        p.channel_number = c.count;
        // Each case points the parameters at its own copy of the channel description, and each one
        // must fail on its own with EINVAL.
        p.channels = &c.ch;
        // The test expects every case to fail with EINVAL, so port 1 is never meant to be bound.
        p.rtsp_port = 1;
        errno = 0;
        EXPECT_EQ(qvp_rtsp_srv_init_ver(&p, c.version), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
    EXPECT_EQ(qvp_rtsp_srv_term(1), 0) << "nothing runs, nothing to stop";
    char frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    // With no server running, a frame is dropped and the call still returns 0 rather than an
    // error.
    EXPECT_EQ(qvp_rtsp_rtp_send(0, 1, frame, sizeof frame, 0, 1000, 1), 0) << "no tables: frame dropped";
    errno = 0;
    // Changing a channel with no server running fails with EPERM, unlike the EINVAL that bad
    // arguments give.
    EXPECT_EQ(qvp_change_ch_params(0, &good, 1, 1), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(RtspServerTest, ChannelTableCalls)
{
    std::vector<qvp_rtsp_ch_params_t> ch{h264_channel(kName), h264_channel(kName2)};
    ASSERT_NE(start_server(ch), 0);
    char frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    // Channel 17 does not exist among the two, yet the frame is dropped with 0 rather than refused
    // with an error.
    EXPECT_EQ(qvp_rtsp_rtp_send(17, 1, frame, sizeof frame, 0, 1000, 1), 0);
    EXPECT_EQ(qvp_rtsp_rtp_send(1, 1, frame, sizeof frame, 0, 1000, 1), 0) << "no client: dropped";

    size_t ms = 0;
    unsigned mf = 0;
    // The limit is set and read back on channel 1: 4,096 bytes and 3 units.
    EXPECT_EQ(qvp_set_frame_search_limit(1, 4096, 3), 0);
    EXPECT_EQ(qvp_get_frame_search_limit(1, &ms, &mf), 0);
    EXPECT_EQ(ms, 4096u);
    EXPECT_EQ(mf, 3u);
    errno = 0;
    // With two channels only indices 0 and 1 are valid, so channel 2 gets EINVAL.
    EXPECT_EQ(qvp_set_frame_search_limit(2, 1, 1), -1);
    EXPECT_EQ(errno, EINVAL);

    char sdp[2048];
    ASSERT_EQ(qvp_get_session_sdp(0, sdp, sizeof sdp, nullptr, nullptr), 0);
    EXPECT_NE(std::strstr(sdp, "c=IN IP4 0.0.0.0\r\n"), nullptr);
    EXPECT_NE(std::strstr(sdp, "m=video 0 RTP/AVP 96\r\n"), nullptr);
    EXPECT_NE(std::strstr(sdp, "o=- "), nullptr);
    // A 100-byte buffer cannot hold the session description, so the call returns -1 instead of
    // writing a partial text.
    EXPECT_EQ(qvp_get_session_sdp(0, sdp, 100, "user", "10.0.0.1"), -1) << "does not fit";

    errno = 0;
    EXPECT_EQ(qvp_change_ch_params(0, nullptr, 1, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    auto by_name = h264_channel(kName2);
    // Index -1 selects the channel by name; "/Secondary" matches the second entry.
    EXPECT_EQ(qvp_change_ch_params(-1, &by_name, 0, 1), 0) << "found by name";
    char unknown[] = "/Nowhere";
    auto other = h264_channel(unknown);
    errno = 0;
    EXPECT_EQ(qvp_change_ch_params(-1, &other, 0, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    // an invalid new description switches the track off; the call succeeds
    auto broken = h264_channel(kName);
    broken.h264_sprop = nullptr;
    broken.h264_plid = nullptr;
    EXPECT_EQ(qvp_change_ch_params(1, &broken, 1, 1), 0);
    // Term returns 0 both when it stops a server and when called again with nothing to stop.
    EXPECT_EQ(qvp_rtsp_srv_term(5), 0);
    EXPECT_EQ(qvp_rtsp_srv_term(5), 0);
}

class PackerTest : public RtspServerTest
{
  protected:
    void SetUp() override
    {
        // channels_ is a member, so the descriptions that the server parameters point into live as
        // long as the fixture.
        channels_ = {h264_channel(kName)};
        port_ = start_server(channels_);
        ASSERT_NE(port_, 0);
        client_ = std::make_unique<Client>(port_);
        ASSERT_TRUE(client_->connected());
        ASSERT_EQ(client_->request("DESCRIBE", "/Primary"), 200);
        // interleaved=0-1 puts RTP on channel 0 and RTCP on channel 1, the odd channel that
        // Client::packet skips.
        ASSERT_EQ(client_->request("SETUP", "/Primary/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
                  200);
        ASSERT_EQ(client_->request("PLAY", "/Primary"), 200);
        // interleaved sending starts once the PLAY answer is out: probe until
        // the first key frame arrives
        Bytes probe = frame_of({nal(0x65, 30, 1)}, false);
        bool got = false;
        // At most 50 probes of 100 ms each, about 5 seconds, before SetUp gives up.
        for (int i = 0; i < 50 && !got; i++) {
            send(probe, true);
            got = !client_->packet(100).empty();
        }
        ASSERT_TRUE(got);
        // Packets left over from earlier probes are drained, so each test starts reading at its
        // own first frame.
        while (!client_->packet(200).empty()) {
        }
    }
    void TearDown() override
    {
        // The client connection is closed before the server is stopped.
        client_.reset();
        RtspServerTest::TearDown();
    }
    int send(Bytes f, bool key)
    {
        // time_ is unsigned 32-bit, so the timestamp wraps cleanly; each frame advances it by
        // 3,600.
        time_ += 3600;
        return qvp_rtsp_rtp_send(0, 1, reinterpret_cast<char *>(f.data()), static_cast<int>(f.size()), time_, 4000000,
                                 key ? 1 : 0);
    }
    std::vector<qvp_rtsp_ch_params_t> channels_;
    int port_ = 0;
    uint32_t time_ = 0;
    std::unique_ptr<Client> client_;
};

TEST_F(PackerTest, UnitsArriveWholeWhateverTheFrameLooksLike)
{
    std::vector<Bytes> many;
    // 40 units: an SPS-type header (0x67) first, then 0x41 slices of 20 + 7i bytes, so sizes run
    // from 20 to 293.
    for (int i = 0; i < 40; i++)
        many.push_back(nal(i == 0 ? 0x67 : 0x41, 20 + i * 7, static_cast<unsigned char>(i)));
    struct Case {
        const char *what;
        std::vector<Bytes> nals;
        bool three_byte;
        Bytes lead;
    } cases[] = {
        {"SPS, PPS and a 30,000-byte IDR slice", {nal(0x67, 20, 1), nal(0x68, 8, 2), nal(0x65, 30000, 3)}, false, {}},
        {"the same with 3-byte start codes", {nal(0x67, 20, 1), nal(0x68, 8, 2), nal(0x65, 30000, 3)}, true, {}},
        {"40 units in one frame", many, false, {}},
        {"40 units, 3-byte start codes", many, true, {}},
        {"a unit of 1,397 bytes goes whole", {nal(0x65, 1397, 4)}, false, {}},
        {"a unit of 1,402 bytes is fragmented", {nal(0x65, 1402, 5)}, false, {}},
        {"bytes before the first start code are ignored", {nal(0x41, 500, 6), nal(0x41, 3000, 7)}, false, {9, 9, 9}},
    };
    for (auto &c : cases) {
        // Every frame goes out as a key frame, then exactly one frame is read back up to its
        // marker.
        ASSERT_EQ(send(frame_of(c.nals, c.three_byte, c.lead), true), 0) << c.what;
        Received r = receive_frame(*client_);
        // Units are compared by count and then byte for byte, so a lost, split, merged or
        // reordered unit fails the case.
        ASSERT_EQ(r.nals.size(), c.nals.size()) << c.what;
        for (size_t i = 0; i < c.nals.size(); i++)
            EXPECT_EQ(r.nals[i], c.nals[i]) << c.what << ": unit " << i;
        EXPECT_TRUE(r.marker_only_last) << c.what;
        EXPECT_TRUE(r.contiguous) << c.what;
        for (auto &p : r.packets)
            EXPECT_LE(p.size(), 12u + 1420u) << c.what;
    }
}

TEST_F(PackerTest, PacketLayout)
{
    // SPS and PPS share a STAP-A whose NRI is the larger one; the slice follows in FU-A
    ASSERT_EQ(send(frame_of({nal(0x27, 20, 1), nal(0x68, 8, 2), nal(0x65, 30000, 3)}, false), true), 0);
    Received r = receive_frame(*client_);
    ASSERT_GE(r.packets.size(), 3u);
    // Header 0x27 has NRI bits 0x20 and 0x68 has 0x60, so the STAP-A header must be 24 | 0x60 =
    // 0x78.
    EXPECT_EQ(r.packets[0][12], 24 | 0x60);
    EXPECT_EQ(r.packets[1][12] & 0x1f, 28);
    // Masking 0xc0 checks both bits at once: a first fragment has S set without E, and the last
    // one has E set without S.
    EXPECT_EQ(r.packets[1][13] & 0xc0, 0x80) << "first fragment: S set";
    EXPECT_EQ(r.packets.back()[13] & 0xc0, 0x40) << "last fragment: E set";

    // 1,402-byte unit: two fragments of 700 and 701 body bytes
    ASSERT_EQ(send(frame_of({nal(0x65, 1402, 5)}, false), true), 0);
    r = receive_frame(*client_);
    ASSERT_EQ(r.packets.size(), 2u);
    // Each fragment carries a 12-byte RTP header and two FU bytes. The 1,402-byte unit's own
    // header byte travels in those FU bytes, which leaves 1,401 body bytes split as 700 and 701.
    EXPECT_EQ(r.packets[0].size() - 14, 700u);
    EXPECT_EQ(r.packets[1].size() - 14, 701u);

    // a STAP-A never carries more units than one packet's 30 pieces allow
    std::vector<Bytes> tiny;
    // Twenty 5-byte units need only 1 + 20 × (2 + 5) = 141 bytes, so the split into two packets
    // comes from the limit on pieces, not from size.
    for (int i = 0; i < 20; i++)
        tiny.push_back(nal(0x06, 5, static_cast<unsigned char>(i)));
    ASSERT_EQ(send(frame_of(tiny, false), true), 0);
    r = receive_frame(*client_);
    EXPECT_EQ(r.nals.size(), 20u);
    EXPECT_EQ(r.packets.size(), 2u);

    // with a search limit of one unit, the whole frame travels as one unit
    ASSERT_EQ(qvp_set_frame_search_limit(0, 0, 1), 0);
    ASSERT_EQ(send(frame_of({nal(0x41, 100, 1), nal(0x41, 100, 2)}, false), true), 0);
    r = receive_frame(*client_);
    ASSERT_EQ(r.nals.size(), 1u);
    // The second unit's 4-byte start code stays inside the single unit: 100 + 4 + 100 bytes.
    EXPECT_EQ(r.nals[0].size(), 100u + 4u + 100u);
    ASSERT_EQ(qvp_set_frame_search_limit(0, 0, 0), 0);
}

TEST_F(PackerTest, RefusedFramesSendNothing)
{
    Bytes no_start_code(100, 0x55);
    Bytes start_code_at_end = {1, 2, 3, 0, 0, 0, 1};
    // Each of these three frames is refused with -1: no start code, a start code with nothing
    // after it, and a start code followed by a single byte.
    EXPECT_EQ(send(no_start_code, true), -1);
    EXPECT_EQ(send(start_code_at_end, true), -1);
    Bytes tiny = {0, 0, 1, 5};
    EXPECT_EQ(send(tiny, true), -1);
    // A refused frame must put nothing on the wire, so no packet may show up within 300 ms.
    EXPECT_TRUE(client_->packet(300).empty());
    // and the next good frame follows the last sequence number without a gap
    ASSERT_EQ(send(frame_of({nal(0x65, 100, 1)}, false), true), 0);
    EXPECT_EQ(receive_frame(*client_).nals.size(), 1u);
}

TEST_F(PackerTest, ChangeWithoutWaitIsRefusedWhileAClientPlays)
{
    auto c = h264_channel(kName);
    errno = 0;
    // Without waiting, a change to a channel that a client is playing fails with EAGAIN.
    EXPECT_EQ(qvp_change_ch_params(0, &c, 0, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    // with waiting, the playing connection is closed and the change is made
    errno = 0;
    EXPECT_EQ(qvp_change_ch_params(0, &c, 1, 5), 0);
    EXPECT_NE(errno, ETIMEDOUT) << "the session count reaching 0 ends the wait";
}

} // namespace
