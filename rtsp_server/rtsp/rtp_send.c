/* RTP sender: frame dispatch, packet building and delivery to the sessions of
 * a track. A frame is packetised once into one shared record (payloads and
 * header fields); each playing session gets a reference to it in a queue:
 * interleaved sessions in their connection's output queue, datagram
 * sessions in their own. The thread that writes for the session builds its
 * headers and sends: the caller of qvp_rtsp_rtp_send never does. Datagrams
 * go out in sendmmsg batches, segmented by the kernel where it can. */
#define _GNU_SOURCE
#include "rtsp_int.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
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

/* Interleaved sending mode: 0 direct (the application's choice: the sender
 * thread writes a connection's queue as soon as a frame is queued, and the
 * connection's own thread finishes what a full socket did not take),
 * non-zero copying (the connection's own thread does all the writing, and a
 * client half a second of media behind waits for the next key frame that
 * finds it caught up). Read per packet. */
static int g_rtsp_tcp_copy;

int rtsp_send_set_tcp_mode(int copy)
{
    __atomic_store_n(&g_rtsp_tcp_copy, copy, __ATOMIC_SEQ_CST);
    return copy;
}

int rtsp_send_get_tcp_mode(void)
{
    return __atomic_load_n(&g_rtsp_tcp_copy, __ATOMIC_SEQ_CST);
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


/* ------------------------------------------------------- frame builder */

typedef struct frame_build_s {
    rtp_media_t *media;
    unsigned long bit_rate;
    unsigned npkt;
    rtsp_frame_t *f; /* NULL while nobody plays the track: only the sequence numbers move */
    int failed;
} frame_build_t;

/* The frame being built by this thread's current qvp_rtsp_rtp_send. */
static __thread frame_build_t *tl_frame;

static void frame_init(frame_build_t *b, rtp_media_t *media)
{
    memset(b, 0, sizeof *b);
    b->media = media;
    if (rtp_check_active_sessions(media)) {
        b->f = rtsp_frame_new((uint8_t)media->payload);
        b->failed = b->f == NULL;
    }
}

static void frame_free(frame_build_t *b)
{
    rtsp_frame_unref(b->f);
    b->f = NULL;
}

static int frame_append(frame_build_t *b, const struct iovec *iov, size_t n, size_t payload, uint32_t time,
                        unsigned long bit_rate, int marker, int key)
{
    if (b->failed)
        return -1;
    b->bit_rate = bit_rate;
    b->npkt++;
    rtsp_frame_t *f = b->f;
    if (!f)
        return 0;
    if (f->npkt == f->cap) {
        unsigned cap = f->cap ? f->cap * 2 : 64;
        rtsp_frame_pkt_t *p = realloc(f->pkt, cap * sizeof *p);
        if (!p) {
            b->failed = 1;
            return -1;
        }
        f->pkt = p;
        f->cap = cap;
    }
    size_t used = f->blob ? f->blob->size : 0;
    if (!f->blob || used + payload > f->blob->cap) {
        size_t cap = f->blob ? f->blob->cap * 2 : 65536;
        while (cap < used + payload)
            cap *= 2;
        rtsp_shared_t *nb = realloc(f->blob, sizeof *nb + cap);
        if (!nb) {
            b->failed = 1;
            return -1;
        }
        if (!f->blob) {
            nb->refs = 1;
            nb->size = 0;
        }
        nb->cap = cap;
        f->blob = nb;
    }
    rtsp_frame_pkt_t *pk = &f->pkt[f->npkt++];
    pk->len = (uint32_t)payload;
    pk->time = time;
    pk->marker = (uint8_t)marker;
    pk->key = (uint8_t)key;
    pk->seq = 0;
    pk->off = (uint32_t)f->blob->size;
    for (size_t i = 0; i < n; i++) {
        memcpy(f->blob->data + f->blob->size, iov[i].iov_base, iov[i].iov_len);
        f->blob->size += iov[i].iov_len;
    }
    return 0;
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

/* The largest run of datagrams handed to the kernel as one segmented send. */
#define GSO_MAX_SEGS 44
#define UDP_BATCH 64

/* Sends packets [k, npkt) of a frame to one UDP session, UDP_BATCH packets
 * per system call at most: the session's headers, the payload from the
 * frame's block. Returns how many packets went out. */
static unsigned udp_send_frame(rtp_session_list_item_t *si, const rtsp_frame_t *f, unsigned k)
{
    const unsigned n = f->npkt - k;
    const int gso = !si->no_gso;
    /* a connected socket has the address and keeps the route */
    void *name = si->rtp_connected ? NULL : &si->session.rtp_endpoint;
    socklen_t nl = !name ? 0
                   : si->session.rtp_endpoint.ss.ss_family == AF_INET ? sizeof(struct sockaddr_in)
                                                                      : sizeof(struct sockaddr_in6);
    unsigned sent = 0;
    unsigned i = 0;
    int retried = 0;
    while (i < n) {
        unsigned char hdr[UDP_BATCH][12];
        struct iovec iov[2 * UDP_BATCH];
        struct mmsghdr mm[UDP_BATCH];
        union {
            char buf[CMSG_SPACE(sizeof(uint16_t))];
            struct cmsghdr align;
        } cm[UDP_BATCH];
        unsigned segs[UDP_BATCH];
        unsigned nm = 0, j = i, np = 0;
        while (j < n && np < UDP_BATCH) {
            struct msghdr *mh = &mm[nm].msg_hdr;
            memset(mh, 0, sizeof *mh);
            mh->msg_name = name;
            mh->msg_namelen = nl;
            mh->msg_iov = &iov[2 * np];
            size_t seg = 12 + f->pkt[k + j].len;
            unsigned c = 1;
            if (gso) {
                /* equal datagrams, the last of the run may be shorter */
                while (j + c < n && c < GSO_MAX_SEGS && np + c < UDP_BATCH) {
                    size_t l = 12 + f->pkt[k + j + c].len;
                    if (l > seg)
                        break;
                    c++;
                    if (l < seg)
                        break;
                }
            }
            for (unsigned q = 0; q < c; q++, np++) {
                const rtsp_frame_pkt_t *p = &f->pkt[k + j + q];
                rtsp_frame_rtp_header(f, k + j + q, si->session.ssrc, hdr[np]);
                iov[2 * np].iov_base = hdr[np];
                iov[2 * np].iov_len = 12;
                iov[2 * np + 1].iov_base = f->blob->data + p->off;
                iov[2 * np + 1].iov_len = p->len;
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
        /* A connected socket reports an error the network sent back for an
         * earlier datagram (the client's port closed a moment) once, on a
         * later send, which took nothing: that send is made again. */
        if (si->rtp_connected && r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && !retried) {
            retried = 1;
            continue;
        }
        if (r < 0 && gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
            /* the path offers no segmentation offload: one datagram each */
            si->no_gso = 1;
            return sent + udp_send_frame(si, f, k + i);
        }
        if (r <= 0) {
            udp_error(si, mm[0].msg_hdr.msg_iov, (unsigned)mm[0].msg_hdr.msg_iovlen);
            break;
        }
        for (int m = 0; m < r; m++) {
            sent += segs[m];
            i += segs[m];
        }
        retried = 0;
        /* the rest of a connected socket's batch is tried again: the next
         * send says whether the socket is full or an old error stopped it */
        if ((unsigned)r < nm && si->rtp_connected)
            continue;
        if ((unsigned)r < nm) {
            udp_error(si, mm[r].msg_hdr.msg_iov, (unsigned)mm[r].msg_hdr.msg_iovlen);
            break;
        }
    }
    return sent;
}

/* The sender thread's writer of a datagram session's queue. */
static int udp_flush(rtsp_outq_t *q)
{
    rtp_udpq_drain(q->owner);
    return 1;
}

/* The sender thread's writer of a connection's queue: what the socket takes
 * now; a full socket is left to the connection's thread, woken for it. */
static int tcp_flush(rtsp_outq_t *q)
{
    rtsp_srv_session_t *s = q->owner;
    int sock = __atomic_load_n(&s->tcp_socket, __ATOMIC_SEQ_CST);
    if (sock <= 0 || __atomic_load_n(&q->blocked, __ATOMIC_ACQUIRE))
        return 0;
    int w = rtsp_outq_flush(q, sock, rtsp_now_ms());
    rtsp_note_send(s, w);
    if (w <= 0)
        rtsp_outq_wake(q);
    return w;
}

int rtp_udpq_open(rtp_session_list_item_t *si)
{
    rtsp_outq_t *q = malloc(sizeof *q);
    if (!q)
        return -1;
    if (rtsp_outq_init(q, 0) != 0) {
        rtsp_outq_destroy(q);
        free(q);
        return -1;
    }
    q->owner = si;
    q->flush = udp_flush;
    si->udpq = q;
    return 0;
}

void rtp_udpq_close(rtp_session_list_item_t *si)
{
    if (si->udpq) {
        rtsp_outq_destroy(si->udpq);
        free(si->udpq);
        si->udpq = NULL;
    }
}

void rtp_udpq_drain(rtp_session_list_item_t *si)
{
    if (!si->udpq)
        return;
    rtsp_outq_item_t *it = rtsp_outq_take(si->udpq);
    int lost = 0;
    while (it) {
        rtsp_outq_item_t *next = it->next;
        const rtsp_frame_t *f = it->frame;
        /* after a loss only a key frame goes out */
        if (f && (!lost || it->key)) {
            lost = udp_send_frame(si, f, it->first) < f->npkt - it->first;
            if (lost) {
                si->session.need_key_frame = 1;
                rtsp_outq_drop_media(si->udpq);
            }
        }
        rtsp_outq_item_free(it);
        it = next;
    }
}

/* Copying mode: whether the session's connection still holds media of the
 * session half a second (of the track's clock) or more older than a packet
 * stamped `ts`; such a session stops until a key frame finds it caught up. */
static int conn_late(rtp_session_list_item_t *si, rtsp_outq_t *q, uint32_t ts)
{
    uint32_t oldest = ts;
    int queued = rtsp_outq_oldest_time(q, si->session.channel_rtp, &oldest);
    uint32_t half = si->media ? si->media->timescale / 2 : 0;
    uint32_t d = ts - oldest;
    if (queued && half && d < 0x80000000u && d >= half) {
        if (!si->late_stop)
            __log_info(NULL, "RTP session '%s': stop sending, ts %lu %lu", si->session.name, (unsigned long)oldest,
                       (unsigned long)ts);
        si->late_stop = 1;
        si->session.need_key_frame = 1;
        return 1;
    }
    if (si->late_stop || si->session.need_key_frame)
        __log_info(NULL, "RTP session '%s': start sending, ts: %lu %lu", si->session.name, (unsigned long)oldest,
                   (unsigned long)ts);
    si->late_stop = 0;
    return 0;
}

/* Queues a media item of an interleaved session on its connection in the
 * current mode (taking the item in every case). Direct: *mark asks the
 * caller to hand the queue to the sender thread; copying: the connection's
 * thread is woken to write it. 0 queued; -1 dropped (the queue's bound or a
 * late client), and the session waits for a key frame. */
static int conn_queue(rtp_session_list_item_t *si, rtsp_srv_session_t *s, rtsp_outq_item_t *it, long long now,
                      int *mark)
{
    const int copy = rtsp_send_get_tcp_mode() != 0;
    *mark = 0;
    if (copy && conn_late(si, &s->outq, it->time)) {
        rtsp_outq_item_free(it);
        return -1;
    }
    if (!s->outq.flush) {
        s->outq.owner = s;
        s->outq.flush = tcp_flush;
    }
    /* only this thread (under rtp_sessions_sm4) drops a connection's media */
    unsigned long drops = __atomic_load_n(&s->outq.drops, __ATOMIC_RELAXED);
    int r = rtsp_outq_push(&s->outq, it, now);
    if (__atomic_load_n(&s->outq.drops, __ATOMIC_RELAXED) != drops && !si->error_log_flag) {
        /* once per overflow: the queue dropped to the next key frame */
        __log_error(NULL, "RTP session '%s': no room for packet; drop data", si->session.name);
        si->error_log_flag = 1;
    }
    if (r != 0) {
        si->session.need_key_frame = 1;
        return -1;
    }
    if (__atomic_load_n(&s->outq.drops, __ATOMIC_RELAXED) == drops)
        si->error_log_flag = 0;
    if (copy)
        rtsp_outq_wake(&s->outq);
    else
        *mark = 1;
    return 0;
}

/* An item holding one interleaved packet ("$", channel, length, then the
 * pieces) of an interleaved session; NULL when out of memory. */
static rtsp_outq_item_t *framed_packet(const rtp_session_list_item_t *si, const struct iovec *iov, int num,
                                       size_t bytes, int key)
{
    rtsp_outq_item_t *it = rtsp_outq_item_new(1, 4 + bytes);
    if (!it)
        return NULL;
    unsigned char *p = it->own;
    p[0] = '$';
    p[1] = si->session.channel_rtp;
    p[2] = (unsigned char)(bytes >> 8);
    p[3] = (unsigned char)bytes;
    size_t off = 4;
    for (int i = 0; i < num; i++) {
        if (iov[i].iov_len)
            memcpy(p + off, iov[i].iov_base, iov[i].iov_len);
        off += iov[i].iov_len;
    }
    it->iov[0].iov_base = p;
    it->iov[0].iov_len = off;
    it->bytes = off;
    it->channel = si->session.channel_rtp;
    it->key = key;
    it->ssrc = si->session.ssrc;
    /* the RTP timestamp of the packet, when it carries a header */
    if (bytes >= 12)
        it->time = ((uint32_t)p[8] << 24) | ((uint32_t)p[9] << 16) | ((uint32_t)p[10] << 8) | p[11];
    return it;
}

/* The byte count of the pieces, or -1 when a piece with bytes has no base. */
static long iov_bytes(const struct iovec *iov, int num)
{
    long n = 0;
    for (int i = 0; i < num; i++) {
        if (!iov[i].iov_base && iov[i].iov_len)
            return -1;
        n += (long)iov[i].iov_len;
    }
    return n;
}

int rtp_send_tcp(rtp_session_list_item_t *curr, struct rtsp_srv_session_s *session, const struct iovec *iov, int num,
                 int key_frame)
{
    if (!curr || !session || (num > 0 && !iov)) {
        errno = EINVAL;
        return -1;
    }
    long bytes = num > 0 ? iov_bytes(iov, num) : 0;
    if (bytes < 0) {
        errno = EINVAL;
        return -1;
    }
    if (__atomic_load_n(&session->tcp_socket, __ATOMIC_SEQ_CST) <= 0 || num <= 0 || bytes == 0)
        return 0;
    if (bytes > RTP_TCP_MAX_PACKET) {
        errno = EMSGSIZE;
        return -1;
    }
    rtsp_outq_item_t *it = framed_packet(curr, iov, num, (size_t)bytes, key_frame != 0);
    if (!it)
        return -1;
    int mark = 0;
    if (conn_queue(curr, session, it, rtsp_now_ms(), &mark) != 0)
        return -1;
    if (key_frame)
        curr->session.need_key_frame = 0;
    if (mark) {
        rtsp_sender_mark(&session->outq);
        rtsp_sender_kick();
    }
    return 0;
}

int rtp_put_async_data(rtp_session_list_item_t *rtp_s, struct iovec *iovec, int n_iovec)
{
    if (!rtp_s || !rtp_s->rtsp_owner || !rtp_s->interleaved || !iovec || n_iovec <= 0) {
        errno = EINVAL;
        return -1;
    }
    long bytes = iov_bytes(iovec, n_iovec);
    if (bytes <= 0 || bytes > RTP_TCP_MAX_PACKET) {
        errno = bytes <= 0 ? EINVAL : EMSGSIZE;
        return -1;
    }
    rtsp_outq_item_t *it = framed_packet(rtp_s, iovec, n_iovec, (size_t)bytes, 0);
    if (!it)
        return -1;
    rtsp_outq_t *q = &rtp_s->rtsp_owner->s.outq;
    if (rtsp_outq_push(q, it, rtsp_now_ms()) != 0)
        return -1;
    rtsp_outq_wake(q);
    return 0;
}

int rtp_send_async(int sc, rtp_session_list_item_t *rtp_s)
{
    if (!rtp_s || !rtp_s->rtsp_owner || sc < 0) {
        errno = EINVAL;
        return -1;
    }
    rtsp_srv_session_t *s = &rtp_s->rtsp_owner->s;
    size_t size = 0;
    int r = rtsp_outq_write_packet(&s->outq, sc, RTP_ASYNC_WAIT_MS, RTP_ASYNC_TRIES, &size);
    if (r == -1) {
        char e[160];
        rtp_sock_get_error_str("send error", e, sizeof e);
        __log_info(NULL, "RTP session '%s': %s", rtp_s->session.name, e);
        rtsp_note_send(s, -1);
        return -1;
    }
    if (r == 1) {
        rtsp_note_send(s, 1);
        return (int)size;
    }
    if (r == -2)
        __log_info(NULL, "RTP session '%s': sent zero bytes ", rtp_s->session.name);
    return r;
}

int rtp_has_async_data(rtp_session_list_item_t *rtp_s)
{
    if (!rtp_s || !rtp_s->rtsp_owner || !rtp_s->interleaved)
        return 0;
    size_t n = rtsp_outq_channel_bytes(&rtp_s->rtsp_owner->s.outq, rtp_s->session.channel_rtp);
    return n > INT_MAX ? INT_MAX : (int)n;
}

int rtp_session_send(rtp_session_list_item_t *curr, struct iovec *iov, unsigned int count, bool key_frame)
{
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = iov;
    mh.msg_iovlen = count;
    if (!curr->rtp_connected) {
        mh.msg_name = &curr->session.rtp_endpoint;
        mh.msg_namelen = curr->session.rtp_endpoint.ss.ss_family == AF_INET ? sizeof(struct sockaddr_in)
                                                                            : sizeof(struct sockaddr_in6);
    }
    errno = 0;
    ssize_t r = sendmsg(curr->session.socket_rtp, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
        udp_error(curr, iov, count);
        curr->session.need_key_frame = 1;
        return (int)r;
    }
    if (key_frame)
        curr->session.need_key_frame = 0;
    return 0;
}

int rtp_data_send(rtp_media_t *media, char *buff, int size, uint32_t time, const int flags, rtp_media_data_t *params)
{
    if (!media || !params || !buff || size <= 0 || size > RTP_MAX_PAYLOAD) {
        errno = EINVAL;
        return -1;
    }
    if (params->pack_size == 0)
        params->pack_size = 12;
    const int key = params->packno == 0;
    media->rtp_time = time;
    rtp_hdr_t h;
    rtp_hdr_fill(&h, media->payload, flags != 0, params->seq, time, 0);
    int result = 0;
    sem_take(&rtp_sessions_sm4);
    for (rtp_session_list_item_t *si = rtp_sessions; si; si = si->next) {
        if (!si->acount || si->media != media || (si->session.need_key_frame && !key))
            continue;
        h.ssrc = si->session.ssrc;
        struct iovec iov[2] = {{&h, sizeof h}, {buff, (size_t)size}};
        int r;
        if (si->interleaved && si->rtsp_owner)
            r = rtp_send_tcp(si, &si->rtsp_owner->s, iov, 2, key);
        else
            r = rtp_session_send(si, iov, 2, key);
        if (r != 0) {
            result = r;
            continue;
        }
        si->session.seq = params->seq;
        rtcp_update_stat_after_send(&si->session, params->bit_rate / 1024, (uint32_t)size, key ? time : 0,
                                    media->timescale);
    }
    sem_post(&rtp_sessions_sm4);
    params->packno++;
    return result;
}

/* What a session was given of a frame: packets [k, npkt) of which
 * `delivered` were queued or went out. */
static void note_delivery(rtp_session_list_item_t *si, const frame_build_t *b, unsigned k, unsigned delivered)
{
    const rtsp_frame_t *f = b->f;
    if (delivered == 0) {
        si->session.need_key_frame = 1;
        return;
    }
    if (f->pkt[k].key)
        si->session.need_key_frame = 0;
    if (delivered < f->npkt - k)
        si->session.need_key_frame = 1;
    si->session.seq = f->pkt[k + delivered - 1].seq;
    for (unsigned i = k; i < k + delivered; i++)
        rtcp_update_stat_after_send(&si->session, b->bit_rate, f->pkt[i].len, f->pkt[i].key ? f->pkt[i].time : 0,
                                    si->media ? si->media->timescale : 90000u);
}

/* Notes a queue for the sender thread; one lock for the whole frame. A queue
 * that finds no room is marked at once. */
static rtsp_outq_t **mark_add(rtsp_outq_t **m, size_t *n, size_t *cap, rtsp_outq_t **small, rtsp_outq_t *q)
{
    if (*n == *cap) {
        rtsp_outq_t **g = malloc(2 * *cap * sizeof *g);
        if (!g) {
            rtsp_sender_mark(q);
            return m;
        }
        memcpy(g, m, *n * sizeof *g);
        if (m != small)
            free(m);
        m = g;
        *cap *= 2;
    }
    m[(*n)++] = q;
    return m;
}

/* Delivers a built frame to every playing session of its track: each one
 * gets a reference to the frame in the queue of the thread that writes for
 * it (its connection's, or its own for datagrams); nothing is sent here. */
static int frame_deliver(frame_build_t *b)
{
    rtp_media_t *media = b->media;
    rtsp_frame_t *f = b->f;
    if (b->npkt == 0)
        return 0;
    int result = 0;
    long long now = rtsp_now_ms();
    rtsp_outq_t *marked_small[64];
    rtsp_outq_t **marked = marked_small;
    size_t nmarked = 0, mcap = 64;
    sem_take(&rtp_sessions_sm4);
    /* the track's numbers move once per packet built, whoever receives it */
    if (f && !b->failed) {
        for (unsigned i = 0; i < f->npkt; i++)
            f->pkt[i].seq = media->data.seq++;
    } else {
        media->data.seq = (uint16_t)(media->data.seq + b->npkt);
    }
    if (!f || b->failed || !f->blob) {
        sem_post(&rtp_sessions_sm4);
        return b->failed ? -1 : 0;
    }
    for (rtp_session_list_item_t *si = rtp_sessions; si; si = si->next) {
        if (!si->acount || si->media != media)
            continue;
        unsigned k = 0;
        if (si->session.need_key_frame) {
            while (k < f->npkt && !f->pkt[k].key)
                k++;
            if (k == f->npkt)
                continue;
        }
        if (si->interleaved && si->rtsp_owner) {
            rtsp_srv_session_t *s = &si->rtsp_owner->s;
            if (__atomic_load_n(&s->tcp_socket, __ATOMIC_SEQ_CST) <= 0)
                continue;
            rtsp_outq_item_t *it = rtsp_outq_item_frame(f, k, si->session.channel_rtp, si->session.ssrc, 16);
            int mark = 0;
            if (!it || conn_queue(si, s, it, now, &mark) != 0) {
                si->session.need_key_frame = 1;
                result = -1;
                continue;
            }
            if (mark)
                marked = mark_add(marked, &nmarked, &mcap, marked_small, &s->outq);
            note_delivery(si, b, k, f->npkt - k);
            continue;
        }
        unsigned delivered;
        if (si->udpq) {
            rtsp_outq_item_t *it = rtsp_outq_item_frame(f, k, 0, si->session.ssrc, 12);
            delivered = it && rtsp_outq_push(si->udpq, it, now) == 0 ? f->npkt - k : 0;
            if (delivered)
                marked = mark_add(marked, &nmarked, &mcap, marked_small, si->udpq);
        } else {
            /* a session without its own queue is sent to at once */
            delivered = udp_send_frame(si, f, k);
        }
        if (delivered < f->npkt - k)
            result = -1;
        note_delivery(si, b, k, delivered);
    }
    /* still under the semaphore: no queue marked can be gone */
    if (marked)
        rtsp_sender_mark_many(marked, nmarked);
    sem_post(&rtp_sessions_sm4);
    if (marked != marked_small)
        free(marked);
    rtsp_sender_kick();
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
