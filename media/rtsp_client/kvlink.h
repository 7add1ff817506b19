/* kvlink: the RTSP client stream library of the camera application.
 *
 * It receives RTP media from an RTSP server (UDP, interleaved in the RTSP
 * connection, or tunnelled in HTTP), rebuilds whole frames and hands each to a
 * callback, keeps RTCP receiver statistics and reports, parses SDP, and sends
 * audio back to a server (back-channel). The caller makes the records, runs
 * the RTSP dialogue and starts the threads; librtspsrv binds RTPThread,
 * RTCPThread, BackRecvRTSPThread, rtsp_debug, sdp_desc_parse and sdp_desc_free
 * by name for its audio back-channel.
 *
 * Stopping: clear `started` of a stream (and `bContinue` of its connection),
 * then join the thread handles with WaitForSingleObject. Every wait of the
 * threads is bounded (at most about 1 s), so they end by themselves; they
 * never need to be cancelled. */
#ifndef KVLINK_H
#define KVLINK_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "ring_buffer.h"
#include "rtsp_port.h"
#ifdef __cplusplus
#include "kvlink_depack.h" /* codec codes, ADTS tables, rtp_make_frame */
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef BOOL
typedef int BOOL;
#endif
typedef unsigned char BYTE;
typedef unsigned long DWORD;

#define KVLINK_BUFF_SIZE 1048576
#define KVLINK_ABUFF_SIZE 5120
#define KVLINK_RESP_BUFFER_SIZE 8192
#define KVLINK_MAX_STREAMS 10
/* status of a stream while it is played (received); -12 bound, -13 stopped */
#define KVLINK_STATUS_PLAYING (-14)

/* ------------------------------------------------------------------ lists */
typedef struct _ITEM {
    void *pItem;
    struct _ITEM *pNext;
} ITEM;

typedef struct _LIST {
    ITEM *pFirst;
    ITEM *pTemp;
    CRITICAL_SECTION crit_sec;
} LIST;

LIST *kvlink_list_create(void);
void kvlink_list_delete(LIST *list);
void kvlink_list_lock(LIST *list);
void kvlink_list_unlock(LIST *list);
int kvlink_list_count(LIST *list);
int kvlink_list_add(LIST *list, void *value);
int kvlink_list_remove(LIST *list, void *value);
void *kvlink_list_find(LIST *list, void *value);
ITEM *kvlink_list_get_first(LIST *list);
ITEM *kvlink_list_get_next(ITEM *item);

/* -------------------------------------------------------------------- SDP */
/* codec codes (sub_type): KVLINK_SUB_* of kvlink_depack.h; -1 unknown */

typedef struct _sdp_stream {
    int stream_id;
    int mediatype; /* 0 video, 1 audio */
    int rate;      /* clock rate */
    int sub_type;  /* codec code */
    int payload_type;
    char *rtpmap;
    int rtpmap_size;
    unsigned char *config;
    int config_size;
    char *stream_name;
    int stream_name_size;
    char *mime_type;
    int mime_type_size;
    char *mlti_data; /* the fmtp text */
    int mlti_data_size;
    char *sdp; /* the media section's own text */
    int sdp_size;
} sdp_stream_t, *psdp_stream_t;

typedef struct _sdp_desc {
    char *email;
    char *phone;
    int stream_count;
    char *title;
    char *author;
    char *copyright;
    char *common_sdp_options;
    long duration; /* ms */
    psdp_stream_t *stream;
} sdp_desc_t, *psdp_desc_t;

/* Longest value of one SDP line that the parser takes; a longer line is
 * refused (the description is not made). */
#define KVLINK_SDP_LINE_MAX 3200

psdp_desc_t sdp_desc_parse(char *text);
void sdp_desc_free(psdp_desc_t desc);
void sdp_stream_free(psdp_stream_t stream);
psdp_desc_t sdp_desc_dup(const psdp_desc_t desc);
psdp_stream_t sdp_stream_dup(const psdp_stream_t stream);
/* Parses the media section at *cursor and moves the cursor past it. NULL for
 * a section that is neither video nor audio, or that holds an over-long line. */
