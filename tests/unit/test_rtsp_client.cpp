// The RTSP client library (kvlink): SDP parser, lists, RTP readers and their
// threads over UDP and interleaved connections, RTCP packets and statistics,
// the client side of the HTTP tunnel, and the back-channel sender.
#include "kvlink.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Owns one parsed description for the length of a test and frees it on scope exit; operator[] does
// no bounds check, so every test asserts stream_count before indexing.
struct Desc {
    psdp_desc_t d;
    explicit Desc(std::string text) : d(sdp_desc_parse(text.data())) {}
    ~Desc() { sdp_desc_free(d); }
    psdp_stream_t operator[](int i) const { return d->stream[i]; }
};

// Shared by two tests: session-level lines, an H.264 video section carrying two parameter sets, an
// application section, a static-type audio section and an LATM audio section, in that order.
const char kTwoSets[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\na=StreamCount:2\r\na=range:npt=0-12.5\r\n"
                        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n"
                        "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKeKQ,aM48gA==;profile-level-id=420029\r\n"
                        "a=control:trackID=0\r\n"
                        "m=application 0 RTP/AVP 107\r\na=control:events\r\n"
                        "m=audio 0 RTP/AVP 0\r\na=control:trackID=1\r\n"
                        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MP4A-LATM/16000/1\r\na=control:trackID=2\r\n";

TEST(KvlinkSdp, DescriptionWithSectionsParameterSetsAndRange)
{
    Desc d(kTwoSets);
    ASSERT_NE(d.d, nullptr);
    // StreamCount says 2; the three video/audio sections are kept, the application one is skipped
    ASSERT_EQ(d.d->stream_count, 3);
    // The npt range ends at 12.5 seconds and becomes 12500, so duration is kept in milliseconds.
    EXPECT_EQ(d.d->duration, 12500);
    // Only the session-level a= lines before the first m= are kept here; the v=, o= and s= lines
    // are not, and each CRLF becomes a bare LF.
    EXPECT_STREQ(d.d->common_sdp_options, "a=StreamCount:2\na=range:npt=0-12.5\n");
    psdp_stream_t v = d[0];
    EXPECT_EQ(v->mediatype, 0);
    EXPECT_EQ(v->sub_type, KVLINK_SUB_H264); // "h264" matches case-insensitively
    EXPECT_EQ(v->rate, 90000);
    EXPECT_EQ(v->payload_type, 96);
    // Numbering starts at 1.
    EXPECT_EQ(v->stream_id, 1);
    EXPECT_STREQ(v->stream_name, "trackID=0");
    // The expected config is each parameter set decoded from Base64 and preceded by a 00 00 00 01
    // start code.
    const Bytes want = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x29, 0xe2, 0x90, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
    ASSERT_EQ(v->config_size, static_cast<int>(want.size()));
    EXPECT_EQ(Bytes(v->config, v->config + v->config_size), want);
    psdp_stream_t a = d[1];
    EXPECT_EQ(a->mediatype, 1);
    EXPECT_EQ(a->sub_type, KVLINK_SUB_PCMU_WB); // static payload type 0
    // With no rtpmap line, the rate also comes from the static payload type.
    EXPECT_EQ(a->rate, 8000);
    EXPECT_EQ(a->stream_id, 2); // numbered over the sections kept
    psdp_stream_t l = d[2];
    EXPECT_EQ(l->sub_type, KVLINK_SUB_MP4A_LATM);
    ASSERT_EQ(l->config_size, 2);
    // AAC LC, 16 kHz (index 8), one channel
    EXPECT_EQ(l->config[0], 0x14);
    EXPECT_EQ(l->config[1], 0x08);
    // Each stream's sdp text holds its own media section and none of the skipped application
    // section.
    EXPECT_NE(strstr(v->sdp, "m=video"), nullptr);
    EXPECT_EQ(strstr(v->sdp, "m=application"), nullptr);
}

TEST(KvlinkSdp, FieldCases)
{
    // One media section per case; sub_type is -1 when neither a known name nor a static payload
    // type applies, rate is 0 when the rtpmap has no clock, and static type 26 gets a built rtpmap
    // "26 JPEG/90000" while static type 8 without an rtpmap line gets none.
    struct Case {
        const char *text;
        long duration;
        int sub_type, rate;
        const char *rtpmap;
    } cases[] = {
        {"a=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 0, KVLINK_SUB_H264, 90000,
         "96 H264/90000"},
        {"m=video 0 RTP/AVP 26\r\ni=Video MJPEG\r\n", 0, KVLINK_SUB_MJPEG, 90000, "26 JPEG/90000"},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H2640/90000\r\n", 0, -1, 90000, "96 H2640/90000"},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\n", 0, KVLINK_SUB_MPEG4_GENERIC, 16000,
         "97 mpeg4-generic/16000/1"},
        {"m=audio 0 RTP/AVP 8\r\n", 0, KVLINK_SUB_PCMA, 8000, nullptr},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264\r\n", 0, -1, 0, "96 H264"},
        // a name is compared over its own length: "PCMU" names PCMU-WB
        {"m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", 0, KVLINK_SUB_PCMU_WB, 8000, "0 PCMU/8000"},
        {"m=audio 0 RTP/AVP 8\r\na=rtpmap:8 pcma/8000\r\n", 0, KVLINK_SUB_PCMA, 8000, "8 pcma/8000"},
        // an unknown name keeps the static payload type's code
        {"m=audio 0 RTP/AVP 0\r\na=rtpmap:0 G711U/8000\r\n", 0, KVLINK_SUB_PCMU_WB, 8000, "0 G711U/8000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Desc d(c.text);
        // Guards the d[0] reads below, since Desc::operator[] does not check the index.
        ASSERT_EQ(d.d->stream_count, 1);
        EXPECT_EQ(d.d->duration, c.duration);
        EXPECT_EQ(d[0]->sub_type, c.sub_type);
        EXPECT_EQ(d[0]->rate, c.rate);
        // A null rtpmap is expected only where the section has no rtpmap line and no rtpmap is
        // built for its payload type.
        if (c.rtpmap)
            EXPECT_STREQ(d[0]->rtpmap, c.rtpmap);
        else
            EXPECT_EQ(d[0]->rtpmap, nullptr);
    }
}

TEST(KvlinkSdp, OversizedFieldsAreRefusedNotCut)
{
    // a value longer than the parser's work buffer, and a parameter set
    // longer than 256 bytes: both fields stay empty, the rest is parsed
    std::string longname(KVLINK_SDP_LINE_MAX + 10, 'x');
    // 400 Base64 characters decode to 400 / 4 * 3 = 300 bytes, over the 256-byte limit.
    std::string set(400, 'A'); // 300 bytes once decoded
    // The StreamName value is KVLINK_SDP_LINE_MAX + 10 characters long and so cannot fit the
    // parser's work buffer.
    std::string text = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=StreamName:" + longname +
                       "\r\na=fmtp:96 sprop-parameter-sets=" + set + ",aM48gA==\r\na=control:trackID=0\r\n";
    Desc d(text);
    ASSERT_EQ(d.d->stream_count, 1);
    // The oversized StreamName is dropped, so stream_name keeps the a=control value.
    EXPECT_STREQ(d[0]->stream_name, "trackID=0");
    // The whole sprop set is refused, including the valid second set, so no config is built at
    // all.
    EXPECT_EQ(d[0]->config, nullptr);
    EXPECT_EQ(d[0]->config_size, 0);
    EXPECT_EQ(d[0]->rate, 90000);
    // A value of exactly KVLINK_SDP_LINE_MAX characters is already too long, as the buffer also
    // needs room for its terminator.
    std::string title = "a=Title:" + std::string(KVLINK_SDP_LINE_MAX, 'Q') + "\r\n";
    Desc t(title);
    EXPECT_EQ(t.d->title, nullptr);

    // Eight bytes hold at most seven characters plus the terminating zero.
    char value[8];
    // The surrounding quotes are stripped and the length of what remains is returned.
    EXPECT_EQ(sdp_line_value("a=x:\"1234567\"\r\n", "a=x:", value, sizeof value), 7);
    EXPECT_STREQ(value, "1234567");
    // Eight characters do not fit with the terminator: -1 is returned instead of a cut value.
    EXPECT_EQ(sdp_line_value("a=x:12345678\r\n", "a=x:", value, sizeof value), -1);
    // A missing prefix returns 0, not -1.
    EXPECT_EQ(sdp_line_value("a=y:1\r\n", "a=x:", value, sizeof value), 0);
    // The prefix comparison here is case-sensitive.
    EXPECT_EQ(sdp_line_value("A=X:\n", "a=x:", value, sizeof value), 0);
}

TEST(KvlinkSdp, DuplicateAndSearch)
{
    Desc d(kTwoSets);
    psdp_desc_t c = sdp_desc_dup(d.d);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->stream_count, 3);
    // The copy has its own config buffer, holding the same bytes, so freeing one description
    // leaves the other intact.
    EXPECT_NE(c->stream[0]->config, d[0]->config);
    EXPECT_EQ(memcmp(c->stream[0]->config, d[0]->config, static_cast<size_t>(d[0]->config_size)), 0);
    EXPECT_STREQ(c->stream[2]->rtpmap, "97 MP4A-LATM/16000/1");
    // Only the copy is freed here; the original is freed by the Desc destructor.
    sdp_desc_free(c);
    // The header name matches case-insensitively ("session" for "Session"), and the returned
    // pointer points into answer past the colon and the spaces.
    char answer[] = "RTSP/1.0 200 OK\r\nsession:   12345;timeout=60\r\n";
    EXPECT_EQ(std::string(rtsp_search_in_answer(answer, "Session", ":"), 5), "12345");
    // An absent header gives a null pointer.
    EXPECT_EQ(rtsp_search_in_answer(answer, "Transport", ":"), nullptr);
}

