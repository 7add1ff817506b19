// Interleaved delivery of the RTSP server: the one-packet functions on a
// connection's queue (their results for empty, partial and full queues, a
// NULL session, a socket that takes part of a packet and then nothing), the
// two sending modes, the rule that closes a connection after more than ten
// failed writes in a row, the start event and the server's hooks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "rtcp.h"
#include "rtsp_int.h"
}

#include "../rtsp_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits for cond with a generous deadline.
bool eventually(const std::function<bool()> &cond, int seconds = 20)
{
    // Polls cond every 10 ms until the deadline and returns true at the first success, so a fast
    // condition costs little while a slow machine still gets the full time.
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts as met.
    return cond();
}

// Everything the reader end holds now.
std::string drain(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        // MSG_DONTWAIT makes this return as soon as nothing is buffered: n <= 0 covers both an
        // empty socket and a closed peer, so a packet still in flight may be only partly in the
        // result.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// The server's log, written to a file of the test's own.
class LogFile
{
  public:
    LogFile()
    {
        char tmpl[] = "/tmp/rtsp_delivery_logXXXXXX";
        // Only a unique path is needed, so the descriptor from mkstemp is closed at once and the
        // server's logger opens the file itself.
        int fd = mkstemp(tmpl);
        close(fd);
        path_ = tmpl;
        // The level and output switch are saved before they are changed, so the destructor can put
        // them back for the tests that follow.
        saved_level_ = RTSP_server_log_level;
        saved_output_ = RTSP_server_log_output;
        RTSP_server_log_output = 0;
        RTSP_server_log_level = 6;
        __log_open(path_.c_str(), "test", 0);
    }
    ~LogFile()
    {
        // The log is pointed at /dev/null before the file is removed, so later log lines of other
        // tests do not go to a deleted file.
        __log_open("/dev/null", "test", 0);
        RTSP_server_log_level = saved_level_;
        RTSP_server_log_output = saved_output_;
        unlink(path_.c_str());
    }
    std::string text() const
    {
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    size_t count(const std::string &what) const
    {
        std::string t = text();
        size_t n = 0;
        // The search goes on from p + 1, so overlapping matches are each counted: "aa" in "aaa"
        // counts 2.
        for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1))
            n++;
        return n;
    }

  private:
    std::string path_;
    int saved_level_, saved_output_;
};

// One interleaved session of a connection whose socket is one end of a
// socket pair; the test reads the other end.
struct Conn {
    rtsp_session_list_item_t *owner = nullptr;
    rtp_session_list_item_t si{};
    rtp_media_t media{};
    int w = -1, r = -1;

