// RTSP client library (kvlink): receive threads, RTP and RTCP readers, RTCP
// receiver statistics and reports.
#include "kvlink.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace {

// Tag that rtsp_debug passes to __log_print for every message of this library.
constexpr const char *kLogName = "kvlink library";
// Size of the RTP and RTCP receive buffers. A larger datagram is cut to this size by recvfrom.
constexpr int kRecvSize = 8192;
// Least time between two receiver reports in RTCPThread. Because each poll waits up to 1 s,
// reports go out every 5 to about 6 s.
constexpr unsigned long kReportMs = 5000;

// RTP and RTCP header fields are big-endian. For example, bytes 0x01 0x02 read as 0x0102.
uint16_t be16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Writes v most significant byte first, the order of the RTCP fields built below.
void put32(char *p, uint32_t v)
{
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

// Monotonic milliseconds. Callers only take differences in unsigned arithmetic, so a wrap of
// unsigned long still gives the right elapsed time.
unsigned long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long>(ts.tv_sec) * 1000UL + static_cast<unsigned long>(ts.tv_nsec / 1000000);
}

// The stream's RTP clock rate. A session without a stream description gives 0, and the packet
// readers then discard what they receive.
int stream_rate(const rtsp_session_t *st)
{
    return st->stream ? st->stream->rate : 0;
}

bool is_playing(const rtsp_session_t *st)
{
    // The status and the started flag are set from other threads, so they are read atomically.
    return __atomic_load_n(&st->status, __ATOMIC_SEQ_CST) == KVLINK_STATUS_PLAYING;
}

bool is_started(const rtsp_session_t *st)
{
    return __atomic_load_n(&st->started, __ATOMIC_SEQ_CST) != 0;
}

// Sleeps in 100 ms steps until the stream plays; false when it was stopped.
bool wait_playing(const rtsp_session_t *st)
{
    // Polls every 100 ms. A stream that is stopped while paused ends the wait at once with false.
    while (is_started(st) && !is_playing(st))
        Sleep(100);
    return is_started(st);
}

// Up to 1 s for the socket to become readable: the ready count, 0 otherwise.
int thread_has_receive_data(int sock)
{
    // A missing socket counts as no data, the same as a 1 s timeout.
    if (sock < 0)
        return 0;
    pollfd pf{sock, POLLIN, 0};
    int r = poll(&pf, 1, 1000);
    return r > 0 ? r : 0;
}

// Whether a datagram came from the peer the stream belongs to: a stream
// with an IPv4 destination takes datagrams from that address only.
bool from_peer(const rtsp_session_t *st, const sockaddr_storage &src)
{
    // Until an IPv4 destination is known, datagrams from any sender are taken.
    if (st->destination.sin_family != AF_INET)
        return true;
    in_addr a{};
    if (src.ss_family == AF_INET) {
        a = reinterpret_cast<const sockaddr_in &>(src).sin_addr;
    } else if (src.ss_family == AF_INET6) {
        const auto &s6 = reinterpret_cast<const sockaddr_in6 &>(src);
        if (!IN6_IS_ADDR_V4MAPPED(&s6.sin6_addr))
            return false;
        // The bytes after the ::ffff: prefix of an IPv4-mapped address are the IPv4 address.
        std::memcpy(&a, &s6.sin6_addr.s6_addr[12], 4);
    } else {
        return false;
    }
    return a.s_addr == st->destination.sin_addr.s_addr;
}

// One datagram of the peer, or -1 (nothing, an error, or another sender).
int recv_from_peer(const rtsp_session_t *st, int sock, char *buf, size_t size)
{
    sockaddr_storage src{};
    socklen_t sl = sizeof src;
    // MSG_DONTWAIT keeps the call from blocking when poll reported data that is already gone.
    ssize_t n = recvfrom(sock, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&src), &sl);
    if (n < 1)
        return -1;
    if (!from_peer(st, src)) {
        rtsp_debug(8, "Skip datagram from another sender");
        return -1;
    }
    return static_cast<int>(n);
}