TEST(KvlinkList, AddFindRemoveWalk)
{
    LIST *l = kvlink_list_create();
    int a, b, c;
    // Each add returns 0 on success.
    EXPECT_EQ(kvlink_list_add(l, &a), 0);
    EXPECT_EQ(kvlink_list_add(l, &b), 0);
    EXPECT_EQ(kvlink_list_add(l, &c), 0);
    EXPECT_EQ(kvlink_list_count(l), 3);
    EXPECT_EQ(kvlink_list_find(l, &b), &b);
    // The walk by pFirst and kvlink_list_get_next is done while holding the list lock; remove is
    // called with that lock held.
    kvlink_list_lock(l);
    EXPECT_EQ(kvlink_list_remove(l, &b), 0);
    // Removing an item that is no longer listed returns -1.
    EXPECT_EQ(kvlink_list_remove(l, &b), -1);
    std::vector<void *> order;
    for (ITEM *it = l->pFirst; it; it = kvlink_list_get_next(it))
        order.push_back(it->pItem);
    kvlink_list_unlock(l);
    // Insertion order is kept for the items that remain.
    EXPECT_EQ(order, (std::vector<void *>{&a, &c}));
    EXPECT_EQ(kvlink_list_find(l, &b), nullptr);
    kvlink_list_delete(l);
}

// ------------------------------------------------------------------ RTCP

