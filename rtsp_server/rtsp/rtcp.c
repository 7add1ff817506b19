/* RTCP of an RTP session (RFC 3550, sender side): sender reports with a
 * source description, BYE at the end, and parsing of the client's compound
 * packets with a member list per session. Every count a packet states is
 * checked against the packet's length before anything it counts is read. */
#define _GNU_SOURCE
#include "rtcp.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#define NTP_OFFSET 2208988800UL

static uint32_t rd32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static void wr32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* 1/1024 s fraction in the top bits of the 32-bit NTP fraction */
static uint32_t ntp_fraction(long usec)
{
    return (uint32_t)(((uint64_t)usec * 1024 / 1000000) << 22);
}

uint32_t timeval_2_ntp(const struct timeval *tv, uint32_t *frac)
{
    if (frac)
        *frac = ntp_fraction(tv->tv_usec);
    return (uint32_t)((unsigned long)tv->tv_sec + NTP_OFFSET);
}

uint32_t ntp_2_32bit(uint32_t sec, uint32_t frac)
{
    return (sec << 16) | (frac >> 16);
}

int ntp32_subtract(uint32_t x, uint32_t y, struct timeval *result)
{
    if (x < y) {
        result->tv_sec = 0;
        result->tv_usec = 0;
        return -1;
    }
    uint32_t m = x - y;
    result->tv_sec = (time_t)(m >> 16);
    result->tv_usec = (suseconds_t)(((m >> 6) & 1023) * 1000000u / 1024 + (m & 63) * 1000000u / 65536);
    return 0;
}

/* Now in NTP seconds, with the microseconds of the system clock. */
static void ntp_now(struct timeval *tv)
{
    gettimeofday(tv, NULL);
    tv->tv_sec = (time_t)timeval_2_ntp(tv, NULL);
}

void rtcp_read(const uint8_t *p, rtcp_t *r)
{
    r->data = p;
    r->common.version = p[0] >> 6;
    r->common.p = (p[0] >> 5) & 1;
    r->common.count = p[0] & 0x1f;
    r->common.pt = p[1];
    r->common.length = 4 * ((((size_t)p[2] << 8) | p[3]) + 1);
}

void rtcp_read_rr(const uint8_t *p, rtcp_rr_t *b)
{
    memcpy(&b->ssrc, p, 4);
    b->fraction = p[4];
    int32_t lost = (int32_t)(((uint32_t)p[5] << 16) | ((uint32_t)p[6] << 8) | p[7]);
    if (lost & 0x800000)
        lost -= 0x1000000;
    b->lost = lost;
    b->last_seq = rd32(p + 8);
    b->jitter = rd32(p + 12);
    b->lsr = rd32(p + 16);
    b->dlsr = rd32(p + 20);
}

int rtcp_read_sdes_item(const uint8_t *p, size_t len, size_t off, rtcp_sdes_item_t *item)
{
    if (off >= len)
        return -1;
    item->type = (rtcp_sdes_type_t)p[off];
    item->length = 0;
    item->data = NULL;
    if (item->type == RTCP_SDES_END)
        return 0;
    if (off + 2 > len || off + 2 + p[off + 1] > len)
        return -1;
    item->length = p[off + 1];
    item->data = p + off + 2;
    return 0;
}

void rtcp_clean_stat(rtp_session_t *st, const char *name, rtcp_rr_callback_t rr_callback)
{
    pthread_mutex_lock(&st->src_mutex);
    for (source_item_t *p = st->sources, *n; p; p = n) {
        n = p->next;
        free(p);
    }
    mutex_t keep = st->src_mutex;
    memset(st, 0, sizeof *st);
    st->src_mutex = keep;
    st->socket_rtp = st->socket_rtcp = st->socket_rtcp_out = -1;
    st->initial = 1;
    st->senders = 1;
    st->we_sent = 1;
    st->members = 1;
    st->pmembers = 1;
    st->avg_rtcp_size = 96;
    st->rtcp_bw = 8192;
    if (name)
        snprintf(st->name, sizeof st->name, "%s", name);
    st->rr_callback = rr_callback;
    pthread_mutex_unlock(&st->src_mutex);
}

