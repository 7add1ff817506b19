/* RTSP over HTTP: checking the HTTP request that opens each half of a tunnel,
 * pairing the halves by their session cookie, the first reply of the GET half
 * and the Base64 stream of the POST half. The listener drives the checks
 * without ever waiting on a peer (rtsp_server.c). */
#define _GNU_SOURCE
#include "rtsp_http.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

/* Reads and checks the HTTP request that opens each half of an RTSP-over-HTTP tunnel, matches its
   session cookie against the tunnel records, answers a GET half and decodes the Base64 text a POST
   half carries. rtsp_http_pending_read fills a pending slot up to the blank line.
   rtsp_http_parse_request then gives the half's kind and cookie, which rtsp_http_bind_session
   looks up in rtsp_sessions. For the POST stream, rtsp_http_recv reads raw text and rtsp_http_feed
   turns whole four-character groups into bytes in the session's decoded_buffer, which
   rtsp_http_recv then hands out in order. encoded_pos and decoded_pos carry the partial state from
   one call to the next. */
static const char http_1st_reply[] = "HTTP/1.0 200 OK\r\n"
                                     "Connection: Keep-Alive\r\n"
                                     "Date: Tue, Jan 1 1970 00:00:00 GMT\r\n"
                                     "Cache-Control: no-store\r\n"
                                     "Pragma: no-cache\r\n"
                                     "Content-Type: application/x-rtsp-tunnelled\r\n"
                                     "\r\n";

/* Must equal the trimmed Accept value of a GET or Content-Type value of a POST exactly, case
   included. */
static const char tunnel_mime[] = "application/x-rtsp-tunnelled";

/* ----------------------------------------------------------- the request */

size_t rtsp_http_header_end(const char *buf, size_t len)
{
    /* lf is set once an LF has been seen with nothing but CRs after it. For "a\r\n\r\n" the LF at
       index 2 sets it, the CR at 3 is skipped and the LF at 4 returns 5. A bare "\n\n" ends the
       header too. */
    int lf = 0;
    for (size_t i = 0; i < len; i++) {
        char c = buf[i];
        if (c == '\r')
            continue;
        if (c == '\n') {
            if (lf)
                return i + 1;
            lf = 1;
        } else {
            lf = 0;
        }
    }
    return 0;
}

/* A peer's text, escaped and cut, for a log line. */
static const char *log_text(const char *v, size_t len, char *out, size_t size)
{
    /* At most 64 characters are shown; "..." is added only when the text was cut and out still has
       room for it and the NUL. */
    size_t cut = len > 64 ? 64 : len;
    escape_string(v, (int)cut, out, (int)size);
    if (cut < len && strlen(out) + 4 < size)
        strcat(out, "...");
    return out;
}

/* v points into the request text and is not NUL-terminated; found makes the first occurrence of a
   header win, so later duplicates are ignored. */
struct hdr_value {
    const char *v;
    size_t len;
    int found;
};

