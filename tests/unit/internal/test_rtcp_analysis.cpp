// Receiver-report analysis of librtspsrv (internal to the library, so this
// test is built with its sources): the figures kept on the track and the
// bit-rate decisions for reports of known content, and the path of a UDP
// client's report from its socket to the analysis.
#include "rtcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

std::vector<int> g_changes;
int g_current = 0;

int change_rate(int bitrate, void *)
{
    g_changes.push_back(bitrate);
    return 0;
}
int current_rate(void *) { return g_current; }

struct Session {
    rtp_media_t media{};
    rtp_session_list_item_t *si = nullptr;
    Session()
    {
        rtsp_lists_init();
        si = static_cast<rtp_session_list_item_t *>(std::calloc(1, sizeof *si));
        mt_init(&si->session.src_mutex);
        media.track_name = const_cast<char *>("trackID=0");
        si->media = &media;
        si->session.socket_rtcp = -1;
    }
    ~Session()
    {
        rtcp_clean_stat(&si->session, nullptr, nullptr); // frees the members
        pthread_mutex_destroy(&si->session.src_mutex);
        std::free(si);
    }
    source_item_t *member(uint32_t ssrc) { return find_member(&si->session, ssrc, 1); }
};

timeval at(long sec, long usec = 0)
{
    timeval t{};
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

} // namespace

TEST(RtcpAnalysis, FiguresAndRateDecisions)
{
    struct Case {
        const char *what;
        bool setter;                         // both bit-rate callbacks installed
        int cur, min, max;                   // bit/s
        uint32_t prev_delay;                 // the track's last packets-in-flight figure
        timeval last_change, now;
        uint16_t prev_curr, prev_last;       // the member's previous report (curr_seq, low bits of last_seq)
        int prev_avd;
        uint8_t fraction;                    // the new report
        uint16_t curr;
        uint32_t last;
        uint32_t other_last;                 // 0: no other member; else its last_seq
        int expect_rate;                     // -1: no change requested
        uint32_t expect_delay;
    } cases[] = {
        // No loss, packets in flight falling, average and delay 0: a step of max / 8.
        {"increase from an idle client", true, 2000000, 500000, 4000000, 3, at(0), at(1000), 50, 47, 0, 0, 100, 100,
         0, 2500000, 0},
        // 10 % loss (byte 25) with the delay grown by 6: 488 + 75 x (1953 - 488) / 100 = 1586 K.
        {"decrease by the loss byte", true, 2000000, 500000, 4000000, 2, at(0), at(1000), 50, 48, 0, 25, 108, 100, 0,
         1624064, 8},
        // A loss byte above 100 gives less than the minimum: the minimum is asked for.
        {"a large loss stops at the minimum", true, 2000000, 500000, 4000000, 2, at(0), at(1000), 50, 48, 0, 200, 108,
         100, 0, 500000, 8},
        {"within a second of the last change nothing changes", true, 2000000, 500000, 4000000, 3, at(999, 500000),
         at(1000), 50, 47, 0, 0, 100, 100, 0, -1, 0},
        {"without a setter only the figures are kept", false, 2000000, 500000, 4000000, 2, at(0), at(1000), 50, 48, 0,
         25, 108, 100, 0, -1, 8},
        // Another client of the session further behind sets the packets in flight.
        {"the client furthest behind counts", false, 2000000, 500000, 4000000, 0, at(0), at(1000), 50, 48, 0, 0, 108,
         100, 90, -1, 18},
    };
    for (const Case &c : cases) {
        Session s;
        g_changes.clear();
        g_current = c.cur;
        s.media.change_bit_rate = c.setter ? change_rate : nullptr;
        s.media.current_bit_rate = current_rate;
        s.media.min_bit_rate = static_cast<uint32_t>(c.min);
        s.media.max_bit_rate = static_cast<uint32_t>(c.max);
        s.media.delay = c.prev_delay;
        s.media.last_br_change = c.last_change;
        if (c.other_last) {
            source_item_t *o = s.member(htonl(0x0B0B0B0B));
            ASSERT_NE(o, nullptr);
            o->rr.last_seq = c.other_last;
            o->rr.curr_seq = c.curr;
        }
        source_item_t *m = s.member(htonl(0x0A0A0A0A));
        ASSERT_NE(m, nullptr);
        m->rr.curr_seq = c.prev_curr;
        m->rr.last_seq = c.prev_last;
        m->rr.avg_delay = c.prev_avd;
        rtcp_cnv_rr_t rr{};
        rr.fraction = c.fraction;
        rr.curr_seq = c.curr;
        rr.last_seq = c.last;
        rtsp_srv_session_t owner{};
        rtcp_analyze_rr(s.si, m, &rr, c.now, &owner);
        if (c.expect_rate < 0) {
            EXPECT_TRUE(g_changes.empty()) << c.what;
        } else {
            EXPECT_EQ(g_changes, std::vector<int>{c.expect_rate}) << c.what;
            EXPECT_EQ(s.media.last_br_change.tv_sec, c.now.tv_sec) << c.what;
        }
        EXPECT_EQ(s.media.delay, c.expect_delay) << c.what;
        EXPECT_EQ(rr.avg_delay, static_cast<int>((3u * static_cast<unsigned>(c.prev_avd) + c.expect_delay) / 4u))
            << c.what;
    }
    // No session: nothing is analysed.
    Session s;
    s.media.delay = 7;
    source_item_t *m = s.member(htonl(0x0A0A0A0A));
    rtcp_cnv_rr_t rr{};
    rr.curr_seq = 120;
    rr.last_seq = 100;
    rtcp_analyze_rr(s.si, m, &rr, at(1000), nullptr);
    EXPECT_EQ(s.media.delay, 7u);
}

