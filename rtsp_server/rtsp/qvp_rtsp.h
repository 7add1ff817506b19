/* Public interface of librtspsrv, the camera's RTSP/RTP server library.
 *
 * The application fills one qvp_rtsp_srv_params_t with its channels, starts the
 * server with qvp_rtsp_srv_init_ver(&params, 5), hands every encoded frame to
 * qvp_rtsp_rtp_send and stops the server with qvp_rtsp_srv_term. All functions
 * return 0 on success and -1 with errno set on failure unless stated. */
#ifndef QVP_RTSP_H
#define QVP_RTSP_H

#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVP_RTSP_API __attribute__((visibility("default")))
#define QVP_RTSP_VERSION 5

typedef enum { QV_VIDEO_NONE = 0, QV_VIDEO_H264 = 1, QV_VIDEO_MJPEG = 2 } QV_VIDEO_FORMAT;
typedef enum { QV_AUDIO_NONE = 0, QV_AUDIO_G711 = 1, QV_AUDIO_AAC = 2 } QV_AUDIO_FORMAT;
typedef enum { QV_EVENT_NONE = 0, QV_EVENT_ONVIF = 1 } QV_EVENT_FORMAT;

/* media_type argument of qvp_rtsp_rtp_send */
#define QVP_MEDIA_AUDIO 0
#define QVP_MEDIA_VIDEO 1
#define QVP_MEDIA_EVENT 2

typedef struct qvp_rtsp_ch_params_s {
    char *name; /* URL path with its leading "/" */
    QV_VIDEO_FORMAT video_format;
    char *h264_plid;  /* profile-level-id, six hex digits */
    char *h264_sprop; /* Base64 SPS "," Base64 PPS */
    unsigned int jpeg_width, jpeg_height;
    unsigned int jpeg_type, jpeg_type_specific, jpeg_quantization;
    unsigned int jpeg_dri;
    unsigned char *jpeg_luma_table, *jpeg_chroma_table;
    int video_max_bitrate, video_min_bitrate;
    QV_AUDIO_FORMAT audio_format;
    union {
        struct sockaddr_in video_dest;
        struct sockaddr_in6 video_dest_6;
        struct sockaddr_storage video_storage;
    };
    union {
        struct sockaddr_in audio_dest;
        struct sockaddr_in6 audio_dest_6;
        struct sockaddr_storage audio_storage;
    };
    uint8_t mcast_ttl;
    QV_EVENT_FORMAT event_enabled;
    union {
        struct sockaddr_in event_dest;
        struct sockaddr_in6 event_dest_6;
        struct sockaddr_storage event_storage;
    };
} qvp_rtsp_ch_params_t;

typedef void (*qvp_session_list_changed_cb)(const int ch, int n_session, void *ctx);

typedef struct qvp_rtsp_srv_params_s {
    int channel_number;
    qvp_rtsp_ch_params_t *channels;
    qvp_session_list_changed_cb session_list_changed;
    void *session_list_changed_ctx;
    uint16_t rtsp_port; /* 0: 554 */
    uint16_t http_port; /* 0: no tunnel listener */
    unsigned int max_connections; /* 0: 2 */
    int (*video_get_bitrate)(const int ch);
    int (*video_set_bitrate)(const int ch, int bitrate);
    int (*get_audio_sample_rate)(void);
} qvp_rtsp_srv_params_t;

typedef int (*qvp_url_params_cb)(int *ch, const char *url);
typedef int (*qvp_authentication_cb)(int ch, const char *user, const char *pass);
typedef int (*qvp_digest_authentication_cb)(int ch, const char *user, char *pass_out);
typedef int (*qvp_get_parameter_cb)(int ch, const char *line, char *resp, size_t *size);
typedef int (*qvp_set_parameter_cb)(int ch, const char *line);
typedef int (*qvp_recv_back_cb)(int, const void *ctx, char *data, int size, unsigned int ts, int sub_type);

QVP_RTSP_API extern int RTSP_server_log_level;
QVP_RTSP_API extern int RTSP_server_log_output;

