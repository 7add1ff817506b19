/* SETUP: the client's transport wishes and the RTP session that carries one
 * track to the client. */
#define _GNU_SOURCE
#include "rtsp_int.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

/* One transport of the client's list (RFC 2326 12.39: comma-separated, in
 * the client's order of preference). */
typedef struct {
    /* The two flags are set when "multicast" or "/TCP" appears anywhere within this spec, compared
       without case; a and b hold the first and second number of interleaved= or client_port=, and
       has_b is set only when a second number parsed. */
    int multicast, tcp;
    int has_interleaved, has_client_port;
    long a, b;
    int has_b;
} transport_spec_t;

/* Transports after the eighth in the header are never looked at. */
#define MAX_SPECS 8

/* A number as a C integer with automatic base, like strtol(.., 0). */
static const char *read_number(const char *p, const char *end, long *v, int *ok)
{
    /* The header text is not NUL-terminated at end, so up to 31 number-like characters are copied
       out before strtol reads them; "8000-8001" is copied whole, strtol stops at the '-', and the
       returned pointer is p+4. */
    char tmp[32];
    size_t l = 0;
    while (p + l < end && l < sizeof tmp - 1 && (p[l] == 'x' || p[l] == 'X' || p[l] == '-' || p[l] == '+' ||
                                                 (p[l] >= '0' && p[l] <= '9') || (p[l] >= 'a' && p[l] <= 'f') ||
                                                 (p[l] >= 'A' && p[l] <= 'F')))
        l++;
    memcpy(tmp, p, l);
    tmp[l] = 0;
    char *e = NULL;
    /* Cleared so that ok reflects an ERANGE from this strtol alone. */
    errno = 0;
    long r = strtol(tmp, &e, 0);
    *ok = e != tmp && errno == 0;
    *v = *ok ? r : 0;
    /* When nothing parsed, e equals tmp and p comes back unchanged. */
    return p + (e ? (size_t)(e - tmp) : 0);
}

/* Case-insensitive search confined to [p, end): a match must fit wholly before end, so no byte
   past end is compared. */
static const char *find_in(const char *p, const char *end, const char *what)
{
    size_t wl = strlen(what);
    for (; p + wl <= end; p++)
        if (strncasecmp(p, what, wl) == 0)
            return p;
    return NULL;
}

/* Reads "a" or "a-b". The second number is tried only when the first parsed and is followed
   directly by '-': "2-3" gives a=2, b=3, has_b=1, while "5000" gives has_b=0 and b=0. */
static void read_pair(const char *p, const char *end, transport_spec_t *t)
{
    int ok = 0;
    p = read_number(p, end, &t->a, &ok);
    t->has_b = 0;
    t->b = 0;
    if (ok && p < end && *p == '-') {
        int ok2 = 0;
        read_number(p + 1, end, &t->b, &ok2);
        t->has_b = ok2;
    }
}

/* Accepts "Transport:" only at the start of the request or of a line, so the same text inside
   another header's value is skipped. Returns -1 without such a header, otherwise the number of
   comma-separated specs read, at most max. */
static int parse_specs(const char *request, transport_spec_t *specs, int max)
{
    const char *h = request;
    while ((h = strcasestr(h, "Transport:")) != NULL) {
        if (h == request || h[-1] == '\n')
            break;
        h++;
    }
    if (!h)
        return -1;
    /* Skips the ten characters of "Transport:". */
    h += 10;
    const char *eol = h + strcspn(h, "\r\n");
    int n = 0;
    while (h < eol && n < max) {
        const char *e = memchr(h, ',', (size_t)(eol - h));
        if (!e)
            e = eol;
        transport_spec_t *t = &specs[n];
        memset(t, 0, sizeof *t);
        t->multicast = find_in(h, e, "multicast") != NULL;
        t->tcp = find_in(h, e, "/TCP") != NULL;
        const char *q;
        if ((q = find_in(h, e, "interleaved=")) != NULL) {
            t->has_interleaved = 1;
            read_pair(q + 12, e, t);
        } else if ((q = find_in(h, e, "client_port=")) != NULL) {
            t->has_client_port = 1;
            read_pair(q + 12, e, t);
        }
        n++;
        /* After the last spec e is eol, so h passes eol and the loop ends. */
        h = e + 1;
    }
    return n;
}

/* out stays all zero unless the header is found. The first spec without "multicast" supplies the
   unicast fields. For "RTP/AVP;multicast, RTP/AVP;unicast;client_port=5000-5001" the result is
   multicast=1, other_unicast=1, client_port=1, a=5000, b=5001. */