// Frame: the payload was handled, though the frame length may still be 0. Empty: a header only.
// Bad: zero length. Mismatch: a packet from a source other than the latched one.
enum class Take { Frame, Empty, Bad, Mismatch };

// Steps 2 to 6 of reading one RTP packet: header, SSRC, statistics, output.
Take take_rtp(rtsp_session_t *st, const unsigned char *pkt, int len, unsigned *ts, unsigned *seq, int *marker,
              int *out)
{
    *out = 0;
    if (len < 1)
        return Take::Bad;
    // The header is 12 fixed bytes plus 4 per CSRC, taken from the low nibble of byte 0. For
    // example, 0x82 gives 2 CSRCs, so 20 bytes.
    int hl = 12 + 4 * (pkt[0] & 0x0F);
    if (len <= hl)
        return Take::Empty;
    *marker = (pkt[1] & 0x80) != 0;
    *seq = be16(pkt + 2);
    *ts = be32(pkt + 4);
    uint32_t ssrc = be32(pkt + 8);
    rtcp_trans_info_t &tr = st->translator;
    // The SSRC of the first accepted packet is latched. Later packets with another SSRC are
    // dropped without touching the statistics.
    if (tr.ssrc == 0) {
        tr.ssrc = ssrc;
    } else if (tr.ssrc != ssrc) {
        rtsp_debug(8, "Skip incoming RTP packet due to SSRC mismatch (%08X %08X)", tr.ssrc, ssrc);
        return Take::Mismatch;
    }
    const uint16_t s = static_cast<uint16_t>(*seq);
    tr.PacketReceived++;
    // A sequence number below the previous one counts as a wrap. For example, 65535 followed by 0
    // adds one cycle to the extended sequence used by the loss figures.
    if (!tr.InitBaseSeq) {
        tr.BaseSeqRecv = s;
        tr.InitBaseSeq = 1;
    } else if (s < tr.PrevSeqRecv) {
        tr.RecvCycles++;
    }
    tr.PrevSeqRecv = s;
    const int rate = stream_rate(st);
    // RTP times wrap: differences are taken modulo 2^32
    const auto arrival = static_cast<uint32_t>(static_cast<uint64_t>(now_ms()) * static_cast<uint64_t>(rate) / 1000U);
    const uint32_t transit = arrival - *ts;
    if (tr.PacketReceived > 1) {
        // The change in transit time is taken as a signed 32-bit difference, then made absolute.
        // Jitter then moves 1/16 of the way toward it: from 0 with a change of 160, jitter becomes
        // 10.
        int64_t d = static_cast<int32_t>(transit - static_cast<uint32_t>(tr.PacketTransmitTime));
        if (d < 0)
            d = -d;
        tr.Jitter = static_cast<uint32_t>(static_cast<int64_t>(tr.Jitter) + (d - static_cast<int64_t>(tr.Jitter)) / 16);
    }
    tr.PacketTransmitTime = static_cast<int32_t>(transit);
    // A gap is flagged when the sequence is not the previous one plus 1. Sequence 0 and the first
    // packet never flag a gap: 10 followed by 12 flags one, 10 followed by 11 does not.
    st->discontinuity = (s != 0 && st->packet != 0 && s != static_cast<uint16_t>(st->packet + 1)) ? 1 : 0;
    st->packet = s;
    // In this transfer mode the raw payload is handed on without depacketising. Otherwise
    // rtp_make_frame builds the frame.
    if (st->owner && st->owner->in_param.trans_mode) {
        int pl = len - hl;
        std::memcpy(st->buff, pkt + hl, static_cast<size_t>(pl));
        *out = pl;
    } else {
        *out = rtp_make_frame(st, reinterpret_cast<const char *>(pkt), len, hl);
    }
    return Take::Frame;
}

