/* RTP sender: frame dispatch, packet building and delivery to the sessions of
 * a track. A frame is packetised once; its payload is kept in one shared
 * block. UDP sessions get the whole frame in one sendmmsg (segmented by the
 * kernel where it can), interleaved sessions one item in their connection's
 * output queue, written by the connection's own thread. */
#define _GNU_SOURCE
#include "rtsp_int.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

/* Both modes queue interleaved packets for the connection's thread; the
 * value is kept for callers that read it back. */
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

void rtp_session_wait_idle(rtp_session_list_item_t *si)
{
    while (__atomic_load_n(&si->busy, __ATOMIC_ACQUIRE))
        usleep(1000);
}

/* ------------------------------------------------------- frame builder */

typedef struct frame_pkt_s {
    uint32_t off;  /* payload offset in the shared block */
    uint32_t len;  /* payload bytes */
    uint32_t time;
    uint8_t marker, key;
} frame_pkt_t;

typedef struct frame_build_s {
    rtp_media_t *media;
    unsigned long bit_rate;
    unsigned npkt, cap;
    frame_pkt_t *pkt;
    frame_pkt_t small[16];
    rtsp_shared_t *blob;
    int count_only; /* nobody plays the track: only the sequence numbers move */
    int failed;
} frame_build_t;

/* The frame being built by this thread's current qvp_rtsp_rtp_send. */
static __thread frame_build_t *tl_frame;

static void frame_init(frame_build_t *b, rtp_media_t *media)
{
    memset(b, 0, sizeof *b);
    b->media = media;
    b->pkt = b->small;
    b->cap = sizeof b->small / sizeof b->small[0];
    b->count_only = !rtp_check_active_sessions(media);
}

static void frame_free(frame_build_t *b)
{
    if (b->pkt != b->small)
        free(b->pkt);
    rtsp_shared_unref(b->blob);
    b->blob = NULL;
    b->pkt = b->small;
}

