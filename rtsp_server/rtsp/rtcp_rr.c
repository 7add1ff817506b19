/* Receiver-report analysis: condenses the reports of all clients of a track
 * into packets in flight, round-trip time and loss, and, when the
 * application gave both bit-rate callbacks, asks for a higher or lower video
 * bit rate, always within the track's [minimum, maximum]. */
#define _GNU_SOURCE
#include "rtcp.h"

#include <stdio.h>
#include <string.h>

/* Folds one member's report into the running worst case: packets in flight (the newest sent
   sequence minus the member's last received sequence, in 16-bit arithmetic so a wrap still counts,
   e.g. 5 - 65533 gives 8), the longest round trip and the largest fraction-lost byte. */
static void fold_member(const source_item_t *m, uint16_t curr_seq, int use_own_seq, uint32_t *delay,
                        struct timeval *rtt, unsigned *loss)
{
    /* Members of the reporting session are measured against the sequence just reported, and
       members of other sessions against the curr_seq of their own last report. */
    uint16_t ref = use_own_seq ? m->rr.curr_seq : curr_seq;
    uint32_t d = (uint32_t)(uint16_t)(ref - (uint16_t)m->rr.last_seq);
    if (d > *delay)
        *delay = d;
    if (timercmp(&m->rr.rtt, rtt, >))
        *rtt = m->rr.rtt;
    if (m->rr.fraction > *loss)
        *loss = m->rr.fraction;
}

/* The figure clamped into the track's bounds (a bound of 0 is no bound). */
static long clamp_rate(long v, long min, long max)
{
    /* The maximum is applied before the minimum, so when min exceeds max the minimum wins. */
    if (max > 0 && v > max)
        v = max;
    if (v < min)
        v = min;
    return v;
}

/* Takes the worst delay, round trip and loss over every client of the track, may move the bit
   rate, then stores delay and round trip in the media, updates the reporter's average delay and
   hands the report to the statistics callback. */
void rtcp_analyze_rr(rtp_session_list_item_t *rtp_s, struct source_item_s *curr, struct rtcp_cnv_rr_s *rr,
                     struct timeval now, rtsp_srv_session_t *session)
{
    if (!session || !rtp_s || !curr || !rr || !rtp_s->media)
        return;
    rtp_media_t *media = rtp_s->media;
    uint32_t delay = (uint32_t)(uint16_t)(rr->curr_seq - (uint16_t)rr->last_seq);
    struct timeval rtt = rr->rtt;
    unsigned loss = rr->fraction; /* the fraction-lost byte, 0 to 255 */

    /* The list semaphore is held across both walks, and each session's source mutex only while its
       own list is read. */
    sem_take(&rtp_sessions_sm4);
    pthread_mutex_lock(&rtp_s->session.src_mutex);
    for (source_item_t *m = rtp_s->session.sources; m; m = m->next)
        if (m != curr)
            fold_member(m, rr->curr_seq, 0, &delay, &rtt, &loss);
    pthread_mutex_unlock(&rtp_s->session.src_mutex);
    /* Other sessions that stream the same media share its encoder, so their clients count too. */
    for (rtp_session_list_item_t *o = rtp_sessions; o; o = o->next) {
        if (o == rtp_s || o->media != media)
            continue;
        pthread_mutex_lock(&o->session.src_mutex);
        for (source_item_t *m = o->session.sources; m; m = m->next)
            fold_member(m, 0, 1, &delay, &rtt, &loss);
        pthread_mutex_unlock(&o->session.src_mutex);
    }
    sem_post(&rtp_sessions_sm4);

