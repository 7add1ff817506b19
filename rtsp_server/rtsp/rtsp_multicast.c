/* Multicast RTP sessions: one sender per track and group, shared by every
 * listener. The application starts one per channel without an RTSP client
 * (qvp_start_rtp_session); a SETUP asking for multicast makes one, or joins
 * the one that runs. Each session has its own thread for RTCP; its RTP
 * packets come from the common frame sender like those of any session.
 *
 * A session lives while someone holds it: the application (a started
 * session) and every RTSP connection that set it up each hold one
 * reference; the thread ends the session once the last one is gone, or when
 * the server stops. Sessions are named by a small positive id that is looked
 * up in the session list, so a stale id is refused instead of followed. */
#define _GNU_SOURCE
#include "rtsp_int.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define QVP_EXPORT __attribute__((visibility("default")))

static int g_next_mcast_id;

static int new_mcast_id(void)
{
    for (;;) {
        int id = __atomic_add_fetch(&g_next_mcast_id, 1, __ATOMIC_SEQ_CST) & 0x7fffffff;
        if (id != 0)
            return id;
    }
}

/* The destination of a session as an IPv6 socket address (IPv4 as
 * IPv4-mapped) with its port rounded down to even; -1 when it has no IP
 * family, port 0, not room for `span` more ports and the last RTCP port, or
 * (multicast_only) is not a multicast address. */
static int session_dest(const struct sockaddr_in *dest, unsigned int span, int multicast_only,
                        struct sockaddr_in6 *out)
{
    if (!dest)
        return -1;
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    if (dest->sin_family == AF_INET) {
        /* an IPv4 group goes out of the dual-stack socket as IPv4-mapped */
        a.sin6_port = dest->sin_port;
        a.sin6_addr.s6_addr[10] = 0xff;
        a.sin6_addr.s6_addr[11] = 0xff;
        memcpy(&a.sin6_addr.s6_addr[12], &dest->sin_addr, 4);
    } else if (dest->sin_family == AF_INET6) {
        const struct sockaddr_in6 *d6 = (const struct sockaddr_in6 *)dest;
        a.sin6_port = d6->sin6_port;
        a.sin6_addr = d6->sin6_addr;
        a.sin6_scope_id = d6->sin6_scope_id;
    } else {
        return -1;
    }
    if (multicast_only && isMulticast((struct sockaddr_storage *)&a) != 1)
        return -1;
    unsigned port = ntohs(a.sin6_port) & ~1u;
    /* every port of the session, RTCP of the last track included, must exist */
    if (port == 0 || port + span + 1 > 65535)
        return -1;
    a.sin6_port = htons((uint16_t)port);
    if (out)
        *out = a;
    return 0;
}

int rtp_mcast_dest(const struct sockaddr_in *dest, unsigned int span, struct sockaddr_in6 *out)
{
    return session_dest(dest, span, 1, out);
}

/* Called with rtp_sessions_sm4 held. */
static rtp_session_list_item_t *find_by_id(int id)
{
    for (rtp_session_list_item_t *p = rtp_sessions; p; p = p->next)
        if (p->mcast_id == id)
            return p;
    return NULL;
}

rtp_session_list_item_t *rtp_mcast_find(const rtp_media_t *media, const struct sockaddr_in6 *group)
{
    for (rtp_session_list_item_t *p = rtp_sessions; p; p = p->next) {
        if (p->media != media || !p->mcast_id || p->ref_count == 0)
            continue;
        if (!group || (memcmp(&p->session.rtp_endpoint.sa6.sin6_addr, &group->sin6_addr, 16) == 0 &&
                       p->session.rtp_endpoint.sa6.sin6_port == group->sin6_port))
            return p;
    }
    return NULL;
}

static void close_socket(int *s)
{
    if (*s >= 0)
        close(*s);
    *s = -1;
}

