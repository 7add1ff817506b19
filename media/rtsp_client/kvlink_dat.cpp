// Receive side of the kvlink client library: the RTP readers (UDP and
// interleaved in the RTSP connection or its HTTP tunnel), the receive threads,
// RTCP receiver statistics and reports.
//
// Every wait is bounded (1 s at most) and every thread looks at its stop
// request (`started` of a stream, `bContinue` of a connection) between waits,
// so a caller ends the threads by clearing those and joining the handles.
#include "kvlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Each UDP read asks recvfrom for at most this many bytes, into a packet buffer that is kPacketMax
// long.
constexpr int kUdpReadMax = 8192;
constexpr int kPacketMax = 65536; // an interleaved length is 16 bits
// Together with kInterleavedMax, this is the range of lengths check_rtp_header accepts after a
// "$". A length outside 13..1513 makes it step one byte on instead of taking the packet.
constexpr int kInterleavedMin = 13;
constexpr int kInterleavedMax = 1513;
constexpr int kConnStallMs = 10000; // a packet's rest that does not come within this is given up

// Acquire load, so a stop flag cleared by another thread is seen at the loop's next check.
int load(const BOOL &flag)
{
    return __atomic_load_n(&flag, __ATOMIC_ACQUIRE);
}

// Big-endian 16-bit read: the bytes 0x05 0xDC give 1500.
uint16_t be16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Writes the low 16 bits of v in network order and drops any higher bits.
void put16(char *p, unsigned v)
{
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}