psdp_stream_t sdp_parse_stream(char **cursor);
int sdp_parse_stream_helper(const char *rtpmap);
int sdp_parse_stream_helper2(psdp_stream_t stream, const char *fmtp);
int sdp_parse_stream_helper3(psdp_stream_t stream);
int get_sprop_parameter_sets(const char *fmtp, unsigned char *out, int out_size);
char *rtsp_search_in_answer(char *text, const char *key, const char *separator);
/* Copies the value of line (after prefix) into value (value_size bytes with
 * its terminating NUL). Returns its length; 0 when the line does not start
 * with prefix or the value is empty; -1 when the value does not fit. */
int sdp_line_value(const char *line, const char *prefix, char *value, int value_size);

/* ----------------------------------------------------------- HTTP tunnel */
typedef struct http_tunnel_s {
    int sock_get;
    int sock_post;
    int port;
} http_tunnel_t;

int http_tunnel_create(http_tunnel_t **out, const char *host, int port, const char *path, int timeout);
int http_tunnel_close(http_tunnel_t *tunnel);
int http_tunnel_send_rtsp_command(http_tunnel_t *tunnel, const void *data, int len);
int http_tunnel_recv(http_tunnel_t *tunnel, void *buf, int size, int timeout);

/* ------------------------------------------------------------- records */
typedef struct {
    char url[1024];
    int trans_mode; /* non-zero: deliver each RTP payload as it is */
    int connection_mode;
    long connection_timeout;
    char user_name[20];
    char password[128];
    int backchannel;
    char url2[512];
} rtsp_param_t;

typedef enum { mode_RTP_AVP = 0, mode_RTP_TCP = 1, mode_RTP_HTTP = 2 } rts_mode_t;

/* Frame callback: (client, user_data, media, data, size, RTP time, NTP time
 * or 0, audio/video offset in ms, offset known, flags, last sequence number).
 * Flags: bit 0 the last packet carried the RTP marker; bit 1 a sequence gap
 * was seen since the previous frame. */
typedef int (*pcb_kvlink_func)(void *inst, void *user_data, psdp_stream_t media, char *data, int size,
                               unsigned int timestamp, unsigned long long ntp, int deltats, BOOL bHaveRTCP,
                               DWORD dwFlags, int pack_number);
typedef pcb_kvlink_func LPKVLINKCB;

typedef struct {
    rts_mode_t mode;
    int client_port;
    int interleaved;
    int i_multicast;
    int ttl;
    int backchannel;
    char *session;
    LPKVLINKCB data_recv;
    void *user_data;
    int retcode;
} rtsp_stream_param_t, *prtsp_stream_param_t;

typedef struct {
    uint32_t ssrc;
    uint32_t LastSRTimeStamp;
    uint32_t LastSRRtpTs;
    uint64_t LastNtpTime;
    uint32_t ExpectedPrior;
    uint32_t ReceivedPrior;
    uint64_t PacketReceived;
    uint16_t BaseSeqRecv;
    uint16_t PrevSeqRecv;
    uint16_t RecvCycles;
    int32_t PacketTransmitTime;
    uint32_t Jitter;
    unsigned long RecvTime;
    BOOL InitBaseSeq;
} rtcp_trans_info_t;

typedef struct {
    char cname[256];
    char name[256];
    char email[256];
    char phone[256];
    char loc[256];
    char tool[256];
    char note[256];
    char priv[256];
    int count;
} sdes_data_t;

struct _rtsp_session;
typedef int (*kvlink_back_send_cb)(struct _rtsp_session *session, const char *frame, int size, unsigned ts,
                                   int key);

typedef struct kvlink_rtp_async_data_s {
    i_ring_buffer_t buffer;
    int error_log_flag;
} kvlink_rtp_async_data_t;

typedef struct {
    struct sockaddr_in backchannel_destination;
    uint32_t backchannel_ssrc;
    uint16_t backchannel_seq;
    int sock_backchannel;
    kvlink_back_send_cb BackSend;
    HANDLE hBackSend;
    kvlink_rtp_async_data_t rtp_async_data;
    int rtp_async_full_frame;
    int need_key_frame;
} kvlink_backchannel_prms;

struct _rtsp_client;

