/* RTSP over HTTP: the two HTTP connections (GET: server to client, POST:
 * client to server, Base64) that carry one RTSP connection through proxies. */
#ifndef RTSP_HTTP_H
#define RTSP_HTTP_H

#include "rtsp_int.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTSP_HTTP_INVAL_CONN 0
#define RTSP_HTTP_GET_CONN 1
#define RTSP_HTTP_POST_CONN 2

#define RTSP_HTTP_REQ_SIZE 1024        /* the HTTP request of a new half, NUL included */
#define RTSP_HTTP_COOKIE_SIZE 128      /* x-sessioncookie, NUL included */
#define RTSP_HTTP_CHECK_MS 10000       /* whole time a new half has for its request (it holds no slot) */
#define RTSP_HTTP_MAX_PENDING 16       /* halves whose request is still being read */
#define RTSP_HTTP_WAIT_PARTNER (RTSP_FIRST_REQUEST_MS / 1000) /* a first half waits this long for its partner */

/* A tunnel half whose HTTP request the listener is still reading. */
typedef struct rtsp_http_pending_s {
    int sock; /* -1: free slot */
    rtsp_sockaddr_t peer;
    char peer_text[64];
    unsigned peer_port;
    long long deadline_ms; /* monotonic */
    size_t len;
    char buf[RTSP_HTTP_REQ_SIZE];
} rtsp_http_pending_t;

/* Length of the header in buf up to and including the blank line that ends
 * it (a CR before an LF does not count), or 0 while it has not ended. */
size_t rtsp_http_header_end(const char *buf, size_t len);

/* Checks a complete HTTP request (NUL-terminated). 0 with the kind and the
 * cookie copied into cookie[cookie_size]; -1 (logged) otherwise. */
int rtsp_http_parse_request(const char *req, int *conn_type, char *cookie, size_t cookie_size);

/* Takes what the peer has sent of its request, never a byte beyond the
 * header. 1: header complete in p->buf (NUL-terminated); 0: more to come;
 * -1: the connection ended, failed or sent a header too long (logged). */
int rtsp_http_pending_read(rtsp_http_pending_t *p);

/* Logs the request text unless it carries credentials. */
void rtsp_http_log_request(const char *req, size_t len);

/* Looks for the tunnel record with this cookie; the caller holds
 * rtsp_sessions_sm4. 1 found and the new half may complete it; 0 none;
 * -1 bad arguments; -2 its GET half exists; -3 its POST half exists;
 * -4 it belongs to another client address. *session is set whenever a
 * record was found. */
int rtsp_http_bind_session(int sc, const rtsp_sockaddr_t *addr, const char *cookie, int conn_type,
                           rtsp_session_list_item_t **session);

/* Sends the first reply of a GET half (nothing for a POST half): 0 sent,
 * -1 failed. Never waits. */
int rtsp_http_1st_reply(int sc, int conn_type);

/* Feeds Base64 text of the POST half into the decoding state of s; decoded
 * bytes are appended to decoded_buffer. Blanks and line ends between
 * characters are skipped. Returns the characters consumed (it stops when
 * decoded_buffer has no room for another group), or -1 for text that is no
 * Base64. */
int rtsp_http_feed(rtsp_srv_session_t *s, const char *in, size_t n);

/* Reader of the decoded POST stream: >0 bytes, -2 nothing now, 0 end of the
 * POST half, -1 error or invalid Base64. */
int rtsp_http_recv(rtsp_srv_session_t *s, int sock, char *buf, size_t size);

/* Forgets any partly decoded input (a new POST half starts clean). */
void rtsp_http_reset_decoder(rtsp_srv_session_t *s);

#ifdef __cplusplus
}
#endif

#endif