void rtsp_parse_transport(const char *request, rtsp_transport_t *out)
{
    memset(out, 0, sizeof *out);
    transport_spec_t specs[MAX_SPECS];
    int n = parse_specs(request, specs, MAX_SPECS);
    if (n < 0)
        return;
    out->present = 1;
    for (int i = 0; i < n; i++) {
        if (specs[i].multicast) {
            /* multicast is chosen when the client prefers it (lists it
             * first); a later unicast transport is the fall-back */
            if (i == 0)
                out->multicast = 1;
            continue;
        }
        out->interleaved = specs[i].has_interleaved;
        out->client_port = specs[i].has_client_port;
        out->a = specs[i].a;
        out->b = specs[i].b;
        out->has_b = specs[i].has_b;
        out->other_unicast = 1;
        return;
    }
}

void rtp_session_free(rtp_session_list_item_t *si)
{
    if (!si)
        return;
    rtp_udpq_close(si);
    /* Interleaved sessions use the RTSP connection's own sockets (see rtsp_setup_session), so only
       UDP sockets are closed here. */
    if (!si->interleaved) {
        if (si->session.socket_rtp >= 0)
            close(si->session.socket_rtp);
        if (si->session.socket_rtcp >= 0)
            close(si->session.socket_rtcp);
    }
    rtcp_clean_stat(&si->session, NULL, NULL);
    pthread_mutex_destroy(&si->session.src_mutex);
    free(si);
}

/* Yields the media destination's port in host order; a zero port or a family other than IPv4/IPv6
   counts as none. */
static int has_local_port(const rtp_media_t *m, uint16_t *port)
{
    if (m->destination_.ss_family == AF_INET) {
        *port = ntohs(m->destination.sin_port);
        return *port != 0;
    }
    if (m->destination_.ss_family == AF_INET6) {
        *port = ntohs(m->destination_6.sin6_port);
        return *port != 0;
    }
    return 0;
}

/* Joins the track's running multicast session or starts one towards the
 * track's configured group, and answers with the group, ports, TTL and SSRC.
 * 0: session stored; -2: failure answered; -1: the track has no multicast
 * destination (nothing answered). */
static int setup_multicast(rtsp_conn_t *c, rtp_media_t *media, int Seq, char *response, int *sendsize,
                           rtp_session_list_item_t **rtp_session)
{
    rtsp_srv_session_t *s = c->s;
    /* Value 2 marks the multicast path; bit 1, set by the interleaved path, is cleared. */
    c->s->connection_mode = (c->s->connection_mode & 4) | 2; /* a tunnel stays a tunnel */
    /* Finding a running session and taking a reference happen under one hold of the list lock. */
    sem_take(&rtp_sessions_sm4);
    rtp_session_list_item_t *si = rtp_mcast_find(media, NULL);
    if (si) {
        si->ref_count++;
        __log_info(NULL, "Multicast RTP session %s is attached, ref_count=%u", si->session.name, si->ref_count);
    }
    sem_post(&rtp_sessions_sm4);
    if (!si) {
        struct sockaddr_in6 group;
        if (rtp_mcast_dest(&media->destination, 0, &group) != 0) {
            char dst[64];
            unsigned dport;
            rtp_sock_addr_text(&media->destination_, dst, sizeof dst, &dport);
            __log_info(NULL,
                       "RTSP session %i: client requests multicast transport but media '%s' does not support it "
                       "(destination %s:%u)",
                       s->session_id, media->track_name, dst, dport);
            /* Only the tunnel bit is kept and nothing is answered, so the caller can fall back to
               unicast. */
            s->connection_mode &= 4;
            return -1;
        }
        if (rtp_init_session(media, (const struct sockaddr_in *)&group, 0, &si) != 0 || !si) {
            __log_error(NULL, "RTSP session %i failed to init multicast RTP", s->session_id);
            *sendsize = snprintf(response, 1024, "RTSP/1.0 500 Internal Server Error\r\nCSeq: %d\r\nSession: %d\r\n\r\n",
                                 Seq, s->session_id);
            return -2;
        }
    }
    /* The connection holds a reference: the record stays while it is read. */
    char group_text[64];
    unsigned port;
    rtp_sock_addr_text(&si->session.rtp_endpoint, group_text, sizeof group_text, &port);
    /* A response already built by the caller (sendsize > 0) is left as it is; the RTP port and the
       next one form the advertised pair. */
    if (*sendsize <= 0)
        *sendsize = snprintf(response, RTSP_RESP_SIZE,
                             "RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %d\r\nTransport: "
                             "RTP/AVP;multicast;destination=%s;port=%u-%u;ttl=%u;ssrc=%08x\r\n\r\n",
                             Seq, s->session_id, group_text, port, port + 1, (unsigned)media->mcast_ttl,
                             ntohl(si->session.ssrc));
    *rtp_session = si;
    return 0;
}

