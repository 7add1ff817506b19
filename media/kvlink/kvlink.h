// RTSP client library (kvlink): the receive side that the RTSP server library
// drives for the audio back-channel. The records are in kvlink_records.h; the
// thread routines, the SDP parser and rtsp_debug are exported by name.
#pragma once

#include "kvlink_records.h"

extern "C" {
unsigned long RTPThread(void *session);
unsigned long RTCPThread(void *session);
unsigned long BackRecvRTSPThread(void *session);
int rtsp_debug(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
psdp_desc_t sdp_desc_parse(char *text);
void sdp_desc_free(psdp_desc_t desc);
}

// Packet readers: frame length in buff, 0 (no frame yet), or -1.
int get_rtp_packet(rtsp_session_t *st, unsigned *ts, unsigned *seq, int *marker);
int get_rtp_packet_bchnl(rtsp_session_t *st, unsigned *ts, unsigned *seq, int *marker);
int get_rtcp_packet(rtsp_session_t *st, rtcp_trans_info_t *tr);
int is_valid_rtcp(const char *buf, unsigned len);
uint64_t get_ntp_time(rtsp_session_t *st, unsigned ts, uint64_t *out);

// RTCP builders (bytes written) and statistics.
int add_rr_packet(char *buf, unsigned ssrc, rtcp_trans_info_t *tr);
int add_sdes_paket(char *buf, unsigned ssrc, const char *cname);
int add_bye_paket(char *buf, unsigned ssrc);
unsigned calc_lost_frac(rtcp_trans_info_t *tr);
unsigned calc_lost_count(const rtcp_trans_info_t *tr);

// Depacketisers: frame length in buff, or 0 while no frame is complete.
int rtp_make_frame(rtsp_session_t *st, const char *packet, int packet_len, int header_len);
int aac_make_frame(rtsp_session_t *st, const char *au_section, unsigned len);
int adts_get_sampling_rate_index(const char *rtpmap);
int adts_get_chanel_cfg(const char *rtpmap);
int adts_get_profile(const char *fmtp);
