/* Internal records and functions of librtspsrv, shared by its modules. */
#ifndef RTSP_INT_H
#define RTSP_INT_H

#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>

#include "qvp_rtsp.h"
#include "ring_buffer.h"
#include "rtsp_outq.h"
#include "rtsp_port.h"
#include "rtsp_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { Media_Type_Video = 0, Media_Type_Audio = 1, Media_Type_Event = 2 } media_type_t;

#define RTSP_RECV_BUF_SIZE 8196
#define RTSP_MAX_MSG 8191 /* header and body of one request */
#define RTSP_MAX_PACKET 8192 /* one interleaved packet */
#define RTSP_RESP_SIZE 3072
#define RTSP_SDP_SIZE 2048
#define RTSP_MAX_TRACKS 3
#define RTSP_IDLE_TIMEOUT 15
/* a new connection (or tunnel half) must complete a request within this */
#define RTSP_FIRST_REQUEST_MS 5000
/* a connection that has not passed the authentication check of a request
 * (DESCRIBE, SETUP, PLAY, ...; with authentication off the check passes at
 * once) within this is closed */
#define RTSP_AUTH_WITHIN_MS 15000
#define RTP_MAX_PAYLOAD 1420
#define RTP_SPLIT_PAYLOAD 1400
#define RTP_MAX_PIECES 30
#define RTP_TCP_MAX_PACKET 16384 /* one interleaved packet handed to rtp_send_tcp */
#define RTP_ASYNC_WAIT_MS 500    /* rtp_send_async: one wait for the socket */
#define RTP_ASYNC_TRIES 10       /* rtp_send_async: waits per packet */

typedef struct rtp_media_data_s {
    int packno;
    uint16_t pack_size;
    uint16_t seq; /* the track's next RTP sequence number */
    unsigned long bit_rate;
} rtp_media_data_t;

typedef struct rtp_media_s {
    const char *track_name;
    media_type_t track_type;
    uint32_t timescale;
    uint32_t max_bit_rate, min_bit_rate;
    uint8_t payload;
    union {
        struct sockaddr_storage destination_;
        struct sockaddr_in6 destination_6;
        struct sockaddr_in destination;
    };
    uint8_t mcast_ttl;
    int (*build_sdp)(char *buf, size_t buf_size, void *ctx, int port);
    void *build_sdp_ctx; /* channel index */
    void *build_payload_data_list;
    void *build_payload_data_list_ctx;
    struct timeval tv_start;
    int (*change_bit_rate)(int bitrate, void *ctx);
    int (*current_bit_rate)(void *ctx);
    void *bit_rate_ctx;
    void (*session_list_changed)(const char *media_name, int n_session, void *ctx);
    void *session_list_changed_ctx;
    uint32_t delay;
    struct timeval rtt;
    struct timeval last_br_change;
    uint32_t rtp_time;
    size_t async_buffer_size;
    rtp_media_data_t data;
    int disabled;
} rtp_media_t;

struct rtsp_url_s;
struct qv_url_data_s;
typedef int (*qv_send_fn)(struct rtsp_url_s *url, struct qv_url_data_s *data, const char *buff, unsigned size,
                          uint32_t time, unsigned bit_rate, int key_frame);

typedef struct rtsp_url_s {
    char *url;
    const char *sdp_sess_desc;
    int (*build_sdp)(char *buf, size_t size, void *ctx);
    void *build_sdp_ctx; /* channel index */
    int id;
    int version;
    rtp_media_t *media;
    unsigned int media_count;
} rtsp_url_t;

typedef struct qv_url_data_s {
    int video_enabled, audio_enabled, event_enabled;
    char *h264_plid, *h264_sprop;
    unsigned int jpeg_width, jpeg_height, jpeg_type, jpeg_type_specific, jpeg_quantization;
    qv_send_fn video_send, audio_send;
    uint32_t last_rem_video_key_frame_pts, last_used_video_key_frame_pts;
    int32_t pts_shift;
    int key_frame_marked;
    int n_session;
    sem_t sm;
    HANDLE ev;
    size_t search_max_size;
    unsigned int search_max_frames;
} qv_url_data_t;