// Hands a frame to the stream's callback; the flags carry the marker (bit 0)
// and a sequence gap since the last delivered frame (bit 1).
void deliver(rtsp_session_t *st, int n, unsigned ts, unsigned seq, int marker, unsigned long *flags)
{
    // Flags gather across calls. A gap seen on a packet that completed no frame is carried to the
    // next delivered frame, and the flags are cleared only after a callback.
    if (n > 0) {
        uint64_t ntp = 0;
        // ntp stays 0 until a sender report has been received.
        get_ntp_time(st, ts, &ntp);
        if (marker)
            *flags |= 1;
        if (st->discontinuity)
            *flags |= 2;
        rtsp_debug(10, "RTPThread send data in callback function (%i bytes)", n);
        rtsp_client_t *owner = st->owner;
        if (st->DataRecv)
            st->DataRecv(owner, st->stream_param.user_data, st->stream, st->buff, n, ts, ntp,
                         owner ? owner->delta_offset : 0, owner ? owner->bHaveRtcp : 0, *flags,
                         static_cast<int>(seq));
        *flags = 0;
    } else if (n == 0 && st->discontinuity) {
        *flags |= 2;
    }
}

// Throws away every record held in the back-channel buffer, including any partial one.
void empty_records(rtsp_client_t *c)
{
    std::memset(c->m_resp_buffer, 0, sizeof c->m_resp_buffer);
    c->m_buffer_len = 0;
}

// Sender SSRC for this side's own reports, mixed from Random() and clock(). It is drawn once per
// RTCPThread.
uint32_t report_ssrc()
{
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<unsigned>(Random())) +
                                 static_cast<uint64_t>(clock()) + 0xD5732819ULL);
}

// Builds a receiver report followed by SDES, or by BYE when the stream ends. The largest SDES is
// 268 bytes, which with the 32-byte report fits the buffer. The report is built, and its loss
// interval advanced, even when nothing is sent.
void send_report(rtsp_session_t *st, uint32_t ssrc, bool bye)
{
    char pkt[32 + 12 + 256 + 8 + 8];
    int n = add_rr_packet(pkt, ssrc, &st->translator);
    n += bye ? add_bye_paket(pkt + n, ssrc) : add_sdes_paket(pkt + n, ssrc, st->sdes_data.cname);
    if (st->destination.sin_family != AF_INET || st->sock_rtcp < 0)
        return;
    // the socket is an IPv6 one that also reaches IPv4 peers
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = st->destination.sin_port;
    // Forms ::ffff:a.b.c.d. If sending to that address fails, the plain IPv4 address is tried
    // next.
    to.sin6_addr.s6_addr[10] = 0xFF;
    to.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&to.sin6_addr.s6_addr[12], &st->destination.sin_addr, 4);
    if (sendto(st->sock_rtcp, pkt, static_cast<size_t>(n), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to),
               sizeof to) < 0 &&
        sendto(st->sock_rtcp, pkt, static_cast<size_t>(n), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&st->destination), sizeof st->destination) < 0)
        rtsp_debug(8, "Send RTCP packet failed: %s", std::strerror(errno));
}

} // namespace

// Forwards the printf-style arguments as a va_list, so formatting happens in __log_print.
extern "C" int rtsp_debug(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = __log_print(kLogName, level, fmt, ap);
    va_end(ap);
    return r;
}

// Returns -1 for no datagram, another sender, or a bad, empty or foreign-SSRC packet. Returns 0
// when the stream has no clock rate. Otherwise returns the frame length, which can be 0 while a
// frame is incomplete. The buffer is per thread and kept off the stack.
int get_rtp_packet(rtsp_session_t *st, unsigned *ts, unsigned *seq, int *marker)
{
    static thread_local unsigned char pkt[kRecvSize];
    int n = recv_from_peer(st, st->sock_dat, reinterpret_cast<char *>(pkt), sizeof pkt);
    if (n < 0)
        return -1;
    // a stream whose description gave no clock rate is read and discarded
    if (stream_rate(st) == 0)
        return 0;
    int out = 0;
    Take t = take_rtp(st, pkt, n, ts, seq, marker, &out);
    return t == Take::Frame ? out : -1;
}

