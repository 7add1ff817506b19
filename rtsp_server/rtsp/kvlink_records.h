/* Records of the application's RTSP client library (kvlink) that the server
 * library fills for its audio back-channel and whose threads and SDP parser
 * it drives. Both sides build from this one header, so the layouts agree. */
#ifndef KVLINK_RECORDS_H
#define KVLINK_RECORDS_H

#include <netinet/in.h>
#include <stdint.h>

#include "ring_buffer.h"
#include "rtsp_port.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes both buff and frame of each rtsp_session_t, so each session record holds more than 2 MiB
   inline. */
#define KVLINK_FRAME_SIZE 1048576
/* m_resp_buffer is declared one byte longer than this value. */
#define KVLINK_RESP_BUFFER 8192
#define KVLINK_AAC_BUFFER 5120
/* stream status: received only while playing */
#define KVLINK_STATUS_BOUND (-12)
/* The stream status codes are negative and consecutive, from -12 to -14. */
#define KVLINK_STATUS_STOPPED (-13)
#define KVLINK_STATUS_PLAYING (-14)
/* head of one back-channel record in m_resp_buffer */
#define KVLINK_BCH_MAGIC0 0xA6
/* Two bytes that open each back-channel record in m_resp_buffer, in this order. */
#define KVLINK_BCH_MAGIC1 0x6A

/* codec codes of a stream (sub_type) */
enum {
    /* These fixed values are stored in sdp_stream_t.sub_type. */
    KVLINK_SUB_UNKNOWN = -1,
    KVLINK_SUB_MP4V = 0,
    KVLINK_SUB_H264 = 1,
    KVLINK_SUB_AAC = 2,
    KVLINK_SUB_LATM = 3,
    KVLINK_SUB_QCELP = 4,
    KVLINK_SUB_EVRC = 5,
    KVLINK_SUB_H263 = 6,
    KVLINK_SUB_AMR = 7,
    KVLINK_SUB_L16 = 8,
    KVLINK_SUB_PCMA = 9,
    KVLINK_SUB_PCMU = 10,
    KVLINK_SUB_MJPEG = 11,
};

/* Most pointer fields are paired with an int _size field. config is raw unsigned bytes, not text. */
typedef struct _sdp_stream {
    int stream_id;
    int mediatype; /* 0 video, 1 audio */
    int rate;
    int sub_type;
    int payload_type;
    char *rtpmap;
    int rtpmap_size;
    unsigned char *config;
    int config_size;
    char *stream_name;
    int stream_name_size;
    char *mime_type;
    int mime_type_size;
    char *mlti_data;
    int mlti_data_size;
    char *sdp;
    int sdp_size;
} sdp_stream_t, *psdp_stream_t;

typedef struct _sdp_desc {
    char *email, *phone;
    int stream_count;
    char *title, *author, *copyright;
    char *common_sdp_options;
    long duration; /* ms */
    /* Points to pointers to stream records. */
    psdp_stream_t *stream;
} sdp_desc_t, *psdp_desc_t;

/* Signature of the data callbacks stored in DataRecv and stream_param.data_recv. user_data is
   passed back to them unchanged. */
typedef int (*pcb_kvlink_func)(void *inst, void *user_data, psdp_stream_t media, char *data, int size,
                               unsigned int timestamp, unsigned long long ntp, int deltats, int bHaveRTCP,
                               unsigned long dwFlags, int pack_number);
typedef pcb_kvlink_func LPKVLINKCB;

/* The strings are held in fixed arrays, so each copy must fit with its NUL: at most 19 characters
   for user_name and 127 for password. */
typedef struct rtsp_param_s {
    char url[1024];
    int trans_mode;
    int connection_mode;
    long connection_timeout;
    char user_name[20];
    char password[128];
    int backchannel;
    char url2[512];
} rtsp_param_t;

/* Transport of a stream's RTP: plain UDP, interleaved over the RTSP TCP connection, or tunnelled
   over HTTP. */
typedef enum { mode_RTP_AVP = 0, mode_RTP_TCP = 1, mode_RTP_HTTP = 2 } rts_mode_t;