unsigned long rtp_preconf_session(void *arg)
{
    rtp_session_list_item_t *si = arg;
    rtp_session_t *st = &si->session;
    time_t last_rtcp_check = time(NULL);
    time_t last_logged = -1;
    for (;;) {
        sem_take(&rtp_sessions_sm4);
        unsigned refs = si->ref_count, active = si->acount;
        /* references of RTSP connections; the application holds at most one */
        unsigned conn_refs = refs - (si->sactive && refs ? 1u : 0u);
        sem_post(&rtp_sessions_sm4);
        if (!rtsp_get_state() && conn_refs > 0) {
            /* The server stops: its connections end within about half a
             * second and drop their references, which they must not do on
             * a freed record. */
            Sleep(50);
            continue;
        }
        if (!rtsp_get_state() || refs == 0) {
            __log_info(NULL, "RTP session '%s': closed", st->name);
            rtp_sessions_list_delete(si);
            /* out of the list: no frame reaches the queue any more */
            rtp_udpq_close(si);
            /* no sender can reach the record from here on */
            close_socket(&st->socket_rtcp);
            close_socket(&st->socket_rtp);
            st->socket_rtcp_out = -1;
            rtp_media_t *media = si->media;
            rtcp_clean_stat(st, "", NULL);
            rtp_check_sessions_4_media(media);
            pthread_mutex_destroy(&st->src_mutex);
            free(si);
            return 0;
        }
        if (active == 0) {
            Sleep(1000);
            continue;
        }
        time_t interval = 15;
        if (rtcp_calc_next_time(st, &interval) == 1) {
            rtcp_send_sr_pkt(si, 0);
            if (interval > 15)
                interval = 15;
            __log_debug(NULL, 0, "RTP session '%s': new interval is %li seconds", st->name, (long)interval);
            last_logged = interval;
        } else {
            if (interval > 15)
                interval = 15;
            if (interval != last_logged) {
                __log_debug(NULL, 0, "RTP session '%s': new interval is %li seconds", st->name, (long)interval);
                last_logged = interval;
            }
        }
        if (st->socket_rtcp >= 0) {
            struct pollfd p = {.fd = st->socket_rtcp, .events = POLLIN};
            int r = poll(&p, 1, 500);
            if (r < 0 && errno != EINTR) {
                __log_error(NULL, "RTP session %s: 'select' returned error: %s", st->name, strerror(errno));
                Sleep(5000);
            } else if (r > 0 && (p.revents & POLLIN)) {
                rtcp_read_packet(si);
            }
        } else {
            Sleep(500);
        }
        time_t now = time(NULL);
        if (last_rtcp_check + 30 < now) {
            clean_member_list(st);
            last_rtcp_check = now;
        }
    }
}

