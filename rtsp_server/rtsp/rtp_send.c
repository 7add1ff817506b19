/* RTP sender: frame dispatch, packet building and delivery to the sessions of
 * a track by UDP or interleaved on the client's RTSP connection, directly or
 * through the session's ring. */
#define _GNU_SOURCE
#include "rtsp_int.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int g_rtsp_tcp_copy;

int rtsp_send_set_tcp_mode(int copy)
{
    __atomic_store_n(&g_rtsp_tcp_copy, copy, __ATOMIC_SEQ_CST);
    return copy;
}

bool rtp_check_active_sessions(rtp_media_t *media)
{
    bool found = false;
    sem_take(&rtp_sessions_sm4);
    for (rtp_session_list_item_t *p = rtp_sessions; p && !found; p = p->next)
        if (p->media == media && p->acount)
            found = true;
    sem_post(&rtp_sessions_sm4);
    return found;
}

int rtp_has_async_data(rtp_session_list_item_t *rtp_s)
{
    if (!rtp_s || !rtp_s->rtp_async_data.buffer.bufsize)
        return 0;
    return (int)irb_used(&rtp_s->rtp_async_data.buffer);
}

/* ------------------------------------------------------------ delivery */

int rtp_session_send(rtp_session_list_item_t *curr, struct iovec *iov, unsigned int count, bool key_frame)
{
    errno = 0;
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_name = &curr->session.rtp_endpoint;
    mh.msg_namelen = curr->session.rtp_endpoint.ss.ss_family == AF_INET ? sizeof(struct sockaddr_in)
                                                                         : sizeof(struct sockaddr_in6);
    mh.msg_iov = iov;
    mh.msg_iovlen = count;
    ssize_t r = sendmsg(curr->session.socket_rtp, &mh, MSG_NOSIGNAL);
    if (r >= 0) {
        if (key_frame)
            curr->session.need_key_frame = 0;
        return 0;
    }
    if (rtsp_log_enabled(RTSP_LOG_ERROR)) {
        char lens[128] = "";
        size_t off = 0;
        for (unsigned i = 0; i < count && off < sizeof lens - 12; i++)
            off += (size_t)snprintf(lens + off, sizeof lens - off, " %i", (int)iov[i].iov_len);
        char e[128], a[64];
        unsigned port;
        rtp_sock_get_error_str(NULL, e, sizeof e);
        rtp_sock_addr_text(&curr->session.rtp_endpoint, a, sizeof a, &port);
        __log_error(NULL, "rtp_session_send: sendmsg (%i buffers: %s): %s: %s:%u", (int)count, lens, e, a, port);
    }
    curr->session.need_key_frame = 1;
    return (int)r;
}

static void tcp_error(rtp_session_list_item_t *curr, rtsp_srv_session_t *s, const char *what, int line)
{
    perror(what);
    curr->session.need_key_frame = 1;
    int n = __atomic_add_fetch(&s->tcp_send_error_count, 1, __ATOMIC_SEQ_CST);
    if (s->send_broken && n <= 10) {
        /* a cut packet ends the connection at its next pass */
        __atomic_store_n(&s->tcp_send_error_count, 11, __ATOMIC_SEQ_CST);
        n = 11;
    }
    fprintf(stderr, "%s:%s:%d error count %d\n", "rtsp_send", "rtp_send_tcp", line, n);
}