void put32(char *p, uint32_t v)
{
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

// Gives the SSRC this client puts in its own reports; the sum wraps modulo 2^32. RTCPThread and
// RTSPThread each draw one when they start.
uint32_t make_ssrc()
{
    return static_cast<uint32_t>(Random()) + static_cast<uint32_t>(clock()) + 0xD5732819u;
}

// A positive rate also keeps the divisions by rate in get_ntp_time and update_delta_ts away from
// zero, since both only reach them after this check.
bool stream_has_rate(const rtsp_session_t *s)
{
    return s->stream && s->stream->rate > 0;
}

// Reads exactly n bytes of the RTSP connection (or its tunnel) into buf,
// waiting at most 1 s at a time; gives up when the connection is told to stop,
// ends, fails, or sends nothing for kConnStallMs.
int read_conn_exact(rtsp_client_t *c, char *buf, int n)
{
    int got = 0;
    // Milliseconds waited without a byte. It is reset on every byte received, so the read ends
    // after ten empty 1 s waits in a row, not ten in total.
    int idle = 0;
    while (got < n) {
        if (!load(c->bContinue))
            return -1;
        int r;
        if (c->useHTTP) {
            // Through the tunnel a 0 result is a 1 s timeout, not the end of the connection.
            r = http_tunnel_recv(c->http_inst, buf + got, n - got, 1000);
            if (r == 0) {
                idle += 1000;
                if (idle >= kConnStallMs)
                    return -1;
                continue;
            }
        } else {
            pollfd pfd{c->sock_tcp, POLLIN, 0};
            int w = poll(&pfd, 1, 1000);
            if (w == 0) {
                idle += 1000;
                if (idle >= kConnStallMs)
                    return -1;
                continue;
            }
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            // recv may return fewer bytes than asked; the loop asks again for the rest.
            r = static_cast<int>(recv(c->sock_tcp, buf + got, static_cast<size_t>(n - got), 0));
            // On plain TCP a 0 from recv is an orderly close by the peer.
            if (r == 0)
                return -1;
        }
        // Shared by both branches: an interrupted or would-block read retries without counting as
        // idle time.
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        got += r;
        idle = 0;
    }
    // On any failure the result is -1, whatever got had reached, so partial data in buf is never
    // reported.
    return got;
}

// Takes the interleaved packet at m_offset_on (channel byte, 16-bit length,
// data) out of the connection: the buffered part from m_resp_buffer, the rest
// from the connection. The caller holds cs_recv. Result: the packet length in
// out (at most out_size bytes, which holds any 16-bit length), or -1.
int take_interleaved(rtsp_client_t *c, char *out, int out_size)
{
    // m_offset_on points at the channel byte, just after the "$" found by get_unknown_packet.
    int avail = c->m_buffer_len - c->m_offset_on;
    if (avail < 3)
        return -1;
    const auto *h = reinterpret_cast<const unsigned char *>(c->m_resp_buffer + c->m_offset_on);
    // Example: header bytes 0x00 0x05 0xDC give len 1500. With 57 bytes buffered after the header,
    // 57 are copied and the other 1443 are read from the connection.
    int len = be16(h + 1);
    // The header is consumed before any failure below, so a failed take has still moved past these
    // three bytes.
    c->m_offset_on += 3;
    if (len > out_size)
        return -1; // cannot happen with a 64 KiB buffer; kept as the bound of the copy below
    int buffered = c->m_buffer_len - c->m_offset_on;
    if (buffered > len)
        buffered = len;
    memcpy(out, c->m_resp_buffer + c->m_offset_on, static_cast<size_t>(buffered));
    c->m_offset_on += buffered;
    // Bytes read here go straight into out, not through m_resp_buffer, so m_buffer_len and
    // m_offset_on keep their values.
    if (buffered < len && read_conn_exact(c, out + buffered, len - buffered) < 0)
        return -1;
    return len;
}

// Steps 2 to 6 of reading one RTP packet: header, SSRC, statistics,
// discontinuity, output. empty_on_error: the back-channel variant.
int process_rtp(rtsp_session_t *s, char *pkt, int len, unsigned *ts, unsigned *seq, int *marker)
{
    if (len < 1)
        return -1;
    if (len < 12) {
        rtsp_debug(RTSP_LOG_DEBUG + 3, "RTP packet of %d bytes is shorter than its header\n", len);
        return -1;
    }
    const auto *u = reinterpret_cast<const unsigned char *>(pkt);
    // Marker bit, the top bit of byte 1.
    int m = u[1] >> 7;
    // The fixed 12-byte header plus four bytes per CSRC: a byte 0 of 0x82 has a count of 2 and
    // gives 20.
    int hlen = 12 + 4 * (u[0] & 0x0F);
    // A header extension and trailing padding are not payload.
    if (u[0] & 0x10) {
        if (len < hlen + 4)
            return -1;
        // The length word counts 32-bit words after the 4-byte extension header, so a value of 3
        // adds 16 bytes. If hlen then passes len, the payload check below drops the packet.
        hlen += 4 + 4 * static_cast<int>(be16(u + hlen + 2));
    }
    if ((u[0] & 0x20) && len > hlen) {
        // The last byte holds the padding count: len 100, header 12 and count 4 leave len 96, a
        // payload of 84.
        int pad = u[len - 1];
        if (pad < 1 || pad > len - hlen) {
            rtsp_debug(RTSP_LOG_DEBUG + 3, "RTP packet with a padding count of %d beyond its payload\n", pad);
            return -1;
        }
        len -= pad;
    }
    uint16_t sn = be16(u + 2);
    uint32_t rtp_ts = be32(u + 4);
    uint32_t ssrc = be32(u + 8);
    if (len - hlen <= 0)
        return -1;
    rtcp_trans_info_t *t = &s->translator;
    // An SSRC of 0 means none yet. The first packet fixes the source, and packets of any other
    // SSRC are then dropped before being counted.
    if (t->ssrc == 0)
        t->ssrc = ssrc;
    else if (t->ssrc != ssrc) {
        rtsp_debug(RTSP_LOG_DEBUG + 1, "Skip incoming RTP packet due to SSRC mismatch (%08X %08X)", t->ssrc, ssrc);
        return -1;
    }
    // Counts every packet of the fixed source, duplicates included; the loss figures compare this
    // count with the range of sequence numbers.
    t->PacketReceived++;
    if (!t->InitBaseSeq) {
        t->BaseSeqRecv = sn;
        t->InitBaseSeq = 1;
    } else if (sn < t->PrevSeqRecv) {
        t->RecvCycles++;
    }
    t->PrevSeqRecv = sn;
    if (stream_has_rate(s)) {
        uint64_t now = timeGetTime();
        // Arrival time in RTP clock units: milliseconds scaled by the rate, so 1000 ms at 90000 Hz
        // is 90000.
        auto arrival = static_cast<uint32_t>(now * static_cast<uint64_t>(s->stream->rate) / 1000u);
        auto transit = static_cast<int32_t>(arrival - rtp_ts);
        // The first packet has no previous transit, so its difference is 0.
        int64_t d = t->PacketReceived > 1 ? static_cast<int64_t>(transit) - t->PacketTransmitTime : 0;
        if (d < 0)
            d = -d;
        t->PacketTransmitTime = transit;
        int64_t j = static_cast<int64_t>(t->Jitter);
        // Moves the jitter estimate one sixteenth of the way toward the new difference: from 0, a
        // difference of 160 gives 10.
        j += (d - j) / 16;
        t->Jitter = static_cast<uint32_t>(j < 0 ? 0 : j);
    }
    // A gap is any number other than previous + 1 in 16 bits, but a 0 on either side never flags
    // one. So 10 then 12 flags a gap, 10 then 11 does not, and the first packet after RTPThread
    // resets packet to 0 starts clean.
    s->discontinuity = (sn != 0 && s->packet != 0 && sn != static_cast<uint16_t>(s->packet + 1)) ? 1 : 0;
    s->packet = sn;
    if (ts)
        *ts = rtp_ts;
    if (seq)
        *seq = sn;
    if (marker)
        *marker = m;
    // With trans_mode set, the bare payload is copied to s->buff and its length is the result. A
    // payload larger than the buffer is dropped.
    if (s->owner && s->owner->in_param.trans_mode) {
        int plen = len - hlen;
        if (plen > static_cast<int>(sizeof s->buff))
            return -1;
        memcpy(s->buff, pkt + hlen, static_cast<size_t>(plen));
        return plen;
    }
    // Otherwise rtp_make_frame gets the packet and its header length, and its result is passed on.
    // The threads deliver only a positive result.
    return rtp_make_frame(s, pkt, len, hlen, pkt);
}

// One datagram of a UDP stream. When the stream knows its peer (an IPv4
// `destination`), datagrams of any other address are read and dropped (-1):
// nobody else can put media into the stream.
int recv_from_peer(rtsp_session_t *s, int sock, char *pkt)
{
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    int len = static_cast<int>(
        recvfrom(sock, pkt, kUdpReadMax, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl));
    // Without an IPv4 peer every sender is accepted, and a failed read passes through unchanged.
    if (len < 0 || s->destination.sin_family != AF_INET)
        return len;
    in_addr_t want = s->destination.sin_addr.s_addr;
    bool ok = false;
    if (from.ss_family == AF_INET) {
        ok = reinterpret_cast<const sockaddr_in &>(from).sin_addr.s_addr == want;
    } else if (from.ss_family == AF_INET6) {
        const in6_addr &a6 = reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr;
        // An IPv4 peer seen on an IPv6 socket arrives as a v4-mapped address, whose last four
        // bytes are compared with the peer.
        ok = IN6_IS_ADDR_V4MAPPED(&a6) && memcmp(&a6.s6_addr[12], &want, 4) == 0;
    }
    if (!ok) {
        rtsp_debug(RTSP_LOG_DEBUG + 1, "Skip a datagram of another sender than the stream's peer");
        return -1;
    }
    return len;
}

int read_rtp(rtsp_session_t *s, bool interleaved, unsigned *ts, unsigned *seq, int *marker)
{
    // One buffer per thread, so threads reading at the same time do not share it. The bytes stay
    // valid only until that thread's next read.
    static thread_local char pkt[kPacketMax];
    int len;
    if (interleaved) {
        rtsp_client_t *c = s->owner;
        // cs_recv stays held while take_interleaved may wait on the connection for the rest of a
        // packet. Any other user of the lock can therefore wait up to kConnStallMs.
        EnterCriticalSection(&c->cs_recv);
        len = take_interleaved(c, pkt, kPacketMax);
        LeaveCriticalSection(&c->cs_recv);
        if (len < 0) {
            rtsp_debug(2, "Failed to read interleaved RTP packet\n");
            return -1;
        }
    } else {
        len = recv_from_peer(s, s->sock_dat, pkt);
    }
    // A stream without a clock rate is not received: its packets are read and dropped.
    if (!stream_has_rate(s))
        return 0;
    // On the UDP path a failed read leaves len at -1, which process_rtp turns into -1.
    return process_rtp(s, pkt, len, ts, seq, marker);
}

uint64_t ms_of_ntp(uint64_t ntp)
{
    // Whole seconds to ms, plus the top 10 fraction bits in 1/1024 s. Example: 5 s with fraction
    // 0x80000000 gives 512, so 5000 + 500 = 5500.
    return (ntp >> 32) * 1000u + ((ntp >> 22) & 0x3FF) * 1000u / 1024u;
}

void deliver(rtsp_session_t *s, int size, unsigned ts, DWORD flags, unsigned seq)
{
    uint64_t ntp = 0;
    // get_ntp_time stores this stream's ntp_time first, so update_delta_ts below already sees the
    // new value.
    get_ntp_time(s, ts, &ntp);
    if (s->owner)
        update_delta_ts(s->owner);
    rtsp_debug(RTSP_LOG_DEBUG + 3, "RTPThread send data in callback function (%i bytes)", size);
    // In flags, bit 1 is the marker and bit 2 a gap. A stream without an owner passes 0 for
    // delta_offset and bHaveRtcp.
    if (s->DataRecv)
        s->DataRecv(s->owner, s->stream_param.user_data, s->stream, s->buff, size, ts, ntp,
                    s->owner ? s->owner->delta_offset : 0, s->owner ? s->owner->bHaveRtcp : 0, flags,
                    static_cast<int>(seq));
}

// After one read of a stream's own thread: a frame is delivered with the
// marker and any gap seen since the previous frame; a gap without a frame is
// kept for the next one.
void on_read(rtsp_session_t *s, int n, unsigned ts, unsigned seq, int marker, DWORD &flags)
{
    // The caller keeps flags across reads. A read of 0 with a gap sets 2, the next frame with its
    // marker goes out with 3, and flags then starts again at 0.
    if (n > 0) {
        flags |= static_cast<DWORD>(marker ? 1 : 0) | (s->discontinuity ? 2u : 0u);
        deliver(s, n, ts, flags, seq);
        flags = 0;
    } else if (n == 0 && s->discontinuity) {
        flags |= 2;
    }
}

// Waits in steps of 100 ms until the stream plays; false when it is told to stop.
bool wait_playing(rtsp_session_t *s, const char *who)
{
    // Checks the stop request every 100 ms, so a stream that never plays still lets its thread
    // end.
    while (__atomic_load_n(&s->status, __ATOMIC_ACQUIRE) != KVLINK_STATUS_PLAYING) {
        if (!load(s->started)) {
            rtsp_debug(RTSP_LOG_DEBUG + 1, "EXIT from %s", who);
            return false;
        }
        Sleep(100);
    }
    return true;
}

int send_rtcp(rtsp_session_t *s, const char *buf, int len, bool to_destination)
{
    if (s->sock_rtcp < 0)
        return -1;
    // An IPv4 destination is reached by sendto; otherwise plain send is used, which reaches a peer
    // only on a connected socket.
    if (to_destination && s->destination.sin_family == AF_INET)
        return static_cast<int>(sendto(s->sock_rtcp, buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr *>(&s->destination), sizeof s->destination));
    return static_cast<int>(send(s->sock_rtcp, buf, static_cast<size_t>(len), MSG_NOSIGNAL));
}

const char *cname_of(rtsp_session_t *s)
{
    // An empty cname falls back to a fixed name, so every SDES carries a CNAME.
    return s->sdes_data.cname[0] ? s->sdes_data.cname : "kvlink";
}

// Writes data to the RTSP connection (or its tunnel) under cs_send.
int write_conn(rtsp_client_t *c, const char *data, int len)
{
    // cs_send keeps these bytes in one piece with respect to any other writer on the same
    // connection.
    EnterCriticalSection(&c->cs_send);
    int r = c->useHTTP ? http_tunnel_send_rtsp_command(c->http_inst, data, len)
                       : rtp_sock_send_tcp(c->sock_tcp, data, len, 500);
    LeaveCriticalSection(&c->cs_send);
    return r;
}

// Drops the interleaved packet at m_offset_on (a channel nobody reads, or a
// stream that does not play yet).
void skip_interleaved(rtsp_client_t *c)
{
    // Per-thread scratch, for the same reason as read_rtp's buffer. A failed take still consumes
    // the header.
    static thread_local char scratch[kPacketMax];
    EnterCriticalSection(&c->cs_recv);
    take_interleaved(c, scratch, kPacketMax);
    LeaveCriticalSection(&c->cs_recv);
}

int video_or_audio_group(int sub_type)
{
    // Index into RTSPThread's pending gaps: 0 for the video types listed, 1 for the audio ones,
    // and -1 for any other type, whose gaps are not carried over.
    switch (sub_type) {
    case KVLINK_SUB_MP4V_ES:
    case KVLINK_SUB_H264:
    case KVLINK_SUB_H263_1998:
        return 0;
    case KVLINK_SUB_MPEG4_GENERIC:
    case KVLINK_SUB_MP4A_LATM:
    case KVLINK_SUB_AMR:
    case KVLINK_SUB_L16:
    case KVLINK_SUB_PCMA:
    case KVLINK_SUB_PCMU_WB:
        return 1;
    default:
        return -1;
    }
}

// Receiver reports of every stream of a connection, framed as interleaved
// RTCP on the stream's RTCP channel: every 5 s with SDES, at the end with BYE
// (framed too: bare RTCP bytes on the RTSP connection would read as garbage
// before the client's next request).
void send_reports(rtsp_client_t *c, uint32_t ssrc, bool final)
{
    // Room for 4 bytes of "$" framing, a 32-byte receiver report and at most 268 bytes of SDES (12
    // + a 255-byte cname, padded). The 8-byte BYE fits in the same room.
    char out[4 + 32 + 268];
    kvlink_list_lock(c->sections_list);
    for (ITEM *it = c->sections_list ? c->sections_list->pFirst : nullptr; it; it = it->pNext) {
        auto *s = static_cast<rtsp_session_t *>(it->pItem);
        // calc_lost_frac, called inside, moves the translator's priors, so each report covers only
        // the time since the previous one for that stream.
        int n = add_rr_packet(out + 4, ssrc, &s->translator);
        n += final ? add_bye_paket(out + 4 + n, ssrc) : add_sdes_paket(out + 4 + n, ssrc, cname_of(s));
        out[0] = '$';
        out[1] = static_cast<char>(s->rtcp_chnl);
        // The framing length counts only the RTCP bytes, not the four framing bytes.
        put16(out + 2, static_cast<unsigned>(n));
        write_conn(c, out, n + 4);
        rtsp_debug(RTSP_LOG_DEBUG + 1, "Send RTCP packet -> %i; size %i, SSRC %X %X, url '%s',  chnl %i\n", c->sock_tcp,
                   n, ssrc, s->translator.ssrc, s->url ? s->url : "", s->rtcp_chnl);
    }
    kvlink_list_unlock(c->sections_list);
}

} // namespace