typedef struct qvp_url_data_s {
    qv_url_data_t common;
    qvp_session_list_changed_cb session_list_changed;
    void *slc_ctx;
    rtp_media_t media[RTSP_MAX_TRACKS];
    /* ids of the channel's started multicast sessions; 0 = none */
    int rtp_video_id, rtp_audio_id, rtp_event_id;
    union {
        struct sockaddr_storage rtp_video_dest_storage;
        struct sockaddr_in6 rtp_video_dest_6;
        struct sockaddr_in rtp_video_dest;
    };
} qvp_url_data_t;

typedef union {
    struct sockaddr_in6 sa6;
    struct sockaddr_in sa;
    struct sockaddr_storage ss;
} rtsp_sockaddr_t;

struct source_item_s;
struct rtcp_cnv_rr_s;
struct rtp_session_list_item_s;
struct rtsp_srv_session_s;

typedef void (*rtcp_rr_callback_t)(struct rtp_session_list_item_s *rtp_s, struct source_item_s *member,
                                   struct rtcp_cnv_rr_s *rr, struct timeval now, struct rtsp_srv_session_s *session);

typedef struct rtp_session_s {
    uint32_t ssrc; /* as it goes on the wire */
    char name[128];
    int socket_rtp, socket_rtcp, socket_rtcp_out;
    rtsp_sockaddr_t rtp_endpoint;
    rtsp_sockaddr_t rtcp_endpoint;
    int endpoint_flags;
    uint8_t channel_rtp, channel_rtcp;
    uint16_t seq;
    struct source_item_s *sources;
    mutex_t src_mutex;
    int need_key_frame;
    struct timeval tp;
    uint32_t tp_rtp;
    time_t tc, tn;
    int pmembers, members, senders, rtcp_bw, we_sent, avg_rtcp_size, initial;
    struct timeval tv_rtp;
    uint32_t t_rtp;
    double T;
    uint32_t n_rtp_pkt, last_n_rtp_pkt, rtp_size, last_rtp_size;
    rtcp_rr_callback_t rr_callback;
} rtp_session_t;

struct rtsp_session_list_item_s;

typedef struct rtp_session_list_item_s {
    rtp_session_t session;
    rtp_media_t *media;
    struct rtsp_session_list_item_s *rtsp_owner;
    struct rtp_session_list_item_s *next;
    unsigned int ref_count;
    bool sactive;
    unsigned int acount;
    int interleaved; /* RTP goes framed on the owning connection's socket */
    int mcast_id;    /* multicast session: its id (never 0); 0 for a connection's own session */
    int no_gso;      /* the path refused segmentation offload: datagrams go one by one */
    int rtp_connected; /* the RTP socket is connected to rtp_endpoint: datagrams go without an address */
    rtsp_outq_t *udpq; /* datagram session: frames waiting for the thread that drives the session */
    int error_log_flag; /* "no room" logged for the current overflow of the connection's queue */
    int late_stop;      /* copying mode: stopped as late until a key frame finds it caught up */
} rtp_session_list_item_t;

/* The audio back-channel of one connection (rtsp_backchannel.c). */
typedef struct rtsp_backchannel_s {
    int socket_udp, socket_rtcp;
    int port_udp; /* local RTP port of a UDP back-channel */
    int port_rtcp;
    uint32_t ssrc;
    HANDLE rtcp_recv, tcp_recv, udp_recv;
    int id;
    void *client_session;     /* rtsp_client_t of the client library */
    void *backchannel_stream; /* rtsp_session_t of the client library */
    char sdp[512];
    HANDLE hEventRecv; /* data waiting for the interleaved reader */
    int tcp_chnl_num;
    char remote_ip[128];
    int remote_rtcp_port; /* network byte order */
} rtsp_backchannel_t;

typedef struct rtsp_srv_session_s {
    int session_id;
    int interface_socket;
    int data_socket;
    int rtsp_session_started;
    time_t last_cmd_time;
    rtsp_sockaddr_t server;
    rtsp_sockaddr_t client;
    int connection_mode; /* bit 0 interleaved, bit 1 multicast, bit 2 HTTP tunnel */
    char cookie[128];
    rtp_session_list_item_t **rtp_si;
    unsigned int rtp_si_size;
    int encoded_pos, decoded_pos;
    char encoded_buffer[9];
    char decoded_buffer[33];
    int auth_mode;
    char nonce[33];
    char realm[33];
    int backchannel_init, recv_backchannel_started;
    rtsp_backchannel_t backchannel_params;
    int tcp_socket;           /* socket for interleaved RTP; 0 until PLAY was answered */
    int tcp_send_error_count; /* failed writes in a row; more than RTSP_MAX_SEND_ERRORS close it */
    char addrinfo[128];
    char url[128];
    char remote_ip[128];
    /* Set by the connection's thread once a request passed the
     * authentication check; read by the listener's admission. */
    int authenticated;
    /* Set by the listener: the connection leaves to make room for a newcomer
     * (its thread is woken through the output queue's wake descriptor). */
    int evicted;
    /* Everything written to the client (answers, interleaved RTP and RTCP)
     * waits here, in whole messages, for the connection's own thread. */
    rtsp_outq_t outq;
    /* The user whose credentials the connection's last judged request carried
     * ("" none); written and read with rtsp_sessions_sm4 held. */
    char login_user[128];
} rtsp_srv_session_t;