static int rtp_send_tcp_direct(rtp_session_list_item_t *curr, rtsp_srv_session_t *s, const struct iovec *iov, int num,
                               int key_frame)
{
    int sock = __atomic_load_n(&s->tcp_socket, __ATOMIC_SEQ_CST);
    size_t total = 0;
    for (int i = 0; i < num; i++)
        total += iov[i].iov_len;
    if (sock <= 0 || num == 0 || total == 0)
        return 0;
    if (total > 16384) {
        fprintf(stderr, "%s:%s:%d error !!!\n", "rtsp_send", "rtp_send_tcp", 112);
        return -1;
    }
    char buf[16388];
    buf[0] = '$';
    buf[1] = (char)curr->session.channel_rtp;
    buf[2] = (char)(total >> 8);
    buf[3] = (char)(total & 0xff);
    size_t off = 4;
    for (int i = 0; i < num; i++) {
        memcpy(buf + off, iov[i].iov_base, iov[i].iov_len);
        off += iov[i].iov_len;
    }
    /* The whole frame goes out or, if the client stops reading in the
     * middle of it, the connection ends: a cut packet is never left. */
    int r = rtsp_conn_write(s, sock, buf, off, 500);
    if (r == -2) {
        tcp_error(curr, s, "rtp_send_tcp_select", 134);
        return -1;
    }
    if (r != 0) {
        tcp_error(curr, s, "rtp_send_tcp_send", 154);
        return -1;
    }
    __atomic_store_n(&s->tcp_send_error_count, 0, __ATOMIC_SEQ_CST);
    if (key_frame)
        curr->session.need_key_frame = 0;
    return 0;
}

int rtp_put_async_data(rtp_session_list_item_t *rtp_s, struct iovec *iovec, int n_iovec)
{
    i_ring_buffer_t *rb = &rtp_s->rtp_async_data.buffer;
    size_t total = 0;
    for (int i = 0; i < n_iovec; i++)
        total += iovec[i].iov_len;
    if (total > 0xffff || rb->bufsize - irb_used(rb) < total + 4)
        return -1;
    unsigned char hdr[4] = {'$', rtp_s->session.channel_rtp, (unsigned char)(total >> 8),
                            (unsigned char)(total & 0xff)};
    irb_sem_wait(rb);
    size_t w = irb_write(rb, hdr, 4, IRB_ALL_OR_NOTHING);
    if (w != 4) {
        irb_sem_post(rb);
        __log_error(NULL, "RTP session '%s': failed to wtite header to async data buffer", rtp_s->session.name);
        irb_vacuum(rb);
        return -1;
    }
    w = irb_write_iov(rb, iovec, (unsigned)n_iovec, IRB_ALL_OR_NOTHING);
    irb_sem_post(rb);
    if (w != total) {
        __log_error(NULL, "RTP session '%s': failed to wtite data to async data buffer", rtp_s->session.name);
        irb_vacuum(rb);
        return -1;
    }
    return 0;
}

/* Drops everything queued after the oldest complete frame. */
static void ring_trim(rtp_session_list_item_t *rtp_s)
{
    i_ring_buffer_t *rb = &rtp_s->rtp_async_data.buffer;
    size_t off = 0;
    for (;;) {
        unsigned char h[16];
        size_t got = irb_preview(rb, h, 16, off);
        if (got < 16) {
            if (got == 0)
                __log_error(NULL, "RTP session '%s': failed to read header from async buffer", rtp_s->session.name);
            irb_vacuum(rb);
            return;
        }
        if (h[0] != '$') {
            __log_error(NULL, "RTP session '%s': async data buffer is corrupted: no header", rtp_s->session.name);
            irb_vacuum(rb);
            return;
        }
        unsigned plen = ((unsigned)h[2] << 8) | h[3];
        if (plen + 4 > 65535) {
            __log_error(NULL, "RTP session '%s': async data buffer is corrupted: packet size = %hu",
                        rtp_s->session.name, (unsigned short)plen);
            irb_vacuum(rb);
            return;
        }
        off += plen + 4;
        if (h[5] & 0x80) {
            size_t used = irb_used(rb);
            size_t remove = used > off ? used - off : 0;
            size_t removed = remove ? irb_pop_back(rb, NULL, remove, IRB_ALL_OR_NOTHING | IRB_DISCARD) : 0;
            if (remove && !removed) {
                __log_error(NULL, "RTP session '%s': failed to skip data in async buffer", rtp_s->session.name);
                irb_vacuum(rb);
                return;
            }
            __log_debug(NULL, 0, "Skip %u bytes, %u byles left in buffer", (unsigned)removed, (unsigned)irb_used(rb));
            return;
        }
    }
}