// The caller holds cs_recv. Each record is two magic bytes, a 16-bit little-endian length, then
// one RTP packet. For example, length bytes 0x34 0x01 give 308, so 312 bytes must be held.
int get_rtp_packet_bchnl(rtsp_session_t *st, unsigned *ts, unsigned *seq, int *marker)
{
    rtsp_client_t *c = st->owner;
    if (!c || stream_rate(st) == 0 || c->m_buffer_len <= 0)
        return 0;
    auto *b = reinterpret_cast<unsigned char *>(c->m_resp_buffer);
    // The count is clamped to the buffer's capacity before any record is parsed.
    const int held = c->m_buffer_len > KVLINK_RESP_BUFFER ? KVLINK_RESP_BUFFER : c->m_buffer_len;
    if (held < 4 || b[0] != KVLINK_BCH_MAGIC0 || b[1] != KVLINK_BCH_MAGIC1) {
        empty_records(c);
        return 0;
    }
    const int l = b[2] | b[3] << 8;
    // A record longer than what is held empties the whole buffer, so the next record must start a
    // fresh buffer.
    if (l + 4 > held) {
        empty_records(c);
        return 0;
    }
    int out = 0;
    Take t = take_rtp(st, b + 4, l, ts, seq, marker, &out);
    if (t != Take::Frame) {
        empty_records(c);
        return -1;
    }
    // Only the record just read is removed. The rest moves to the front for the next call.
    const int rest = held - (l + 4);
    if (rest > 0)
        std::memmove(b, b + l + 4, static_cast<size_t>(rest));
    c->m_buffer_len = rest;
    return out;
}

// The first packet must be version 2, unpadded, of type 200 (sender report). The walk then steps
// by each length field plus 1 words and must end exactly at len: a report with length 6 spans 28
// bytes.
int is_valid_rtcp(const char *buf, unsigned len)
{
    auto *p = reinterpret_cast<const unsigned char *>(buf);
    if (len < 4 || (p[0] & 0xC0) != 0x80 || (p[0] & 0x20) || p[1] != 200)
        return 0;
    unsigned off = 0;
    while (off + 4 <= len && (p[off] & 0xC0) == 0x80)
        off += (static_cast<unsigned>(be16(p + off + 2)) + 1) * 4;
    return off == len ? 1 : 0;
}

int get_rtcp_packet(rtsp_session_t *st, rtcp_trans_info_t *tr)
{
    char buf[kRecvSize];
    int n = recv_from_peer(st, st->sock_rtcp, buf, sizeof buf);
    if (n < 1)
        return -1;
    // 20 bytes are needed for the NTP and RTP timestamps at offsets 8 to 19. The middle 32 bits of
    // the NTP time are kept to echo in the next receiver report.
    if (is_valid_rtcp(buf, static_cast<unsigned>(n)) && n >= 20) {
        auto *p = reinterpret_cast<const unsigned char *>(buf);
        tr->RecvTime = now_ms();
        tr->LastNtpTime = static_cast<uint64_t>(be32(p + 8)) << 32 | be32(p + 12);
        tr->LastSRTimeStamp = static_cast<uint32_t>(tr->LastNtpTime >> 16);
        tr->LastSRRtpTs = be32(p + 16);
    }
    // The datagram length is returned even when the packet was not a sender report.
    return n;
}