typedef struct rtsp_session_list_item_s {
    rtsp_srv_session_t s;
    HANDLE thread;
    time_t creation_time;
    struct rtsp_session_list_item_s *next;
} rtsp_session_list_item_t;

typedef int (*session_close_t)(rtsp_session_list_item_t *);

/* ---- library state (qvp_rtsp_api.c) */
extern rtsp_url_t *rtsp_urls;
extern qvp_url_data_t *qvp_url_data;
extern int n_channels;
extern rtsp_url_t *(*rtsp_url_lookup)(const char *request);
extern qvp_authentication_cb rtsp_auth_cb;
extern qvp_digest_authentication_cb rtsp_auth_digest_cb;
extern qvp_get_parameter_cb rtsp_get_par_cb;
extern qvp_set_parameter_cb rtsp_set_par_cb;
extern int g_get_par_listed, g_set_par_listed;
extern int backchannel_support;
/* The back-channel's SDP builder, installed by qvp_rtp_backchannel_init. */
extern int (*rtsp_build_backchannel_sdp)(char *buf, size_t buf_size, int backchnl_support);

/* Hooks of the server into its user; every call through one is skipped while
 * it is NULL. `event` of the session hook: */
enum { RTSP_SESSION_EVENT_PLAY = 1, RTSP_SESSION_EVENT_TEARDOWN = 2 };
typedef void (*rtsp_session_event_fn)(rtsp_srv_session_t *s, int event);
typedef void (*rtsp_session_statistics_fn)(rtp_media_t *media, const char *client, uint32_t ssrc,
                                           const struct rtcp_cnv_rr_s *rr);
typedef void (*rtsp_session_finished_fn)(rtsp_srv_session_t *s);
typedef void (*rtsp_server_started_fn)(void);
/* a connection started playing (after its PLAY answer) or was torn down */
extern rtsp_session_event_fn rtsp_session_event_cb;
/* a receiver report of a client was analysed (its track, address, the
 * session's SSRC, the decoded report) */
extern rtsp_session_statistics_fn rtsp_session_statistics_cb;
/* a connection ends (its RTP sessions are gone; the record still exists) */
extern rtsp_session_finished_fn rtsp_session_finished_cb;
/* the listener listens and the server runs */
extern rtsp_server_started_fn rtsp_server_started_cb;
void rtsp_set_session_event_cb(rtsp_session_event_fn cb);
void rtsp_set_session_statistics_cb(rtsp_session_statistics_fn cb);
void rtsp_set_session_finished_cb(rtsp_session_finished_fn cb);
void rtsp_set_server_started_cb(rtsp_server_started_fn cb);
extern qvp_recv_back_cb rtsp_recv_back_cb;
/* Functions of the application's RTSP client library, bound by name. */
typedef struct rtsp_client_lib_s {
    void *RTPThread, *RTCPThread, *BackRecvRTSPThread, *rtsp_debug, *sdp_desc_parse, *sdp_desc_free;
    int all;
} rtsp_client_lib_t;
const rtsp_client_lib_t *rtsp_client_lib(void);
extern int (*g_get_audio_sample_rate)(void);

int qv_get_url(int ch, rtsp_url_t **url, qvp_url_data_t **data);
int rtsp_url_index(const rtsp_url_t *url); /* channel index of a table entry, -1 for a foreign record */
int rtsp_auth(rtsp_url_t *url, const char *user, const char *pass);
int rtsp_digest_auth(rtsp_url_t *url, const char *user, char *pass_out);
int get_rtsp_parameter(rtsp_url_t *url, const char *line, char *resp, size_t *size, int *status);
int set_rtsp_parameter(rtsp_url_t *url, const char *line);
rtsp_url_t *rtsp_server_url_lookup(const char *request);