static int rtp_send_tcp_copy(rtp_session_list_item_t *curr, const struct iovec *iov, int num, int key_frame)
{
    i_ring_buffer_t *rb = &curr->rtp_async_data.buffer;
    if (!rb->bufsize || num < 1 || iov[0].iov_len < 12)
        return -1;
    const unsigned char *hdr = iov[0].iov_base;
    uint32_t ts_new = ((uint32_t)hdr[4] << 24) | ((uint32_t)hdr[5] << 16) | ((uint32_t)hdr[6] << 8) | hdr[7];
    int marker = (hdr[1] & 0x80) != 0;
    uint32_t ts_old = ts_new;
    if (irb_used(rb) >= 12) {
        unsigned char h8[8];
        if (irb_preview(rb, h8, 8, 4) == 8) {
            ts_old = ((uint32_t)h8[4] << 24) | ((uint32_t)h8[5] << 16) | ((uint32_t)h8[6] << 8) | h8[7];
            uint32_t half = curr->media ? curr->media->timescale / 2 : 45000;
            if (curr->rtp_async_full_frame && (int32_t)(ts_new - ts_old) > 0 && ts_new - ts_old >= half) {
                if (!curr->session.need_key_frame)
                    __log_info(NULL, "RTP session '%s': stop sending, ts %lu %lu", curr->session.name,
                               (unsigned long)ts_old, (unsigned long)ts_new);
                curr->session.need_key_frame = 1;
                return -1;
            }
        }
    }
    if (curr->session.need_key_frame)
        __log_info(NULL, "RTP session '%s': start sending, ts: %lu %lu", curr->session.name, (unsigned long)ts_old,
                   (unsigned long)ts_new);
    if (rtp_put_async_data(curr, (struct iovec *)iov, num) == 0) {
        curr->rtp_async_data.error_log_flag = 0;
        if (key_frame)
            curr->session.need_key_frame = 0;
        curr->rtp_async_full_frame = marker;
        return 0;
    }
    if (!curr->rtp_async_data.error_log_flag)
        __log_error(NULL, "RTP session '%s': no room for packet; drop data", curr->session.name);
    curr->rtp_async_data.error_log_flag = 1;
    ring_trim(curr);
    curr->session.need_key_frame = 1;
    curr->rtp_async_full_frame = 1;
    if (!key_frame)
        return -1;
    if (rtp_put_async_data(curr, (struct iovec *)iov, num) == 0) {
        curr->rtp_async_data.error_log_flag = 0;
        curr->session.need_key_frame = 0;
        curr->rtp_async_full_frame = marker;
        return 0;
    }
    return -1;
}

int rtp_send_tcp(rtp_session_list_item_t *curr, rtsp_srv_session_t *session, const struct iovec *iov, int num,
                 int key_frame)
{
    if (__atomic_load_n(&g_rtsp_tcp_copy, __ATOMIC_SEQ_CST))
        return rtp_send_tcp_copy(curr, iov, num, key_frame);
    return rtp_send_tcp_direct(curr, session, iov, num, key_frame);
}