uint64_t get_ntp_time(rtsp_session_t *st, unsigned ts, uint64_t *out)
{
    const int rate = stream_rate(st);
    const rtcp_trans_info_t &tr = st->translator;
    if (rate == 0 || tr.LastNtpTime == 0)
        return 0;
    // The difference in milliseconds from the last sender report's RTP time is computed in 100 ns
    // steps. At rate 8000, a difference of 8000 gives 1000 ms, so 1 s is added.
    const int64_t d = (static_cast<int64_t>(ts) * 10000000 / rate - static_cast<int64_t>(tr.LastSRRtpTs) * 10000000 / rate) /
                      10000;
    int64_t secs = d / 1000;
    // Only the top 10 bits of the NTP fraction are used, converted to milliseconds with the factor
    // 1000/1024.
    int64_t ms = d % 1000 + static_cast<int64_t>((tr.LastNtpTime & 0xFFFFFFFFULL) >> 22) * 1000 / 1024;
    uint64_t ntp_s = (tr.LastNtpTime >> 32) + static_cast<uint64_t>(secs);
    if (ms >= 1000) {
        ntp_s++;
        ms -= 1000;
    }
    // A negative remainder is clamped to 0. The result keeps a 10-bit fraction.
    const uint64_t frac = static_cast<uint64_t>(ms < 0 ? 0 : ms) * 1024 / 1000;
    const uint64_t ntp = ntp_s << 32 | (frac << 22);
    *out = ntp;
    st->ntp_time = ntp;
    return ntp;
}

unsigned calc_lost_frac(rtcp_trans_info_t *tr)
{
    // Expected count = extended highest sequence - base sequence + 1. Each call advances the prior
    // counters, so the fraction covers only the time since the previous report.
    const uint32_t expected = (static_cast<uint32_t>(tr->RecvCycles) << 16 | tr->PrevSeqRecv) - tr->BaseSeqRecv + 1;
    const uint32_t exp_int = expected - tr->ExpectedPrior;
    const uint32_t rec_int = static_cast<uint32_t>(tr->PacketReceived) - tr->ReceivedPrior;
    tr->ExpectedPrior = expected;
    tr->ReceivedPrior = static_cast<uint32_t>(tr->PacketReceived);
    if (exp_int == rec_int || exp_int == 0 || !tr->InitBaseSeq)
        return 0;
    const int64_t lost = static_cast<int64_t>(exp_int) - static_cast<int64_t>(rec_int);
    if (lost <= 0)
        return 0;
    // Loss fraction in 1/256 units: 100 expected and 90 received gives 10*256/100 = 25.
    return static_cast<unsigned>((lost << 8) / exp_int) & 0xFF;
}

unsigned calc_lost_count(const rtcp_trans_info_t *tr)
{
    if (!tr->InitBaseSeq)
        return 0;
    const uint32_t expected = (static_cast<uint32_t>(tr->RecvCycles) << 16 | tr->PrevSeqRecv) - tr->BaseSeqRecv + 1;
    // Cumulative loss, kept to the 24-bit report field. More packets received than expected
    // (duplicates) wraps within those 24 bits.
    return (expected - static_cast<uint32_t>(tr->PacketReceived)) & 0xFFFFFF;
}

int add_rr_packet(char *buf, unsigned ssrc, rtcp_trans_info_t *tr)
{
    // Version 2 with one report block, type 201. A length of 7 words makes 32 bytes.
    buf[0] = static_cast<char>(0x81);
    buf[1] = static_cast<char>(201);
    buf[2] = 0;
    buf[3] = 7;
    put32(buf + 4, ssrc);
    put32(buf + 8, tr->ssrc);
    const unsigned frac = calc_lost_frac(tr);
    put32(buf + 12, frac << 24 | calc_lost_count(tr));
    put32(buf + 16, static_cast<uint32_t>(tr->RecvCycles) << 16 | tr->PrevSeqRecv);
    put32(buf + 20, tr->Jitter);
    put32(buf + 24, tr->LastSRTimeStamp);
    uint32_t dlsr = 0;
    if (tr->LastSRTimeStamp)
        dlsr = static_cast<uint32_t>((static_cast<uint64_t>(now_ms() - tr->RecvTime) << 16) / 1000);
    put32(buf + 28, dlsr);
    return 32;
}

