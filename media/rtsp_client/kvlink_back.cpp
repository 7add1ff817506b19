// Back-channel sender of the kvlink client library: AAC frames (with ADTS
// headers) packetised as RTP (RFC 3640, AAC-hbr) and sent by UDP, or queued
// in a ring of interleaved records ("$", channel, 16-bit length, RTP packet)
// that BackSendThread drains into the RTSP connection.
#include "kvlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr int kAdtsHeader = 7;
// With the 4-byte AU header, each fragment carries at most 1416 bytes of raw AAC.
constexpr int kFragmentMax = 1420; // payload bytes of one RTP packet
// This is the largest gap, in RTP timestamp units, allowed between the oldest queued record and a
// new frame before rtsp_send_back refuses to queue.
constexpr uint32_t kLateLimit = 22049;
// A stack buffer for one ring record. The largest record rtsp_send_back queues is 4+12+4+1416 =
// 1436 bytes.
constexpr int kRecordBuffer = 1600;

const char *name_of(rtsp_session_t *s)
{
    // Gives "" when there is no stream or no name, so log lines can always print it.
    return s->stream && s->stream->stream_name ? s->stream->stream_name : "";
}

i_ring_buffer_t *ring_of(rtsp_session_t *s)
{
    return &s->backchannel_prms.rtp_async_data.buffer;
}

// Builds an AU-headers section holding one 16-bit AU header: a 13-bit size and a 3-bit index of 0.
// The ADTS header is not counted in the size. A 300-byte frame gives 293, so au[2] = 293>>5 = 9
// and au[3] = (293&31)<<3 = 40.
void make_au_header(unsigned char *au, int frame_size)
{
    unsigned size = static_cast<unsigned>(frame_size - kAdtsHeader);
    au[0] = 0;
    au[1] = 16; // AU-headers length in bits
    au[2] = static_cast<unsigned char>(size >> 5);
    au[3] = static_cast<unsigned char>((size & 0x1F) << 3); // index 0
}

// Writes a 12-byte RTP header, version 2 with no padding, extension or CSRC. Sequence, timestamp
// and SSRC are in network byte order.
void make_rtp_header(unsigned char *h, int pt, int marker, uint16_t seq, uint32_t ts, uint32_t ssrc)
{
    h[0] = 0x80;
    h[1] = static_cast<unsigned char>((marker ? 0x80 : 0) | (pt & 0x7F));
    h[2] = static_cast<unsigned char>(seq >> 8);
    h[3] = static_cast<unsigned char>(seq);
    h[4] = static_cast<unsigned char>(ts >> 24);
    h[5] = static_cast<unsigned char>(ts >> 16);
    h[6] = static_cast<unsigned char>(ts >> 8);
    h[7] = static_cast<unsigned char>(ts);
    h[8] = static_cast<unsigned char>(ssrc >> 24);
    h[9] = static_cast<unsigned char>(ssrc >> 16);
    h[10] = static_cast<unsigned char>(ssrc >> 8);
    h[11] = static_cast<unsigned char>(ssrc);
}

// After the ring is emptied, no half-queued frame remains in it, so the full-frame flag is set
// again.
void empty_ring(rtsp_session_t *s)
{
    irb_vacuum(ring_of(s));
    s->backchannel_prms.rtp_async_full_frame = 1;
}

} // namespace

// Polls for writability and then sends without blocking until all of len is sent. EINTR and EAGAIN
// are retried, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. On a poll timeout it
// returns the bytes sent so far, or -2 if none were sent; it returns -1 on other errors.
extern "C" int rtp_sock_send_tcp(int socket, const void *data, int len, int timeout_ms)
{
    if (socket < 0 || !data || len < 0)
        return -1;
    const char *p = static_cast<const char *>(data);
    int sent = 0;
    while (sent < len) {
        pollfd pfd{socket, POLLOUT, 0};
        int w = poll(&pfd, 1, timeout_ms);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return -1;
        if (w == 0) {
            errno = ETIMEDOUT;
            return sent > 0 ? sent : -2;
        }
        ssize_t n = send(socket, p + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return -1;
        }
        sent += static_cast<int>(n);
    }
    return sent;
}