extern "C" int thread_has_receive_data(int socket)
{
    if (socket < 0) {
        Sleep(100); // no socket: the caller's loop must not spin
        return 0;
    }
    pollfd pfd{socket, POLLIN, 0};
    // Waits up to 1 s. poll also reports an error or hang-up as ready, which the following read
    // then meets; a timeout or failure gives 0.
    int r = poll(&pfd, 1, 1000);
    return r > 0 ? r : 0;
}

extern "C" int get_rtp_packet(rtsp_session_t *s, unsigned *ts, unsigned *seq, int *marker)
{
    if (!s)
        return -1;
    if (!stream_has_rate(s))
        return 0;
    // Takes the interleaved path when the owner has hRtsp set; otherwise it reads the stream's UDP
    // socket.
    return read_rtp(s, s->owner && s->owner->hRtsp, ts, seq, marker);
}

extern "C" int get_rtp_packet_bchnl(rtsp_session_t *s, unsigned *ts, unsigned *seq, int *marker)
{
    if (!s || !s->owner || !stream_has_rate(s))
        return 0;
    rtsp_client_t *c = s->owner;
    // The caller holds cs_recv. Records always start at the buffer's front, and m_offset_on is not
    // used here.
    if (c->m_buffer_len <= 0)
        return 0;
    auto *b = reinterpret_cast<unsigned char *>(c->m_resp_buffer);
    // A buffer that is shorter than 4 bytes, or does not start with the two fixed record bytes, is
    // dropped whole.
    if (c->m_buffer_len < 4 || b[0] != 0xA6 || b[1] != 0x6A) {
        c->m_buffer_len = 0;
        return 0;
    }
    // The record length is little-endian, unlike RTP fields: bytes 0x10 0x02 give 528.
    int len = b[2] | b[3] << 8;
    if (4 + len > c->m_buffer_len) { // a record that is not whole: the buffer is corrupt
        c->m_buffer_len = 0;
        return -1;
    }
    int r = process_rtp(s, c->m_resp_buffer + 4, len, ts, seq, marker);
    int rest = c->m_buffer_len - (len + 4);
    // A packet that fails processing drops the whole buffer with it; otherwise the next record
    // moves to the front. Example: 600 bytes holding a 528-byte record leave 68.
    if (r < 0 || rest <= 0) {
        c->m_buffer_len = 0;
    } else {
        memmove(c->m_resp_buffer, c->m_resp_buffer + len + 4, static_cast<size_t>(rest));
        c->m_buffer_len = rest;
    }
    return r;
}