int rtp_send_async(int sc, rtp_session_list_item_t *rtp_s)
{
    i_ring_buffer_t *rb = &rtp_s->rtp_async_data.buffer;
    unsigned char h[4];
    if (irb_preview(rb, h, 4, 0) < 4)
        return 0;
    unsigned plen = ((unsigned)h[2] << 8) | h[3];
    if (h[0] != '$') {
        __log_error(NULL, "RTP session '%s': async data buffer is corrupted: no header", rtp_s->session.name);
        irb_vacuum(rb);
        return 0;
    }
    if (plen + 4 >= 65536) {
        __log_error(NULL, "RTP session '%s': async data buffer is corrupted: packet size = %hu", rtp_s->session.name,
                    (unsigned short)plen);
        irb_vacuum(rb);
        return 0;
    }
    char pkt[1600];
    if (plen + 4 > sizeof pkt) {
        __log_error(NULL, "RTP session '%s': no space to read packet from async buffer: %u < %hu. Skip one",
                    rtp_s->session.name, (unsigned)sizeof pkt, (unsigned short)(plen + 4));
        irb_read(rb, NULL, plen + 4, IRB_DISCARD | IRB_ALL_OR_NOTHING);
        return 0;
    }
    if (irb_read(rb, pkt, plen + 4, IRB_ALL_OR_NOTHING) != plen + 4) {
        __log_error(NULL, "RTP session '%s': failed to read data from async buffer", rtp_s->session.name);
        irb_vacuum(rb);
        return 0;
    }
    rtsp_srv_session_t *s = rtp_s->rtsp_owner ? &rtp_s->rtsp_owner->s : NULL;
    if (!s)
        return 0;
    int r = -2;
    for (int i = 0; i < 10 && r == -2; i++)
        r = rtsp_conn_write(s, sc, pkt, plen + 4, 500);
    if (r != 0) {
        char e[128];
        rtp_sock_get_error_str("send error", e, sizeof e);
        __log_info(NULL, "RTP session '%s': %s", rtp_s->session.name, e);
        return -1;
    }
    return (int)(plen + 4);
}

/* Delivers one built packet to every playing session of the track; called
 * with rtp_sessions_sm4 held. */
static int deliver(rtp_media_t *media, unsigned char *hdr, struct iovec *iov, unsigned n, int key_packet,
                   uint32_t time, unsigned long bit_rate, uint32_t payload, uint16_t seq)
{
    int result = 0;
    for (rtp_session_list_item_t *si = rtp_sessions; si; si = si->next) {
        if (!si->acount || si->media != media)
            continue;
        if (si->session.need_key_frame && !key_packet)
            continue;
        si->session.seq = seq;
        memcpy(hdr + 8, &si->session.ssrc, 4);
        int r;
        if (si->interleaved && si->rtsp_owner)
            r = rtp_send_tcp(si, &si->rtsp_owner->s, iov, (int)n, key_packet);
        else
            r = rtp_session_send(si, iov, n, key_packet);
        if (r != 0)
            result = r;
        else
            rtcp_update_stat_after_send(&si->session, bit_rate, payload, key_packet ? time : 0);
    }
    return result;
}

static void make_header(unsigned char *hdr, const rtp_media_t *media, uint32_t time, int marker, uint16_t seq)
{
    hdr[0] = 0x80;
    hdr[1] = (unsigned char)((media->payload & 0x7f) | (marker ? 0x80 : 0));
    hdr[2] = (unsigned char)(seq >> 8);
    hdr[3] = (unsigned char)(seq & 0xff);
    hdr[4] = (unsigned char)(time >> 24);
    hdr[5] = (unsigned char)(time >> 16);
    hdr[6] = (unsigned char)(time >> 8);
    hdr[7] = (unsigned char)time;
}

int rtp_send(rtp_media_t *media, char *buff, int size, uint32_t time, const unsigned long bit_rate, int key_frame)
{
    media->rtp_time = time;
    if (size <= 0 || !rtp_check_active_sessions(media))
        return 0;
    int result = 0;
    sem_take(&rtp_sessions_sm4);
    int sent = 0;
    while (sent < size) {
        int r = size - sent;
        int chunk = (r >= 1401 && r <= 2799) ? r / 2 : (r < RTP_SPLIT_PAYLOAD ? r : RTP_SPLIT_PAYLOAD);
        int marker = sent + chunk >= size;
        uint16_t seq = media->data.seq++;
        unsigned char hdr[12];
        make_header(hdr, media, time, marker, seq);
        struct iovec iov[2] = {{hdr, 12}, {buff + sent, (size_t)chunk}};
        int key_packet = sent == 0 && key_frame;
        int d = deliver(media, hdr, iov, 2, key_packet, time, bit_rate, (uint32_t)chunk, seq);
        if (d != 0)
            result = d;
        sent += chunk;
    }
    sem_post(&rtp_sessions_sm4);
    return result;
}