TEST(KvlinkRtcp, PacketBuilders)
{
    char buf[300];
    // 4 header bytes + 4 SSRC + 2 item bytes + 4 name = 14, plus room for at least one zero byte,
    // gives 15, rounded up to 16; with "abcde" the same sum is 16 + 1 = 17, rounded up to 20.
    EXPECT_EQ(add_sdes_paket(buf, 1, "abcd"), 16);
    EXPECT_EQ(buf[3], 3); // length in words - 1
    EXPECT_EQ(add_sdes_paket(buf, 1, "abcde"), 20);
    // 202 is the SDES packet type.
    EXPECT_EQ(static_cast<unsigned char>(buf[1]), 202);
    // Item type 1, followed by the item length 5 for "abcde".
    EXPECT_EQ(buf[8], 1);
    EXPECT_EQ(buf[9], 5);
    // A BYE with one SSRC is 8 bytes: a 4-byte header and the SSRC.
    EXPECT_EQ(add_bye_paket(buf, 0x01020304), 8);
    EXPECT_EQ(static_cast<unsigned char>(buf[1]), 203);

    rtcp_trans_info_t t{};
    // 8 bytes of header and SSRC plus one 24-byte report block gives 32.
    ASSERT_EQ(add_rr_packet(buf, 0xAABBCCDD, &t), 32);
    // 0x81: version 2 with a report count of 1.
    EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(buf[1]), 201);
    for (int i = 8; i < 32; i++) // no packet and no sender report yet: all statistics zero, DLSR 0
        EXPECT_EQ(buf[i], 0) << i;
    // a sender report followed by SDES passes the compound check; other shapes do not
    unsigned char sr[28 + 12] = {0x80, 200, 0, 6};
    // The SDES header starts right after the sender report's 28 bytes (its length field 6 means 7
    // words); a length of 2 makes it 12 bytes, so the two packets exactly fill the 40-byte buffer.
    unsigned char *sd = sr + 28;
    sd[0] = 0x81, sd[1] = 202, sd[3] = 2;
    EXPECT_EQ(is_valid_rtcp(reinterpret_cast<char *>(sr), sizeof sr), 1);
    // Four bytes short, the lengths no longer add up to the buffer size, so the compound is
    // refused.
    EXPECT_EQ(is_valid_rtcp(reinterpret_cast<char *>(sr), sizeof sr - 4), 0);
    sr[0] = 0xA0; // padding bit on the first packet
    EXPECT_EQ(is_valid_rtcp(reinterpret_cast<char *>(sr), sizeof sr), 0);
    // With the first packet's type changed to 201, the same bytes are refused.
    sr[0] = 0x80, sr[1] = 201;
    EXPECT_EQ(is_valid_rtcp(reinterpret_cast<char *>(sr), sizeof sr), 0);
}

TEST(KvlinkRtcp, LossStatisticsAndNtpTime)
{
    rtcp_trans_info_t t{};
    // Expected packets are PrevSeqRecv - BaseSeqRecv + 1 = 100, and lost = 100 - 90 = 10.
    t.InitBaseSeq = 1;
    t.BaseSeqRecv = 100;
    t.PrevSeqRecv = 199; // 100 expected
    t.PacketReceived = 90;
    EXPECT_EQ(calc_lost_count(&t), 10u);
    // (10 << 8) / 100 = 25, so about a tenth of 256; the call remembers the counts it saw, which
    // makes the next call measure only the packets since then.
    EXPECT_EQ(calc_lost_frac(&t), (10u << 8) / 100);
    EXPECT_EQ(calc_lost_frac(&t), 0u); // nothing new since the last report

    sdp_stream_t st{};
    st.rate = 90000;
    // calloc zeroes every field, so only the fields that get_ntp_time reads need setting; the
    // block is released with free, not delete.
    auto *s = static_cast<rtsp_session_t *>(calloc(1, sizeof(rtsp_session_t)));
    s->stream = &st;
    s->translator.LastNtpTime = static_cast<uint64_t>(1000) << 32 | 0x80000000u; // 1000.5 s
    s->translator.LastSRRtpTs = 0xFFFF0000u;
    uint64_t ntp = 0;
    get_ntp_time(s, 0xFFFF0000u + 90000 * 2, &ntp); // 2 s later, across the RTP clock's wrap
    // 0xFFFF0000 + 180000 wraps modulo 2^32, but the unsigned difference is still 180000 ticks,
    // that is 2 s at 90000 Hz, giving 1000.5 + 2 = 1002.5 s.
    EXPECT_EQ(ntp >> 32, 1002u);
    // The top ten fraction bits of 0x80000000 are 512, and 512 * 1000 / 1024 = 500 ms.
    EXPECT_EQ(((ntp >> 22) & 0x3FF) * 1000 / 1024, 500u);
    // The result is also stored in the session.
    EXPECT_EQ(s->ntp_time, ntp);
    free(s);
}

// ------------------------------------------------------- receive threads