extern "C" int is_valid_rtcp(const char *buf, unsigned len)
{
    if (!buf || len < 4)
        return 0;
    const auto *u = reinterpret_cast<const unsigned char *>(buf);
    // The first packet must be version 2, without padding, and a sender report (type 200).
    if ((u[0] & 0xC0) != 0x80 || (u[0] & 0x20) || u[1] != 200)
        return 0;
    unsigned off = 0;
    // Walks the compound packet in steps of (length + 1) * 4 bytes. A sender report of length 6
    // (28 bytes) followed by an SDES of length 3 (16 bytes) ends at 44, valid only if len is 44. A
    // byte that is not version 2 ends the walk short.
    while (off + 4 <= len && (u[off] & 0xC0) == 0x80)
        off += (static_cast<unsigned>(be16(u + off + 2)) + 1) * 4;
    return off == len ? 1 : 0;
}

extern "C" int get_rtcp_packet(rtsp_session_t *s, rtcp_trans_info_t *info)
{
    if (!s)
        return -1;
    static thread_local char pkt[kPacketMax];
    int len;
    if (s->owner && s->owner->hRtsp) {
        rtsp_client_t *c = s->owner;
        EnterCriticalSection(&c->cs_recv);
        len = take_interleaved(c, pkt, kPacketMax);
        LeaveCriticalSection(&c->cs_recv);
    } else {
        len = recv_from_peer(s, s->sock_rtcp, pkt);
    }
    if (len < 1)
        return -1;
    // the sender report's fields lie within its first 20 bytes
    if (info && len >= 20 && is_valid_rtcp(pkt, static_cast<unsigned>(len))) {
        const auto *u = reinterpret_cast<const unsigned char *>(pkt);
        // In a sender report, the NTP seconds are at byte 8, the fraction at 12 and the RTP
        // timestamp at 16.
        uint32_t sec = be32(u + 8), frac = be32(u + 12);
        info->RecvTime = timeGetTime();
        info->LastNtpTime = static_cast<uint64_t>(sec) << 32 | frac;
        // Middle 32 bits of the NTP time: the low half of the seconds and the high half of the
        // fraction. add_rr_packet echoes this value back and measures its delay from RecvTime.
        info->LastSRTimeStamp = (sec << 16) | (frac >> 16);
        info->LastSRRtpTs = be32(u + 16);
    }
    // Packets other than a valid sender report are read and counted in the result, leaving info
    // untouched.
    return len;
}