namespace
{
rtsp_srv_session_t *g_seen_session;
int g_reports;
void on_report(rtp_session_list_item_t *, source_item_t *, rtcp_cnv_rr_t *, timeval, rtsp_srv_session_t *s)
{
    g_seen_session = s;
    g_reports++;
}
} // namespace

TEST(RtcpAnalysis, UdpReceiverReportsReachTheAnalysisWithTheirConnection)
{
    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(bind(tx, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t al = sizeof a;
    sockaddr_in to{}, from{};
    getsockname(rx, reinterpret_cast<sockaddr *>(&to), &al);
    al = sizeof from;
    getsockname(tx, reinterpret_cast<sockaddr *>(&from), &al);

    rtsp_session_list_item_t conn{};
    for (bool owned : {true, false}) {
        Session s;
        rtcp_clean_stat(&s.si->session, "video for 127.0.0.1:5000", on_report);
        std::memcpy(&s.si->session.ssrc, "\x11\x22\x33\x44", 4);
        s.si->session.socket_rtcp = rx;
        s.si->session.rtcp_endpoint.sa = from;
        s.si->rtsp_owner = owned ? &conn : nullptr;
        // RR from 0x0A0A0A0A with one block about our SSRC.
        const unsigned char rr[32] = {0x81, 201, 0, 7, 0x0A, 0x0A, 0x0A, 0x0A, 0x11, 0x22, 0x33, 0x44,
                                      25,   0,   0, 3, 0,    0,    0,    100};
        ASSERT_EQ(sendto(tx, rr, sizeof rr, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(sizeof rr));
        pollfd p{rx, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        g_reports = 0;
        g_seen_session = reinterpret_cast<rtsp_srv_session_t *>(1);
        EXPECT_EQ(rtcp_read_packet(s.si), 0);
        EXPECT_EQ(g_reports, 1) << "owned " << owned;
        EXPECT_EQ(g_seen_session, owned ? &conn.s : nullptr);
        s.si->session.socket_rtcp = -1;
    }
    close(rx);
    close(tx);
}