typedef struct _rtsp_session {
    BOOL started;
    char *session;
    char *url;
    char buff[KVLINK_BUFF_SIZE];
    int buffer_len;
    char a_buff[KVLINK_ABUFF_SIZE];
    int b_buff_len;
    int sock_dat;
    int sock_rtcp;
    int packet;
    int discontinuity;
    LPKVLINKCB DataRecv;
    psdp_stream_t stream;
    rtsp_stream_param_t stream_param;
    rtcp_trans_info_t translator;
    sdes_data_t sdes_data;
    struct _rtsp_client *owner;
    HANDLE hDatRcv;
    HANDLE hRtcp;
    BYTE rtp_chnl;
    BYTE rtcp_chnl;
    int status;
    uint64_t ntp_time;
    int serv_port;
    char frame[KVLINK_BUFF_SIZE];
    int frame_cur_pos;
    struct sockaddr_in destination;
    kvlink_backchannel_prms backchannel_prms;
} rtsp_session_t, *PSTM;

typedef struct _rtsp_client {
    int sock_tcp;
    int status;
    int baseport;
    int havePort;
    int useTCP;
    int delta_offset;
    char *server_name;
    int cseq;
    LIST *sections_list;
    HANDLE hRtsp;
    HANDLE hEventResp;
    HANDLE hEventResp2;
    HANDLE hEventRecv;
    int redirect_count;
    BOOL bContinue;
    BOOL bHaveRtcp;
    int m_buffer_len;
    int m_offset_on;
    char m_resp_buffer[KVLINK_RESP_BUFFER_SIZE + 1];
    CRITICAL_SECTION cs_recv;
    CRITICAL_SECTION cs_send;
    CRITICAL_SECTION cs_request;
    rtsp_param_t in_param;
    psdp_desc_t describe;
    char *url;
    int useHTTP;
    http_tunnel_t *http_inst;
    unsigned int v_start_timestamp;
    unsigned int a_start_timestamp;
    int backchannel;
    char *backchannel_session_id;
    char temp_auth[512];
    int authtype;
} rtsp_client_t;

/* --------------------------------------------------- threads and readers */
unsigned long RTPThread(void *session);
unsigned long RTCPThread(void *session);
unsigned long BackRecvRTSPThread(void *session);
unsigned long RTSPThread(void *client);
unsigned long BackSendThread(void *session);

int get_rtp_packet(rtsp_session_t *s, unsigned *ts, unsigned *seq, int *marker);
int get_rtp_packet_bchnl(rtsp_session_t *s, unsigned *ts, unsigned *seq, int *marker);
int get_rtcp_packet(rtsp_session_t *s, rtcp_trans_info_t *info);
int is_valid_rtcp(const char *buf, unsigned len);
uint64_t get_ntp_time(rtsp_session_t *s, unsigned ts, uint64_t *out);
void update_delta_ts(rtsp_client_t *client);
int add_rr_packet(char *buf, unsigned ssrc, rtcp_trans_info_t *info);
int add_sdes_paket(char *buf, unsigned ssrc, const char *cname);
int add_bye_paket(char *buf, unsigned ssrc);
unsigned calc_lost_frac(rtcp_trans_info_t *info);
unsigned calc_lost_count(rtcp_trans_info_t *info);
int thread_has_receive_data(int socket);
/* Classifies m_resp_buffer: 0 an interleaved packet ("$" at m_offset_on - 1),
 * 1 an RTSP response, -1 nothing usable. */
int get_unknown_packet(rtsp_client_t *client);
int check_rtp_header(rtsp_client_t *client, int *channel);
void move_end_of_buffer(rtsp_client_t *client);
int rtsp_bytes_in_buffer(rtsp_client_t *client);

/* ----------------------------------------------------------- back-channel */
int rtsp_send_back(rtsp_session_t *s, const char *frame, int size, unsigned ts, int key);
int rtp_put_back_async_data(rtsp_session_t *s, const struct iovec *iov, int count, int size);
int rtp_get_back_async_data(rtsp_session_t *s, char *buf, int size);
int rtp_skip_back_async_data(rtsp_session_t *s);
int rtp_has_back_async_data(rtsp_session_t *s);
long rtp_first_back_async_time(rtsp_session_t *s);
int rtp_send_back_async_tcp(int socket, rtsp_session_t *s);
int rtp_sock_send_tcp(int socket, const void *data, int len, int timeout_ms);
int kvlink_build_audio_data_list(struct iovec *list, int count, const char *frame, int size);

/* ---------------------------------------------------------------- logging */
int rtsp_debug(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void rtsp_log_multiline(int level, const char *label, const char *text, int size);
char *rtsp_print_buffer(const void *data, int count);
void sock_log_error(const char *message);

#ifdef __cplusplus
}
#endif

#endif