/* How long before mono (in microseconds) a picture with this 90 kHz timestamp was
 * taken, when the application stamps pictures with the monotonic clock in
 * 90 kHz ticks (as the camera's encoders do): negative for a stamp up to 1 s
 * ahead (a picture source stamps its frame grid, which may lead the clock a
 * little). *valid is 0 when the timestamp is not from that clock (more than
 * 2 s old or 1 s ahead). */
static long capture_age_us(uint32_t rtp_timestamp, const struct timespec *mono, int *valid)
{
    const struct timespec m = *mono;
    *valid = 0;
    uint32_t now90 = (uint32_t)((uint64_t)m.tv_sec * 90000u + (uint64_t)m.tv_nsec * 9u / 100000u);
    int32_t age = (int32_t)(now90 - rtp_timestamp);
    if (age > 2 * 90000 || age < -90000)
        return 0;
    *valid = 1;
    return (long)((int64_t)age * 1000000 / 90000);
}

/* The system clock (in NTP seconds) and the monotonic clock at one instant:
 * the monotonic clock is read between two reads of the system clock, again
 * (a few times at most) while something held the thread up between them for
 * more than a millisecond, which would pair the clocks that far apart. */
static int read_clocks(struct timeval *wall, struct timespec *mono)
{
    for (int tries = 0; tries < 5; tries++) {
        struct timeval after;
        ntp_now(wall);
        if (clock_gettime(CLOCK_MONOTONIC, mono) != 0)
            return -1;
        ntp_now(&after);
        long long gap = ((long long)after.tv_sec - wall->tv_sec) * 1000000 + (after.tv_usec - wall->tv_usec);
        if (gap >= 0 && gap <= 1000)
            return 0;
    }
    return 0; /* the last pair: the best there is on a machine this busy */
}

void rtcp_update_stat_after_send(rtp_session_t *st, const unsigned long bitrate, const uint32_t data_size,
                                 const uint32_t rtp_timestamp, const uint32_t timescale)
{
    if (rtp_timestamp) {
        struct timeval now;
        struct timespec mono;
        int clocks = read_clocks(&now, &mono);
        /* The sender report pairs its wall-clock time with the media time of
         * the same instant: the instant the picture was taken, not the moment
         * it was sent, whose encode and queue delay varies from picture to
         * picture and would make the receiver's timeline jump at every report. */
        int valid = 0;
        long age = timescale == 90000u && clocks == 0 ? capture_age_us(rtp_timestamp, &mono, &valid) : 0;
        if (valid) {
            /* now - age, in whole microseconds */
            long long us = (long long)now.tv_sec * 1000000 + now.tv_usec - age;
            now.tv_sec = (time_t)(us / 1000000);
            now.tv_usec = (suseconds_t)(us % 1000000);
        }
        pthread_mutex_lock(&st->src_mutex);
        st->t_rtp = rtp_timestamp;
        st->tv_rtp = now;
    } else {
        pthread_mutex_lock(&st->src_mutex);
    }
    /* under the session's lock: a sender report on the connection's thread
     * reads these as one consistent set */
    st->rtcp_bw = (int)(((uint32_t)bitrate << 7) >> 4);
    st->n_rtp_pkt++;
    st->rtp_size += data_size;
    st->we_sent = 1;
    pthread_mutex_unlock(&st->src_mutex);
}