/* ---- SDP (rtsp_sdp.c) */
extern const char rtsp_sdp_session_template[];
int video_build_sdp_h264(char *buf, size_t buf_size, void *ctx, int port);
int video_build_sdp_mjpeg(char *buf, size_t buf_size, void *ctx, int port);
int audio_build_sdp_g711(char *buf, size_t buf_size, void *ctx, int port);
int audio_build_sdp_aac(char *buf, size_t buf_size, void *ctx, int port);
int event_build_sdp_onvif(char *buf, size_t buf_size, void *ctx, int port);
int build_sdp_backchannel(char *buf, size_t buf_size, int backchnl_support);
int rtsp_build_describe_sdp(rtsp_url_t *url, const char *local_addr, char *buf, size_t size, int *n_media);

/* ---- server state and lists (rtsp_sessions.c) */
extern volatile int rtsp_running;
extern int shutdown_timeout;
extern sem_t rtsp_sessions_sm4, rtp_sessions_sm4;
/* Ends every connection whose login is user's (both halves of a tunnel); the
 * number ended. Logins judged while it ran are judged again. */
int rtsp_sessions_end_user(const char *user);
/* Counts the calls of rtsp_sessions_end_user (changed with rtsp_sessions_sm4 held). */
extern unsigned rtsp_user_ends;
extern rtsp_session_list_item_t *rtsp_sessions;
extern rtp_session_list_item_t *rtp_sessions;
void rtsp_lists_init(void);
void sem_take(sem_t *s);
/* One address holds at most 1/RTSP_ADDRESS_SHARE of the connection slots,
 * when there are at least RTSP_ADDRESS_SHARE_FROM of them. */
#define RTSP_ADDRESS_SHARE 4
#define RTSP_ADDRESS_SHARE_FROM 32
int rtsp_sessions_share(int max_rtsp_sessions); /* 0: no share rule */
/* Connections that have not authenticated hold at most
 * 1/RTSP_UNAUTH_SHARE of the slots (from RTSP_ADDRESS_SHARE_FROM slots up);
 * past that, or with every slot taken, a newcomer takes the place of the
 * oldest such connection of the address that holds the most of them. */
#define RTSP_UNAUTH_SHARE 2
int rtsp_sessions_unauth_share(int max_rtsp_sessions); /* 0: no such rule */
/* Whether two peers have the same address (ports aside). */
int rtsp_same_address(const rtsp_sockaddr_t *a, const rtsp_sockaddr_t *b);
/* 0 inserted (another connection may have been asked to make room), 1 no
 * slot left, 2 the peer's address holds its share, 3 the connections that
 * have not authenticated hold their share and too many of them are still
 * leaving to ask another. */
int rtsp_sessions_list_insert(rtsp_session_list_item_t *rtsp_session, const int max_rtsp_sessions);
/* Notes a refusal of an address for its share; 1 when it is the first one
 * (the log line is written once per address). */
int rtsp_refusal_first(const rtsp_sockaddr_t *peer);
int rtsp_sessions_list_delete(rtsp_session_list_item_t *rtsp_session);
int rtsp_sessions_list_count(void);
int rtsp_sessions_list_info(char *aoData);
void rtsp_sessions_expire(time_t timeout, session_close_t s_close_cb);
int rtsp_session_close(rtsp_session_list_item_t *rtsp_session);
int rtp_sessions_list_insert(rtp_session_list_item_t *rtp_session);
int rtp_sessions_list_delete(rtp_session_list_item_t *rtp_session);
void rtp_check_sessions_4_media(rtp_media_t *media);
int rtsp_wait_4_server_start(int timeout);
int rtsp_get_state(void);
/* The optional start event: rtsp_server_state_init creates it (manual reset)
 * and installs rtsp_server_started, which signals it, as the started hook;
 * rtsp_server_state_destroy closes it and removes the hook. While it exists,
 * rtsp_wait_4_server_start waits on it instead of polling. */
extern HANDLE rtsp_server_start_event;
int rtsp_server_state_init(void);
void rtsp_server_state_destroy(void);
void rtsp_server_started(void);

/* ---- listener and connections (rtsp_server.c) */
int rtsp_server(rtsp_sockaddr_t *addr_2_listen_rtsp, rtsp_sockaddr_t *addr_2_listen_http, int max_rtsp_sessions);
void rtsp_stop_server_ex(const int timeout);
void rtsp_stop_server(void);
void rtsp_server_prepare(void); /* clears an old stop request before a start */
/* Queues a whole message for the client; the byte count, or -1 when the
 * connection takes no more. */