int rtsp_http_parse_request(const char *req, int *conn_type, char *cookie, size_t cookie_size)
{
    *conn_type = RTSP_HTTP_INVAL_CONN;
    if (cookie_size)
        cookie[0] = 0;
    struct hdr_value ck = {0}, acc = {0}, ct = {0};
    /* Skips the request line; with no LF at all p lands on the terminating NUL, no header is read
       and the missing cookie fails below. */
    const char *p = strchr(req, '\n');
    p = p ? p + 1 : req + strlen(req);
    while (*p) {
        const char *e = strchr(p, '\n');
        const char *next = e ? e + 1 : p + strlen(p);
        if (!e)
            e = next;
        /* Trailing CRs and leading blanks are dropped, so a line of blanks alone also counts as
           the end of the header. */
        while (e > p && e[-1] == '\r')
            e--;
        while (p < e && (*p == ' ' || *p == '\t'))
            p++;
        if (p == e)
            break; /* the blank line: end of the header */
        static const struct {
            const char *name;
            size_t len;
            int which;
        } names[] = {{"x-sessioncookie:", 16, 0}, {"accept:", 7, 1}, {"content-type:", 13, 2}};
        for (size_t k = 0; k < sizeof names / sizeof names[0]; k++) {
            struct hdr_value *h = names[k].which == 0 ? &ck : names[k].which == 1 ? &acc : &ct;
            if (h->found || (size_t)(e - p) < names[k].len || strncasecmp(p, names[k].name, names[k].len) != 0)
                continue;
            const char *v = p + names[k].len;
            const char *ve = e;
            while (v < ve && (*v == ' ' || *v == '\t'))
                v++;
            while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t'))
                ve--;
            h->v = v;
            h->len = (size_t)(ve - v);
            h->found = 1;
        }
        p = next;
    }
    char esc[300];
    /* The cookie is checked before the method, so a request without one fails here whatever its
       kind. */
    if (!ck.found || ck.len == 0) {
        __log_error(NULL, "rtsp_http_check_connection(): no 'cookie' header");
        return -1;
    }
    /* Keeps room for the NUL; with cookie_size 0 every non-empty cookie fails here, so cookie is
       never written past cookie[0]. */
    if (ck.len >= cookie_size) {
        __log_error(NULL, "rtsp_http_check_connection(): 'cookie' header too long (%u chars)", (unsigned)ck.len);
        return -1;
    }
    for (size_t i = 0; i < ck.len; i++) {
        unsigned char c = (unsigned char)ck.v[i];
        /* Only printable ASCII without the space is allowed in a cookie. */
        if (c < 0x21 || c > 0x7e) {
            __log_error(NULL, "rtsp_http_check_connection(): invalid 'cookie' header: '%s'",
                        log_text(ck.v, ck.len, esc, sizeof esc));
            return -1;
        }
    }
    int type;
    const struct hdr_value *need;
    const char *need_name;
    /* Method names are matched case-sensitively, with their trailing space. */
    if (strncmp(req, "GET ", 4) == 0) {
        type = RTSP_HTTP_GET_CONN;
        need = &acc;
        need_name = "accepted";
    } else if (strncmp(req, "POST ", 5) == 0) {
        type = RTSP_HTTP_POST_CONN;
        need = &ct;
        need_name = "content_type";
    } else {
        size_t l = strcspn(req, "\r\n");
        __log_error(NULL, "rtsp_http_check_connection(): invalid HTTP request type: '%s'",
                    log_text(req, l, esc, sizeof esc));
        return -1;
    }
    if (!need->found) {
        __log_error(NULL, "rtsp_http_check_connection(): no '%s' header", need_name);
        return -1;
    }
    /* Comparing lengths first rejects a value with anything added, such as parameters after the
       MIME type. */
    if (need->len != sizeof tunnel_mime - 1 || strncmp(need->v, tunnel_mime, need->len) != 0) {
        __log_error(NULL, "rtsp_http_check_connection(type %i): invalid '%s' header: '%s'", type, need_name,
                    log_text(need->v, need->len, esc, sizeof esc));
        return -1;
    }
    /* conn_type is set only here, so it stays RTSP_HTTP_INVAL_CONN after any failure. */
    memcpy(cookie, ck.v, ck.len);
    cookie[ck.len] = 0;
    *conn_type = type;
    return 0;
}

void rtsp_http_log_request(const char *req, size_t len)
{
    if (!rtsp_log_enabled(RTSP_LOG_DEBUG))
        return;
    char copy[RTSP_HTTP_REQ_SIZE];
    /* The copy is cut to RTSP_HTTP_REQ_SIZE - 1 bytes so its NUL fits; the logged count stays the
       full len. */
    size_t l = len < sizeof copy - 1 ? len : sizeof copy - 1;
    memcpy(copy, req, l);
    copy[l] = 0;
    __log_debug(NULL, 0, "HTTP request (%i chars):\n ", (int)len);
    log_multiline(1, "HTTP_REQ", copy);
}

static void log_invalid(const rtsp_http_pending_t *p)
{
    __log_error(NULL, "rtsp_http_check_connection(): invalid request (%i chars)", (int)p->len);
    rtsp_http_log_request(p->buf, p->len);
}