int rtsp_setup_session(char *buff, rtsp_conn_t *c, rtp_media_t *media, unsigned int track_num, int Seq,
                       char *response, int *sendsize, rtp_session_list_item_t **rtp_session)
{
    rtsp_srv_session_t *s = c->s;
    const size_t rsz = RTSP_RESP_SIZE;
    /* The track name must occur somewhere in the request text; otherwise -1 with no response
       written. */
    if (!media->build_sdp || !media->track_name || !strstr(buff, media->track_name))
        return -1;

    rtsp_transport_t tr;
    rtsp_parse_transport(buff, &tr);
    int interleaved;
    /* Default interleaved channels are 2n and 2n+1: track 1 uses 2 and 3. */
    long ch_a = 2L * track_num, ch_b = 2L * track_num + 1;
    uint16_t cport_a = 0, cport_b = 0;
    if (tr.present && tr.multicast) {
        int r = setup_multicast(c, media, Seq, response, sendsize, rtp_session);
        /* 0 means joined; -2 had a 500 written and is reported as -1; -1 falls through to the
           checks below. */
        if (r == 0 || r == -2)
            return r == 0 ? 0 : -1;
        /* the track has no multicast destination */
        if (!tr.other_unicast) {
            *sendsize = snprintf(response, rsz, "RTSP/1.0 503 Service Unavailable\r\nCSeq: %d\r\nSession: %d\r\n\r\n",
                                 Seq, s->session_id);
            return -1;
        }
        /* the client offered unicast as well: that is what it gets */
    }
    /* Checked before narrowing to 16 bits: client_port=70000 gets 400 instead of becoming port
       4464. */
    if (tr.present && tr.client_port && !tr.interleaved &&
        (tr.a < 0 || tr.a > 65535 || (tr.has_b && (tr.b < 0 || tr.b > 65535)))) {
        /* a port that does not exist is refused, never wrapped into one that does */
        *sendsize = snprintf(response, rsz, "RTSP/1.0 400 Bad Request\r\nCSeq: %d\r\nSession: %d\r\n\r\n", Seq,
                             s->session_id);
        return -1;
    }
    /* UDP needs two non-zero ports; a single port, port 0, TCP or no header falls back to
       interleaving on the RTSP connection, e.g. "client_port=5000" alone gives channels 2n and
       2n+1. */
    if (tr.present && tr.client_port && !tr.interleaved && tr.has_b && (uint16_t)tr.a && (uint16_t)tr.b) {
        interleaved = 0;
        cport_a = (uint16_t)tr.a;
        cport_b = (uint16_t)tr.b;
    } else {
        interleaved = 1;
        if (tr.present && tr.interleaved) {
            ch_a = tr.a;
            /* "interleaved=4" without a second channel gives channels 4 and 0; each must fit in a
               byte. */
            ch_b = tr.has_b ? tr.b : 0;
            if (ch_a < 0 || ch_a > 255 || ch_b < 0 || ch_b > 255) {
                *sendsize = snprintf(response, rsz, "RTSP/1.0 400 Bad Request\r\nCSeq: %d\r\nSession: %d\r\n\r\n",
                                     Seq, s->session_id);
                return -1;
            }
        }
    }

    /* interleaved packets wait in the connection's queue, sized by what is
     * queued: the record carries no ring */
    rtp_session_list_item_t *si = calloc(1, sizeof *si);
    if (!si) {
        __log_error(NULL, "RTSP session %i: Can't create new rtp session", s->session_id);
        *sendsize = snprintf(response, rsz, "RTSP/1.0 500 Internal Server Error\r\nCSeq: %d\r\nSession: %d\r\n\r\n",
                             Seq, s->session_id);
        return -1;
    }
    si->interleaved = interleaved;
    /* the RTCP state is reset first: it covers the whole session record */
    mt_init(&si->session.src_mutex);
    char cname[64];
    unsigned cp;
    rtp_sock_addr_text(&s->client, cname, sizeof cname, &cp);
    char name[128];
    snprintf(name, sizeof name, "%s for %s:%u", media->track_name, cname, cp);
    /* The name reads "<track> for <client address>:<client port>", cut to 127 characters. */
    rtcp_clean_stat(&si->session, name, rtcp_analyze_rr);
    unsigned local_port = 0;
    if (interleaved) {
        __log_info(NULL, "RTSP session %i: use RTSP interleaving connection for RTP", s->session_id);
        s->connection_mode |= 1;
        /* The tunnel's data socket, when there is one, carries RTP and outgoing RTCP; the
           interface socket is the RTCP socket. */
        int data = s->data_socket >= 0 ? s->data_socket : s->interface_socket;
        si->session.socket_rtp = data;
        si->session.socket_rtcp = s->interface_socket;
        si->session.socket_rtcp_out = data;
    } else {
        s->connection_mode &= 4; /* a tunnel stays a tunnel */
        int sr = -1, sc = -1;
        char err[160] = "";
        uint16_t lp = 0;
        struct sockaddr_in6 want;
        const struct sockaddr_in *dst = NULL;
        /* A port configured for the track is bound on the IPv6 any-address; otherwise dst stays
           NULL for the opener. */
        if (has_local_port(media, &lp)) {
            memset(&want, 0, sizeof want);
            want.sin6_family = AF_INET6;
            want.sin6_addr = in6addr_any;
            want.sin6_port = htons(lp);
            dst = (const struct sockaddr_in *)&want;
        }
        rtsp_sockaddr_t to = s->client;
        to.sa6.sin6_port = htons(cport_a); /* at the same place in both families */
        int port = rtp_sock_open_unicast_pair(&sr, &sc, dst, &to.ss, &si->rtp_connected, err, sizeof err);
        if (port < 0) {
            __log_error(NULL, "RTSP session %i: %s", s->session_id, err);
            *sendsize = snprintf(response, rsz,
                                 "RTSP/1.0 500 Internal Server Error\r\nCSeq: %d\r\nSession: %d\r\n\r\n", Seq,
                                 s->session_id);
            /* The record was never listed, so it is released here directly. */
            pthread_mutex_destroy(&si->session.src_mutex);
            free(si);
            return -1;
        }
        local_port = (unsigned)port;
        __log_info(NULL, "RTSP session %i: use unicast UDP connection for RTP (ports %u-%u)", s->session_id,
                   local_port, local_port + 1);
        si->session.socket_rtp = sr;
        si->session.socket_rtcp = sc;
        si->session.socket_rtcp_out = sc;
    }
    si->session.rtp_endpoint = s->client;
    si->session.rtcp_endpoint = s->client;
    /* UDP packets go to the client's address with the two ports it named; interleaved ones carry
       the byte-sized channel numbers checked above. */
    if (!interleaved) {
        si->session.rtp_endpoint.sa6.sin6_port = htons(cport_a);
        si->session.rtcp_endpoint.sa6.sin6_port = htons(cport_b);
    } else {
        si->session.channel_rtp = (uint8_t)ch_a;
        si->session.channel_rtcp = (uint8_t)ch_b;
    }
    si->session.need_key_frame = 1;
    /* The send buffer is set only on a UDP socket the session owns; a failure is logged and the
       setup goes on. */
    if (rtsp_max_sndbuf > 0 && !interleaved &&
        setsockopt(si->session.socket_rtp, SOL_SOCKET, SO_SNDBUF, &rtsp_max_sndbuf, sizeof rtsp_max_sndbuf) != 0)
        __log_error(NULL, "RTSP session %i: can't set send socket buffer size to %i", s->session_id, rtsp_max_sndbuf);
    si->session.ssrc = (uint32_t)Random();
    si->media = media;
    /* The owning connection holds the first reference. */
    si->rtsp_owner = c->item;
    si->ref_count = 1;
    /* A missing frame queue is not fatal: the log says frames go through the frame thread instead. */
    if (!interleaved && rtp_udpq_open(si) != 0)
        __log_error(NULL, "RTSP session %i: no frame queue for '%s'; frames are sent by the frame thread",
                    s->session_id, si->session.name);
    /* The record is listed before the answer is built, so the session exists once the 200 reaches
       the client. */
    rtp_sessions_list_insert(si);
    if (*sendsize <= 0) {
        if (!interleaved)
            *sendsize = snprintf(response, rsz,
                                 "RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %d\r\nTransport: "
                                 "RTP/AVP;unicast;server_port=%u-%u;client_port=%u-%u;ssrc=%08x\r\n\r\n",
                                 Seq, s->session_id, local_port, local_port + 1, (unsigned)cport_a,
                                 (unsigned)cport_b, ntohl(si->session.ssrc));
        else
            *sendsize = snprintf(response, rsz,
                                 "RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %d\r\nTransport: "
                                 "RTP/AVP/TCP;unicast;interleaved=%u-%u\r\n\r\n",
                                 Seq, s->session_id, (unsigned)ch_a, (unsigned)ch_b);
    }
    *rtp_session = si;
    return 0;
}