int rtsp_send(rtsp_srv_session_t *s, const char *buff, size_t sendsize);
extern int rtsp_max_sndbuf;
/* Notes a write of the connection's queue: a failure (w < 0) counts in
 * tcp_send_error_count, a write that emptied the queue (w > 0) starts the
 * count again. */
void rtsp_note_send(rtsp_srv_session_t *s, int w);
/* Whether the connection failed too many writes in a row (logged once, as it
 * is closed). */
int rtsp_send_errors_exceeded(rtsp_srv_session_t *s);

/* The receive state machine of a connection. */
typedef enum {
    rtsp_recv_none = 0,
    rtsp_recv_interleaved = 1,
    rtsp_recv_cmd_hdr = 2,
    rtsp_recv_cmd_body = 3,
    rtsp_recv_skip = 4,     /* discarding the rest of an over-long item */
    rtsp_recv_skip_hdr = 5, /* discarding an over-long header up to its blank line */
} rtsp_recv_state;

typedef int (*rtsp_read_fn)(void *arg, char *buf, size_t size); /* >0 bytes, 0 end, -2 nothing yet, -1 error */

typedef size_t recvlen_t;
/* Reads what the socket holds (without waiting) into buff + *poffset, at most
 * size - *poffset bytes, and advances *poffset: the count; 0 at the end of
 * the stream; -2 nothing waiting; -1 on an error, a negative socket, a
 * missing buffer or offset, or an offset already at size. `tag` labels the
 * log lines. */
int rtsp_recv(int sc, char *buff, recvlen_t size, recvlen_t *poffset, int tag);

typedef struct rtsp_receiver_s {
    rtsp_recv_state state;
    size_t received;
    size_t expected;
    int channel;
    size_t skip;       /* bytes still to discard */
    int skip_result;   /* what to report once the skipping is over */
    int hdr_len;       /* header length of the request in buf */
    char buf[RTSP_RECV_BUF_SIZE];
} rtsp_recv_param_t;

enum {
    RTSP_RX_MORE = 0,     /* nothing complete yet */
    RTSP_RX_REQUEST = 1,  /* buf holds a request of `received` bytes, NUL-terminated */
    RTSP_RX_PACKET = 2,   /* buf holds an interleaved packet of `received` bytes on `channel` */
    RTSP_RX_TOO_LONG = 3, /* a request too long to take; buf holds its header when known */
    RTSP_RX_ERROR = -1,   /* read failed or the peer closed */
};
void rtsp_receiver_init(rtsp_recv_param_t *r);
int rtsp_receiver_step(rtsp_recv_param_t *r, rtsp_read_fn rd, void *arg, int session_id);

/* ---- requests (rtsp_methods.c) */
typedef enum {
    RTSP_conn_idle = 0,
    RTSP_conn_opened = 1,
    RTSP_conn_prepared = 2,
    RTSP_conn_played = 3,
    RTSP_conn_closing = 4
} rtsp_connection_state_t;

typedef struct rtsp_conn_s {
    rtsp_session_list_item_t *item;
    rtsp_srv_session_t *s;
    int data_sock;
    rtsp_connection_state_t state;
    rtsp_url_t *url;
    uint16_t *seqs;
    int probe_sent;
    int play_pending; /* a PLAY answer is being sent; its sessions start after it */
    unsigned requests; /* complete requests received */
    rtsp_recv_param_t rx;
    char response[RTSP_RESP_SIZE];
    char sdp[RTSP_SDP_SIZE];
} rtsp_conn_t;

const char *rtsp_response_code(int code);
int rtsp_make_response(rtsp_srv_session_t *s, char *response, size_t resp_size, int Seq, int Retcode, long flags,
                       const char *fmt, ...) __attribute__((format(printf, 7, 8)));
/* Handles one complete request; 0 go on, -1 end the connection. */
int rtsp_handle_request(rtsp_conn_t *c, char *req, size_t len);
/* Whether RTP of the connection goes interleaved on its own socket. */
int rtsp_conn_has_interleaved(const rtsp_conn_t *c);
/* Ends a connection: frees its RTP sessions, closes its sockets, frees it. */
void rtsp_conn_leave(rtsp_conn_t *c);
/* Answers a request that was too long to be taken. */
int rtsp_answer_too_long(rtsp_conn_t *c, const char *hdr);
int rtsp_check_auth(rtsp_srv_session_t *s, rtsp_url_t *url, const char *request, int Seq, char *response,
                    size_t resp_size, size_t *resp_len);