Bytes rtp(uint16_t seq, uint32_t ts, uint32_t ssrc, const std::string &payload, bool marker = true)
{
    // A 12-byte version-2 RTP header (marker bit and payload type 96 in byte 1, then sequence,
    // timestamp and SSRC big-endian) followed by the payload.
    Bytes p = {0x80, static_cast<unsigned char>((marker ? 0x80 : 0) | 96), static_cast<unsigned char>(seq >> 8),
               static_cast<unsigned char>(seq), static_cast<unsigned char>(ts >> 24),
               static_cast<unsigned char>(ts >> 16), static_cast<unsigned char>(ts >> 8),
               static_cast<unsigned char>(ts), static_cast<unsigned char>(ssrc >> 24),
               static_cast<unsigned char>(ssrc >> 16), static_cast<unsigned char>(ssrc >> 8),
               static_cast<unsigned char>(ssrc)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes interleave(int chnl, const Bytes &pkt)
{
    // Interleaved framing: '$', the channel, then the packet length as 16 bits big-endian.
    Bytes f = {'$', static_cast<unsigned char>(chnl), static_cast<unsigned char>(pkt.size() >> 8),
               static_cast<unsigned char>(pkt.size())};
    f.insert(f.end(), pkt.begin(), pkt.end());
    return f;
}

// One delivery as seen by the data callback.
struct Got {
    std::string data;
    unsigned ts;
    DWORD flags;
};

struct Rig {
    // The client and the session are calloc'd so that every field not set below starts at zero;
    // the destructor frees them with free.
    rtsp_client_t *c = static_cast<rtsp_client_t *>(calloc(1, sizeof(rtsp_client_t)));
    rtsp_session_t *s = static_cast<rtsp_session_t *>(calloc(1, sizeof(rtsp_session_t)));
    sdp_stream_t st{};
    std::mutex mu;
    std::vector<Got> got;
    int peer = -1;

    // Has the DataRecv signature and runs on the reader thread, so it appends under the mutex;
    // only user, data, size, ts and flags are used.
    static int cb(void *, void *user, psdp_stream_t, char *data, int size, unsigned ts, unsigned long long, int,
                  BOOL, DWORD flags, int)
    {
        auto *r = static_cast<Rig *>(user);
        std::lock_guard<std::mutex> g(r->mu);
        r->got.push_back({std::string(data, static_cast<size_t>(size)), ts, flags});
        return 0;
    }
    Rig()
    {
        st.rate = 90000;
        st.sub_type = KVLINK_SUB_H264;
        c->in_param.trans_mode = 1; // raw payloads: the reader is tested, not the depacketisers
        // -1 marks a socket that is not in use, and the destructor closes only descriptors >= 0.
        c->sock_tcp = -1;
        // The reader threads keep running while bContinue is set; stop_and_join clears it.
        c->bContinue = 1;
        InitializeCriticalSection(&c->cs_recv);
        InitializeCriticalSection(&c->cs_send);
        // The session is registered in the client's list so that the client-side code reaches it
        // through sections_list.
        c->sections_list = kvlink_list_create();
        s->owner = c;
        s->stream = &st;
        s->sock_dat = s->sock_rtcp = -1;
        s->DataRecv = cb;
        s->stream_param.user_data = this;
        // Interleaved frames on channel 0 carry RTP and on channel 1 RTCP; the tests frame their
        // packets with these numbers.
        s->rtp_chnl = 0;
        s->rtcp_chnl = 1;
        s->started = 1;
        kvlink_list_add(c->sections_list, s);
    }
    ~Rig()
    {
        // Sockets a test placed in the client or session are closed here, so tests close only the
        // extra sockets they opened themselves.
        kvlink_list_delete(c->sections_list);
        DeleteCriticalSection(&c->cs_recv);
        DeleteCriticalSection(&c->cs_send);
        for (int fd : {c->sock_tcp, s->sock_dat, s->sock_rtcp, peer})
            if (fd >= 0)
                close(fd);
        free(s);
        free(c);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(mu);
        return got.size();
    }
    bool wait_count(size_t n)
    {
        // Polls every 10 ms for up to 2000 rounds, about 20 s, before giving up.
        for (int i = 0; i < 2000 && count() < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return count() >= n;
    }
    // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that would
    // end the test process.
    void send(const Bytes &b) { ASSERT_EQ(::send(peer, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
    // a local socket pair: the test writes on `peer`, the library reads the returned end
    int pair(int type)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, type, 0, sv), 0);
        peer = sv[1];
        // sv[1] is kept as peer and closed by the destructor; the caller hands sv[0] to the
        // library.
        return sv[0];
    }
    // A release store, since the reader thread reads status concurrently.
    void play() { __atomic_store_n(&s->status, KVLINK_STATUS_PLAYING, __ATOMIC_RELEASE); }
    // the stop request: the threads end by themselves within their bounded waits
    void stop_and_join(std::initializer_list<HANDLE> hs)
    {
        __atomic_store_n(&s->started, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&c->bContinue, 0, __ATOMIC_RELEASE);
        for (HANDLE h : hs) {
            // Each handle gets up to 10 s and is closed after the wait.
            EXPECT_EQ(WaitForSingleObject(h, 10000), 1);
            CloseHandle(h);
        }
    }
};

TEST(KvlinkReceive, UdpSequenceGapsSsrcAndStop)
{
    Rig r;
    // A datagram pair keeps message boundaries, so each send arrives as exactly one RTP packet.
    r.s->sock_dat = r.pair(SOCK_DGRAM);
    HANDLE h = rtsp_create_thread(r.s, RTPThread, nullptr, RTSP_THR_CLNT);
    ASSERT_NE(h, nullptr);
    r.send(rtp(10, 1000, 7, "a"));
    r.play(); // packets wait in the socket until the stream plays
    r.send(rtp(12, 2000, 7, "b"));      // 10 -> 12: a gap
    r.send(rtp(13, 3000, 9, "x"));      // another source: skipped
    r.send(rtp(65535, 4000, 7, "c"));   // a gap again
    r.send(rtp(0, 5000, 7, "d", false)); // 65535 -> 0 follows; no marker
    ASSERT_TRUE(r.wait_count(4));
    r.stop_and_join({h});
    std::lock_guard<std::mutex> g(r.mu);
    ASSERT_EQ(r.got.size(), 4u);
    EXPECT_EQ(r.got[0].data, "a");
    // flags is 1 for a marker with no gap, 3 for a marker after a gap and 0 for neither, so bit 0
    // is the marker and bit 1 the gap.
    EXPECT_EQ(r.got[0].flags, 1u);
    EXPECT_EQ(r.got[1].data, "b");
    EXPECT_EQ(r.got[1].flags, 3u);
    // This is "c": the packet from source 9 was skipped, and 12 -> 65535 is a gap.
    EXPECT_EQ(r.got[2].flags, 3u);
    EXPECT_EQ(r.got[3].data, "d");
    EXPECT_EQ(r.got[3].flags, 0u);
    EXPECT_EQ(r.got[3].ts, 5000u);
    // The session keeps the first source it saw, 7.
    EXPECT_EQ(r.s->translator.ssrc, 7u);
    // The skipped packet from source 9 is not counted.
    EXPECT_EQ(r.s->translator.PacketReceived, 4u);
    // One wrap of the sequence number, 65535 -> 0, has been counted.
    EXPECT_EQ(r.s->translator.RecvCycles, 1);
}

// Contributing sources, a header extension and padding are not payload; a
// padding count beyond the payload drops the packet.
TEST(KvlinkReceive, HeaderExtensionCsrcAndPaddingAreNotPayload)
{
    Rig r;
    r.s->sock_dat = r.pair(SOCK_DGRAM);
    HANDLE h = rtsp_create_thread(r.s, RTPThread, nullptr, RTSP_THR_CLNT);
    ASSERT_NE(h, nullptr);
    r.play();
    Bytes ext = rtp(1, 100, 7, "");
    // 0x90 is version 2 with the X bit set.
    ext[0] = 0x90; // X: one extension word after the fixed header
    // The extension header with a length of 1 word, that one 4-byte word, then the payload "ext".
    const Bytes ext_tail = {0xBE, 0xDE, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 'e', 'x', 't'};
    ext.insert(ext.end(), ext_tail.begin(), ext_tail.end());
    Bytes pad = rtp(2, 200, 7, "");
    // 0xA1 is version 2 with the P bit and a CSRC count of 1.
    pad[0] = 0xA1; // P, one CSRC
    // One 4-byte CSRC, the payload "pad", then three padding bytes whose last one holds the count
    // 3, so it counts itself.
    const Bytes pad_tail = {0x00, 0x00, 0x00, 0x05, 'p', 'a', 'd', 0x00, 0x00, 0x03};
    pad.insert(pad.end(), pad_tail.begin(), pad_tail.end());
    Bytes bad = rtp(3, 300, 7, "zz");
    bad[0] = 0xA0;
    // The count 9 is more than the 3 bytes after the header.
    bad.push_back(9); // padding count beyond the payload: dropped
    Bytes last = rtp(4, 400, 7, "end");
    for (const Bytes &b : {ext, pad, bad, last})
        r.send(b);
    // Three deliveries are expected, since the packet with the bad padding count gives none.
    ASSERT_TRUE(r.wait_count(3));
    r.stop_and_join({h});
    std::lock_guard<std::mutex> g(r.mu);
    ASSERT_EQ(r.got.size(), 3u);
    EXPECT_EQ(r.got[0].data, "ext");
    EXPECT_EQ(r.got[1].data, "pad");
    EXPECT_EQ(r.got[2].data, "end");
}

TEST(KvlinkReceive, UdpTakesDatagramsOnlyFromTheStreamsPeer)
{
    Rig r;
    // Binds to port 0 on the given address, so the system picks a free port.
    auto udp = [](const char *addr) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return fd;
    };
    // The stranger sends from another loopback address, so only its source address differs from
    // the session's destination.
    int rx = udp("127.0.0.1"), peer = udp("127.0.0.1"), stranger = udp("127.0.0.2");
    sockaddr_in to{}, peer_addr{};
    socklen_t l = sizeof to;
    getsockname(rx, reinterpret_cast<sockaddr *>(&to), &l);
    l = sizeof peer_addr;
    getsockname(peer, reinterpret_cast<sockaddr *>(&peer_addr), &l);
    r.s->sock_dat = rx;
    r.s->destination = peer_addr; // the server's address, as the caller knows it from SETUP
    r.play();
    HANDLE h = rtsp_create_thread(r.s, RTPThread, nullptr, RTSP_THR_CLNT);
    auto send_from = [&](int fd, const Bytes &b) {
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    };
    // Sent first on purpose: if it were accepted it would arrive before "genuine" and the count
    // check would fail.
    send_from(stranger, rtp(1, 10, 4, "injected"));
    send_from(peer, rtp(2, 20, 4, "genuine"));
    ASSERT_TRUE(r.wait_count(1));
    r.stop_and_join({h});
    std::lock_guard<std::mutex> g(r.mu);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].data, "genuine");
    EXPECT_EQ(r.s->translator.PacketReceived, 1u);
    // rx belongs to the session and is closed by the Rig destructor.
    close(peer);
    close(stranger);
}