static int init_session(rtp_media_t *media, const struct sockaddr_in *dest, int sactive,
                        rtp_session_list_item_t **rtp_session, int *id)
{
    /* A started session may also send to a single (unicast) receiver, such
     * as a recorder; it then joins no group and uses TTL 0. */
    struct sockaddr_in6 group;
    if (!media || !media->track_name || session_dest(dest, 0, 0, &group) != 0)
        return -22;
    char gtext[64];
    unsigned port = ntohs(group.sin6_port);
    kelto_inet_ntop(AF_INET6, &group.sin6_addr, gtext, sizeof gtext);
    __log_debug(NULL, 0, "rtp_init_session ( '%s', %s:%u", media->track_name, gtext, port);
    rtp_session_list_item_t *si = calloc(1, sizeof *si);
    if (!si) {
        __log_error(NULL, "rtp_init_session(): Can't create new rtp session");
        return -12;
    }
    int ttl = isMulticast((struct sockaddr_storage *)&group) == 1 ? media->mcast_ttl : 0;
    int sr = -1, sc = -1;
    char err[160] = "";
    if (rtp_sock_open_rtp_pair(&sr, &sc, ttl, (const struct sockaddr_in *)&group, err, sizeof err) < 0) {
        __log_error(NULL, "rtp_init_session(): %s", err);
        free(si);
        return -1;
    }
    mt_init(&si->session.src_mutex);
    char name[128];
    snprintf(name, sizeof name, "%s to %s:%u", media->track_name, gtext, port);
    rtcp_clean_stat(&si->session, name, NULL); /* no rate adaptation on multicast */
    si->session.socket_rtp = sr;
    si->session.socket_rtcp = sc;
    si->session.socket_rtcp_out = sc;
    si->session.rtp_endpoint.sa6 = group;
    si->session.rtcp_endpoint.sa6 = group;
    si->session.rtcp_endpoint.sa6.sin6_port = htons((uint16_t)(port | 1));
    si->session.ssrc = (uint32_t)Random();
    si->session.need_key_frame = 1;
    si->media = media;
    si->ref_count = 1;
    if (sactive) {
        si->sactive = 1;
        si->acount = 1;
    }
    if (rtp_udpq_open(si) != 0)
        __log_error(NULL, "rtp_init_session(): no frame queue for '%s'; frames are sent by the frame thread", name);
    si->mcast_id = new_mcast_id();
    if (id)
        *id = si->mcast_id;
    if (rtp_session)
        *rtp_session = si;
    rtp_sessions_list_insert(si);
    HANDLE h = rtsp_create_thread(si, rtp_preconf_session, NULL, RTSP_THR_COMMON);
    if (!h) {
        __log_error(NULL, "rtp_init_session(): can't create thread for new session");
        rtp_sessions_list_delete(si);
        rtp_udpq_close(si);
        close(sr);
        close(sc);
        pthread_mutex_destroy(&si->session.src_mutex);
        free(si);
        if (rtp_session)
            *rtp_session = NULL;
        if (id)
            *id = 0;
        return -1;
    }
    CloseHandle(h);
    __log_info(NULL, "RTP session '%s' started", name);
    return 0;
}

int rtp_init_session(rtp_media_t *media, const struct sockaddr_in *dest, int sactive,
                     rtp_session_list_item_t **rtp_session)
{
    return init_session(media, dest, sactive, rtp_session, NULL);
}

int rtp_start_session(rtp_media_t *media, const struct sockaddr_in *dest, int *id)
{
    if (!media || !media->track_name)
        return -22;
    struct sockaddr_in6 group;
    if (session_dest(dest, 0, 0, &group) != 0)
        return -22;
    /* A session that SETUP made towards the same group is taken over, so
     * the group never gets two senders. */
    sem_take(&rtp_sessions_sm4);
    rtp_session_list_item_t *si = rtp_mcast_find(media, &group);
    if (si && !si->sactive) {
        si->sactive = 1;
        si->acount++;
        si->ref_count++;
        int sid = si->mcast_id;
        __log_info(NULL, "RTP session '%s' taken over as started session", si->session.name);
        sem_post(&rtp_sessions_sm4);
        if (id)
            *id = sid;
        return 0;
    }
    sem_post(&rtp_sessions_sm4);
    int sid = 0;
    int r = init_session(media, (const struct sockaddr_in *)&group, 1, NULL, &sid);
    if (r != 0)
        return r;
    if (!sid)
        return -1;
    if (id)
        *id = sid;
    return 0;
}

int rtp_stop_session(int id)
{
    if (id == 0)
        return -22;
    sem_take(&rtp_sessions_sm4);
    rtp_session_list_item_t *si = find_by_id(id);
    if (!si || !si->sactive) {
        if (si)
            __log_error(NULL, "Trying to stop RTP session that has not been started: %s", si->session.name);
        else
            __log_error(NULL, "Trying to stop RTP session that has not been started: id %i", id);
        sem_post(&rtp_sessions_sm4);
        return -22;
    }
    if (si->acount == 0)
        __log_error(NULL, "RTP session acount is zero: %s", si->session.name);
    else
        si->acount--;
    si->sactive = 0;
    if (si->ref_count == 0)
        __log_error(NULL, "RTP session referece count is zero: %s", si->session.name);
    else
        si->ref_count--;
    sem_post(&rtp_sessions_sm4);
    return 0;
}

