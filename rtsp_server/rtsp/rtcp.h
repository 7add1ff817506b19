/* RTCP records shared by the RTCP module and the receiver-report analysis. */
#ifndef RTSP_RTCP_H
#define RTSP_RTCP_H

#include "rtsp_int.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { RTCP_SR = 200, RTCP_RR = 201, RTCP_SDES = 202, RTCP_BYE = 203, RTCP_APP = 204 };

typedef struct rtcp_cnv_rr_s {
    uint8_t fraction;
    int lost;
    uint32_t last_seq;
    uint32_t jitter;
    uint32_t lsr;
    uint32_t dlsr;
    struct timeval rtt;
    uint16_t curr_seq;
    int avg_delay;
} rtcp_cnv_rr_t;

typedef struct source_item_s {
    uint32_t ssrc;
    struct source_item_s *next;
    time_t time2delete;
    rtcp_cnv_rr_t rr;
} source_item_t;

source_item_t *find_member(rtp_session_t *rtcp_stat, uint32_t src, int key2insert);
int timeval_subtract(struct timeval *result, struct timeval *x, struct timeval *y);
/* Builds the SR + SDES (+ BYE) compound packet of a session into buf;
 * its length, or 0 when it does not fit. */
size_t rtcp_build_sr(rtp_session_t *st, const struct timeval *ntp_now, int bye, uint8_t *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