extern "C" int kvlink_build_audio_data_list(struct iovec *list, int count, const char *frame, int size)
{
    // The AU header lives in thread-local storage because list[0] points at it after return. It
    // holds valid data until this thread's next call.
    static thread_local unsigned char au[4];
    if (!list || count <= 2 || !frame || size <= kAdtsHeader)
        return 0;
    make_au_header(au, size);
    list[0].iov_base = au;
    list[0].iov_len = 4;
    list[1].iov_base = const_cast<char *>(frame + kAdtsHeader);
    list[1].iov_len = static_cast<size_t>(size - kAdtsHeader);
    return 2;
}

extern "C" int rtp_has_back_async_data(rtsp_session_t *s)
{
    return s && irb_used(ring_of(s)) > 0 ? 1 : 0;
}

extern "C" long rtp_first_back_async_time(rtsp_session_t *s)
{
    unsigned char h[12];
    if (!s || irb_preview(ring_of(s), h, sizeof h, 0) < sizeof h)
        return -1;
    // A record is the 4-byte interleave header followed by the RTP packet, so record bytes 8..11
    // are the RTP timestamp of the oldest record.
    return static_cast<long>(static_cast<uint32_t>(h[8]) << 24 | h[9] << 16 | h[10] << 8 | h[11]);
}