/* ---- SETUP (rtsp_setup.c) */
typedef struct rtsp_transport_s {
    int present;      /* a Transport header was found */
    int multicast;    /* the chosen transport asks for multicast */
    int interleaved;  /* interleaved= given */
    int client_port;  /* client_port= given */
    long a, b;        /* the two numbers of client_port= or interleaved= */
    int has_b;        /* a second number followed */
    int other_unicast; /* a later transport of the list offers unicast */
} rtsp_transport_t;
/* Reads the client's transport wishes from a request text. */
void rtsp_parse_transport(const char *request, rtsp_transport_t *t);
int rtsp_setup_session(char *buff, rtsp_conn_t *c, rtp_media_t *media, unsigned int track_num, int Seq,
                       char *response, int *sendsize, rtp_session_list_item_t **rtp_session);
void rtp_session_free(rtp_session_list_item_t *rtp_s);

/* ---- audio back-channel (rtsp_backchannel.c) */
struct rtsp_time_s;
int rtsp_setup_backchannel(const char *req, rtsp_srv_session_t *s, int Seq, char *response, size_t resp_size,
                           int *sendsize);
int rtsp_backchannel_configured(const rtsp_srv_session_t *s);
int rtsp_play_backchannel(void *inst, void *pstr, struct rtsp_time_s *ptime);
void rtsp_backchannel_release(rtsp_srv_session_t *s);
int rtsp_backchannel_packet(rtsp_srv_session_t *s, int channel, char *data, size_t len);

/* ---- multicast sessions (rtsp_multicast.c) */
/* Checks a multicast destination (AF_INET, or AF_INET6 with a native or
 * IPv4-mapped group) whose ports up to the even port + span + 1 exist, and
 * gives it as an AF_INET6 address with the even port; 0, or -1 when unusable. */
int rtp_mcast_dest(const struct sockaddr_in *dest, unsigned int span, struct sockaddr_in6 *out);
/* A live multicast session of the track (towards the group and port when
 * given); called with rtp_sessions_sm4 held. */
rtp_session_list_item_t *rtp_mcast_find(const rtp_media_t *media, const struct sockaddr_in6 *group);
int rtp_init_session(rtp_media_t *media, const struct sockaddr_in *dest, int sactive,
                     rtp_session_list_item_t **rtp_session);
int rtp_start_session(rtp_media_t *media, const struct sockaddr_in *dest, int *id);
int rtp_stop_session(int id);
unsigned long rtp_preconf_session(void *arg);

/* ---- RTP sender (rtp_send.c) */
int qv_rtsp_rtp_send2(rtsp_url_t *rtsp_url, qv_url_data_t *qv_url_data, const int media_type, char *buff, int size,
                      uint32_t time, const unsigned long bit_rate, const int key_frame);
int rtp_send(rtp_media_t *media, char *buff, int size, uint32_t time, const unsigned long bit_rate, int key_frame);
int rtp_send_packet(rtp_media_t *media, struct iovec *data_iovec, size_t n_data_iovec, uint32_t time,
                    const unsigned long bit_rate, bool key_frame, int frag_type);
size_t rtp_calc_packet_size(size_t data_size, size_t data_sent, size_t header_size, int *frag_type);
bool rtp_check_active_sessions(rtp_media_t *media);
/* The frame queue of a datagram session, filled by the frame sender and
 * sent from by the thread that drives the session (its connection's, or the
 * multicast session's), woken by the queue's descriptor. */
int rtp_udpq_open(rtp_session_list_item_t *si);
void rtp_udpq_close(rtp_session_list_item_t *si);
void rtp_udpq_drain(rtp_session_list_item_t *si);
int rtsp_send_set_tcp_mode(int copy);
int rtsp_send_get_tcp_mode(void);
/* Interleaved delivery of one packet (the pieces: RTP header and payload) to
 * one session in the current mode; 0 queued (or nothing to send: no socket
 * yet, no bytes), -1 dropped or refused (EINVAL, EMSGSIZE beyond
 * RTP_TCP_MAX_PACKET). */
int rtp_send_tcp(rtp_session_list_item_t *curr, struct rtsp_srv_session_s *session, const struct iovec *iov, int num,
                 int key_frame);