typedef struct rtsp_stream_param_s {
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

typedef struct rtsp_time_s {
    unsigned long long start, end;
} rtsp_time_t, *prtsp_time_t;

/* Per-source RTCP receive bookkeeping. The sequence fields are 16-bit, like RTP sequence numbers,
   and RecvCycles counts their wraps. */
typedef struct rtcp_trans_info_s {
    uint32_t ssrc;
    uint32_t LastSRTimeStamp;
    uint32_t LastSRRtpTs;
    uint64_t LastNtpTime;
    uint32_t ExpectedPrior, ReceivedPrior;
    uint64_t PacketReceived;
    uint16_t BaseSeqRecv, PrevSeqRecv, RecvCycles;
    int32_t PacketTransmitTime;
    uint32_t Jitter;
    unsigned long RecvTime;
    int InitBaseSeq;
} rtcp_trans_info_t;

/* Eight 256-byte text fields, so each value fits in 255 characters plus a NUL. */
typedef struct sdes_data_s {
    char cname[256], name[256], email[256], phone[256], loc[256], tool[256], note[256], priv[256];
    int count;
} sdes_data_t;

typedef struct kvlink_rtp_async_data_s {
    i_ring_buffer_t buffer;
    int error_log_flag;
} kvlink_rtp_async_data_t;

/* State of one audio back-channel sender: its destination, SSRC, running sequence number, socket,
   sender thread and asynchronous ring buffer. */
typedef struct kvlink_backchannel_prms_s {
    struct sockaddr_in backchannel_destination;
    uint32_t backchannel_ssrc;
    uint16_t backchannel_seq;
    int sock_backchannel;
    void *BackSend;
    HANDLE hBackSend;
    kvlink_rtp_async_data_t rtp_async_data;
    int rtp_async_full_frame;
    int need_key_frame;
} kvlink_backchannel_prms;

typedef struct rtsp_client_s {
    int sock_tcp;
    int status;
    int baseport;
    int havePort;
    int useTCP;
    int delta_offset;
    char *server_name;
    int cseq;
    void *sections_list;
    HANDLE hRtsp;
    HANDLE hEventResp, hEventResp2, hEventRecv;
    int redirect_count;
    /* Declared volatile because it is polled by threads other than the one that clears it. */
    volatile int bContinue;
    int bHaveRtcp;
    int m_buffer_len, m_offset_on;
    char m_resp_buffer[KVLINK_RESP_BUFFER + 1];
    CRITICAL_SECTION cs_recv, cs_send, cs_request;
    rtsp_param_t in_param;
    psdp_desc_t describe;
    char *url;
    int useHTTP;
    void *http_inst;
    uint32_t v_start_timestamp, a_start_timestamp;
    int backchannel;
    int backchannel_session_id;
    char temp_auth[512];
    int authtype;
} rtsp_client_t;

typedef struct rtsp_session_s {
    /* volatile, like status below, because these flags are read and written from different
       threads. */
    volatile int started;
    char *session, *url;
    char buff[KVLINK_FRAME_SIZE];
    int buffer_len;
    char a_buff[KVLINK_AAC_BUFFER];
    int b_buff_len;
    int sock_dat, sock_rtcp;
    uint16_t packet;
    int discontinuity;
    LPKVLINKCB DataRecv;
    psdp_stream_t stream;
    rtsp_stream_param_t stream_param;
    rtcp_trans_info_t translator;
    sdes_data_t sdes_data;
    rtsp_client_t *owner;
    HANDLE hDatRcv, hRtcp;
    uint8_t rtp_chnl, rtcp_chnl;
    volatile int status;
    uint64_t ntp_time;
    int serv_port;
    char frame[KVLINK_FRAME_SIZE];
    int frame_cur_pos;
    struct sockaddr_in destination;
    /* Embedded by value, so each session carries its own back-channel state. */
    kvlink_backchannel_prms backchannel_prms;
} rtsp_session_t, *PSTM;

#ifdef __cplusplus
}
#endif

#endif