QVP_RTSP_API int qvp_rtsp_srv_init_ver(qvp_rtsp_srv_params_t *param, int ver);
QVP_RTSP_API int qvp_rtsp_srv_term2(int timeout);
QVP_RTSP_API int qvp_rtsp_srv_term(int timeout);
QVP_RTSP_API int qvp_change_ch_params(const int ch, const qvp_rtsp_ch_params_t *params, const int wait, int timeout);
QVP_RTSP_API void qvp_rtsp_url_params_init(qvp_url_params_cb url_params);
QVP_RTSP_API void qvp_rtsp_authentication_init(qvp_authentication_cb auth);
QVP_RTSP_API void qvp_rtsp_digest_authentication_init(qvp_digest_authentication_cb digest_auth);
QVP_RTSP_API void qvp_rtsp_parameters_init(qvp_get_parameter_cb get_parameter, qvp_set_parameter_cb set_parameter);
QVP_RTSP_API void qvp_rtp_backchannel_init(qvp_recv_back_cb recv_back, int backchannel_formats);
QVP_RTSP_API int qvp_rtsp_rtp_send(const int ch, const int media_type, char *buff, int size, uint32_t time,
                                   const unsigned long bit_rate, const int key_frame);
/* Starts the channel's preconfigured sessions without an RTSP client: video
 * to the address and port of pdest (an AF_INET address, or AF_INET6 with a
 * native or IPv4-mapped address; a multicast group, or a single receiver
 * reached with TTL 0; an odd port is taken as the even one below it), audio
 * to port + 2 and metadata to port + 4 when the channel has them, RTCP on each
 * port + 1. Clients that SETUP multicast on the channel join these sessions.
 * -1 with EINVAL: bad channel, or a destination without an IP family or whose
 * ports do not all exist; -1 with EBUSY: the channel's session already runs;
 * a failed start of a session returns its result (-22, -12 or -1). */
QVP_RTSP_API int qvp_start_rtp_session(int channel, const struct sockaddr_in *pdest);
/* Gives up the application's hold on the channel's multicast sessions; each
 * ends once no RTSP client holds it either. 0, or non-zero with EINVAL. */
QVP_RTSP_API int qvp_stop_rtp_session(int channel);
QVP_RTSP_API int qvp_get_session_sdp(int channel, char *buffer, size_t buff_size, const char *username,
                                     const char *src_addr);
QVP_RTSP_API int qvp_set_frame_search_limit(int ch, size_t max_size, unsigned int max_frames);
QVP_RTSP_API int qvp_get_frame_search_limit(int ch, size_t *max_size, unsigned int *max_frames);
QVP_RTSP_API void qvp_set_rtsp_tcp_mode(int copy);
/* Appends one line "rtsp :: <client address:port> - <channel path>\n" per
 * connection to the NUL-terminated text in poData; 0. A line has at most
 * RTSP_CLIENT_LINE_MAX characters and at most RTSP_CLIENT_LIST_LINES lines
 * are written, so the function writes at most RTSP_CLIENT_LIST_SIZE bytes
 * (the NUL included) behind the text that was there. */
#define RTSP_CLIENT_LINE_MAX 266
#define RTSP_CLIENT_LIST_LINES 256
#define RTSP_CLIENT_LIST_SIZE (RTSP_CLIENT_LIST_LINES * RTSP_CLIENT_LINE_MAX + 1)
QVP_RTSP_API int rtsp_get_client_addr_list(char *poData);
/* Ends every connection (an RTSP-over-HTTP tunnel's two halves included) and
 * with it every stream whose last judged request carried user's login: for a
 * user who was deleted or whose password changed. A login judged while this
 * runs is judged again against the application's callback. Returns the number
 * of connections ended. */
QVP_RTSP_API int qvp_rtsp_end_user_sessions(const char *user);

QVP_RTSP_API int Encode64_2(char *outbuf, int outlen, char *string, int inlen);
QVP_RTSP_API void Encode64(char *outbuf, char *string, int outlen);
QVP_RTSP_API int Decode64_2(char *outbuf, int outlen, const char *string, int inlen);
QVP_RTSP_API int Decode64(char *outbuf, char *string, int outlen);
QVP_RTSP_API int rtp_sock_get_error_str(const char *prefix, char *errstr, const int size);

#ifdef __cplusplus
}
#endif

#endif