TEST(KvlinkReceive, InterleavedResyncDropsBeforePlayAndStopsMidPacket)
{
    Rig r;
    r.c->sock_tcp = r.pair(SOCK_STREAM);
    // The reader thread reads the client's TCP socket and takes the interleaved frames apart.
    r.c->hRtsp = rtsp_create_thread(r.c, RTSPThread, nullptr, RTSP_THR_CLNT);
    ASSERT_NE(r.c->hRtsp, nullptr);
    r.send(interleave(0, rtp(1, 100, 5, "early")));
    // a packet nobody reads (channel 4) and the early one must be gone before PLAY
    r.send(interleave(4, rtp(2, 100, 5, "other")));
    // Waits up to 5 s for the thread to empty its buffer, then 300 ms more, so both early frames
    // are handled before the stream plays.
    for (int i = 0; i < 500 && rtsp_bytes_in_buffer(r.c) > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.play();
    // Two frame headers without their bodies, announcing 12 and 1514 (0x05EA) bytes; the good
    // frames sent after each must still be delivered.
    Bytes bad12 = {'$', 0, 0, 12}, bad1514 = {'$', 0, 0x05, 0xEA};
    r.send(bad12);
    r.send(interleave(0, rtp(3, 300, 5, "first-good")));
    r.send(bad1514);
    r.send(interleave(0, rtp(4, 400, 5, "second-good")));
    // an RTSP answer in between that no request sender takes is passed over
    std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n";
    r.send(Bytes(answer.begin(), answer.end()));
    r.send(interleave(0, rtp(5, 500, 5, "third-good")));
    ASSERT_TRUE(r.wait_count(3));
    // half a packet: the reader waits for its rest, and still ends on the stop request
    Bytes half = interleave(0, rtp(6, 600, 5, std::string(100, 'z')));
    // Only 30 of the 4 + 12 + 100 = 116 bytes are sent.
    half.resize(30);
    r.send(half);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The stop request must end the thread within the 10 s wait even though it is waiting for the
    // rest of a packet.
    r.stop_and_join({r.c->hRtsp});
    std::lock_guard<std::mutex> g(r.mu);
    ASSERT_EQ(r.got.size(), 3u);
    EXPECT_EQ(r.got[0].data, "first-good");
    EXPECT_EQ(r.got[1].data, "second-good");
    EXPECT_EQ(r.got[2].data, "third-good");
    // at the stop the reader says goodbye on the RTCP channel: a receiver report and a BYE
    unsigned char bye[44];
    size_t have = 0;
    while (have < sizeof bye) {
        pollfd pfd{r.peer, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        ssize_t n = recv(r.peer, bye + have, sizeof bye - have, 0);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    EXPECT_EQ(bye[0], '$');
    EXPECT_EQ(bye[1], 1);
    // 40 = 32 + 8: both RTCP packets travel in one frame.
    EXPECT_EQ((bye[2] << 8 | bye[3]), 40);
    EXPECT_EQ(bye[5], 201);
    // Byte 4 + 32 + 1 is the type of the packet after the report.
    EXPECT_EQ(bye[37], 203);
}

TEST(KvlinkReceive, InterleavedRtcpOfAnyLengthIsBounded)
{
    Rig r;
    r.c->sock_tcp = r.pair(SOCK_STREAM);
    // A non-null hRtsp makes the session read interleaved data without a thread being started; it
    // is cleared at the end, since it is no real handle and the destructor must not see it.
    r.c->hRtsp = reinterpret_cast<HANDLE>(1); // packets arrive interleaved
    // a sender report, then an RTCP packet whose length field claims more than the buffer
    Bytes sr = {0x80, 200, 0, 6, 0, 0, 0, 1, 0, 0, 0x03, 0xE8, 0x80, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes frame = interleave(1, sr);
    // The frame minus its leading '$' (31 bytes) is put in the response buffer, as if the reader
    // had already taken the marker.
    memcpy(r.c->m_resp_buffer, frame.data() + 1, frame.size() - 1);
    r.c->m_buffer_len = static_cast<int>(frame.size() - 1);
    // The RTCP packet's length, 28, is returned, and the sender report's times are stored in the
    // translator.
    EXPECT_EQ(get_rtcp_packet(r.s, &r.s->translator), 28);
    EXPECT_EQ(r.s->translator.LastNtpTime >> 32, 1000u);
    EXPECT_EQ(r.s->translator.LastSRRtpTs, 0x1000u);
    // 65,535 bytes announced, 8,000 sent, then the stop: a bounded read, no overflow
    r.c->m_buffer_len = 3;
    r.c->m_offset_on = 0;
    r.c->m_resp_buffer[0] = 1;
    r.c->m_resp_buffer[1] = static_cast<char>(0xFF);
    r.c->m_resp_buffer[2] = static_cast<char>(0xFF);
    r.send(Bytes(8000, 0x55));
    // Clears bContinue after 300 ms, which is what ends the read that is waiting for the missing
    // bytes.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        __atomic_store_n(&r.c->bContinue, 0, __ATOMIC_RELEASE);
    });
    // -1 means the read ended on the stop request after taking only the 8000 bytes that arrived.
    EXPECT_EQ(get_rtcp_packet(r.s, &r.s->translator), -1);
    stopper.join();
    r.c->hRtsp = nullptr;
}

TEST(KvlinkReceive, BackChannelRecords)
{
    Rig r;
    // Appends one record: a mark byte (0xA6 by default), 0x6A, then the length low byte first,
    // unlike interleaved frames, then the packet.
    auto put = [&](const Bytes &pkt, unsigned char m0 = 0xA6) {
        int off = r.c->m_buffer_len;
        r.c->m_resp_buffer[off] = static_cast<char>(m0);
        r.c->m_resp_buffer[off + 1] = 0x6A;
        r.c->m_resp_buffer[off + 2] = static_cast<char>(pkt.size() & 0xFF);
        r.c->m_resp_buffer[off + 3] = static_cast<char>(pkt.size() >> 8);
        memcpy(r.c->m_resp_buffer + off + 4, pkt.data(), pkt.size());
        r.c->m_buffer_len += static_cast<int>(pkt.size() + 4);
    };
    put(rtp(1, 10, 3, "one"));
    put(rtp(2, 20, 3, "two"));
    unsigned ts = 0, seq = 0;
    int marker = 0;
    // The payload length is returned and the payload is copied into the session's buff.
    EXPECT_EQ(get_rtp_packet_bchnl(r.s, &ts, &seq, &marker), 3);
    EXPECT_EQ(std::string(r.s->buff, 3), "one");
    EXPECT_EQ(get_rtp_packet_bchnl(r.s, &ts, &seq, &marker), 3);
    EXPECT_EQ(std::string(r.s->buff, 3), "two");
    EXPECT_EQ(seq, 2u);
    // Both records were consumed, so the buffer is empty.
    EXPECT_EQ(r.c->m_buffer_len, 0);
    put(rtp(3, 30, 3, "bad"), 0x00); // no record mark: the buffer is emptied
    EXPECT_EQ(get_rtp_packet_bchnl(r.s, &ts, &seq, &marker), 0);
    EXPECT_EQ(r.c->m_buffer_len, 0);
    // The session keeps source 3 from the first records.
    put(rtp(4, 40, 99, "foreign")); // another source: emptied, -1
    EXPECT_EQ(get_rtp_packet_bchnl(r.s, &ts, &seq, &marker), -1);
    EXPECT_EQ(r.c->m_buffer_len, 0);
}

// ------------------------------------------------------------ HTTP tunnel

struct Listener {
    // Close-on-exec keeps the listening socket out of any child process.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Listener()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        // Binds loopback port 0 and then reads back the port that was given.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    int accept_within(int ms)
    {
        pollfd pfd{fd, POLLIN, 0};
        // -1 when no connection arrives in time.
        return poll(&pfd, 1, ms) == 1 ? accept(fd, nullptr, nullptr) : -1;
    }
};

// Reads one byte at a time so that nothing after the blank line is consumed; any body stays in the
// socket for the caller.
std::string read_header(int fd)
{
    std::string h;
    char ch;
    while (h.find("\r\n\r\n") == std::string::npos && recv(fd, &ch, 1, 0) == 1)
        h += ch;
    return h;
}

TEST(KvlinkTunnel, ClientErrorOpensNoPost)
{
    Listener l;
    // ASSERT in the lambda only returns from the server thread; server.join() still waits for it.
    std::thread server([&] {
        int g = l.accept_within(10000);
        ASSERT_GE(g, 0);
        std::string req = read_header(g);
        // rfind with position 0 tests that the request starts with this line.
        EXPECT_EQ(req.rfind("GET /Primary HTTP/1.0\r\n", 0), 0u);
        EXPECT_NE(req.find("x-sessioncookie: "), std::string::npos);
        std::string no = "HTTP/1.0 401 Unauthorized\r\n\r\n";
        send(g, no.data(), no.size(), MSG_NOSIGNAL);
        // no POST connection follows the refusal
        EXPECT_LT(l.accept_within(1500), 0);
        close(g);
    });
    // Preset to a non-null value to show that a failed create clears it.
    http_tunnel_t *t = reinterpret_cast<http_tunnel_t *>(0x1);
    EXPECT_EQ(http_tunnel_create(&t, "127.0.0.1", l.port, "/Primary", 10), -1);
    EXPECT_EQ(t, nullptr);
    server.join();
    // Closing a null tunnel returns -1.
    EXPECT_EQ(http_tunnel_close(nullptr), -1);
}

TEST(KvlinkTunnel, PairsGetAndPostAndCarriesCommands)
{
    Listener l;
    std::string cookie_get, cookie_post, body;
    std::thread server([&] {
        int g = l.accept_within(10000);
        ASSERT_GE(g, 0);
        std::string req = read_header(g);
        // The cookie is the 22 characters after the 17-character "x-sessioncookie: " label.
        cookie_get = req.substr(req.find("x-sessioncookie: ") + 17, 22);
        // The reply carries data after its HTTP header; the client must hand that data on as
        // tunnel input.
        std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\nRTSP/1.0 200 OK\r\n";
        send(g, ok.data(), ok.size(), MSG_NOSIGNAL);
        int p = l.accept_within(10000);
        ASSERT_GE(p, 0);
        std::string post = read_header(p);
        EXPECT_EQ(post.rfind("POST /Primary HTTP/1.0\r\n", 0), 0u);
        cookie_post = post.substr(post.find("x-sessioncookie: ") + 17, 22);
        char buf[256];
        ssize_t n;
        // 44 is the Base64 length of the 31-byte command: ceil(31 / 3) * 4.
        while (body.size() < 44 && (n = recv(p, buf, sizeof buf, 0)) > 0)
            body.append(buf, static_cast<size_t>(n));
        close(p);
        close(g);
    });
    http_tunnel_t *t = nullptr;
    ASSERT_EQ(http_tunnel_create(&t, "127.0.0.1", l.port, "/Primary", 10), 0);
    const char cmd[] = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // The count returned is that of the Base64 bytes sent, not of the command.
    EXPECT_EQ(http_tunnel_send_rtsp_command(t, cmd, static_cast<int>(strlen(cmd))), 44);
    // what the server sent after its HTTP header is the tunnel's first data
    char in[64] = {};
    int got = 0;
    // Up to 50 reads with a 200 ms limit each, until all 17 bytes have arrived.
    for (int i = 0; i < 50 && got < 17; i++) {
        int n = http_tunnel_recv(t, in + got, 17 - got, 200);
        if (n > 0)
            got += n;
    }
    EXPECT_EQ(std::string(in, static_cast<size_t>(got)), "RTSP/1.0 200 OK\r\n");
    server.join();
    EXPECT_EQ(cookie_get, cookie_post);
    for (char ch : cookie_get)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << cookie_get;
    char dec[64] = {};
    // Decoding gives back the 31 command bytes.
    EXPECT_EQ(Decode64_2(dec, sizeof dec, body.c_str(), static_cast<int>(body.size())), 31);
    EXPECT_STREQ(dec, cmd);
    // a command that does not fit the tunnel's 1,024 Base64 characters is refused whole
    std::string big(800, 'x');
    EXPECT_EQ(http_tunnel_send_rtsp_command(t, big.data(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(http_tunnel_close(t), 0);
}

// ----------------------------------------------------------- back-channel

TEST(KvlinkBackChannel, UdpPacketsCarryAuHeadersFragmentsAndWrappingSequence)
{
    Rig r;
    r.st.payload_type = 97;
    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    getsockname(rx, reinterpret_cast<sockaddr *>(&a), &l);
    kvlink_backchannel_prms &b = r.s->backchannel_prms;
    b.backchannel_destination = a;
    b.sock_backchannel = tx;
    b.backchannel_ssrc = 0x11223344;
    // Starting at 65535, the second packet's sequence number wraps to 0.
    b.backchannel_seq = 65535;
    r.s->stream_param.mode = mode_RTP_AVP;
    // The first 7 bytes of each frame do not reach the packets: the 107-byte frame gives a
    // 100-byte payload.
    std::string adts(7, 'H');
    ASSERT_EQ(rtsp_send_back(r.s, (adts + std::string(100, 'a')).data(), 107, 1234, 1), 0);
    ASSERT_EQ(rtsp_send_back(r.s, (adts + std::string(3000, 'b')).data(), 3007, 5678, 1), 0);
    std::vector<Bytes> pk;
    unsigned char buf[2000];
    for (int i = 0; i < 4; i++) {
        pollfd pfd{rx, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        ssize_t n = recv(rx, buf, sizeof buf, 0);
        pk.emplace_back(buf, buf + n);
    }
    // 12 bytes of RTP header + a 4-byte AU header section + 100 bytes of payload.
    ASSERT_EQ(pk[0].size(), 12u + 4 + 100);
    EXPECT_EQ(pk[0][1], 0x80 | 97);
    EXPECT_EQ((pk[0][2] << 8 | pk[0][3]), 65535);
    EXPECT_EQ((pk[1][2] << 8 | pk[1][3]), 0);
    // The AU-headers-length is 16 bits, and the AU size sits in the top 13 bits of the next 16
    // (shifted left by 3).
    EXPECT_EQ(pk[0][12], 0);
    EXPECT_EQ(pk[0][13], 16);
    EXPECT_EQ(((pk[0][14] << 8 | pk[0][15]) >> 3), 100);
    EXPECT_EQ(pk[0][16], 'a');
    size_t total = 0;
    // The 3000-byte frame is split over three packets, each with its own AU header giving the
    // whole size; at most 1416 payload bytes each means 1416 + 1416 + 168.
    for (int i = 1; i < 4; i++) {
        EXPECT_LE(pk[i].size() - 12, 1420u);
        // The marker is set only on the last fragment.
        EXPECT_EQ((pk[i][1] & 0x80) != 0, i == 3) << i;
        EXPECT_EQ(((pk[i][14] << 8 | pk[i][15]) >> 3), 3000);
        total += pk[i].size() - 16;
    }
    EXPECT_EQ(total, 3000u);
    close(rx);
    close(tx);
}

TEST(KvlinkBackChannel, RingIsDrainedIntoTheConnection)
{
    Rig r;
    r.st.payload_type = 97;
    r.s->stream_param.mode = mode_RTP_TCP;
    // The interleaved frames must carry channel 6.
    r.s->rtp_chnl = 6;
    i_ring_buffer_t *ring = &r.s->backchannel_prms.rtp_async_data.buffer;
    std::vector<char> mem(8192);
    // The ring uses the vector's memory, which outlives irb_deinit at the end of the test.
    irb_init(ring, mem.data(), mem.size());
    r.c->sock_tcp = r.pair(SOCK_STREAM);
    std::string frame = std::string(7, 'H') + std::string(200, 'p');
    // In TCP mode the frame is queued in the ring, not sent at once.
    ASSERT_EQ(rtsp_send_back(r.s, frame.data(), static_cast<int>(frame.size()), 9000, 1), 0);
    // The oldest queued frame's timestamp, 9000.
    EXPECT_EQ(rtp_first_back_async_time(r.s), 9000);
    // a frame more than 22,049 RTP units after the oldest queued one is not queued
    EXPECT_LT(rtsp_send_back(r.s, frame.data(), static_cast<int>(frame.size()), 9000 + 22050, 1), 0);
    r.play();
    HANDLE h = rtsp_create_thread(r.s, BackSendThread, nullptr, RTSP_THR_CLNT);
    unsigned char buf[300];
    size_t got = 0;
    // 220 = 4 interleave bytes + 12 RTP + 4 AU header + 200 payload bytes, the frame minus its
    // first 7 bytes.
    while (got < 4 + 12 + 4 + 200) {
        pollfd pfd{r.peer, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        ssize_t n = recv(r.peer, buf + got, sizeof buf - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    r.stop_and_join({h});
    EXPECT_EQ(got, 220u);
    EXPECT_EQ(buf[0], '$');
    EXPECT_EQ(buf[1], 6);
    // The interleave length, 216, is 220 minus its own 4-byte header.
    EXPECT_EQ((buf[2] << 8 | buf[3]), 216);
    EXPECT_EQ(buf[4 + 1], 0x80 | 97);
    // Sending emptied the ring.
    EXPECT_EQ(rtp_has_back_async_data(r.s), 0);
    // a full ring is trimmed by its oldest frame to make room
    for (int i = 0; i < 60; i++)
        rtsp_send_back(r.s, frame.data(), static_cast<int>(frame.size()), 10000 + static_cast<unsigned>(i), 1);
    EXPECT_GT(rtp_has_back_async_data(r.s), 0);
    EXPECT_LE(irb_used(ring), mem.size());
    char rec[1600];
    // Reads out the oldest frame still kept, as a full 220-byte interleaved frame.
    int n = rtp_get_back_async_data(r.s, rec, sizeof rec);
    EXPECT_EQ(n, 220);
    EXPECT_EQ(rec[0], '$');
    irb_deinit(ring);
}

} // namespace