extern "C" uint64_t get_ntp_time(rtsp_session_t *s, unsigned ts, uint64_t *out)
{
    // With no sender report yet there is no wall-clock mapping: the result is 0 and ntp_time keeps
    // its old value.
    if (!s || !stream_has_rate(s) || s->translator.LastNtpTime == 0) {
        if (out)
            *out = 0;
        return 0;
    }
    int64_t rate = s->stream->rate;
    // the RTP clock may have wrapped since the sender report: a signed difference
    int64_t delta_ms = static_cast<int64_t>(static_cast<int32_t>(ts - s->translator.LastSRRtpTs)) * 1000 / rate;
    int64_t total = static_cast<int64_t>(ms_of_ntp(s->translator.LastNtpTime)) + delta_ms;
    if (total < 0)
        total = 0;
    uint64_t sec = static_cast<uint64_t>(total / 1000);
    uint64_t ms = static_cast<uint64_t>(total % 1000);
    // Back to 32.32 form at ms resolution: 6000 ms is 6 s with fraction 0, while 500 ms would be
    // 512 << 22.
    uint64_t ntp = sec << 32 | ((ms * 1024 / 1000) << 22);
    s->ntp_time = ntp;
    if (out)
        *out = ntp;
    return ntp;
}

extern "C" void update_delta_ts(rtsp_client_t *c)
{
    if (!c || !c->sections_list)
        return;
    rtsp_session_t *a = nullptr, *b = nullptr;
    kvlink_list_lock(c->sections_list);
    // Takes the first two streams in list order that have both an NTP time and a rate; the loop
    // stops once the second is found.
    for (ITEM *it = c->sections_list->pFirst; it && !b; it = it->pNext) {
        auto *s = static_cast<rtsp_session_t *>(it->pItem);
        if (!s || !s->ntp_time || !stream_has_rate(s))
            continue;
        if (!a)
            a = s;
        else
            b = s;
    }
    kvlink_list_unlock(c->sections_list);
    // With fewer than two such streams, delta_offset and bHaveRtcp keep their values.
    if (!a || !b)
        return;
    // The NTP difference in ms, corrected by the difference of the report timestamps in ms.
    // Example: NTP times 40 ms apart, with report timestamps of 90000 at 90000 Hz and 8000 at 8000
    // Hz (1000 ms each), give 40.
    int64_t d = static_cast<int64_t>(ms_of_ntp(b->ntp_time)) - static_cast<int64_t>(ms_of_ntp(a->ntp_time)) +
                static_cast<int64_t>(a->translator.LastSRRtpTs) * 1000 / a->stream->rate -
                static_cast<int64_t>(b->translator.LastSRRtpTs) * 1000 / b->stream->rate;
    c->delta_offset = static_cast<int>(d);
    c->bHaveRtcp = 1;
}

extern "C" unsigned calc_lost_frac(rtcp_trans_info_t *t)
{
    if (!t)
        return 0;
    // Expected count is the extended highest number minus the first, plus one. Example: cycles 1,
    // highest 10 and base 65530 give 65546 - 65530 + 1 = 17.
    uint32_t expected = (static_cast<uint32_t>(t->RecvCycles) << 16 | t->PrevSeqRecv) - t->BaseSeqRecv + 1;
    uint32_t exp_int = expected - t->ExpectedPrior;
    auto rec_int = static_cast<uint32_t>(t->PacketReceived - t->ReceivedPrior);
    // The priors move on every call, so a call covers the interval since the previous one; a
    // second call right after returns 0.
    t->ExpectedPrior = expected;
    t->ReceivedPrior = static_cast<uint32_t>(t->PacketReceived);
    // No loss is reported for an empty interval, before any packet, or when duplicates make
    // received exceed expected.
    if (exp_int == rec_int || exp_int == 0 || !t->InitBaseSeq || rec_int > exp_int)
        return 0;
    // Lost share in 1/256: 10 lost of 200 expected gives 2560 / 200 = 12.
    return static_cast<unsigned>((static_cast<uint64_t>(exp_int - rec_int) << 8) / exp_int) & 0xFF;
}

extern "C" unsigned calc_lost_count(rtcp_trans_info_t *t)
{
    if (!t || !t->InitBaseSeq)
        return 0;
    // Cumulative since the first packet, unlike calc_lost_frac, and it changes no state.
    int64_t expected = (static_cast<int64_t>(t->RecvCycles) << 16 | t->PrevSeqRecv) - t->BaseSeqRecv + 1;
    int64_t lost = expected - static_cast<int64_t>(t->PacketReceived);
    // 24-bit signed field: clamp
    if (lost > 0x7FFFFF)
        lost = 0x7FFFFF;
    if (lost < -0x800000)
        lost = -0x800000;
    // Two's complement in 24 bits: 3 more received than expected gives -3, sent as 0xFFFFFD.
    return static_cast<unsigned>(lost) & 0xFFFFFF;
}