int rtp_send_packet(rtp_media_t *media, struct iovec *data_iovec, size_t n_data_iovec, uint32_t time,
                    const unsigned long bit_rate, bool key_frame, int frag_type)
{
    media->rtp_time = time;
    if (n_data_iovec > RTP_MAX_PIECES) {
        errno = E2BIG;
        return -1;
    }
    size_t payload = 0;
    for (size_t i = 0; i < n_data_iovec; i++)
        payload += data_iovec[i].iov_len;
    if (payload > RTP_MAX_PAYLOAD) {
        errno = EMSGSIZE;
        return -1;
    }
    struct iovec iov[RTP_MAX_PIECES + 1];
    unsigned char hdr[12];
    iov[0].iov_base = hdr;
    iov[0].iov_len = 12;
    for (size_t i = 0; i < n_data_iovec; i++)
        iov[i + 1] = data_iovec[i];
    int key_packet = key_frame && !(frag_type & 2);
    sem_take(&rtp_sessions_sm4);
    uint16_t seq = media->data.seq++;
    make_header(hdr, media, time, !(frag_type & 1), seq);
    int r = deliver(media, hdr, iov, (unsigned)n_data_iovec + 1, key_packet, time, bit_rate, (uint32_t)payload, seq);
    sem_post(&rtp_sessions_sm4);
    return r;
}

size_t rtp_calc_packet_size(size_t data_size, size_t data_sent, size_t header_size, int *frag_type)
{
    if (header_size >= RTP_MAX_PAYLOAD || data_sent >= data_size)
        return 0;
    size_t r = data_size - data_sent, size;
    int frag;
    if (r <= RTP_MAX_PAYLOAD - header_size) {
        size = r;
        frag = 0;
    } else {
        size = r < 2 * RTP_MAX_PAYLOAD - 2 * header_size ? r / 2 : RTP_MAX_PAYLOAD - header_size;
        frag = 1;
    }
    if (frag_type)
        *frag_type = frag + (data_sent ? 2 : 0);
    return size;
}

int qv_rtsp_rtp_send2(rtsp_url_t *rtsp_url, qv_url_data_t *qv_url_data, const int media_type, char *buff, int size,
                      uint32_t time, const unsigned long bit_rate, const int key_frame)
{
    if (!qv_url_data || !rtsp_url || !buff || size <= 0 || bit_rate == 0)
        return 0;
    rtp_media_t *m = rtsp_url->media;
    switch (media_type) {
    case QVP_MEDIA_EVENT:
        if (qv_url_data->event_enabled && m[2].track_name)
            rtp_send(&m[2], buff, size, time, bit_rate, 1);
        return 0;
    case QVP_MEDIA_VIDEO:
        if (!qv_url_data->video_enabled || !m[0].track_name)
            return 0;
        if (qv_url_data->video_send)
            return qv_url_data->video_send(rtsp_url, qv_url_data, buff, (unsigned)size, time, (unsigned)bit_rate,
                                           key_frame);
        rtp_send(&m[0], buff, size, time, bit_rate, key_frame);
        return 0;
    case QVP_MEDIA_AUDIO: {
        if (!qv_url_data->audio_enabled || !m[1].track_name)
            return 0;
        uint32_t t = (uint32_t)((uint64_t)time * m[1].timescale / 90000u);
        if (qv_url_data->audio_send)
            return qv_url_data->audio_send(rtsp_url, qv_url_data, buff, (unsigned)size, t, (unsigned)bit_rate, 1);
        rtp_send(&m[1], buff, size, t, bit_rate, 1);
        return 0;
    }
    default:
        printf("@@@@ INVALID MEDIA TYPE @@@@\n");
        return -1;
    }
}