int rtsp_http_pending_read(rtsp_http_pending_t *p)
{
    /* The buffer is full without a blank line; one byte is always kept for the NUL. */
    if (p->len >= RTSP_HTTP_REQ_SIZE - 1) {
        __log_error(NULL, "rtsp_http_check_connection(): no empty line");
        return -1;
    }
    size_t room = RTSP_HTTP_REQ_SIZE - 1 - p->len;
    /* Look first, then take no more than the header: a POST body that came
     * with it stays in the socket for the connection thread. */
    ssize_t n;
    /* Peeked bytes stay in the socket until the second recv takes only the part that belongs to
       the header. */
    do
        n = recv(p->sock, p->buf + p->len, room, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    /* n == 0 is the peer closing; any other error but EAGAIN also fails. */
    if (n <= 0) {
        log_invalid(p);
        return -1;
    }
    /* The scan runs over the held bytes plus the peeked ones. Any end found lies beyond p->len,
       since the last scan of the held bytes found none. With 100 bytes held, 300 peeked and an end
       at 250, take is 150 and 150 bytes stay queued. */
    size_t total = p->len + (size_t)n;
    size_t end = rtsp_http_header_end(p->buf, total);
    size_t take = end ? end - p->len : (size_t)n;
    ssize_t got;
    do
        got = recv(p->sock, p->buf + p->len, take, MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    /* A short or failed take still records what arrived and NUL-terminates it before logging. */
    if (got != (ssize_t)take) {
        if (got > 0)
            p->len += (size_t)got;
        p->buf[p->len] = 0;
        log_invalid(p);
        return -1;
    }
    p->len += take;
    p->buf[p->len] = 0;
    if (end) {
        rtsp_http_log_request(p->buf, p->len);
        return 1;
    }
    /* Everything peeked was taken and the header has still not ended, with no room left. */
    if (p->len >= RTSP_HTTP_REQ_SIZE - 1) {
        rtsp_http_log_request(p->buf, p->len);
        __log_error(NULL, "rtsp_http_check_connection(): no empty line");
        return -1;
    }
    return 0;
}

/* ---------------------------------------------------------------- pairing */

int rtsp_http_bind_session(int sc, const rtsp_sockaddr_t *addr, const char *cookie, int conn_type,
                           rtsp_session_list_item_t **session)
{
    /* 0 stays the result when no tunnel record carries the cookie. */
    int ret = 0;
    if (session)
        *session = NULL;
    /* Bad arguments give -1 but still reach the log line below. */
    if (sc < 0 || !addr || !cookie || !cookie[0] || !session ||
        (conn_type != RTSP_HTTP_GET_CONN && conn_type != RTSP_HTTP_POST_CONN)) {
        ret = -1;
    } else {
        for (rtsp_session_list_item_t *it = rtsp_sessions; it; it = it->next) {
            rtsp_srv_session_t *s = &it->s;
            /* Only records whose connection_mode has bit 2 (HTTP tunnel) set take part; the
               comparison is bounded by the record's cookie field. */
            if (!(s->connection_mode & 4) || strncmp(s->cookie, cookie, sizeof s->cookie) != 0)
                continue;
            *session = it;
            /* The first record with the cookie decides. A different client address wins over a
               half already present. A GET finds data_socket taken, a POST finds interface_socket
               taken (read atomically). */
            if (!rtsp_same_address(&s->client, addr))
                ret = -4;
            else if (conn_type == RTSP_HTTP_GET_CONN && s->data_socket >= 0)
                ret = -2;
            else if (conn_type == RTSP_HTTP_POST_CONN && __atomic_load_n(&s->interface_socket, __ATOMIC_SEQ_CST) >= 0)
                ret = -3;
            else
                ret = 1;
            break;
        }
    }
    char esc[300];
    /* A NULL cookie is logged as empty text. */
    const char *c = cookie ? cookie : "";
    __log_info(NULL, "rtsp_http_bind_session ( cookie '%s', type %i ): ret %i", log_text(c, strlen(c), esc, sizeof esc),
               conn_type, ret);
    return ret;
}

int rtsp_http_1st_reply(int sc, int conn_type)
{
    if (sc < 0)
        return -1;
    /* A POST half gets no reply, which counts as success. */
    if (conn_type != RTSP_HTTP_GET_CONN)
        return 0;
    const size_t len = sizeof http_1st_reply - 1;
    ssize_t n;
    do
        n = send(sc, http_1st_reply, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    /* The send never waits, so a full socket buffer or a partial write both give -1. */
    return n == (ssize_t)len ? 0 : -1;
}

/* ------------------------------------------------------- the POST stream */

void rtsp_http_reset_decoder(rtsp_srv_session_t *s)
{
    s->encoded_pos = 0;
    s->decoded_pos = 0;
}

static int decoder_consistent(rtsp_srv_session_t *s)
{
    /* Between calls encoded_pos is 0 to 3, because a fourth character completes a group and resets
       it. decoded_pos is at most the 32-byte capacity. Out of range, both are reset; callers go on
       with the reset state. */
    if (s->encoded_pos < 0 || s->encoded_pos > 3 || s->decoded_pos < 0 ||
        s->decoded_pos > (int)sizeof s->decoded_buffer - 1) {
        __log_error(NULL, "rtsp_http_recv(): data inconsistency");
        rtsp_http_reset_decoder(s);
        return 0;
    }
    return 1;
}

int rtsp_http_feed(rtsp_srv_session_t *s, const char *in, size_t n)
{
    /* One byte of decoded_buffer is left out of the capacity, giving 32. */
    const int cap = (int)sizeof s->decoded_buffer - 1;
    decoder_consistent(s);
    size_t i;
    for (i = 0; i < n; i++) {
        unsigned char c = (unsigned char)in[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        /* Room is checked only when a group starts, so a partial group can still be held. At
           decoded_pos 30, 30 + 3 > 32 stops here, and the return gives the index of the first
           unconsumed character. */
        if (s->encoded_pos == 0 && s->decoded_pos + 3 > cap)
            break;
        /* '=' is taken at any position here; its place inside the group is checked when the group
           is complete. */
        if (c != '=' && b64_value(c) < 0)
            return -1;
        s->encoded_buffer[s->encoded_pos++] = (char)c;
        if (s->encoded_pos < 4)
            continue;
        const char *e = s->encoded_buffer;
        int bytes;
        /* The group is dropped before it is checked, so a rejected group leaves nothing held over. */
        s->encoded_pos = 0;
        if (e[0] == '=' || e[1] == '=')
            return -1;
        /* "xx==" gives 1 byte, "xxx=" gives 2 and "xx=y" is rejected. */
        if (e[2] == '=')
            bytes = e[3] == '=' ? 1 : -1;
        else
            bytes = e[3] == '=' ? 2 : 3;
        if (bytes < 0)
            return -1;
        /* Four 6-bit values form 24 bits, high byte first: "TWFu" gives 0x4D616E, the bytes "Man". */
        unsigned v = (unsigned)b64_value((unsigned char)e[0]) << 18 | (unsigned)b64_value((unsigned char)e[1]) << 12;
        if (bytes > 1)
            v |= (unsigned)b64_value((unsigned char)e[2]) << 6;
        if (bytes > 2)
            v |= (unsigned)b64_value((unsigned char)e[3]);
        char *d = s->decoded_buffer + s->decoded_pos;
        d[0] = (char)(v >> 16);
        if (bytes > 1)
            d[1] = (char)(v >> 8);
        if (bytes > 2)
            d[2] = (char)v;
        s->decoded_pos += bytes;
    }
    /* Equals n when all of the input was taken. */
    return (int)i;
}

int rtsp_http_recv(rtsp_srv_session_t *s, int sock, char *buf, size_t size)
{
    decoder_consistent(s);
    /* The socket is read only once every decoded byte has been handed out. */
    if (s->decoded_pos == 0) {
        if (sock < 0)
            return -1;
        /* at most eight groups a read, with the characters held over */
        char raw[32];
        /* The held characters plus the new ones make at most 32, which is 8 groups or 24 bytes.
           That fits the empty buffer, so feed should take all of them, and anything less is
           treated as an inconsistency below. */
        size_t want = sizeof raw - (size_t)s->encoded_pos;
        ssize_t n;
        do
            n = recv(sock, raw, want, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n == 0) {
            __log_info(NULL, "recv returns zero bytes; tag %d; offset %i", 1, 0);
            return 0;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return -2;
            __log_error(NULL, "recv error (tag %d): %s", 1, strerror(errno));
            return -1;
        }
        int used = rtsp_http_feed(s, raw, (size_t)n);
        if (used < 0) {
            __log_error(NULL, "RTSP session %i: invalid Base64 data on the incoming connection", s->session_id);
            rtsp_http_reset_decoder(s);
            return -1;
        }
        if (used != (int)n) {
            __log_error(NULL, "rtsp_http_recv(): data inconsistency");
            rtsp_http_reset_decoder(s);
            return -1;
        }
        /* Input of blanks or of a partial group alone decodes nothing, which is reported like no
           data. */
        if (s->decoded_pos == 0)
            return -2;
    }
    /* The rest is moved to the front, so decoded_buffer always starts with the oldest byte not yet
       handed out. */
    size_t k = size < (size_t)s->decoded_pos ? size : (size_t)s->decoded_pos;
    memcpy(buf, s->decoded_buffer, k);
    memmove(s->decoded_buffer, s->decoded_buffer + k, (size_t)s->decoded_pos - k);
    s->decoded_pos -= (int)k;
    return (int)k;
}