extern "C" int add_rr_packet(char *buf, unsigned ssrc, rtcp_trans_info_t *t)
{
    if (!buf || !t)
        return 0;
    // Version 2 with one report block, type 201, length 7 words: the 32 bytes returned.
    buf[0] = static_cast<char>(0x81);
    buf[1] = static_cast<char>(201);
    put16(buf + 2, 7);
    put32(buf + 4, ssrc);
    put32(buf + 8, t->ssrc);
    unsigned frac = calc_lost_frac(t);
    unsigned lost = calc_lost_count(t);
    // Fraction lost goes in the top byte and the cumulative count in the lower 24 bits; bytes 16
    // to 19 then hold the extended highest sequence number.
    put32(buf + 12, (frac & 0xFF) << 24 | (lost & 0xFFFFFF));
    put32(buf + 16, static_cast<uint32_t>(t->RecvCycles) << 16 | t->PrevSeqRecv);
    put32(buf + 20, t->Jitter);
    put32(buf + 24, t->LastSRTimeStamp);
    uint32_t dlsr = 0;
    // Delay since the last sender report in 1/65536 s, or 0 while none has come. Example: 500 ms
    // gives (500 << 16) / 1000 = 32768.
    if (t->LastSRTimeStamp) {
        uint64_t ms = static_cast<uint32_t>(timeGetTime() - t->RecvTime);
        dlsr = static_cast<uint32_t>((ms << 16) / 1000);
    }
    put32(buf + 28, dlsr);
    return 32;
}

extern "C" int add_sdes_paket(char *buf, unsigned ssrc, const char *cname)
{
    if (!buf)
        return 0;
    size_t n = cname ? strlen(cname) : 0;
    if (n > 255)
        n = 255;
    // Header, SSRC, a 2-byte item header and the text, plus at least two zero bytes, padded to a
    // multiple of 4. Example: a 6-character cname gives 18, padded to 20, length field 4.
    int size = static_cast<int>(n) + 12;
    int pad = (4 - size % 4) % 4;
    size += pad;
    // The zeroing supplies the bytes that end the item list and the padding.
    memset(buf, 0, static_cast<size_t>(size));
    buf[0] = static_cast<char>(0x81);
    buf[1] = static_cast<char>(202);
    put16(buf + 2, static_cast<unsigned>(size / 4 - 1));
    put32(buf + 4, ssrc);
    // Item type 1 is CNAME.
    buf[8] = 1;
    buf[9] = static_cast<char>(n);
    if (n)
        memcpy(buf + 10, cname, n);
    return size;
}

extern "C" int add_bye_paket(char *buf, unsigned ssrc)
{
    if (!buf)
        return 0;
    // Version 2 with one SSRC, type 203, length 1 word: 8 bytes.
    buf[0] = static_cast<char>(0x81);
    buf[1] = static_cast<char>(203);
    put16(buf + 2, 1);
    put32(buf + 4, ssrc);
    return 8;
}

extern "C" unsigned long RTPThread(void *arg)
{
    auto *s = static_cast<rtsp_session_t *>(arg);
    if (!s)
        return 0;
    // Reset so that the first packet is not taken as a gap.
    s->packet = 0;
    s->discontinuity = 0;
    DWORD flags = 0;
    while (load(s->started)) {
        if (!wait_playing(s, "RTPThread"))
            return 0;
        rtsp_debug(RTSP_LOG_DEBUG + 3, "RTPThread read from socket\n");
        // Waits up to 1 s for a datagram, so started is checked at least once a second.
        if (!thread_has_receive_data(s->sock_dat))
            continue;
        rtsp_debug(RTSP_LOG_DEBUG + 3, "RTPThread has data in socket\n");
        unsigned ts = 0, seq = 0;
        int marker = 0;
        // Always the UDP path; interleaved streams are read by RTSPThread.
        int n = read_rtp(s, false, &ts, &seq, &marker);
        if (n > 0)
            rtsp_debug(RTSP_LOG_DEBUG + 3, "RTPThread receive data from socket\n");
        on_read(s, n, ts, seq, marker, flags);
    }
    rtsp_debug(RTSP_LOG_DEBUG + 1, "EXIT from RTPThread");
    return 0;
}

extern "C" unsigned long RTCPThread(void *arg)
{
    auto *s = static_cast<rtsp_session_t *>(arg);
    if (!s)
        return 0;
    uint32_t ssrc = make_ssrc();
    unsigned long last = timeGetTime();
    // Room for a 32-byte receiver report plus the larger of an 8-byte BYE and a 268-byte SDES.
    char out[32 + 8 + 268];
    while (load(s->started)) {
        // The wait here (up to 1 s, or 100 ms without a socket) paces the loop, so the 5 s report
        // check runs at least that often.
        if (thread_has_receive_data(s->sock_rtcp)) {
            rtsp_debug(RTSP_LOG_DEBUG + 1, "Get RTCP packet");
            // Sender report data goes straight into the stream's translator, which the reports and
            // get_ntp_time read.
            get_rtcp_packet(s, &s->translator);
        }
        unsigned long now = timeGetTime();
        // The unsigned subtraction stays right across a wrap of the millisecond counter.
        if (now - last >= 5000) {
            last = now;
            int n = add_rr_packet(out, ssrc, &s->translator);
            n += add_sdes_paket(out + n, ssrc, cname_of(s));
            send_rtcp(s, out, n, true);
            rtsp_debug(RTSP_LOG_DEBUG + 1, "Send RTCP packet");
        }
    }
    rtsp_debug(RTSP_LOG_DEBUG + 1, "EXIT from RTCPThread");
    // The closing report with BYE goes out by plain send, not to destination.
    int n = add_rr_packet(out, ssrc, &s->translator);
    n += add_bye_paket(out + n, ssrc);
    send_rtcp(s, out, n, false);
    return 0;
}