int rtcp_calc_next_time(rtp_session_t *st, time_t *interval)
{
    time_t now = (time_t)(uint32_t)((unsigned long)time(NULL) + NTP_OFFSET);
    if (st->tn && now < st->tn) {
        if (interval)
            *interval = st->tn - now;
        return 0;
    }
    if (st->t_rtp == 0) {
        if (interval)
            *interval = 1;
        return 0;
    }
    int members = 1;
    pthread_mutex_lock(&st->src_mutex);
    for (source_item_t *p = st->sources; p; p = p->next)
        members++;
    pthread_mutex_unlock(&st->src_mutex);
    st->members = st->pmembers = members;
    double tmin = st->initial ? 2.5 : 5.0, t = tmin;
    if (st->rtcp_bw) {
        int c = st->avg_rtcp_size * 4 / st->rtcp_bw;
        int n = st->we_sent ? st->senders : 3 * (members - st->senders);
        if ((double)n * c > t)
            t = (double)n * c;
    }
    double r = (double)(random() & 0x7fffffff) / 2147483648.0;
    time_t iv = (time_t)((r * t + t / 2) / 1.218);
    st->T = (double)iv;
    st->tn = now + iv;
    if (interval)
        *interval = iv;
    return 1;
}

size_t rtcp_build_sr(rtp_session_t *st, const struct timeval *now, int bye, uint8_t *buf, size_t size)
{
    const char *cname = st->name;
    const char *f = strstr(cname, "for ");
    if (f)
        cname = f + 4;
    size_t n = strlen(cname);
    if (n > 255)
        n = 255;
    size_t chunk = 4 + 2 + n;
    size_t pad = 4 - (chunk % 4); /* 1 to 4 zero bytes */
    size_t sdes = 4 + chunk + pad;
    size_t total = 28 + sdes + (bye ? 8 : 0);
    if (total > size)
        return 0;
    memset(buf, 0, total);
    buf[0] = 0x80;
    buf[1] = RTCP_SR;
    buf[2] = 0;
    buf[3] = 6;
    memcpy(buf + 4, &st->ssrc, 4); /* kept as it goes on the wire */
    wr32(buf + 8, (uint32_t)now->tv_sec);
    wr32(buf + 12, ntp_fraction(now->tv_usec));
    wr32(buf + 16, st->tp_rtp);
    wr32(buf + 20, st->n_rtp_pkt);
    wr32(buf + 24, st->rtp_size);
    uint8_t *s = buf + 28;
    s[0] = 0x81;
    s[1] = RTCP_SDES;
    s[2] = (uint8_t)((sdes / 4 - 1) >> 8);
    s[3] = (uint8_t)(sdes / 4 - 1);
    memcpy(s + 4, &st->ssrc, 4);
    s[8] = RTCP_SDES_CNAME;
    s[9] = (uint8_t)n;
    memcpy(s + 10, cname, n);
    if (bye) {
        uint8_t *b = buf + 28 + sdes;
        b[0] = 0x81;
        b[1] = RTCP_BYE;
        b[3] = 1;
        memcpy(b + 4, &st->ssrc, 4);
    }
    return total;
}