static int frame_append(frame_build_t *b, const struct iovec *iov, size_t n, size_t payload, uint32_t time,
                        unsigned long bit_rate, int marker, int key)
{
    if (b->failed)
        return -1;
    if (b->npkt == b->cap) {
        unsigned cap = b->cap * 4;
        frame_pkt_t *p = malloc(cap * sizeof *p);
        if (!p) {
            b->failed = 1;
            return -1;
        }
        memcpy(p, b->pkt, b->npkt * sizeof *p);
        if (b->pkt != b->small)
            free(b->pkt);
        b->pkt = p;
        b->cap = cap;
    }
    frame_pkt_t *pk = &b->pkt[b->npkt];
    pk->len = (uint32_t)payload;
    pk->time = time;
    pk->marker = (uint8_t)marker;
    pk->key = (uint8_t)key;
    pk->off = 0;
    b->bit_rate = bit_rate;
    if (!b->count_only) {
        size_t used = b->blob ? b->blob->size : 0;
        if (!b->blob || used + payload > b->blob->cap) {
            size_t cap = b->blob ? b->blob->cap * 2 : 16384;
            while (cap < used + payload)
                cap *= 2;
            rtsp_shared_t *nb = realloc(b->blob, sizeof *nb + cap);
            if (!nb) {
                b->failed = 1;
                return -1;
            }
            if (!b->blob) {
                nb->refs = 1;
                nb->size = 0;
            }
            nb->cap = cap;
            b->blob = nb;
        }
        pk->off = (uint32_t)b->blob->size;
        for (size_t i = 0; i < n; i++) {
            memcpy(b->blob->data + b->blob->size, iov[i].iov_base, iov[i].iov_len);
            b->blob->size += iov[i].iov_len;
        }
    }
    b->npkt++;
    return 0;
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

/* ------------------------------------------------------------ delivery */

static void udp_error(rtp_session_list_item_t *si, const struct iovec *iov, unsigned count)
{
    if (!rtsp_log_enabled(RTSP_LOG_ERROR))
        return;
    char lens[128] = "";
    size_t off = 0;
    for (unsigned i = 0; i < count && off < sizeof lens - 12; i++)
        off += (size_t)snprintf(lens + off, sizeof lens - off, " %i", (int)iov[i].iov_len);
    char e[128], a[64];
    unsigned port;
    rtp_sock_get_error_str(NULL, e, sizeof e);
    rtp_sock_addr_text(&si->session.rtp_endpoint, a, sizeof a, &port);
    __log_error(NULL, "rtp_session_send: sendmsg (%i buffers: %s): %s: %s:%u", (int)count, lens, e, a, port);
}

/* Datagrams to this host go one by one: the loopback device passes a
 * segmented send on unsplit, and whoever watches it would see one merged
 * datagram in place of the packets. */
static int is_loopback(const rtsp_sockaddr_t *a)
{
    if (a->ss.ss_family == AF_INET)
        return (ntohl(a->sa.sin_addr.s_addr) >> 24) == 127;
    if (a->ss.ss_family == AF_INET6) {
        const struct in6_addr *x = &a->sa6.sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(x) || (IN6_IS_ADDR_V4MAPPED(x) && x->s6_addr[12] == 127);
    }
    return 0;
}

/* The largest run of datagrams handed to the kernel as one segmented send. */
#define GSO_MAX_SEGS 44
#define UDP_BATCH 64

/* Sends packets [k, npkt) of a frame to one UDP session: per-session headers,
 * the payload from the shared block. Returns how many packets went out. */
static unsigned udp_send_frame(rtp_session_list_item_t *si, const frame_build_t *b, unsigned k,
                               const uint16_t *seqs)
{
    const unsigned n = b->npkt - k;
    unsigned char hbuf_small[UDP_BATCH][12];
    unsigned char (*hdr)[12] = hbuf_small;
    struct iovec iov_small[2 * UDP_BATCH];
    struct iovec *iov = iov_small;
    if (n > UDP_BATCH) {
        hdr = malloc((size_t)n * 12);
        iov = malloc((size_t)n * 2 * sizeof *iov);
        if (!hdr || !iov) {
            if (hdr != hbuf_small)
                free(hdr);
            if (iov != iov_small)
                free(iov);
            return 0;
        }
    }
    for (unsigned i = 0; i < n; i++) {
        const frame_pkt_t *p = &b->pkt[k + i];
        make_header(hdr[i], b->media, p->time, p->marker, seqs[k + i]);
        memcpy(hdr[i] + 8, &si->session.ssrc, 4);
        iov[2 * i].iov_base = hdr[i];
        iov[2 * i].iov_len = 12;
        iov[2 * i + 1].iov_base = b->blob->data + p->off;
        iov[2 * i + 1].iov_len = p->len;
    }
    socklen_t nl = si->session.rtp_endpoint.ss.ss_family == AF_INET ? sizeof(struct sockaddr_in)
                                                                     : sizeof(struct sockaddr_in6);
    unsigned sent = 0;
    unsigned i = 0;
    while (i < n) {
        struct mmsghdr mm[UDP_BATCH];
        union {
            char buf[CMSG_SPACE(sizeof(uint16_t))];
            struct cmsghdr align;
        } cm[UDP_BATCH];
        unsigned segs[UDP_BATCH];
        unsigned nm = 0, j = i;
        const int gso = !si->no_gso && !is_loopback(&si->session.rtp_endpoint);
        while (j < n && nm < UDP_BATCH) {
            struct msghdr *mh = &mm[nm].msg_hdr;
            memset(mh, 0, sizeof *mh);
            mh->msg_name = &si->session.rtp_endpoint;
            mh->msg_namelen = nl;
            mh->msg_iov = &iov[2 * j];
            size_t seg = 12 + b->pkt[k + j].len;
            unsigned c = 1;
            if (gso) {
                /* equal datagrams, the last of the run may be shorter */
                while (j + c < n && c < GSO_MAX_SEGS) {
                    size_t l = 12 + b->pkt[k + j + c].len;
                    if (l > seg)
                        break;
                    c++;
                    if (l < seg)
                        break;
                }
            }
            mh->msg_iovlen = 2 * c;
            if (c > 1) {
                mh->msg_control = cm[nm].buf;
                mh->msg_controllen = sizeof cm[nm].buf;
                struct cmsghdr *ch = CMSG_FIRSTHDR(mh);
                ch->cmsg_level = SOL_UDP;
                ch->cmsg_type = UDP_SEGMENT;
                ch->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                uint16_t gs = (uint16_t)seg;
                memcpy(CMSG_DATA(ch), &gs, sizeof gs);
            }
            segs[nm++] = c;
            j += c;
        }
        int r = sendmmsg(si->session.socket_rtp, mm, nm, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
            /* the path offers no segmentation offload: one datagram each */
            si->no_gso = 1;
            continue;
        }
        if (r <= 0) {
            udp_error(si, mm[0].msg_hdr.msg_iov, (unsigned)mm[0].msg_hdr.msg_iovlen);
            break;
        }
        for (int m = 0; m < r; m++) {
            sent += segs[m];
            i += segs[m];
        }
        if ((unsigned)r < nm) {
            udp_error(si, mm[r].msg_hdr.msg_iov, (unsigned)mm[r].msg_hdr.msg_iovlen);
            break;
        }
    }
    if (hdr != hbuf_small)
        free(hdr);
    if (iov != iov_small)
        free(iov);
    return sent;
}

/* Queues packets [k, npkt) of a frame for one interleaved session as one item
 * of its connection's queue. 0 queued, non-zero dropped. */
static int tcp_queue_frame(rtp_session_list_item_t *si, rtsp_srv_session_t *s, const frame_build_t *b, unsigned k,
                           const uint16_t *seqs, long long now)
{
    const unsigned n = b->npkt - k;
    rtsp_outq_item_t *it = rtsp_outq_item_new(2 * n, (size_t)16 * n);
    if (!it)
        return -1;
    size_t bytes = 0;
    for (unsigned i = 0; i < n; i++) {
        const frame_pkt_t *p = &b->pkt[k + i];
        unsigned char *h = it->own + 16 * i;
        uint32_t plen = 12 + p->len;
        h[0] = '$';
        h[1] = si->session.channel_rtp;
        h[2] = (unsigned char)(plen >> 8);
        h[3] = (unsigned char)plen;
        make_header(h + 4, b->media, p->time, p->marker, seqs[k + i]);
        memcpy(h + 12, &si->session.ssrc, 4);
        it->iov[2 * i].iov_base = h;
        it->iov[2 * i].iov_len = 16;
        it->iov[2 * i + 1].iov_base = b->blob->data + p->off;
        it->iov[2 * i + 1].iov_len = p->len;
        bytes += 16 + p->len;
    }
    it->bytes = bytes;
    it->channel = si->session.channel_rtp;
    it->key = b->pkt[k].key;
    it->shared = rtsp_shared_ref(b->blob);
    return rtsp_outq_push(&s->outq, it, now);
}

/* What a session was given of a frame: packets [k, npkt) of which
 * `delivered` went out. */
static void note_delivery(rtp_session_list_item_t *si, const frame_build_t *b, unsigned k, unsigned delivered,
                          const uint16_t *seqs)
{
    if (delivered == 0) {
        si->session.need_key_frame = 1;
        return;
    }
    if (b->pkt[k].key)
        si->session.need_key_frame = 0;
    if (delivered < b->npkt - k)
        si->session.need_key_frame = 1;
    si->session.seq = seqs[k + delivered - 1];
    for (unsigned i = k; i < k + delivered; i++)
        rtcp_update_stat_after_send(&si->session, b->bit_rate, b->pkt[i].len, b->pkt[i].key ? b->pkt[i].time : 0);
}

typedef struct udp_target_s {
    rtp_session_list_item_t *si;
    unsigned k;
} udp_target_t;

/* Delivers a built frame to every playing session of its track. Under the
 * session list's semaphore the frame is only queued for interleaved clients
 * and the UDP sessions are marked busy; the datagrams go out after it. */
static int frame_deliver(frame_build_t *b)
{
    rtp_media_t *media = b->media;
    if (b->npkt == 0)
        return 0;
    uint16_t seq_small[64];
    uint16_t *seqs = b->npkt <= 64 ? seq_small : malloc(b->npkt * sizeof *seqs);
    udp_target_t udp_small[16];
    udp_target_t *udp = udp_small;
    unsigned nudp = 0, udp_cap = 16;
    int result = 0;
    long long now = rtsp_now_ms();
    sem_take(&rtp_sessions_sm4);
    /* the track's numbers move once per packet built, whoever receives it */
    for (unsigned i = 0; i < b->npkt; i++) {
        uint16_t q = media->data.seq++;
        if (seqs)
            seqs[i] = q;
    }
    if (!seqs || b->count_only || b->failed || !b->blob) {
        sem_post(&rtp_sessions_sm4);
        if (seqs != seq_small)
            free(seqs);
        return b->failed ? -1 : 0;
    }
    for (rtp_session_list_item_t *si = rtp_sessions; si; si = si->next) {
        if (!si->acount || si->media != media)
            continue;
        unsigned k = 0;
        if (si->session.need_key_frame) {
            while (k < b->npkt && !b->pkt[k].key)
                k++;
            if (k == b->npkt)
                continue;
        }
        if (si->interleaved && si->rtsp_owner) {
            rtsp_srv_session_t *s = &si->rtsp_owner->s;
            if (__atomic_load_n(&s->tcp_socket, __ATOMIC_SEQ_CST) <= 0)
                continue;
            if (tcp_queue_frame(si, s, b, k, seqs, now) != 0) {
                si->session.need_key_frame = 1;
                result = -1;
                continue;
            }
            note_delivery(si, b, k, b->npkt - k, seqs);
            continue;
        }
        if (nudp == udp_cap) {
            udp_target_t *n = malloc(2 * udp_cap * sizeof *n);
            if (!n) {
                si->session.need_key_frame = 1;
                result = -1;
                continue;
            }
            memcpy(n, udp, nudp * sizeof *n);
            if (udp != udp_small)
                free(udp);
            udp = n;
            udp_cap *= 2;
        }
        __atomic_add_fetch(&si->busy, 1, __ATOMIC_ACQ_REL);
        udp[nudp].si = si;
        udp[nudp++].k = k;
    }
    sem_post(&rtp_sessions_sm4);
    for (unsigned i = 0; i < nudp; i++) {
        rtp_session_list_item_t *si = udp[i].si;
        unsigned delivered = udp_send_frame(si, b, udp[i].k, seqs);
        if (delivered < b->npkt - udp[i].k)
            result = -1;
        note_delivery(si, b, udp[i].k, delivered, seqs);
        __atomic_sub_fetch(&si->busy, 1, __ATOMIC_ACQ_REL);
    }
    if (udp != udp_small)
        free(udp);
    if (seqs != seq_small)
        free(seqs);
    return result;
}

int rtp_send(rtp_media_t *media, char *buff, int size, uint32_t time, const unsigned long bit_rate, int key_frame)
{
    media->rtp_time = time;
    if (size <= 0 || !rtp_check_active_sessions(media))
        return 0;
    frame_build_t b;
    frame_init(&b, media);
    int sent = 0;
    while (sent < size) {
        int r = size - sent;
        int chunk = (r >= 1401 && r <= 2799) ? r / 2 : (r < RTP_SPLIT_PAYLOAD ? r : RTP_SPLIT_PAYLOAD);
        struct iovec iov = {buff + sent, (size_t)chunk};
        frame_append(&b, &iov, 1, (size_t)chunk, time, bit_rate, sent + chunk >= size, sent == 0 && key_frame);
        sent += chunk;
    }
    int r = frame_deliver(&b);
    frame_free(&b);
    return r;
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
    int key_packet = key_frame && !(frag_type & 2);
    int marker = !(frag_type & 1);
    frame_build_t *cur = tl_frame;
    if (cur && cur->media == media)
        return frame_append(cur, data_iovec, n_data_iovec, payload, time, bit_rate, marker, key_packet);
    frame_build_t b;
    frame_init(&b, media);
    frame_append(&b, data_iovec, n_data_iovec, payload, time, bit_rate, marker, key_packet);
    int r = frame_deliver(&b);
    frame_free(&b);
    return r;
}

/* Runs a packer with a frame builder, then delivers what it built at once. */
static int packed_send(qv_send_fn fn, rtp_media_t *media, rtsp_url_t *url, qv_url_data_t *data, const char *buff,
                       unsigned size, uint32_t time, unsigned bit_rate, int key_frame)
{
    frame_build_t b;
    frame_init(&b, media);
    frame_build_t *outer = tl_frame;
    tl_frame = &b;
    int r = fn(url, data, buff, size, time, bit_rate, key_frame);
    tl_frame = outer;
    int d = frame_deliver(&b);
    frame_free(&b);
    return r ? r : d;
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
            return packed_send(qv_url_data->video_send, &m[0], rtsp_url, qv_url_data, buff, (unsigned)size, time,
                               (unsigned)bit_rate, key_frame);
        rtp_send(&m[0], buff, size, time, bit_rate, key_frame);
        return 0;
    case QVP_MEDIA_AUDIO: {
        if (!qv_url_data->audio_enabled || !m[1].track_name)
            return 0;
        uint32_t t = (uint32_t)((uint64_t)time * m[1].timescale / 90000u);
        if (qv_url_data->audio_send)
            return packed_send(qv_url_data->audio_send, &m[1], rtsp_url, qv_url_data, buff, (unsigned)size, t,
                               (unsigned)bit_rate, 1);
        rtp_send(&m[1], buff, size, t, bit_rate, 1);
        return 0;
    }
    default:
        printf("@@@@ INVALID MEDIA TYPE @@@@\n");
        return -1;
    }
}