extern "C" unsigned long BackRecvRTSPThread(void *arg)
{
    auto *s = static_cast<rtsp_session_t *>(arg);
    if (!s || !s->owner)
        return 0;
    rtsp_client_t *c = s->owner;
    DWORD flags = 0;
    while (load(s->started)) {
        if (!wait_playing(s, "BackRecvRTSPThread"))
            return 0;
        // The lock is held only to test for emptiness and is dropped during the wait, so the
        // buffer can be filled meanwhile.
        EnterCriticalSection(&c->cs_recv);
        int empty = c->m_buffer_len == 0;
        LeaveCriticalSection(&c->cs_recv);
        if (empty) {
            // Waits up to 1 s for hEventRecv and resets it when the wait returns 1; without an
            // event, it sleeps 100 ms.
            if (c->hEventRecv && WaitForSingleObject(c->hEventRecv, 1000) == 1)
                ResetEvent(c->hEventRecv);
            else if (!c->hEventRecv)
                Sleep(100);
        }
        unsigned ts = 0, seq = 0;
        int marker = 0;
        EnterCriticalSection(&c->cs_recv);
        // Runs even when the buffer is still empty, in which case the result is 0.
        int n = get_rtp_packet_bchnl(s, &ts, &seq, &marker);
        LeaveCriticalSection(&c->cs_recv);
        on_read(s, n, ts, seq, marker, flags);
    }
    rtsp_debug(RTSP_LOG_DEBUG + 1, "EXIT from BackRecvRTSPThread");
    return 0;
}

extern "C" int rtsp_bytes_in_buffer(rtsp_client_t *c)
{
    return c ? c->m_buffer_len - c->m_offset_on : 0;
}

extern "C" void move_end_of_buffer(rtsp_client_t *c)
{
    // Compacts by dropping everything before m_offset_on. Example: length 100 and offset 40 leave
    // 60 bytes at the front, with offset 0.
    if (!c || c->m_offset_on <= 0)
        return;
    int rest = c->m_buffer_len - c->m_offset_on;
    if (rest > 0)
        memmove(c->m_resp_buffer, c->m_resp_buffer + c->m_offset_on, static_cast<size_t>(rest));
    c->m_buffer_len = rest > 0 ? rest : 0;
    c->m_offset_on = 0;
    c->m_resp_buffer[c->m_buffer_len] = 0;
}

extern "C" int get_unknown_packet(rtsp_client_t *c)
{
    if (!c)
        return -1;
    // Compacts first so that new bytes go after the unread ones.
    move_end_of_buffer(c);
    if (c->m_buffer_len < KVLINK_RESP_BUFFER_SIZE) {
        int room = KVLINK_RESP_BUFFER_SIZE - c->m_buffer_len;
        int r;
        // The tunnel read waits 0 ms and the socket read does not block, so this call takes only
        // what has already arrived.
        if (c->useHTTP)
            r = http_tunnel_recv(c->http_inst, c->m_resp_buffer + c->m_buffer_len, room, 0);
        else
            r = static_cast<int>(recv(c->sock_tcp, c->m_resp_buffer + c->m_buffer_len, static_cast<size_t>(room),
                                      MSG_DONTWAIT));
        if (r > 0)
            c->m_buffer_len += r;
        else if (r == 0 && !c->useHTTP)
            rtsp_debug(RTSP_LOG_ERROR, "Socket don't have any data");
        else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            rtsp_debug(RTSP_LOG_ERROR, "Socket don't have any data");
        c->m_resp_buffer[c->m_buffer_len] = 0;
    }
    if (c->m_buffer_len == 0) {
        rtsp_debug(RTSP_LOG_DEBUG + 3, "get_unknown_packet() -> -1 (no data)\n");
        return -1;
    }
    // The first "$" or "RTSP" (in any case) wins. Bytes before it stay in the buffer until the
    // next compaction drops them.
    for (int i = 0; i < c->m_buffer_len; i++) {
        char ch = c->m_resp_buffer[i];
        if (ch == '$') {
            if (i > 0) {
                rtsp_debug(RTSP_LOG_DEBUG + 1, "Garbage before interleaved packet, len=%d", i);
                rtsp_log_multiline(RTSP_LOG_DEBUG + 1, "buffer", c->m_resp_buffer, i);
            }
            // Result 0: m_offset_on is at the channel byte, which check_rtp_header and
            // take_interleaved read.
            c->m_offset_on = i + 1;
            return 0;
        }
        if (c->m_buffer_len - i >= 4 && strncasecmp(c->m_resp_buffer + i, "RTSP", 4) == 0) {
            rtsp_debug(RTSP_LOG_DEBUG + 1, "RTSP response received; offset %i, len %i\n", i, c->m_buffer_len);
            // Result 1: m_offset_on is at the response's first byte.
            c->m_offset_on = i;
            return 1;
        }
    }
    rtsp_debug(RTSP_LOG_DEBUG + 1, "get_unknown_packet() -> -1 (no header; len %i,  offset %i)\n", c->m_buffer_len,
               c->m_offset_on);
    // keep a tail that may be the start of "RTSP" still on its way
    int keep = c->m_buffer_len < 3 ? c->m_buffer_len : 3;
    // Example: 10 bytes with no header leave offset 7; the next call compacts them to 3 bytes and
    // scans those together with new data.
    c->m_offset_on = c->m_buffer_len - keep;
    return -1;
}

extern "C" int check_rtp_header(rtsp_client_t *c, int *channel)
{
    if (!c)
        return 1;
    // Fewer than three bytes after the "$": step back onto it, so the next compaction leaves the
    // "$" at index 0 and the scan finds it again.
    if (c->m_buffer_len - c->m_offset_on < 3) {
        // the rest is still on its way: keep the "$" for the next round
        if (c->m_offset_on > 0)
            c->m_offset_on--;
        return 1;
    }
    const auto *u = reinterpret_cast<const unsigned char *>(c->m_resp_buffer + c->m_offset_on);
    int len = be16(u + 1);
    // channel is set even when the length is then rejected.
    if (channel)
        *channel = u[0];
    if (len < kInterleavedMin || len > kInterleavedMax) {
        rtsp_debug(RTSP_LOG_DEBUG + 3, "length is most likely incorrect m_offset_on++");
        // Stepping past the channel byte means the next compaction drops this "$" and the scan
        // goes on from the bytes after it.
        c->m_offset_on++;
        return 1;
    }
    return 0;
}