void rtcp_send_sr_pkt(rtp_session_list_item_t *si, const int bye)
{
    rtp_session_t *st = &si->session;
    struct timeval now;
    ntp_now(&now);
    st->initial = 0;
    if (!bye) {
        if (st->tv_rtp.tv_sec && now.tv_sec > st->tv_rtp.tv_sec + (time_t)(5 * st->T)) {
            __log_debug(NULL, 0, "RTP session '%s': RTCP packet not sent (no data sent)", st->name);
            st->we_sent = 0;
            return;
        }
        if (st->n_rtp_pkt && st->n_rtp_pkt == st->last_n_rtp_pkt) {
            __log_debug(NULL, 0, "RTP session '%s': RTCP packet not sent (no RTP packets sent)", st->name);
            return;
        }
        if (st->t_rtp == 0) {
            __log_debug(NULL, 0, "RTP session '%s': RTCP packet not sent (no RTP timestamp)", st->name);
            return;
        }
    }
    if (!st->name[0])
        snprintf(st->name, sizeof st->name, "stream %u", (unsigned)st->ssrc);
    __log_debug(NULL, 0, "RTP session '%s': send RTCP packet", st->name);
    uint32_t scale = si->media ? si->media->timescale : 90000;
    struct timeval el = {0, 0};
    uint8_t pkt[4 + 28 + 4 + 264 + 8];
    /* the media time, counts and wall-clock pairing of one moment: the
     * sending thread updates them under the same lock */
    pthread_mutex_lock(&st->src_mutex);
    if (st->t_rtp)
        timeval_subtract(&el, &now, &st->tv_rtp);
    if (el.tv_sec < 0)
        el.tv_sec = el.tv_usec = 0;
    st->tp_rtp = st->t_rtp + (uint32_t)((uint64_t)scale * (uint64_t)el.tv_sec +
                                        (uint64_t)scale * (uint64_t)el.tv_usec / 1000000u);
    st->tp = now;
    st->last_n_rtp_pkt = st->n_rtp_pkt;
    size_t len = rtcp_build_sr(st, &now, bye, pkt + 4, sizeof pkt - 4);
    pthread_mutex_unlock(&st->src_mutex);
    if (!len || si->ref_count == 0 || st->socket_rtcp_out < 0)
        return;
    rtsp_srv_session_t *owner = si->rtsp_owner ? &si->rtsp_owner->s : NULL;
    if (si->interleaved && owner) {
        pkt[0] = '$';
        pkt[1] = st->channel_rtcp;
        pkt[2] = (uint8_t)(len >> 8);
        pkt[3] = (uint8_t)len;
        /* in order with the frames, written by the connection's thread */
        if (rtsp_outq_push_copy(&owner->outq, pkt, len + 4, rtsp_now_ms()) != 0)
            __log_error(NULL, "RTP session '%s': %s", st->name, "Can't send RTCP packet: connection closing");
        return;
    }
    if (rtp_sock_send_udp(st->socket_rtcp_out, (const char *)pkt + 4, (int)len, 10, &st->rtcp_endpoint.ss) < 0) {
        char e[160];
        rtp_sock_get_error_str("Can't send RTCP packet", e, sizeof e);
        __log_error(NULL, "RTP session '%s': %s", st->name, e);
    }
}

static int same_host(const rtsp_sockaddr_t *a, const struct sockaddr_storage *b)
{
    if (a->ss.ss_family != b->ss_family)
        return 0;
    if (b->ss_family == AF_INET)
        return a->sa.sin_addr.s_addr == ((const struct sockaddr_in *)b)->sin_addr.s_addr;
    if (b->ss_family == AF_INET6)
        return memcmp(&a->sa6.sin6_addr, &((const struct sockaddr_in6 *)b)->sin6_addr, 16) == 0;
    return 0;
}

/* An IPv4 group may be held as an IPv4-mapped IPv6 address. */
static int is_multicast(const rtsp_sockaddr_t *a)
{
    if (a->ss.ss_family != AF_INET && a->ss.ss_family != AF_INET6)
        return 0;
    return isMulticast((struct sockaddr_storage *)&a->ss) == 1;
}