    explicit Conn(int sndbuf = 4096)
    {
        rtsp_lists_init();
        // calloc leaves every field of the connection zero except those set below; the queue is
        // set up before any packet is put on it.
        owner = static_cast<rtsp_session_list_item_t *>(calloc(1, sizeof *owner));
        EXPECT_EQ(rtsp_outq_init(&owner->s.outq, 0), 0);
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        w = sv[0];
        r = sv[1];
        // Small buffers, 4096 by default, make the pair full after a few kilobytes, which the
        // partial-write test needs; the direct-mode test passes 65536 so a 504-byte packet fits at
        // once.
        setsockopt(w, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        setsockopt(r, SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
        owner->s.tcp_socket = w;
        owner->s.session_id = 7;
        snprintf(owner->s.addrinfo, sizeof owner->s.addrinfo, "test:1");
        media.timescale = 90000;
        media.payload = 96;
        media.track_name = "trackID=0";
        si.media = &media;
        // The session reaches its connection's queue and socket through rtsp_owner; with
        // interleaved set and channel_rtp 0, queued packets are framed for channel 0, as the
        // contract test checks.
        si.rtsp_owner = owner;
        si.interleaved = 1;
        si.acount = 1;
        si.session.channel_rtp = 0;
        si.session.ssrc = 0x01020304;
        snprintf(si.session.name, sizeof si.session.name, "trackID=0 for test:1");
    }
    ~Conn()
    {
        // The queue is destroyed before its owner is freed; an end a test has closed itself is
        // marked -1 and skipped here.
        rtsp_outq_destroy(&owner->s.outq);
        free(owner);
        if (w >= 0)
            close(w);
        if (r >= 0)
            close(r);
    }
};

// An RTP packet of `len` bytes (header included) with timestamp ts.
std::vector<unsigned char> rtp_packet(size_t len, uint32_t ts, unsigned char fill = 0x5a)
{
    // The header is copied over the start of a buffer filled with `fill`, so the byte after the
    // header tells packets apart.
    std::vector<unsigned char> p(len, fill);
    rtp_hdr_t h;
    rtp_hdr_fill(&h, 96, 1, 1, ts, 0x01020304);
    memcpy(p.data(), &h, sizeof h);
    return p;
}

int put(Conn &c, std::vector<unsigned char> &p)
{
    iovec iov{p.data(), p.size()};
    return rtp_put_async_data(&c.si, &iov, 1);
}

class Delivery : public ::testing::Test
{
  protected:
    // Each test starts and ends in mode 0, so one that switches to copying mode (1) does not carry
    // it into the next.
    void SetUp() override { rtsp_send_set_tcp_mode(0); }
    void TearDown() override { rtsp_send_set_tcp_mode(0); }
};

TEST_F(Delivery, ContractsOfTheOnePacketFunctions)
{
    // a NULL session
    {
        std::vector<unsigned char> p = rtp_packet(100, 0);
        iovec iov{p.data(), p.size()};
        EXPECT_EQ(rtp_has_async_data(nullptr), 0);
        // With a NULL session each function refuses with -1, except rtp_has_async_data, which
        // reports nothing queued.
        EXPECT_EQ(rtp_put_async_data(nullptr, &iov, 1), -1);
        EXPECT_EQ(rtp_send_async(1, nullptr), -1);
        rtsp_srv_session_t s{};
        EXPECT_EQ(rtp_send_tcp(nullptr, &s, &iov, 1, 1), -1);
        rtp_media_data_t d{};
        EXPECT_EQ(rtp_data_send(nullptr, reinterpret_cast<char *>(p.data()), 100, 0, 1, &d), -1);
    }
    struct Case {
        const char *what;
        size_t packets; // queued before the call, 100 bytes each
        int has;        // rtp_has_async_data before
        int sent;       // rtp_send_async
        int left;       // rtp_has_async_data after
    };
    // Each 100-byte packet counts 104 bytes: the 4-byte interleaved frame is part of what is
    // queued. One call sends one packet, the oldest: with three, 312 before, 104 sent, 208 left.
    const Case cases[] = {
        {"empty queue", 0, 0, 0, 0},
        {"one packet", 1, 104, 104, 0},
        {"three packets: the oldest goes", 3, 312, 104, 208},
    };
    for (const Case &k : cases) {
        Conn c;
        for (size_t i = 0; i < k.packets; i++) {
            std::vector<unsigned char> p = rtp_packet(100, static_cast<uint32_t>(i), static_cast<unsigned char>(i));
            ASSERT_EQ(put(c, p), 0) << k.what;
        }
        EXPECT_EQ(rtp_has_async_data(&c.si), k.has) << k.what;
        EXPECT_EQ(rtp_send_async(c.w, &c.si), k.sent) << k.what;
        EXPECT_EQ(rtp_has_async_data(&c.si), k.left) << k.what;
        std::string got = drain(c.r);
        ASSERT_EQ(got.size(), static_cast<size_t>(k.sent)) << k.what;
        if (k.sent) {
            // '$', channel 0, then the length 0x0064 = 100 in network order.
            EXPECT_EQ(got.substr(0, 4), std::string("$\0\0\x64", 4)) << k.what << ": framed on channel 0";
            // Byte 16 is the first past the 4-byte frame and the 12-byte RTP header; packet i is
            // filled with i, so 0 means packet 0 went first.
            EXPECT_EQ(static_cast<unsigned char>(got[4 + 12]), 0) << k.what << ": the oldest packet first";
        }
    }
}

TEST_F(Delivery, AFullQueueDropsToTheNextKeyPacketAndSaysSoOnce)
{
    LogFile log;
    Conn c;
    std::vector<unsigned char> p = rtp_packet(16000, 0);
    iovec iov{p.data(), p.size()};
    int queued = 0;
    // Non-key packets go in until the queue refuses one; the cap of 1000 only ends the loop should
    // it never refuse.
    while (rtp_send_tcp(&c.si, &c.owner->s, &iov, 1, 0) == 0 && queued < 1000)
        queued++;
    EXPECT_GT(queued, 0);
    // Each accepted packet takes 16004 bytes with its frame, so their total must stay within
    // RTSP_OUTQ_MAX_MEDIA.
    EXPECT_LE(static_cast<size_t>(queued) * 16004, static_cast<size_t>(RTSP_OUTQ_MAX_MEDIA)) << "bounded";
    EXPECT_EQ(c.si.session.need_key_frame, 1);
    EXPECT_EQ(rtp_send_tcp(&c.si, &c.owner->s, &iov, 1, 0), -1) << "no key packet: still dropped";
    // After the overflow less than one framed packet may remain: the part the sender thread has in
    // hand.
    EXPECT_LT(rtp_has_async_data(&c.si), 16004) << "only what the sender thread is writing stays";
    EXPECT_EQ(rtp_send_tcp(&c.si, &c.owner->s, &iov, 1, 1), 0) << "the key packet is taken";
    EXPECT_EQ(c.si.session.need_key_frame, 0);
    EXPECT_EQ(c.si.error_log_flag, 0) << "the next packet that fits ends the overflow";
    EXPECT_EQ(log.count("no room for packet; drop data"), 1u);
    EXPECT_EQ(rtp_put_async_data(&c.si, &iov, 1), 0);
    // One byte past RTP_TCP_MAX_PACKET is refused with EMSGSIZE even as a key packet; errno is
    // cleared first so a stale value cannot pass the check.
    std::vector<unsigned char> big(RTP_TCP_MAX_PACKET + 1);
    iovec biov{big.data(), big.size()};
    errno = 0;
    EXPECT_EQ(rtp_send_tcp(&c.si, &c.owner->s, &biov, 1, 1), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(rtp_put_async_data(&c.si, &biov, 1), -1);
}

TEST_F(Delivery, ASocketThatTakesPartOfAPacketThenNothing)
{
    LogFile log;
    Conn c;
    std::vector<unsigned char> p = rtp_packet(16000, 0);
    ASSERT_EQ(put(c, p), 0);
    // the pair takes some kilobytes, then nothing while nobody reads
    EXPECT_EQ(rtp_send_async(c.w, &c.si), -2);
    // -2 means part of the packet went and then the full pair took nothing; the rest of that same
    // packet stays, between 0 and 16004 bytes.
    int left = rtp_has_async_data(&c.si);
    EXPECT_GT(left, 0);
    EXPECT_LT(left, 16004);
    EXPECT_GE(log.count("sent zero bytes"), 1u);
    // once the peer reads, the rest of the same packet goes
    std::string got;
    // The reader drains alongside the send so the pair keeps having room; a 20 s poll time-out
    // ends it, so the join cannot wait forever.
    std::thread reader([&] {
        while (got.size() < 16004) {
            pollfd pf{c.r, POLLIN, 0};
            if (poll(&pf, 1, 20000) <= 0)
                return;
            got += drain(c.r);
        }
    });
    // The result counts the whole framed packet, 16004, though part of it went on the earlier
    // call.
    EXPECT_EQ(rtp_send_async(c.w, &c.si), 16004);
    reader.join();
    ASSERT_EQ(got.size(), 16004u);
    // 0x3e80 is 16000, the length of the RTP packet inside the frame.
    EXPECT_EQ(got.substr(0, 4), std::string("$\0\x3e\x80", 4));
    EXPECT_EQ(memcmp(got.data() + 4, p.data(), p.size()), 0) << "the packet arrives whole";
    // a socket that breaks: a write error, counted
    std::vector<unsigned char> q = rtp_packet(100, 0);
    ASSERT_EQ(put(c, q), 0);
    // Closing the reader makes the next write fail; r is set to -1 so the destructor does not
    // close it again.
    close(c.r);
    c.r = -1;
    EXPECT_EQ(rtp_send_async(c.w, &c.si), -1);
    EXPECT_EQ(c.owner->s.tcp_send_error_count, 1);
}

TEST_F(Delivery, DataSendSendsOnePacketWithTheGivenMarkerAndNumber)
{
    Conn c;
    c.owner->s.tcp_socket = c.w;
    sem_take(&rtp_sessions_sm4);
    // The session is put at the head of rtp_sessions under its semaphore so rtp_data_send can
    // reach it from the media, and is taken off the same way before the checks.
    c.si.next = rtp_sessions;
    rtp_sessions = &c.si;
    sem_post(&rtp_sessions_sm4);
    c.si.session.need_key_frame = 1;
    rtsp_send_set_tcp_mode(1); // copying: the test's own thread writes
    rtp_media_data_t d{};
    d.seq = 4711;
    char payload[50];
    memset(payload, 0x33, sizeof payload);
    EXPECT_EQ(rtp_data_send(&c.media, payload, sizeof payload, 9000, 1, &d), 0);
    EXPECT_EQ(d.packno, 1);
    EXPECT_EQ(d.seq, 4711) << "the number is not advanced";
    EXPECT_EQ(d.pack_size, 12);
    EXPECT_EQ(c.si.session.need_key_frame, 0) << "the first packet is a key packet";
    EXPECT_EQ(rtp_data_send(&c.media, payload, sizeof payload, 9000, 0, &d), 0);
    // 66 bytes per packet: 4 of frame, 12 of RTP header and the 50 of payload.
    EXPECT_EQ(rtp_send_async(c.w, &c.si), 66);
    EXPECT_EQ(rtp_send_async(c.w, &c.si), 66);
    std::string got = drain(c.r);
    sem_take(&rtp_sessions_sm4);
    rtp_sessions = c.si.next;
    sem_post(&rtp_sessions_sm4);
    ASSERT_EQ(got.size(), 132u);
    // a points at the first RTP header past its frame, b at the second one, 66 bytes further.
    const unsigned char *a = reinterpret_cast<const unsigned char *>(got.data()) + 4;
    const unsigned char *b = a + 66;
    // Byte 1 of an RTP header holds the marker bit (0x80) and the payload type, 96 here.
    EXPECT_EQ(a[1], 0x80 | 96) << "marker set";
    EXPECT_EQ(b[1], 96) << "marker clear";
    EXPECT_EQ((a[2] << 8) | a[3], 4711);
    EXPECT_EQ((b[2] << 8) | b[3], 4711);
    EXPECT_EQ(memcmp(a + 8, &c.si.session.ssrc, 4), 0);
}

TEST_F(Delivery, DirectModeWritesFromTheSenderThreadCopyingModeWakesTheConnection)
{
    {
        Conn c(65536);
        std::vector<unsigned char> p = rtp_packet(500, 0);
        iovec iov{p.data(), p.size()};
        ASSERT_EQ(rtp_send_tcp(&c.si, &c.owner->s, &iov, 1, 1), 0);
        std::string got;
        EXPECT_TRUE(eventually([&] {
            got += drain(c.r);
            return got.size() >= 504;
        })) << "direct: nobody but the sender thread writes here";
        EXPECT_EQ(got.size(), 504u);
        // The sender thread is told to forget the queue before Conn's destructor destroys it.
        rtsp_sender_forget(&c.owner->s.outq);
    }
    {
        rtsp_send_set_tcp_mode(1);
        Conn c(65536);
        // A wake left over from set-up is cleared, so the poll below can only be woken by this
        // packet.
        rtsp_outq_clear_wake(&c.owner->s.outq);
        std::vector<unsigned char> p = rtp_packet(500, 0);
        iovec iov{p.data(), p.size()};
        ASSERT_EQ(rtp_send_tcp(&c.si, &c.owner->s, &iov, 1, 1), 0);
        pollfd pf{c.owner->s.outq.wake_fd, POLLIN, 0};
        EXPECT_EQ(poll(&pf, 1, 20000), 1) << "copying: the connection's thread is woken to write";
        EXPECT_EQ(rtp_has_async_data(&c.si), 504);
        EXPECT_EQ(rtsp_outq_flush(&c.owner->s.outq, c.w, rtsp_now_ms()), 1);
        EXPECT_EQ(drain(c.r).size(), 504u);
        rtsp_sender_forget(&c.owner->s.outq);
    }
}

TEST_F(Delivery, CopyingModeStopsAClientHalfASecondBehindUntilAKeyPacketFindsItCaughtUp)
{
    LogFile log;
    rtsp_send_set_tcp_mode(1);
    Conn c;
    struct Step {
        const char *what;
        uint32_t ts;
        int key;
        bool drain_first;
        int result;
    };
    // With a timescale of 90000, half a second is 45000 ticks, measured from the first packet's ts
    // 0, which stays queued: 44999 still goes, 45000 stops the client, and a key packet is taken
    // only once the queue is empty.
    const Step steps[] = {
        {"the first packet", 0, 1, false, 0},
        {"less than half a second later", 44999, 0, false, 0},
        {"half a second behind: stopped", 45000, 0, false, -1},
        {"a key packet while still behind", 46000, 1, false, -1},
        {"a key packet once caught up", 48000, 1, true, 0},
    };
    for (const Step &s : steps) {
        if (s.drain_first) {
            // Sends and reads until nothing is queued, so the client counts as caught up when the
            // key packet comes.
            while (rtp_send_async(c.w, &c.si) > 0)
                drain(c.r);
            ASSERT_EQ(rtp_has_async_data(&c.si), 0);
        }
        std::vector<unsigned char> p = rtp_packet(200, s.ts);
        iovec iov{p.data(), p.size()};
        EXPECT_EQ(rtp_send_tcp(&c.si, &c.owner->s, &iov, 1, s.key), s.result) << s.what;
    }
    EXPECT_EQ(log.count("stop sending, ts 0 45000"), 1u) << "logged once per stop";
    EXPECT_EQ(log.count("start sending"), 1u);
    EXPECT_EQ(c.si.session.need_key_frame, 0);
}

TEST_F(Delivery, FailedWritesInARowAreCountedAndASuccessStartsAgain)
{
    LogFile log;
    rtsp_srv_session_t s{};
    ASSERT_EQ(rtsp_outq_init(&s.outq, 0), 0);
    s.session_id = 9;
    snprintf(s.addrinfo, sizeof s.addrinfo, "peer:2");
    // Ten failures in a row stay within the bound; only the eleventh passes it.
    for (int i = 1; i <= 10; i++) {
        rtsp_note_send(&s, -1);
        EXPECT_FALSE(rtsp_send_errors_exceeded(&s)) << i << " failures";
    }
    rtsp_note_send(&s, 0); // a full socket is no failure, and no success either
    EXPECT_EQ(s.tcp_send_error_count, 10);
    rtsp_note_send(&s, 1);
    EXPECT_EQ(s.tcp_send_error_count, 0);
    for (int i = 1; i <= 11; i++)
        rtsp_note_send(&s, -1);
    EXPECT_TRUE(rtsp_send_errors_exceeded(&s));
    EXPECT_EQ(log.count("RTSP session 9 from peer:2: 11 failed writes in a row; connection closed"), 1u);
    rtsp_note_send(&s, -1);
    EXPECT_EQ(s.tcp_send_error_count, 11) << "counted up to the first one past the bound";
    EXPECT_EQ(rtsp_outq_push_copy(&s.outq, "x", 1, 0), -1) << "the connection takes nothing more";
    rtsp_outq_destroy(&s.outq);
}

// ------------------------------------------------------- a running server

char kName[] = "/Primary";
char kPlid[] = "42e01f";
char kSprop[] = "Z0LgH9oBQBbsBEAAAAMAQAAADKPGDKg=,aM48gA==";

// Counters set by the server's hooks and read by the test through eventually; atomic since the two
// sides may run on different threads.
std::atomic<int> g_started{0}, g_play{0}, g_teardown{0}, g_finished{0}, g_stats{0};
std::atomic<uint32_t> g_stats_ssrc{0};

void on_started() { g_started++; }
void on_event(rtsp_srv_session_t *, int ev)
{
    if (ev == RTSP_SESSION_EVENT_PLAY)
        g_play++;
    else if (ev == RTSP_SESSION_EVENT_TEARDOWN)
        g_teardown++;
}
void on_finished(rtsp_srv_session_t *) { g_finished++; }
void on_stats(rtp_media_t *, const char *client, uint32_t ssrc, const rtcp_cnv_rr_s *)
{
    // Only a report from the loopback client records its SSRC; every call is counted.
    if (client && std::string(client).find("127.0.0.1") != std::string::npos)
        g_stats_ssrc = ssrc;
    g_stats++;
}

int start_server()
{
    // Static, so the channel parameters outlive start_server.
    static qvp_rtsp_ch_params_t ch{};
    ch.name = kName;
    ch.video_format = QV_VIDEO_H264;
    ch.h264_plid = kPlid;
    ch.h264_sprop = kSprop;
    // Seeded from the process id and the time so test processes running side by side try different
    // ports; up to 20 random ports from 20000 to 31999 are tried.
    std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (int attempt = 0; attempt < 20; attempt++) {
        int port = 20000 + static_cast<int>(rng() % 12000);
        qvp_rtsp_srv_params_t p{};
        p.channel_number = 1;
        p.channels = &ch;
        p.rtsp_port = static_cast<uint16_t>(port);
        p.max_connections = 8;
        if (qvp_rtsp_srv_init_ver(&p, 5) == 0)
            return port;
        // A failed start is wound down before the next port is tried; 0 is returned when all fail,
        // and the tests assert on it.
        qvp_rtsp_srv_term(2);
    }
    return 0;
}

void feed_key_frame(uint32_t &t)
{
    unsigned char f[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x43, 0x10, 0x20, 0x30};
    // Each frame's timestamp is 3600 past the previous one, so successive frames never share one.
    t += 3600;
    qvp_rtsp_rtp_send(0, 1, reinterpret_cast<char *>(f), sizeof f, t, 4000000, 1);
}

// A client of one interleaved track.
struct Player {
    int fd;
    int port;
    int cseq = 0;
    std::string buf;
    explicit Player(int p) : port(p) { fd = ConnectLoopback(p); }
    ~Player()
    {
        if (fd >= 0)
            close(fd);
    }
    // The answer to a request (empty on time-out); interleaved data before it is skipped.
    std::string request(const std::string &method, const std::string &extra = "")
    {
        std::string req = method + " rtsp://127.0.0.1:" + std::to_string(port) + "/Primary" +
                          (method == "SETUP" ? "/trackID=0" : "") + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) +
                          "\r\n" + extra + "\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            return "";
        auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            // Interleaved frames ('$', channel, two length bytes, payload) before the answer are
            // skipped whole; an incomplete one waits for more data.
            while (buf.size() >= 4 && buf[0] == '$') {
                size_t n = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
                if (buf.size() < 4 + n)
                    break;
                buf.erase(0, 4 + n);
            }
            size_t e = buf.find("\r\n\r\n");
            // An answer is complete when its header block has ended and as many body bytes as its
            // Content-Length (16 is the length of "Content-Length: ") have arrived.
            if (!buf.empty() && buf[0] != '$' && e != std::string::npos) {
                size_t body = 0;
                size_t cl = buf.find("Content-Length: ");
                if (cl != std::string::npos && cl < e)
                    body = std::stoul(buf.substr(cl + 16));
                if (buf.size() >= e + 4 + body) {
                    std::string a = buf.substr(0, e + 4 + body);
                    buf.erase(0, e + 4 + body);
                    return a;
                }
            }
            ReadMore(fd, buf, 100);
        }
        return "";
    }
    // DESCRIBE, SETUP and PLAY of the interleaved track; the session's SSRC
    // (wire order) from its first RTP packet, for which key frames are fed.
    bool play(uint32_t *ssrc, uint32_t &t)
    {
        if (request("DESCRIBE").rfind("RTSP/1.0 200", 0) != 0)
            return false;
        std::string s = request("SETUP", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        size_t sp = s.find("Session: ");
        if (sp == std::string::npos)
            return false;
        // The session id ends at ';' or '\r', so a parameter after it in the header is left out.
        session = s.substr(sp + 9, s.find_first_of(";\r", sp + 9) - sp - 9);
        if (request("PLAY", "Session: " + session + "\r\n").rfind("RTSP/1.0 200", 0) != 0)
            return false;
        auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            // Key frames are fed until the first RTP packet on channel 0 arrives; its SSRC, bytes
            // 8 to 11 of the RTP header, is copied in wire order.
            feed_key_frame(t);
            ReadMore(fd, buf, 50);
            while (buf.size() >= 4 && buf[0] == '$') {
                size_t n = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
                if (buf.size() < 4 + n)
                    break;
                if (buf[1] == 0 && n >= 12) {
                    memcpy(ssrc, buf.data() + 4 + 8, 4);
                    buf.erase(0, 4 + n);
                    return true;
                }
                buf.erase(0, 4 + n);
            }
        }
        return false;
    }
    std::string session;
};

TEST(DeliveryServer, TheStartEventIsSignalledWhenTheServerRuns)
{
    ASSERT_EQ(rtsp_server_state_init(), 0);
    ASSERT_NE(rtsp_server_start_event, nullptr);
    // Before the server starts the event is not signalled; after the start this same call returns
    // 1.
    EXPECT_EQ(WaitForSingleObject(rtsp_server_start_event, 0), 0) << "not before the start";
    int port = start_server();
    ASSERT_NE(port, 0);
    EXPECT_EQ(rtsp_wait_4_server_start(20), 1);
    EXPECT_EQ(WaitForSingleObject(rtsp_server_start_event, 0), 1);
    EXPECT_EQ(qvp_rtsp_srv_term(5), 0);
    rtsp_server_state_destroy();
    // Destroying the server state clears both the event and the started hook.
    EXPECT_EQ(rtsp_server_start_event, nullptr);
    EXPECT_EQ(rtsp_server_started_cb, nullptr) << "the hook goes with the event";
}

TEST(DeliveryServer, EachHookFiresOnceAtItsMoment)
{
    g_started = g_play = g_teardown = g_finished = g_stats = 0;
    rtsp_set_server_started_cb(on_started);
    rtsp_set_session_event_cb(on_event);
    rtsp_set_session_finished_cb(on_finished);
    rtsp_set_session_statistics_cb(on_stats);
    int port = start_server();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(eventually([] { return g_started == 1; }));
    {
        Player p(port);
        uint32_t ssrc = 0, t = 0;
        ASSERT_TRUE(p.play(&ssrc, t));
        EXPECT_TRUE(eventually([] { return g_play == 1; }));
        EXPECT_EQ(g_stats, 0);
        // a receiver report about the session, on the interleaved RTCP channel
        unsigned char rr[4 + 32] = {'$', 1, 0, 32, 0x81, 201, 0, 7, 0xaa, 0xbb, 0xcc, 0xdd};
        // The report block's SSRC sits 8 bytes into the RTCP packet, after the 4-byte frame; it is
        // written in the wire order play returned, and the stats hook must pass on the same value.
        uint32_t wire = ssrc;
        memcpy(rr + 12, &wire, 4);
        ASSERT_EQ(send(p.fd, rr, sizeof rr, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof rr));
        EXPECT_TRUE(eventually([] { return g_stats == 1; }));
        EXPECT_EQ(g_stats_ssrc, wire);
        EXPECT_EQ(p.request("TEARDOWN", "Session: " + p.session + "\r\n").rfind("RTSP/1.0 200", 0), 0u);
        EXPECT_TRUE(eventually([] { return g_teardown == 1; }));
    }
    // The finished hook is awaited after the Player has closed its socket at the end of its scope.
    EXPECT_TRUE(eventually([] { return g_finished == 1; }));
    EXPECT_EQ(qvp_rtsp_srv_term(5), 0);
    EXPECT_EQ(g_started, 1);
    EXPECT_EQ(g_play, 1);
    EXPECT_EQ(g_teardown, 1);
    EXPECT_EQ(g_finished, 1);
    EXPECT_EQ(g_stats, 1);
    // The hooks are removed so later tests do not call into these counters.
    rtsp_set_server_started_cb(nullptr);
    rtsp_set_session_event_cb(nullptr);
    rtsp_set_session_finished_cb(nullptr);
    rtsp_set_session_statistics_cb(nullptr);
}

TEST(DeliveryServer, APeerWhoseSocketBreaksIsClosedAfterThe11thFailedWrite)
{
    LogFile log;
    g_finished = 0;
    rtsp_set_session_finished_cb(on_finished);
    int port = start_server();
    ASSERT_NE(port, 0);
    {
        Player p(port);
        uint32_t ssrc = 0, t = 0;
        ASSERT_TRUE(p.play(&ssrc, t));
        // The server's end of the connection breaks for writing; reading
        // goes on (the peer neither sends nor closes).
        int sock = -1;
        // The server's socket of the only connection is read under the list's semaphore, waiting
        // until the connection is listed with a valid socket.
        ASSERT_TRUE(eventually([&] {
            sem_take(&rtsp_sessions_sm4);
            if (rtsp_sessions)
                sock = __atomic_load_n(&rtsp_sessions->s.tcp_socket, __ATOMIC_SEQ_CST);
            sem_post(&rtsp_sessions_sm4);
            return sock > 0;
        }));
        // Shutting down the server's write side makes its writes fail while the connection itself
        // stays open.
        ASSERT_EQ(shutdown(sock, SHUT_WR), 0);
        EXPECT_TRUE(eventually([&] {
            // Frames keep coming so the server keeps writing and failing until the eleventh
            // failure closes the connection and the finished hook fires.
            feed_key_frame(t);
            return g_finished == 1;
        })) << "closed once its writes kept failing";
        std::string text = log.text();
        EXPECT_NE(text.find("11 failed writes in a row; connection closed"), std::string::npos) << text;
        EXPECT_EQ(text.find("12 failed writes in a row"), std::string::npos) << "not a write later";
    }
    EXPECT_EQ(qvp_rtsp_srv_term(5), 0);
    rtsp_set_session_finished_cb(nullptr);
}

} // namespace