extern "C" unsigned long RTSPThread(void *arg)
{
    auto *c = static_cast<rtsp_client_t *>(arg);
    if (!c)
        return 0;
    uint32_t ssrc = make_ssrc();
    // time() has whole-second resolution.
    time_t last = time(nullptr);
    DWORD pending[2] = {0, 0}; // discontinuity of video and audio streams still to report
    for (;;) {
        if (!load(c->bContinue)) {
            // The final round sends a report with BYE for each stream before the thread ends.
            send_reports(c, ssrc, true);
            rtsp_debug(RTSP_LOG_DEBUG + 1, "EXIT from RTSPThread");
            return 0;
        }
        // More than 5 whole seconds must pass, so rounds come about every 6 s.
        if (time(nullptr) - last > 5) {
            last = time(nullptr);
            send_reports(c, ssrc, false);
        }
        // wait (bounded) for data when nothing is buffered
        EnterCriticalSection(&c->cs_recv);
        int buffered = rtsp_bytes_in_buffer(c);
        LeaveCriticalSection(&c->cs_recv);
        // Waits, only when nothing is buffered, up to 200 ms on the tunnel's receive socket or the
        // TCP socket. A timeout loops back so the stop and report checks run.
        if (buffered <= 0) {
            if (c->useHTTP) {
                if (!c->http_inst || c->http_inst->sock_get < 0) {
                    Sleep(100);
                    continue;
                }
                pollfd pfd{c->http_inst->sock_get, POLLIN, 0};
                if (poll(&pfd, 1, 200) <= 0)
                    continue;
            } else {
                pollfd pfd{c->sock_tcp, POLLIN, 0};
                if (poll(&pfd, 1, 200) <= 0)
                    continue;
            }
        }
        EnterCriticalSection(&c->cs_recv);
        // Reset before parsing, so a waiter sees the event only for a response found in this
        // round.
        if (c->hEventResp)
            ResetEvent(c->hEventResp);
        int kind = get_unknown_packet(c);
        int channel = -1;
        // bad covers both a header that is not yet whole and a length out of range.
        bool bad = kind == 0 && check_rtp_header(c, &channel);
        // The offset as it stood when the lock was dropped; it is compared below to learn whether
        // the request sender has moved it.
        int offset_before = c->m_offset_on;
        LeaveCriticalSection(&c->cs_recv);
        if (kind == 0) {
            if (bad) {
                Sleep(1); // the rest of the header is on its way, or a byte was skipped
                continue;
            }
            rtsp_session_t *rtp = nullptr, *rtcp = nullptr;
            kvlink_list_lock(c->sections_list);
            // The first stream with a matching RTP channel wins, and a stream matched by its RTP
            // channel is not also tried as the RTCP match.
            for (ITEM *it = c->sections_list ? c->sections_list->pFirst : nullptr; it; it = it->pNext) {
                auto *s = static_cast<rtsp_session_t *>(it->pItem);
                if (s->rtp_chnl == channel && !rtp)
                    rtp = s;
                else if (s->rtcp_chnl == channel && !rtcp)
                    rtcp = s;
            }
            kvlink_list_unlock(c->sections_list);
            // A packet on the RTP channel of a stopped or non-playing stream falls to the RTCP
            // match; with none, it is skipped.
            if (rtp && load(rtp->started) &&
                __atomic_load_n(&rtp->status, __ATOMIC_ACQUIRE) == KVLINK_STATUS_PLAYING) {
                unsigned ts = 0, seq = 0;
                int marker = 0;
                int n = read_rtp(rtp, true, &ts, &seq, &marker);
                int group = rtp->stream ? video_or_audio_group(rtp->stream->sub_type) : -1;
                if (n > 0) {
                    DWORD flags = static_cast<DWORD>(marker ? 1 : 0) | (rtp->discontinuity ? 2u : 0u);
                    // A gap held for the group joins this frame and is cleared; streams of no
                    // group never carry the gap bit.
                    if (group >= 0) {
                        flags |= pending[group];
                        pending[group] = 0;
                    } else {
                        flags &= ~2ul;
                    }
                    deliver(rtp, n, ts, flags, seq);
                } else if (n == 0 && rtp->discontinuity && group >= 0) {
                    // A gap seen without a frame is kept per group and goes out on the next frame
                    // of any stream in that group.
                    pending[group] = 2;
                }
            } else if (rtcp) {
                rtsp_debug(RTSP_LOG_DEBUG + 1, "Get RTCP packet");
                get_rtcp_packet(rtcp, &rtcp->translator);
            } else {
                // No stream reads this channel: the packet is taken and dropped so the scan
                // continues after it.
                skip_interleaved(c);
            }
        } else if (kind == 1) {
            // the request sender takes the response; when nobody takes it
            // within 1 s it is passed over so that the stream goes on
            if (c->hEventResp2)
                ResetEvent(c->hEventResp2);
            if (c->hEventResp)
                SetEvent(c->hEventResp);
            // The response counts as taken only when hEventResp2 is set within 1 s, the wait
            // returning 1.
            bool taken = c->hEventResp2 && WaitForSingleObject(c->hEventResp2, 1000) == 1;
            if (!taken) {
                EnterCriticalSection(&c->cs_recv);
                // If the offset is still at the response, step over its "RTSP" so the next scan
                // does not find the same response again.
                if (c->m_offset_on == offset_before)
                    c->m_offset_on += 4;
                LeaveCriticalSection(&c->cs_recv);
            }
        } else {
            // an ended or failed connection stays readable: do not spin on it
            Sleep(rtsp_bytes_in_buffer(c) > 0 ? 1 : 100);
        }
    }
}