    /* p and avd come from the member's previous report; p of 0 means there is none, and no packet
       count or in-flight change can be derived. */
    uint16_t p = curr->rr.curr_seq;
    int avd = curr->rr.avg_delay;
    if (media->change_bit_rate && media->current_bit_rate) {
        long cur = media->current_bit_rate(media->bit_rate_ctx);
        long max = (long)media->max_bit_rate, min = (long)media->min_bit_rate;
        struct timeval since;
        timersub(&now, &media->last_br_change, &since);
        uint32_t prev = media->delay;
        int pkts = 0, cddf = 0;
        if (p) {
            pkts = (uint16_t)(rr->curr_seq - p);
            /* change of the member's packets in flight since its last report */
            cddf = (int)(int16_t)(uint16_t)((uint16_t)curr->rr.last_seq - p) +
                   (int)(int16_t)(uint16_t)(rr->curr_seq - (uint16_t)rr->last_seq);
        }
        __log_debug(NULL, 0,
                    "RTP session '%s', media '%s': frac %u, delay %u->%u, diff %li(%li-%li), rtt %li, cddf %i, pkts %i, "
                    "avd %i\n",
                    rtp_s->session.name, media->track_name ? media->track_name : "", loss, prev, delay,
                    (long)delay - (long)prev, (long)delay, (long)prev, (long)rtt.tv_sec, cddf, pkts, avd);
        long nw = -1;
        /* Raise only when nothing got worse and the last change is older than about four round
           trips plus one second: a round trip of 0.6 s gives 0 + 2 + 1, so since must pass 3 s. */
        if (delay <= prev && loss == 0 && cddf < pkts / 2 &&
            since.tv_sec > 4 * rtt.tv_sec + rtt.tv_usec / 250000 + 1 && cur < max) {
            if (avd == 0) {
                nw = cur + (delay == 0 ? max / 8 : max / 32);
            } else if ((uint32_t)avd < delay) {
                nw = cur + max / 32;
            } else {
                long lo = cur / 8192 < max / 32768 ? cur / 8192 : max / 32768;
                long hi = cur / 4096 < max / 8192 ? cur / 4096 : max / 8192;
                /* Step in KiB, interpolated between lo and hi by how far delay sits below the
                   average: cur 2,097,152 and max 4,194,304 give lo 128 and hi 512; avd 100 and
                   delay 50 give 320, so cur grows by 327,680. */
                long step = (long)((double)lo + (double)(avd - (long)delay) * (double)(hi - lo) / avd);
                nw = cur + step * 1024;
            }
            nw = clamp_rate(nw, min, max);
            __log_info(NULL, "RTP session '%s', media '%s': increase bit rate to %li", rtp_s->session.name,
                       media->track_name ? media->track_name : "", nw);
        } else if ((long)delay - (long)prev > 5 && since.tv_sec > rtt.tv_sec + 1 && cur > min) {
            long curK = cur / 1024, minK = min / 1024;
            if (loss > 0) {
                /* the fraction-lost byte taken as it is against 100; above
                 * 100 the figure falls below the minimum and is clamped */
                nw = (long)((double)minK + (100.0 - loss) * (double)(curK - minK) / 100.0) * 1024;
            } else if (p == 0) {
                nw = (cur - max / 16) / 1024 * 1024;
            } else {
                long h = pkts / 2;
                /* The more the in-flight count grew against half of the packets sent, the closer
                   the rate goes to the minimum; a growth of h or more falls to it or below and is
                   clamped. */
                long newK = h == 0 ? minK : minK + (h - cddf) * (curK - minK) / h;
                nw = newK * 1024;
            }
            nw = clamp_rate(nw, min, max);
            __log_info(NULL, "RTP session '%s', media '%s': decrease bit rate to %li", rtp_s->session.name,
                       media->track_name ? media->track_name : "", nw);
        }
        /* The callback is called only for a real change, and only then does the time of the last
           change move. */
        if (nw >= 0 && nw != cur) {
            media->change_bit_rate((int)nw, media->bit_rate_ctx);
            media->last_br_change = now;
        }
    }
    media->delay = delay;
    media->rtt = rtt;
    /* Running average of three parts old to one part new: avd 100 and delay 20 give 80. */
    rr->avg_delay = (int)((3u * (unsigned)avd + delay) / 4u);
    rtsp_session_statistics_fn stat = __atomic_load_n(&rtsp_session_statistics_cb, __ATOMIC_ACQUIRE);
    if (stat)
        stat(media, session->remote_ip, rtp_s->session.ssrc, rr);
}
