/* RTCP records shared by the RTCP module and the receiver-report analysis. */
#ifndef RTSP_RTCP_H
#define RTSP_RTCP_H

#include "rtsp_int.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { RTCP_SR = 200, RTCP_RR = 201, RTCP_SDES = 202, RTCP_BYE = 203, RTCP_APP = 204 };

/* SDES item types (RFC 3550, 6.5). */
typedef enum {
    RTCP_SDES_END = 0,
    RTCP_SDES_CNAME = 1,
    RTCP_SDES_NAME = 2,
    RTCP_SDES_EMAIL = 3,
    RTCP_SDES_PHONE = 4,
    RTCP_SDES_LOC = 5,
    RTCP_SDES_TOOL = 6,
    RTCP_SDES_NOTE = 7,
    RTCP_SDES_PRIV = 8
} rtcp_sdes_type_t;

/* The records of a received compound packet, decoded from its bytes (the
 * packet is never overlaid: its fields are read with explicit lengths). */
typedef struct rtcp_common_s {
    unsigned version; /* 2 */
    unsigned p;       /* padding */
    unsigned count;   /* report or source count */
    unsigned pt;      /* packet type */
    size_t length;    /* of the whole packet in bytes (header included) */
} rtcp_common_t;

/* One reception report block. */
typedef struct rtcp_rr_s {
    uint32_t ssrc; /* wire order */
    unsigned fraction;
    int lost; /* cumulative, sign-extended from 24 bits */
    uint32_t last_seq, jitter, lsr, dlsr;
} rtcp_rr_t;

/* One SDES item: its text stays in the packet. */
typedef struct rtcp_sdes_item_s {
    rtcp_sdes_type_t type;
    uint8_t length;
    const uint8_t *data;
} rtcp_sdes_item_t;

/* One SDES chunk: its source and where its items start. */
typedef struct rtcp_sdes_s {
    uint32_t src; /* wire order */
    size_t items; /* offset of the first item in the packet */
} rtcp_sdes_t;

/* One packet of a compound packet. */
typedef struct rtcp_s {
    rtcp_common_t common;
    const uint8_t *data; /* the packet, header included */
} rtcp_t;

/* Reads the packet at p (at least 4 bytes) into r. */
void rtcp_read(const uint8_t *p, rtcp_t *r);
/* Reads the 24-byte report block at p. */
void rtcp_read_rr(const uint8_t *p, rtcp_rr_t *b);
/* The item at offset off of an SDES packet of len bytes; 0, or -1 when it
 * would pass the packet's end (an END item has length 0 and no data). */
int rtcp_read_sdes_item(const uint8_t *p, size_t len, size_t off, rtcp_sdes_item_t *item);

/* NTP seconds (since 1900, 32 bits) of a time of the system clock; *frac
 * (when not NULL) = its fraction with a resolution of 1/1,024 s in the top
 * bits of the 32-bit NTP fraction. */
uint32_t timeval_2_ntp(const struct timeval *tv, uint32_t *frac);
/* The middle 32 bits of an NTP time (16 bits of seconds, 16 of fraction). */
uint32_t ntp_2_32bit(uint32_t sec, uint32_t frac);
/* x - y of two middle-32 values as a time; -1 when x < y (result zero). */
int ntp32_subtract(uint32_t x, uint32_t y, struct timeval *result);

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