int add_sdes_paket(char *buf, unsigned ssrc, const char *cname)
{
    size_t cl = cname ? strnlen(cname, 255) : 0;
    // Four header bytes, four SSRC bytes, two item bytes, the name, and at least two zero bytes
    // that end the item list. A 10-character name gives 22 bytes, padded to 24, with length field
    // 5.
    int size = static_cast<int>(cl) + 12;
    int pad = (4 - size % 4) % 4;
    size += pad;
    std::memset(buf, 0, static_cast<size_t>(size));
    buf[0] = static_cast<char>(0x81);
    buf[1] = static_cast<char>(202);
    buf[2] = static_cast<char>((size / 4 - 1) >> 8);
    buf[3] = static_cast<char>(size / 4 - 1);
    put32(buf + 4, ssrc);
    buf[8] = 1;
    buf[9] = static_cast<char>(cl);
    if (cl)
        std::memcpy(buf + 10, cname, cl);
    return size;
}

int add_bye_paket(char *buf, unsigned ssrc)
{
    // BYE carrying one SSRC, 8 bytes.
    buf[0] = static_cast<char>(0x81);
    buf[1] = static_cast<char>(203);
    buf[2] = 0;
    buf[3] = 1;
    put32(buf + 4, ssrc);
    return 8;
}

extern "C" unsigned long RTPThread(void *arg)
{
    auto *st = static_cast<rtsp_session_t *>(arg);
    // The continuity state is reset so the first packet after a restart raises no gap.
    st->packet = 0;
    st->discontinuity = 0;
    unsigned long flags = 0;
    while (wait_playing(st)) {
        if (thread_has_receive_data(st->sock_dat) <= 0)
            continue;
        unsigned ts = 0, seq = 0;
        int marker = 0;
        int n = get_rtp_packet(st, &ts, &seq, &marker);
        deliver(st, n, ts, seq, marker, &flags);
    }
    rtsp_debug(8, "EXIT from RTPThread");
    return 0;
}

extern "C" unsigned long BackRecvRTSPThread(void *arg)
{
    auto *st = static_cast<rtsp_session_t *>(arg);
    rtsp_client_t *c = st->owner;
    st->packet = 0;
    st->discontinuity = 0;
    unsigned long flags = 0;
    // Frames come from the RTSP connection's buffer, which is signalled through hEventRecv rather
    // than a socket. When the buffer is empty, the thread waits up to 1 s before trying to read.
    while (c && wait_playing(st)) {
        EnterCriticalSection(&c->cs_recv);
        const bool empty = c->m_buffer_len == 0;
        LeaveCriticalSection(&c->cs_recv);
        if (empty) {
            WaitForSingleObject(c->hEventRecv, 1000);
            ResetEvent(c->hEventRecv);
        }
        unsigned ts = 0, seq = 0;
        int marker = 0;
        EnterCriticalSection(&c->cs_recv);
        int n = get_rtp_packet_bchnl(st, &ts, &seq, &marker);
        LeaveCriticalSection(&c->cs_recv);
        // the frame is in the stream's own buffer: delivered outside the
        // lock, so the connection never waits for the application
        deliver(st, n, ts, seq, marker, &flags);
    }
    rtsp_debug(8, "EXIT from BackRecvRTSPThread");
    return 0;
}

extern "C" unsigned long RTCPThread(void *arg)
{
    auto *st = static_cast<rtsp_session_t *>(arg);
    const uint32_t ssrc = report_ssrc();
    unsigned long last = now_ms();
    // Runs while the stream is started, playing or not. A BYE goes out once, after the loop ends.
    while (is_started(st)) {
        if (thread_has_receive_data(st->sock_rtcp) > 0) {
            rtsp_debug(8, "Get RTCP packet");
            get_rtcp_packet(st, &st->translator);
        }
        if (now_ms() - last >= kReportMs) {
            last = now_ms();
            send_report(st, ssrc, false);
            rtsp_debug(8, "Send RTCP packet");
        }
    }
    rtsp_debug(8, "EXIT from RTCPThread");
    send_report(st, ssrc, true);
    return 0;
}