extern "C" int rtp_put_back_async_data(rtsp_session_t *s, const struct iovec *iov, int count, int size)
{
    if (!s || !iov || count <= 0 || size < 0 || size > 0xFFFF)
        return -1;
    i_ring_buffer_t *r = ring_of(s);
    size_t room = r->bufsize - irb_used(r);
    // A record needs the 4-byte '$' header plus size bytes. Size must equal the total length of
    // the iov entries, or the write count check below fails.
    if (room <= static_cast<size_t>(size) + 4)
        return -1;
    unsigned char hdr[4] = {'$', s->rtp_chnl, static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    if (irb_write(r, hdr, 4, IRB_ALL_OR_NOTHING) != 4) {
        rtsp_debug(RTSP_LOG_ERROR, "RTP backchannel '%s': failed to wtite header to async data buffer", name_of(s));
        empty_ring(s);
        return -1;
    }
    if (irb_write_iov(r, iov, static_cast<unsigned>(count), IRB_ALL_OR_NOTHING) != static_cast<size_t>(size)) {
        rtsp_debug(RTSP_LOG_ERROR, "RTP backchannel '%s': failed to wtite data to async data buffer", name_of(s));
        empty_ring(s);
        return -1;
    }
    return 0;
}

extern "C" int rtp_get_back_async_data(rtsp_session_t *s, char *buf, int size)
{
    if (!s || !buf)
        return -1;
    i_ring_buffer_t *r = ring_of(s);
    unsigned char hdr[4];
    if (irb_preview(r, hdr, 4, 0) < 4)
        return 0;
    if (hdr[0] != '$') {
        rtsp_debug(RTSP_LOG_ERROR, "RTP backchannel '%s': async data buffer is corrupted: no header", name_of(s));
        empty_ring(s);
        return -1;
    }
    unsigned len = static_cast<unsigned>(hdr[2] << 8 | hdr[3]);
    // The record must lie wholly within the used part of the ring. Otherwise the ring is no longer
    // aligned on record headers, and it is emptied.
    if (len + 4 >= 65536 || len + 4 > irb_used(r)) {
        rtsp_debug(RTSP_LOG_ERROR, "RTP backchannel '%s': async data buffer is corrupted: packet size = %hu",
                   name_of(s), static_cast<unsigned short>(len));
        empty_ring(s);
        return -1;
    }
    // A record too large for buf is discarded and 0 is returned, so the caller simply moves on to
    // the next record.
    if (static_cast<int>(len + 4) > size) {
        rtsp_debug(RTSP_LOG_ERROR, "RTP backchannel '%s': no space to read packet from async buffer: %u < %hu. Skip one",
                   name_of(s), static_cast<unsigned>(size), static_cast<unsigned short>(len));
        irb_read(r, nullptr, len + 4, IRB_DISCARD);
        return 0;
    }
    if (irb_read(r, buf, len + 4, 0) != len + 4) {
        rtsp_debug(RTSP_LOG_ERROR, "RTP backchannel '%s': failed to read data from async buffer", name_of(s));
        empty_ring(s);
        return -1;
    }
    return static_cast<int>(len + 4);
}

// Trims the ring by its oldest frame: records are dropped up to and with the
// first one whose RTP marker is set.
extern "C" int rtp_skip_back_async_data(rtsp_session_t *s)
{
    if (!s)
        return -1;
    i_ring_buffer_t *r = ring_of(s);
    size_t skipped = 0;
    for (;;) {
        unsigned char h[6];
        // Six bytes reach the second RTP header byte, whose top bit is the marker that ends a
        // frame.
        size_t got = irb_preview(r, h, sizeof h, 0);
        if (got == 0)
            break;
        if (got < sizeof h) {
            rtsp_debug(RTSP_LOG_ERROR, "RTP backchannel '%s': failed to read header from async buffer", name_of(s));
            empty_ring(s);
            return -1;
        }
        unsigned len = static_cast<unsigned>(h[2] << 8 | h[3]);
        if (h[0] != '$' || len + 4 > irb_used(r)) {
            rtsp_debug(RTSP_LOG_ERROR, "RTP backchannel '%s': async data buffer is corrupted: packet size = %hu",
                       name_of(s), static_cast<unsigned short>(len));
            empty_ring(s);
            return -1;
        }
        if (irb_read(r, nullptr, len + 4, IRB_DISCARD) != len + 4) {
            rtsp_debug(RTSP_LOG_ERROR, "RTP backchannel '%s': failed to skip data in async buffer", name_of(s));
            empty_ring(s);
            return -1;
        }
        skipped += len + 4;
        if (h[5] & 0x80)
            break;
    }
    rtsp_debug(RTSP_LOG_DEBUG, "Skip %u bytes, %u byles left in buffer", static_cast<unsigned>(skipped),
               static_cast<unsigned>(irb_used(r)));
    return static_cast<int>(skipped);
}

extern "C" int rtsp_send_back(rtsp_session_t *s, const char *frame, int size, unsigned ts, int key)
{
    // Returns 0 without sending in HTTP-tunnel mode. Negative values mean: -1 bad input or a UDP
    // send error, -2 no ring, -3 the queue is too far behind, -4 no room even after trimming, -5 a
    // size mismatch.
    if (!s || !frame || size <= kAdtsHeader || !s->stream)
        return -1;
    kvlink_backchannel_prms *b = &s->backchannel_prms;
    int mode = s->stream_param.mode;
    if (mode != mode_RTP_AVP && mode != mode_RTP_TCP)
        return 0;
    if (mode == mode_RTP_TCP) {
        i_ring_buffer_t *r = ring_of(s);
        if (!r->buffer || r->bufsize == 0)
            return -2; // the ring is made by whoever binds the back-channel
        long first = rtp_first_back_async_time(s);
        // The unsigned difference wraps, so a ts older than the queued one also exceeds the limit.
        // With the oldest record at 1000 and ts 30000, the gap is 29000, and the frame is refused.
        if (first >= 0 && static_cast<uint32_t>(ts - static_cast<uint32_t>(first)) > kLateLimit) {
            rtsp_debug(RTSP_LOG_WARNING, "RTP backchannel '%s': stop sending, ts %lu %lu", name_of(s),
                       static_cast<unsigned long>(first), static_cast<unsigned long>(ts));
            return -3;
        }
    }
    unsigned char au[4];
    make_au_header(au, size);
    const char *data = frame + kAdtsHeader;
    int left = size - kAdtsHeader;
    int per_packet = kFragmentMax - 4;
    // Every fragment repeats the whole-frame AU header and the same timestamp; only the last sets
    // the marker. 2993 bytes of AAC give three fragments of 1416, 1416 and 161 bytes.
    int fragments = (left + per_packet - 1) / per_packet;
    int done = 0;
    for (int i = 0; i < fragments; i++) {
        int n = left - done < per_packet ? left - done : per_packet;
        int last = i == fragments - 1;
        unsigned char h[12];
        make_rtp_header(h, s->stream->payload_type, last, b->backchannel_seq, ts, b->backchannel_ssrc);
        // The sequence number advances even when the send below fails.
        b->backchannel_seq = static_cast<uint16_t>(b->backchannel_seq + 1);
        iovec iov[3] = {{h, 12}, {au, 4}, {const_cast<char *>(data + done), static_cast<size_t>(n)}};
        if (mode == mode_RTP_AVP) {
            msghdr msg{};
            msg.msg_name = &b->backchannel_destination;
            msg.msg_namelen = sizeof b->backchannel_destination;
            msg.msg_iov = iov;
            msg.msg_iovlen = 3;
            if (sendmsg(b->sock_backchannel, &msg, MSG_NOSIGNAL) < 0) {
                char a[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &b->backchannel_destination.sin_addr, a, sizeof a);
                rtsp_debug(RTSP_LOG_ERROR, "rtp_session_send: sendmsg (%i buffers: %s): %s: %s:%u", 3, name_of(s),
                           strerror(errno), a, ntohs(b->backchannel_destination.sin_port));
                // need_key_frame is set on a UDP send failure.
                b->need_key_frame = 1;
                return -1;
            }
        } else {
            // Each record carries 12 header bytes, 4 AU-header bytes and n data bytes.
            int total = 16 + n;
            if (rtp_put_back_async_data(s, iov, 3, total) != 0) {
                // The warning is logged once per run of failures. A successful put clears the
                // flag, so the next failure logs again.
                if (!b->rtp_async_data.error_log_flag) {
                    rtsp_debug(RTSP_LOG_WARNING, "RTP backchannel '%s': no room for packet; drop data", name_of(s));
                    b->rtp_async_data.error_log_flag = 1;
                }
                rtp_skip_back_async_data(s);
                if (rtp_put_back_async_data(s, iov, 3, total) != 0)
                    return -4;
            } else {
                b->rtp_async_data.error_log_flag = 0;
            }
            // This records whether the last queued packet completed its frame.
            b->rtp_async_full_frame = last;
        }
        done += n;
    }
    if (done != left) {
        rtsp_debug(RTSP_LOG_ERROR, "rtp_send(): data size mismatch");
        return -5;
    }
    (void)key;
    return 0;
}

extern "C" int rtp_send_back_async_tcp(int socket, rtsp_session_t *s)
{
    char buf[kRecordBuffer];
    // The record is removed from the ring before it is sent, so a record that is only partly sent
    // is not retried.
    int len = rtp_get_back_async_data(s, buf, sizeof buf);
    if (len <= 0)
        return len;
    int sent = 0;
    // Makes up to 10 attempts of 500 ms each. A -2 (nothing sent before the timeout) is retried,
    // while -1 aborts at once.
    for (int tries = 0; tries < 10 && sent < len; tries++) {
        int r = rtp_sock_send_tcp(socket, buf + sent, len - sent, 500);
        rtsp_debug(RTSP_LOG_DEBUG + 3, "RTP backchannel rtp_sock_send_tcp returned %d", r);
        if (r == -1) {
            rtsp_debug(RTSP_LOG_ERROR, "RTP backchannel '%s': %s", name_of(s), strerror(errno));
            return -1;
        }
        if (r > 0)
            sent += r;
    }
    if (sent < len) {
        rtsp_debug(RTSP_LOG_ERROR, "RTP baclchannel '%s': sent zero bytes ", name_of(s));
        // Returns -2 if part of the record went out and 0 if none of it did.
        return sent > 0 ? -2 : 0;
    }
    return sent;
}

extern "C" unsigned long BackSendThread(void *arg)
{
    auto *s = static_cast<rtsp_session_t *>(arg);
    if (!s || !s->owner)
        return 0;
    // Loops until started is cleared. While the stream is not playing it only pauses, and records
    // stay queued.
    while (__atomic_load_n(&s->started, __ATOMIC_ACQUIRE)) {
        if (__atomic_load_n(&s->status, __ATOMIC_ACQUIRE) != KVLINK_STATUS_PLAYING) {
            Sleep(100);
            continue;
        }
        if (rtp_has_back_async_data(s)) {
            // Holding cs_send keeps a record from interleaving with other writes to the
            // connection's socket made under the same lock.
            EnterCriticalSection(&s->owner->cs_send);
            int r = rtp_send_back_async_tcp(s->owner->sock_tcp, s);
            LeaveCriticalSection(&s->owner->cs_send);
            if (r < 0)
                rtsp_debug(RTSP_LOG_ERROR, "RTSP backchannel %i: 'send' returns error", s->stream ? s->stream->stream_id : 0);
        }
        // At most one record is sent per iteration.
        Sleep(1);
    }
    rtsp_debug(RTSP_LOG_DEBUG + 1, "EXIT from BackSendThread");
    return 0;
}