int rtcp_read_packet(rtp_session_list_item_t *rtp_s)
{
    rtp_session_t *st = &rtp_s->session;
    unsigned char buf[1024];
    struct sockaddr_storage from;
    socklen_t fl = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t n = recvfrom(st->socket_rtcp, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        char e[160];
        rtp_sock_get_error_str("RTCP socket reading error", e, sizeof e);
        __log_error(NULL, "RTP session '%s':  %s", st->name, e);
        return (int)n;
    }
    if (n == 0) {
        __log_info(NULL, "RTP session '%s': RTCP socket returns zero bytes", st->name);
        return 0;
    }
    /* The RTCP port is learned only from the client the session belongs to:
     * a datagram from another host never redirects the reports. */
    uint16_t port = 0;
    if (from.ss_family == AF_INET)
        port = ntohs(((struct sockaddr_in *)&from)->sin_port);
    else if (from.ss_family == AF_INET6)
        port = ntohs(((struct sockaddr_in6 *)&from)->sin6_port);
    uint16_t cur = ntohs(st->rtcp_endpoint.ss.ss_family == AF_INET ? st->rtcp_endpoint.sa.sin_port
                                                                    : st->rtcp_endpoint.sa6.sin6_port);
    /* On a multicast session every listener of the group reports; its
     * reports are read, and the group stays the destination. */
    if (!is_multicast(&st->rtcp_endpoint) && !same_host(&st->rtcp_endpoint, &from)) {
        __log_info(NULL, "RTP session '%s': RTCP packet from a foreign address ignored", st->name);
        return 0;
    }
    if (port && port != cur && !(st->endpoint_flags & 1) && !is_multicast(&st->rtcp_endpoint)) {
        __log_info(NULL, "RTP session '%s': Change RTCP destination port %hu->%hu", st->name, cur, port);
        if (st->rtcp_endpoint.ss.ss_family == AF_INET)
            st->rtcp_endpoint.sa.sin_port = htons(port);
        else
            st->rtcp_endpoint.sa6.sin6_port = htons(port);
        st->endpoint_flags |= 1;
    }
    /* The reports of a UDP client reach the analysis with the connection
     * that owns the session (a multicast session has none, nor a callback). */
    return rtcp_parse(rtp_s, rtp_s->rtsp_owner ? &rtp_s->rtsp_owner->s : NULL, buf, (unsigned)n);
}

/* Members a session keeps at most: on a multicast group anyone may report,
 * and each new SSRC would otherwise cost memory. */
#define RTCP_MAX_MEMBERS 1024

source_item_t *find_member(rtp_session_t *st, uint32_t src, int key2insert)
{
    pthread_mutex_lock(&st->src_mutex);
    source_item_t *p = st->sources;
    unsigned n = 0;
    while (p && p->ssrc != src) {
        p = p->next;
        n++;
    }
    if (!p && key2insert && n >= RTCP_MAX_MEMBERS) {
        __log_debug(NULL, 0, "RTP session '%s': member list full; ssrc 0x%08X not added", st->name,
                    (unsigned)ntohl(src));
    } else if (!p && key2insert) {
        p = calloc(1, sizeof *p);
        if (p) {
            p->ssrc = src;
            p->next = st->sources;
            st->sources = p;
            __log_debug(NULL, 0, "RTP session '%s': SDes: ssrc 0x%08X added", st->name, (unsigned)ntohl(src));
        } else {
            __log_error(NULL, "RTP session '%s': SDes: ssrc 0x%08X can't be added", st->name, (unsigned)ntohl(src));
        }
    }
    pthread_mutex_unlock(&st->src_mutex);
    return p;
}

void clean_member_list(rtp_session_t *st)
{
    time_t now = time(NULL);
    pthread_mutex_lock(&st->src_mutex);
    source_item_t **pp = &st->sources;
    while (*pp) {
        source_item_t *p = *pp;
        if (p->time2delete && p->time2delete < now) {
            __log_debug(NULL, 0, "RTP session '%s': ssrc 0x%08X deleted", st->name, (unsigned)ntohl(p->ssrc));
            *pp = p->next;
            free(p);
        } else {
            pp = &p->next;
        }
    }
    pthread_mutex_unlock(&st->src_mutex);
}