/* Queues one interleaved packet of the session for its connection's thread;
 * 0, or -1 (no interleaved session, no bytes, too long, no room). */
int rtp_put_async_data(rtp_session_list_item_t *rtp_s, struct iovec *iovec, int n_iovec);
/* Writes the oldest packet queued on the session's connection to sc: its
 * framed size; 0 nothing queued or taken; -1 write error; -2 the socket took
 * part of it and then nothing for RTP_ASYNC_TRIES waits (the rest stays). */
int rtp_send_async(int sc, rtp_session_list_item_t *rtp_s);
/* Bytes queued on the session's interleaved channel; 0 for NULL or UDP. */
int rtp_has_async_data(rtp_session_list_item_t *rtp_s);
/* UDP delivery of one packet; 0 or the negative sendmsg result. */
int rtp_session_send(rtp_session_list_item_t *curr, struct iovec *iov, unsigned int count, bool key_frame);
/* One packet of `size` bytes with marker `flags` and the sequence number of
 * `params` (not advanced) to every playing session of the track; a key
 * packet when params->packno is 0, which is then raised. 0 or the last
 * failure. */
int rtp_data_send(rtp_media_t *media, char *buff, int size, uint32_t time, const int flags, rtp_media_data_t *params);

/* ---- packers (rtp_h264.c) */
/* The header byte of a NAL unit, and of a STAP-A or the FU indicator
 * (RFC 6184): F, NRI, type. */
typedef struct _nal_unit_hdr {
    unsigned zero : 1;
    unsigned nalidc : 2;
    unsigned unittype : 5;
} nal_unit_hdr_t;

/* The FU header: S, E, R, the unit's type. */
typedef struct _fu_header {
    unsigned start : 1;
    unsigned end : 1;
    unsigned reserved : 1;
    unsigned unittype : 5;
} fu_header_t;

/* The working record of the unit being sent. */
typedef struct _h264_pack_info {
    char startcode[5]; /* the start code, then the unit's header byte */
    char pack_type[4];
    uint8_t start_bit;      /* the first fragment is being built */
    uint8_t end_bit;        /* the last fragment is being built */
    nal_unit_hdr_t paket_type; /* STAP-A header or FU indicator */
    fu_header_t fuhdr;
} h264_pack_info_t;

/* Sends lData bytes at `begin` (a unit's body) as FU-A fragments of the unit
 * whose header byte is info->startcode[4]; the unit is number frag_type of
 * the frame's frag_count units. */
void send_fu_paket(rtp_media_t *media, h264_pack_info_t *info, const char *begin, int lData, uint32_t time,
                   const unsigned long bit_rate, const int key_frame, int frag_type, int frag_count);
int qv_send_h264(rtsp_url_t *rtsp_url, qv_url_data_t *qv_url_data, const char *buff, unsigned int size, uint32_t time,
                 unsigned int bit_rate, int key_frame);
int qv_send_aac(rtsp_url_t *rtsp_url, qv_url_data_t *qv_url_data, const char *buff, unsigned int size, uint32_t time,
                unsigned int bit_rate, int key_frame);

/* ---- RTCP (rtcp.c) */
void rtcp_clean_stat(rtp_session_t *rtcp_stat, const char *name, rtcp_rr_callback_t rr_callback);
/* timescale: the media's clock rate; at 90 kHz a timestamp from the monotonic
 * clock is paired with the instant the picture was taken. */
void rtcp_update_stat_after_send(rtp_session_t *rtcp_stat, const unsigned long bitrate, const uint32_t data_size,
                                 const uint32_t rtp_timestamp, const uint32_t timescale);
int rtcp_calc_next_time(rtp_session_t *rtcp_stat, time_t *interval);
void rtcp_send_sr_pkt(rtp_session_list_item_t *rtcp_si, const int bye);
int rtcp_read_packet(rtp_session_list_item_t *rtp_s);
int rtcp_parse(rtp_session_list_item_t *rtp_s, rtsp_srv_session_t *rtsp_session, uint8_t *pkt,
               const unsigned int pkt_size);
void clean_member_list(rtp_session_t *rtcp_stat);
void rtcp_analyze_rr(rtp_session_list_item_t *rtp_s, struct source_item_s *member, struct rtcp_cnv_rr_s *rr,
                     struct timeval now, rtsp_srv_session_t *session);

#ifdef __cplusplus
}
#endif

#endif