static void lock_channel(qvp_url_data_t *d)
{
    while (sem_wait(&d->common.sm) != 0 && errno == EINTR) {
    }
}

static int start_errno(int r)
{
    return r == -22 ? EINVAL : r == -12 ? ENOMEM : errno ? errno : EIO;
}

QVP_EXPORT int qvp_start_rtp_session(int channel, const struct sockaddr_in *pdest)
{
    qvp_url_data_t *d;
    if (qv_get_url(channel, NULL, &d) != 0 || !pdest) {
        errno = EINVAL;
        return -1;
    }
    lock_channel(d);
    if (d->rtp_video_id) {
        sem_post(&d->common.sm);
        errno = EBUSY;
        return -1;
    }
    rtp_media_t *v = &d->media[0], *a = &d->media[1], *e = &d->media[2];
    int audio = d->common.audio_enabled && a->track_name;
    int events = d->common.event_enabled && e->track_name;
    /* The caller's record is only read, and no more than its family holds. */
    struct sockaddr_in6 group;
    if (session_dest(pdest, events ? 4u : audio ? 2u : 0u, 0, &group) != 0) {
        char txt[64];
        unsigned port = 0;
        if (pdest->sin_family == AF_INET || pdest->sin_family == AF_INET6)
            rtp_sock_addr_text(pdest, txt, sizeof txt, &port);
        else
            snprintf(txt, sizeof txt, "family %u", (unsigned)pdest->sin_family);
        __log_error(NULL, "qvp_start_rtp_session ( ch %i ): %s:%u is not a usable destination", channel, txt, port);
        sem_post(&d->common.sm);
        errno = EINVAL;
        return -1;
    }
    unsigned port = ntohs(group.sin6_port);
    int vid = 0, aid = 0, eid = 0;
    int r = rtp_start_session(v, (const struct sockaddr_in *)&group, &vid);
    if (r == 0 && audio) {
        struct sockaddr_in6 g = group;
        g.sin6_port = htons((uint16_t)(port + 2));
        r = rtp_start_session(a, (const struct sockaddr_in *)&g, &aid);
    }
    if (r == 0 && events) {
        struct sockaddr_in6 g = group;
        g.sin6_port = htons((uint16_t)(port + 4));
        r = rtp_start_session(e, (const struct sockaddr_in *)&g, &eid);
    }
    if (r != 0) {
        /* the result of the failed start as it came (-22, -12 or -1) */
        int err = start_errno(r);
        if (vid)
            rtp_stop_session(vid);
        if (aid)
            rtp_stop_session(aid);
        sem_post(&d->common.sm);
        errno = err;
        return r;
    }
    d->rtp_video_id = vid;
    d->rtp_audio_id = aid;
    d->rtp_event_id = eid;
    memset(&d->rtp_video_dest_storage, 0, sizeof d->rtp_video_dest_storage);
    d->rtp_video_dest_6 = group;
    sem_post(&d->common.sm);
    /* the application learns the channel's new session count */
    rtp_check_sessions_4_media(v);
    return 0;
}

QVP_EXPORT int qvp_stop_rtp_session(int channel)
{
    qvp_url_data_t *d;
    if (qv_get_url(channel, NULL, &d) != 0) {
        errno = EINVAL;
        return -1;
    }
    lock_channel(d);
    int r = 0;
    int *ids[3] = {&d->rtp_video_id, &d->rtp_audio_id, &d->rtp_event_id};
    for (int i = 0; i < 3; i++) {
        if (*ids[i])
            r |= rtp_stop_session(*ids[i]);
        *ids[i] = 0;
    }
    sem_post(&d->common.sm);
    if (r != 0)
        errno = EINVAL;
    return r;
}