int timeval_subtract(struct timeval *result, struct timeval *x, struct timeval *y)
{
    long long a = (long long)x->tv_sec * 1000000 + x->tv_usec;
    long long b = (long long)y->tv_sec * 1000000 + y->tv_usec;
    long long d = a - b;
    long long s = d / 1000000, u = d % 1000000;
    if (u < 0) {
        u += 1000000;
        s--;
    }
    result->tv_sec = (time_t)s;
    result->tv_usec = (suseconds_t)u;
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

/* One receiver report packet: p points at its header, len its length in bytes. */
static void rtcp_handle_rr(rtp_session_list_item_t *rtp_s, rtsp_srv_session_t *rtsp_session, const uint8_t *p,
                           size_t len)
{
    rtp_session_t *st = &rtp_s->session;
    if (len < 8)
        return;
    unsigned rc = p[0] & 0x1f;
    if (8 + (size_t)rc * 24 > len) {
        __log_debug(NULL, 0, "RTP session '%s': RR report count %u exceeds the packet", st->name, rc);
        return;
    }
    uint32_t sender;
    memcpy(&sender, p + 4, 4);
    source_item_t *m = find_member(st, sender, 1);
    const uint8_t *blk = NULL;
    for (unsigned i = 0; i < rc; i++)
        if (memcmp(p + 8 + 24 * i, &st->ssrc, 4) == 0) {
            blk = p + 8 + 24 * i;
            break;
        }
    if (!blk) {
        __log_debug(NULL, 0, "RTP session '%s': Receiver report does not contain statistics for our ssrc", st->name);
        return;
    }
    rtcp_rr_t b;
    rtcp_read_rr(blk, &b);
    rtcp_cnv_rr_t rr;
    memset(&rr, 0, sizeof rr);
    rr.fraction = (uint8_t)b.fraction;
    rr.lost = b.lost;
    rr.last_seq = b.last_seq;
    rr.jitter = b.jitter;
    rr.lsr = b.lsr;
    rr.dlsr = b.dlsr;
    __log_debug(NULL, 0, "RTP session '%s': RR from %08X: fr %u, lost %i (%06X), lseq %u, jitter %u, lsr %08X, dlsr %u/%08X",
                st->name, (unsigned)ntohl(sender), rr.fraction, rr.lost, (unsigned)rr.lost & 0xffffff, rr.last_seq,
                rr.jitter, rr.lsr, rr.dlsr, rr.dlsr);
    struct timeval now;
    ntp_now(&now);
    uint32_t a = ntp_2_32bit((uint32_t)now.tv_sec, ntp_fraction(now.tv_usec));
    __log_debug(NULL, 0, "ntp (%u/%08X) - dlsr", a, a);
    if (a < rr.lsr) {
        __log_debug(NULL, 0, "RTP session '%s': Wrong LSR from client; rtt set to zero", st->name);
    } else if (a - rr.lsr < rr.dlsr) {
        __log_debug(NULL, 0, "RTP session '%s': negative rtt; set to zero", st->name);
    } else {
        ntp32_subtract(a - rr.lsr, rr.dlsr, &rr.rtt);
    }
    rr.curr_seq = st->seq;
    struct timeval sys;
    gettimeofday(&sys, NULL);
    if (st->rr_callback && m)
        st->rr_callback(rtp_s, m, &rr, sys, rtsp_session);
    if (m) {
        pthread_mutex_lock(&st->src_mutex);
        m->rr = rr;
        m->time2delete = time(NULL) + 15;
        pthread_mutex_unlock(&st->src_mutex);
    }
}

static void rtcp_handle_sdes(rtp_session_t *st, const uint8_t *p, size_t len)
{
    unsigned sc = p[0] & 0x1f;
    size_t off = 4;
    for (unsigned c = 0; c < sc; c++) {
        if (off + 4 > len) {
            __log_debug(NULL, 0, "RTP session '%s': SDes: invalid format", st->name);
            return;
        }
        uint32_t ssrc;
        memcpy(&ssrc, p + off, 4);
        find_member(st, ssrc, 1);
        off += 4;
        rtcp_sdes_t chunk = {ssrc, off};
        rtcp_sdes_item_t item;
        for (off = chunk.items; rtcp_read_sdes_item(p, len, off, &item) == 0 && item.type != RTCP_SDES_END;
             off += 2 + (size_t)item.length) {
            char text[128];
            size_t tl = item.length < sizeof text - 1 ? item.length : sizeof text - 1;
            memcpy(text, item.data, tl);
            text[tl] = 0;
            __log_debug(NULL, 0, "SDes: type %i; data (%i bytes): '%s'", (int)item.type, (int)item.length, text);
        }
        off = (off + 4) & ~(size_t)3; /* past the end byte, to the next word */
    }
}

int rtcp_parse(rtp_session_list_item_t *rtp_s, rtsp_srv_session_t *rtsp_session, uint8_t *pkt,
               const unsigned int pkt_size)
{
    if (!rtp_s)
        return -1;
    rtp_session_t *st = &rtp_s->session;
    __log_debug(NULL, 0, "RTP session '%s': process RTCP packet", st->name);
    size_t end = pkt_size & ~3u;
    int valid = 1;
    if (pkt_size < 4) {
        __log_debug(NULL, 0, "RTP packet too short");
        valid = 0;
    } else if ((pkt[0] & 0xe0) != 0x80 || (pkt[1] != RTCP_SR && pkt[1] != RTCP_RR)) {
        __log_debug(NULL, 0, "Invalid packet format 0x%x != 0x%x", (unsigned)((pkt[0] << 8) | pkt[1]), 0x80c8u);
        valid = 0;
    } else {
        size_t off = 0;
        while (off + 4 <= end && (pkt[off] >> 6) == 2)
            off += 4 * ((((size_t)pkt[off + 2] << 8) | pkt[off + 3]) + 1);
        if (off != end) {
            __log_debug(NULL, 0, "Invalid packet format %p %p %d", (void *)(pkt + off), (void *)(pkt + end), (int)end);
            valid = 0;
        }
    }
    if (!valid) {
        __log_error(NULL, "RTP session '%s': Invalid RTCP packet", st->name);
        return -7;
    }
    st->avg_rtcp_size = (int)(pkt_size / 16) + st->avg_rtcp_size * 15 / 16;
    st->tc = (time_t)(uint32_t)((unsigned long)time(NULL) + NTP_OFFSET);
    size_t off = 0;
    while (off + 4 <= end && (pkt[off] >> 6) == 2) {
        rtcp_t r;
        rtcp_read(pkt + off, &r);
        const uint8_t *p = r.data;
        size_t len = r.common.length;
        unsigned count = r.common.count;
        switch (r.common.pt) {
        case RTCP_SR:
            if (len >= 8)
                __log_debug(NULL, 0, "RTP session '%s': Sender report from 0x%08X", st->name, (unsigned)rd32(p + 4));
            break;
        case RTCP_RR:
            rtcp_handle_rr(rtp_s, rtsp_session, p, len);
            break;
        case RTCP_SDES:
            rtcp_handle_sdes(st, p, len);
            break;
        case RTCP_BYE:
            for (unsigned i = 0; i < count && 4 + 4 * (size_t)(i + 1) <= len; i++) {
                uint32_t ssrc;
                memcpy(&ssrc, p + 4 + 4 * i, 4);
                source_item_t *m = find_member(st, ssrc, 0);
                if (m) {
                    pthread_mutex_lock(&st->src_mutex);
                    m->time2delete = time(NULL) + 5;
                    pthread_mutex_unlock(&st->src_mutex);
                    __log_debug(NULL, 0, "RTP session '%s': ssrc 0x%08X marked for deletion due to Bye packet",
                                st->name, (unsigned)ntohl(ssrc));
                }
            }
            break;
        case RTCP_APP:
            __log_debug(NULL, 0, "RTP session '%s': App", st->name);
            break;
        default:
            __log_debug(NULL, 0, "RTP session '%s': Invalid RTCP type: 0x%08X", st->name, (unsigned)p[1]);
            break;
        }
        off += len;
    }
    clean_member_list(st);
    return 0;
}
