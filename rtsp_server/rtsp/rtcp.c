/* RTCP state of an RTP session. This build keeps the sending statistics that
 * sender reports are made from; report sending and receiver-report parsing
 * belong to the RTCP module of the RTCP/multicast work and plug in here
 * (rtcp_calc_next_time, rtcp_send_sr_pkt, rtcp_parse, rtcp_analyze_rr). */
#define _GNU_SOURCE
#include "rtsp_int.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#define NTP_OFFSET 2208988800UL

typedef struct source_item_s {
    uint32_t ssrc;
    struct source_item_s *next;
    time_t time2delete;
} source_item_t;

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

void rtcp_update_stat_after_send(rtp_session_t *st, const unsigned long bitrate, const uint32_t data_size,
                                 const uint32_t rtp_timestamp)
{
    if (rtp_timestamp) {
        struct timeval now;
        gettimeofday(&now, NULL);
        st->t_rtp = rtp_timestamp;
        st->tv_rtp.tv_sec = (time_t)((unsigned long)now.tv_sec + NTP_OFFSET);
        st->tv_rtp.tv_usec = now.tv_usec;
    }
    st->rtcp_bw = (int)(((uint32_t)bitrate << 7) >> 4);
    st->n_rtp_pkt++;
    st->rtp_size += data_size;
    st->we_sent = 1;
}

int rtcp_calc_next_time(rtp_session_t *st, time_t *interval)
{
    if (interval)
        *interval = 15;
    return 0;
}

void rtcp_send_sr_pkt(rtp_session_list_item_t *si, const int bye)
{
}

int rtcp_read_packet(rtp_session_list_item_t *rtp_s)
{
    unsigned char buf[1024];
    ssize_t n = recv(rtp_s->session.socket_rtcp, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN ? 0 : (int)n;
    if (n == 0)
        return 0;
    return rtcp_parse(rtp_s, NULL, buf, (unsigned)n);
}

int rtcp_parse(rtp_session_list_item_t *rtp_s, rtsp_srv_session_t *rtsp_session, uint8_t *pkt,
               const unsigned int pkt_size)
{
    if (!rtp_s)
        return -1;
    return 0;
}

void clean_member_list(rtp_session_t *st)
{
}

void rtcp_analyze_rr(rtp_session_list_item_t *rtp_s, struct source_item_s *member, struct rtcp_cnv_rr_s *rr,
                     struct timeval now, rtsp_srv_session_t *session)
{
}
