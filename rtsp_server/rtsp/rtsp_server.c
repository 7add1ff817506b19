/* Listener thread, connection threads and the request receiver. */
#define _GNU_SOURCE
#include "rtsp_int.h"
#include "rtsp_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

/* Number of one-second checks rtsp_server makes, once its listeners are closed, without the count
   of live sessions falling, before it stops waiting for them. */
int shutdown_timeout = 5;
/* Upper bound for send buffers. rtsp_server replaces a value that is unset, negative or above the
   system maximum with that maximum. */
int rtsp_max_sndbuf;
/* Set by a stop request and cleared only by rtsp_server_prepare. It also ends open_listener's bind
   retries and keeps rtsp_server from marking itself running when the stop came first. */
static volatile int rtsp_stop_requested;

void rtsp_server_prepare(void)
{
    /* Clears a stop left over from an earlier run, so a new rtsp_server is not ended before it
       starts. */
    __atomic_store_n(&rtsp_stop_requested, 0, __ATOMIC_SEQ_CST);
}

void rtsp_stop_server_ex(const int timeout)
{
    /* A negative timeout counts by its absolute value and 0 means 5 s: -3 gives 3, 0 gives 5, 7
       stays 7. */
    shutdown_timeout = timeout < 0 ? -timeout : (timeout == 0 ? 5 : timeout);
    rtsp_stop_server();
}

void rtsp_stop_server(void)
{
    __atomic_store_n(&rtsp_stop_requested, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&rtsp_running, 0, __ATOMIC_SEQ_CST);
    __log_info(NULL, "Stopping RTSP server...");
}

/* ------------------------------------------------------------- sending */

int rtsp_send(rtsp_srv_session_t *s, const char *buff, size_t sendsize)
{
    /* Nothing is written to the socket here. The bytes are copied into the connection's queue and
       written later by its writer, so a return of sendsize means queued, not sent. A push the
       queue refuses (broken, or too many answers waiting) gives -1. */
    if (rtsp_outq_push_copy(&s->outq, buff, sendsize, rtsp_now_ms()) != 0) {
        __log_error(NULL, "RTSP session %i: sock_send() error: %s", s->session_id,
                    "the connection takes no more data");
        return -1;
    }
    return (int)sendsize;
}

/* Counts write failures in a row from any writer. A write that moved bytes resets the count, a
   full socket (0) leaves it as it is, and a failure raises it. */
void rtsp_note_send(rtsp_srv_session_t *s, int w)
{
    if (w > 0) {
        __atomic_store_n(&s->tcp_send_error_count, 0, __ATOMIC_SEQ_CST);
        return;
    }
    if (w == 0)
        return;
    /* counted up to the first one past the bound: then the queue takes and
     * writes nothing more and the connection's thread is woken to close */
    int n = __atomic_load_n(&s->tcp_send_error_count, __ATOMIC_SEQ_CST);
    /* On a lost compare-and-swap race, n is reloaded and the swap retried. Once n passes
       RTSP_MAX_SEND_ERRORS the loop stops raising it, so the count saturates at 11 however many
       writers fail at once. */
    while (n <= RTSP_MAX_SEND_ERRORS &&
           !__atomic_compare_exchange_n(&s->tcp_send_error_count, &n, n + 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    /* With the bound of 10, the 11th failure in a row breaks the queue. Later failures repeat the
       break and the wake, and the connection thread ends through rtsp_send_errors_exceeded. */
    if (n + 1 > RTSP_MAX_SEND_ERRORS) {
        rtsp_outq_break(&s->outq);
        rtsp_outq_wake(&s->outq);
    }
}

/* Answers 1 only after more than RTSP_MAX_SEND_ERRORS failures in a row, and logs the count each
   time it is asked then. */
int rtsp_send_errors_exceeded(rtsp_srv_session_t *s)
{
    int n = __atomic_load_n(&s->tcp_send_error_count, __ATOMIC_SEQ_CST);
    if (n <= RTSP_MAX_SEND_ERRORS)
        return 0;
    __log_error(NULL, "RTSP session %i from %s: %i failed writes in a row; connection closed", s->session_id,
                s->addrinfo, n);
    return 1;
}

/* Writes what the connection still has queued, for at most wait_ms; used on
 * the way out so that a last answer reaches a client that reads. */
static void conn_flush(rtsp_srv_session_t *s, int sock, int wait_ms)
{
    if (sock < 0)
        return;
    /* Returns once the queue is fully written (1), a write fails (-1) or the deadline passes. A
       full socket (0) is waited on with poll for the time left; a poll timeout or error also ends
       it. */
    long long end = rtsp_now_ms() + wait_ms;
    for (;;) {
        long long now = rtsp_now_ms();
        int w = rtsp_outq_flush(&s->outq, sock, now);
        if (w != 0 || now >= end)
            return;
        struct pollfd pf = {sock, POLLOUT, 0};
        if (poll(&pf, 1, (int)(end - now)) <= 0)
            return;
    }
}

/* ------------------------------------------------------------ receiver */

void rtsp_receiver_init(rtsp_recv_param_t *r)
{
    r->state = rtsp_recv_none;
    r->received = r->expected = r->skip = 0;
    r->channel = 0;
    r->skip_result = RTSP_RX_MORE;
    r->hdr_len = 0;
    r->buf[0] = 0;
}

/* internal state: collecting the 4-byte interleaved header */
#define rtsp_recv_ilv_hdr ((rtsp_recv_state)6)

/* Takes Content-Length in any letter case, but only at the start of the header or right after a
   newline, so a name such as X-Content-Length is not matched. Returns 0 when absent, -1 for a
   negative or non-numeric value, -2 for one too large to hold, otherwise the value:
   "Content-Length:  12" gives 12. */
static long parse_content_length(const char *hdr)
{
    const char *p = hdr;
    while ((p = strcasestr(p, "content-length:")) != NULL) {
        if (p == hdr || p[-1] == '\n')
            break;
        p++;
    }
    if (!p)
        return 0;
    p += 15;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '-')
        return -1;
    if (*p < '0' || *p > '9')
        return -1;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        /* Checked before each multiply. Nine digits such as 200000000 followed by a further digit
           return -2, so v cannot grow past what a long holds. */
        if (v > 100000000L)
            return -2; /* absurdly long: refused as too long */
        v = v * 10 + (*p - '0');
        p++;
    }
    return v;
}

/* Advances the receive state machine by at most one read. Returns RTSP_RX_MORE until a whole
   request, interleaved packet or over-long message is in. A read result of -2 (nothing ready) is
   not an error; 0 or any other failure gives RTSP_RX_ERROR. The caller resets the receiver after
   handling each result. */
int rtsp_receiver_step(rtsp_recv_param_t *r, rtsp_read_fn rd, void *arg, int sid)
{
    int n;
    switch ((int)r->state) {
    case rtsp_recv_none: {
        char ch;
        /* The first byte alone picks the framing: '$' starts a 4-byte interleaved header, and
           anything but a line break starts a text request. */
        n = rd(arg, &ch, 1);
        if (n <= 0)
            return n == -2 ? RTSP_RX_MORE : RTSP_RX_ERROR;
        if (ch == '$') {
            r->buf[0] = '$';
            r->received = 1;
            r->state = rtsp_recv_ilv_hdr;
        } else if (ch == '\r' || ch == '\n') {
            /* blank lines between requests are not requests */
        } else {
            r->buf[0] = ch;
            r->received = 1;
            r->state = rtsp_recv_cmd_hdr;
        }
        return RTSP_RX_MORE;
    }
    case rtsp_recv_ilv_hdr:
        /* Reads only what is left of the 4 header bytes; buf[0] already holds the '$'. */
        n = rd(arg, r->buf + r->received, 4 - r->received);
        if (n <= 0)
            return n == -2 ? RTSP_RX_MORE : RTSP_RX_ERROR;
        r->received += (size_t)n;
        if (r->received < 4)
            return RTSP_RX_MORE;
        r->channel = (unsigned char)r->buf[1];
        /* Byte 1 is the channel and bytes 2-3 a big-endian length: 24 01 00 1C gives channel 1 and
           a 28-byte payload. */
        r->expected = ((size_t)(unsigned char)r->buf[2] << 8) | (unsigned char)r->buf[3];
        r->received = 0;
        /* An oversized payload is still read and thrown away, so the next '$' or request begins at
           the right byte. The skip ends with RTSP_RX_MORE and reports nothing. */
        if (r->expected > RTSP_MAX_PACKET) {
            __log_error(NULL, "RTSP session %i: packet size is too big (%i bytes); dropped", sid, (int)r->expected);
            r->skip = r->expected;
            r->skip_result = RTSP_RX_MORE;
            r->state = rtsp_recv_skip;
            return RTSP_RX_MORE;
        }
        /* A zero-length packet is reported at once, with received 0. */
        if (r->expected == 0) {
            r->state = rtsp_recv_none;
            return RTSP_RX_PACKET;
        }
        r->state = rtsp_recv_interleaved;
        return RTSP_RX_MORE;
    case rtsp_recv_interleaved:
        /* received was reset to 0, so the payload overwrites the header from buf[0]. */
        n = rd(arg, r->buf + r->received, r->expected - r->received);
        if (n <= 0)
            return n == -2 ? RTSP_RX_MORE : RTSP_RX_ERROR;
        r->received += (size_t)n;
        if (r->received < r->expected)
            return RTSP_RX_MORE;
        r->state = rtsp_recv_none;
        return RTSP_RX_PACKET;
    case rtsp_recv_cmd_hdr: {
        /* The header is read one byte at a time so that nothing past its blank line leaves the
           socket; a body or the next request stays there for the next state. */
        n = rd(arg, r->buf + r->received, 1);
        if (n <= 0)
            return n == -2 ? RTSP_RX_MORE : RTSP_RX_ERROR;
        r->received++;
        /* A full buffer that has not ended the header switches to discarding bytes up to the blank
           line. The part kept in buf then goes out with RTSP_RX_TOO_LONG. */
        if (r->received > RTSP_MAX_MSG - 1 && memcmp(r->buf + r->received - 4, "\r\n\r\n", 4) != 0) {
            __log_error(NULL, "RTSP session %i: receive buffer overfilled", sid);
            /* The rest of this header is skipped up to its blank line, so it
             * is never taken for a new request. */
            r->buf[r->received] = 0;
            r->hdr_len = (int)r->received;
            r->expected = 0; /* rolling window of the last four bytes */
            r->state = rtsp_recv_skip_hdr;
            return RTSP_RX_MORE;
        }
        if (r->received < 4 || memcmp(r->buf + r->received - 4, "\r\n\r\n", 4) != 0)
            return RTSP_RX_MORE;
        r->buf[r->received] = 0;
        r->hdr_len = (int)r->received;
        long cl = parse_content_length(r->buf);
        /* A malformed length drops the header without an answer, and reading starts over with the
           next byte. */
        if (cl == -1) {
            __log_error(NULL, "RTSP session %i: Invalid 'Content-Length' header", sid);
            rtsp_receiver_init(r);
            return RTSP_RX_MORE;
        }
        if (cl == 0) {
            r->state = rtsp_recv_none;
            return RTSP_RX_REQUEST;
        }
        /* cl < 0 can only be -2 here. A parsed but too long body is skipped, which keeps the next
           request in step, and only then is answered as too long. */
        if (cl < 0 || r->received + (size_t)cl > RTSP_MAX_MSG) {
            __log_error(NULL, "RTSP session %i: command body is too long (%li bytes); request refused", sid, cl);
            if (cl < 0) {
                /* no bound on what follows: the connection cannot be kept in step */
                return RTSP_RX_ERROR;
            }
            r->skip = (size_t)cl;
            r->skip_result = RTSP_RX_TOO_LONG;
            r->state = rtsp_recv_skip;
            return RTSP_RX_MORE;
        }
        /* expected counts header plus body: a 200-byte header with Content-Length 50 is read until
           received reaches 250. */
        r->expected = r->received + (size_t)cl;
        r->state = rtsp_recv_cmd_body;
        return RTSP_RX_MORE;
    }
    case rtsp_recv_cmd_body:
        n = rd(arg, r->buf + r->received, r->expected - r->received);
        if (n <= 0)
            return n == -2 ? RTSP_RX_MORE : RTSP_RX_ERROR;
        r->received += (size_t)n;
        if (r->received < r->expected)
            return RTSP_RX_MORE;
        r->buf[r->received] = 0;
        r->state = rtsp_recv_none;
        return RTSP_RX_REQUEST;
    case rtsp_recv_skip: {
        char scratch[1024];
        /* Skipped bytes are read at most 1024 per step into a stack buffer. */
        size_t want = r->skip < sizeof scratch ? r->skip : sizeof scratch;
        n = rd(arg, scratch, want);
        if (n <= 0)
            return n == -2 ? RTSP_RX_MORE : RTSP_RX_ERROR;
        r->skip -= (size_t)n;
        if (r->skip > 0)
            return RTSP_RX_MORE;
        r->state = rtsp_recv_none;
        /* The result chosen when the skip began is returned once and reset, so a later skip
           reports nothing unless it sets its own. */
        int res = r->skip_result;
        r->skip_result = RTSP_RX_MORE;
        return res;
    }
    case rtsp_recv_skip_hdr: {
        char ch;
        n = rd(arg, &ch, 1);
        if (n <= 0)
            return n == -2 ? RTSP_RX_MORE : RTSP_RX_ERROR;
        /* The last four bytes read are kept in the low 32 bits; the header ends when they equal CR
           LF CR LF. */
        r->expected = ((r->expected << 8) | (unsigned char)ch) & 0xffffffffu;
        if (r->expected != 0x0d0a0d0au)
            return RTSP_RX_MORE;
        r->state = rtsp_recv_none;
        return RTSP_RX_TOO_LONG;
    }
    }
    /* An unknown state resets the receiver rather than stalling it. */
    rtsp_receiver_init(r);
    return RTSP_RX_MORE;
}

struct sock_reader {
    int sock;
    int sid;
    int tag;
};

/* A non-blocking read that appends at *poffset and advances it. Returns the byte count, 0 when the
   peer closed, -2 when nothing is ready, and -1 on an error or bad arguments. An interrupted recv
   is retried. */
int rtsp_recv(int sc, char *buff, recvlen_t size, recvlen_t *poffset, int tag)
{
    if (sc < 0 || !buff || !poffset || *poffset >= size)
        return -1;
    for (;;) {
        ssize_t n = recv(sc, buff + *poffset, size - *poffset, MSG_DONTWAIT);
        if (n > 0) {
            *poffset += (recvlen_t)n;
            return (int)n;
        }
        if (n == 0) {
            __log_info(NULL, "recv returns zero bytes; tag %d; offset %i", tag, (int)*poffset);
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -2;
        __log_error(NULL, "recv error (tag %d): %s", tag, strerror(errno));
        return -1;
    }
}

static int sock_read(void *arg, char *buf, size_t size)
{
    struct sock_reader *sr = arg;
    /* The offset starts at 0 on every call, so the buffer the receiver passes is filled from its
       start. */
    recvlen_t off = 0;
    return rtsp_recv(sr->sock, buf, (recvlen_t)size, &off, sr->tag);
}

/* The incoming stream of a tunnel: Base64 text on its POST half. */
struct tunnel_reader {
    rtsp_srv_session_t *s;
    int sock;
};

static int tunnel_read(void *arg, char *buf, size_t size)
{
    struct tunnel_reader *tr = arg;
    return rtsp_http_recv(tr->s, tr->sock, buf, size);
}

/* ---------------------------------------------------- connection thread */

/* Interleaved RTP starts once the PLAY answer is out (the request handler
 * then hands the socket to the sender); a connection may mix UDP and
 * interleaved tracks. */
int rtsp_conn_has_interleaved(const rtsp_conn_t *c)
{
    /* Any interleaved track slot counts, and so does bit 0 of connection_mode, which tunnel
       records are created with. */
    for (unsigned t = 0; c->s->rtp_si && t < c->s->rtp_si_size; t++)
        if (c->s->rtp_si[t] && c->s->rtp_si[t]->interleaved)
            return 1;
    return (c->s->connection_mode & 1) != 0;
}

static void conn_handle_packet(rtsp_conn_t *c)
{
    rtsp_srv_session_t *s = c->s;
    int ch = c->rx.channel;
    /* Each track slot has two interleaved channels: channel 3 is slot 1, and odd channels carry
       RTCP. */
    unsigned slot = (unsigned)ch / 2;
    /* The back channel gets the first look at every packet; a packet it takes goes no further. */
    if (rtsp_backchannel_packet(s, ch, c->rx.buf, c->rx.received))
        return;
    if ((ch & 1) && s->rtp_si && slot < s->rtp_si_size && s->rtp_si[slot]) {
        rtcp_parse(s->rtp_si[slot], s, (uint8_t *)c->rx.buf, (unsigned)c->rx.received);
        return;
    }
    /* Anything left, such as RTP on an even channel the back channel did not take, is only logged. */
    __log_info(NULL, "RTSP session %i: Got encapsulated RTCP report for wrong session %hd", s->session_id,
               (short)ch);
}

static int conn_owns(rtsp_conn_t *c, rtp_session_list_item_t *si)
{
    /* A connection owns only the RTP sessions whose rtsp_owner is its own list item. Other
       sessions are shared and must not be freed, or looked at once the reference is dropped. */
    return si && si->rtsp_owner == c->item;
}

/* The order of these steps matters to other threads. Final reports go out while sockets are open,
   and counts and links change under rtp_sessions_sm4. Then the sender forgets the queue, sessions
   are freed, the record leaves the list, last answers are flushed and the sockets closed. c and
   its item are freed at the end, so c must not be used after the call. */
void rtsp_conn_leave(rtsp_conn_t *c)
{
    rtsp_srv_session_t *s = c->s;
    rtsp_backchannel_release(s);
    unsigned nslots = s->rtp_si ? s->rtp_si_size : 0;
    for (unsigned t = 0; t < nslots; t++) {
        rtp_session_list_item_t *si = s->rtp_si[t];
        /* Only UDP sessions get this last report here; interleaved ones write over the
           connection's own socket. */
        if (conn_owns(c, si) && !si->interleaved)
            rtcp_send_sr_pkt(si, 1);
    }
    /* Under the RTP-list semaphore: counts lowered, own sessions unlinked and
     * interleaved sending stopped, so the frame sender never touches them or
     * the connection's socket again. */
    sem_take(&rtp_sessions_sm4);
    for (unsigned t = 0; t < nslots; t++) {
        rtp_session_list_item_t *si = s->rtp_si[t];
        if (!si)
            continue;
        /* The active count drops only for a connection that played or started its session; a count
           already at zero is logged instead of going below it. */
        if (c->state == RTSP_conn_played || s->rtsp_session_started) {
            if (si->acount == 0)
                __log_info(NULL, "RTP session acount is zero: %s", si->session.name);
            else
                si->acount--;
        }
        if (si->ref_count == 0)
            __log_info(NULL, "RTP session ref_count is zero: %s", si->session.name);
        else
            si->ref_count--;
        if (!conn_owns(c, si)) {
            /* a shared multicast session: its own thread may end it as soon
             * as the reference is dropped, so it is not looked at again */
            s->rtp_si[t] = NULL;
            continue;
        }
        {
            /* Owned sessions leave the global list while the semaphore is held, so nothing can
               find them there once it is posted. */
            for (rtp_session_list_item_t **pp = &rtp_sessions; *pp; pp = &(*pp)->next)
                if (*pp == si) {
                    *pp = si->next;
                    si->next = NULL;
                    break;
                }
        }
    }
    /* Set to -1 before the semaphore is posted, so no sender that takes the semaphore afterwards
       reads the old socket. */
    __atomic_store_n(&s->tcp_socket, -1, __ATOMIC_SEQ_CST);
    sem_post(&rtp_sessions_sm4);
    /* the sender thread is done with the connection before its sockets close */
    rtsp_sender_forget(&s->outq);
    /* rtsp_sender_forget must come before these frees and the socket closes: it waits while the
       sender thread is writing this queue. */
    for (unsigned t = 0; t < nslots; t++) {
        rtp_session_list_item_t *si = s->rtp_si[t];
        if (!conn_owns(c, si))
            continue;
        if (si->ref_count)
            __log_info(NULL, "RTP session is still referenced: %s", si->session.name);
        __log_debug(NULL, 0, "rtp session 0x%lX (%s) deleted", (unsigned long)(uintptr_t)si, si->session.name);
        rtp_session_free(si);
        s->rtp_si[t] = NULL;
    }
    free(s->rtp_si);
    s->rtp_si = NULL;
    s->rtp_si_size = 0;
    free(c->seqs);
    c->seqs = NULL;
    if (c->url) {
        for (unsigned t = 0; t < c->url->media_count; t++)
            if (c->url->media[t].track_name)
                rtp_check_sessions_4_media(&c->url->media[t]);
    }
    rtsp_session_finished_fn fin = __atomic_load_n(&rtsp_session_finished_cb, __ATOMIC_ACQUIRE);
    if (fin)
        fin(s);
    /* The record leaves the list before the final flush and the socket closes; from then on
       nothing queues new answers for it. */
    rtsp_sessions_list_delete(c->item);
    /* nothing queues for the connection any more: a last answer still goes
     * to a client that reads */
    conn_flush(s, c->data_sock, 500);
    /* out of the list: the listener no longer hands this record a new
     * incoming half */
    int in = __atomic_exchange_n(&s->interface_socket, -1, __ATOMIC_SEQ_CST);
    /* in came from an atomic exchange, so this thread closes whichever POST half the listener
       stored last. Outside a tunnel data_socket can be the same descriptor, and it is closed only
       once. */
    if (in >= 0) {
        shutdown(in, SHUT_RDWR);
        close(in);
    }
    if (s->data_socket >= 0 && s->data_socket != in) {
        shutdown(s->data_socket, SHUT_RDWR);
        close(s->data_socket);
    }
    s->interface_socket = s->data_socket = -1;
    __log_info(NULL, "RTSP session %i from %s closed", s->session_id, s->addrinfo);
    /* The queue goes last, after the sender has forgotten it and the sockets are closed. */
    rtsp_outq_destroy(&s->outq);
    free(c->item);
    free(c);
}

static void set_keepalive(rtsp_srv_session_t *s, int sock)
{
    /* Probing starts after 30 s idle and gives up after 3 probes 3 s apart, so a vanished peer is
       noticed after about 39 s. A failed option is only logged. */
    int one = 1, cnt = 3, idle = 30, intvl = 3;
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
        __log_error(NULL, "RTSP session %i from %s: Can't set SO_KEEPALIVE option: %s", s->session_id, s->addrinfo,
                    strerror(errno));
    if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) != 0)
        __log_error(NULL, "RTSP session %i from %s: Can't set TCP_KEEPCNT option: %s", s->session_id, s->addrinfo,
                    strerror(errno));
    if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0)
        __log_error(NULL, "RTSP session %i from %s: Can't set TCP_KEEPIDLE option: %s", s->session_id, s->addrinfo,
                    strerror(errno));
    if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) != 0)
        __log_error(NULL, "RTSP session %i from %s: Can't set TCP_KEEPINTVL option: %s", s->session_id, s->addrinfo,
                    strerror(errno));
}

/* A tunnel's POST half ended or sent what is no Base64: it is closed and the
 * connection goes on with its GET half until the client opens a new one. */
static void tunnel_close_incoming(rtsp_conn_t *c, int *in)
{
    /* The socket is taken under rtsp_sessions_sm4, the lock http_pair holds when it stores a new
       POST half. RTCP sockets that pointed at the old half are cleared. The Base64 decoder and the
       receiver restart, so no partial request carries over into the next half. */
    rtsp_srv_session_t *s = c->s;
    sem_take(&rtsp_sessions_sm4);
    int old = __atomic_exchange_n(&s->interface_socket, -1, __ATOMIC_SEQ_CST);
    sem_post(&rtsp_sessions_sm4);
    if (old >= 0) {
        shutdown(old, SHUT_RDWR);
        close(old);
    }
    for (unsigned t = 0; s->rtp_si && t < s->rtp_si_size; t++)
        if (conn_owns(c, s->rtp_si[t]) && s->rtp_si[t]->session.socket_rtcp == old)
            s->rtp_si[t]->session.socket_rtcp = -1;
    rtsp_http_reset_decoder(s);
    rtsp_receiver_init(&c->rx);
    *in = -1;
    __log_info(NULL, "RTSP session %i: Incoming socket closed", s->session_id);
}

/* A tunnel's GET half carries nothing from the client: input there is
 * dropped, its end ends the connection. 0 go on, -1 leave. */
static int tunnel_watch_get(rtsp_conn_t *c, short revents)
{
    /* POLLERR ends the connection; without readable data or a hang-up nothing is read. */
    if (revents & POLLERR)
        return -1;
    if (!(revents & (POLLIN | POLLHUP)))
        return 0;
    char scratch[512];
    /* At most 16 reads of 512 bytes per call, so a client flooding the GET half cannot hold the
       thread; the rest waits for the next poll. End of stream or a read error gives -1. */
    for (int i = 0; i < 16; i++) {
        ssize_t n = recv(c->data_sock, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && (errno == EINTR))
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1;
    }
    return 0;
}

/* Thread body of one connection. Each round it checks the reasons to end, polls the sockets, reads
   requests and interleaved packets and answers them, and flushes its queue. Every exit after the
   allocation goes through rtsp_conn_leave, which frees the record. */
static unsigned long rtsp_connection(void *arg)
{
    rtsp_session_list_item_t *item = arg;
    if (!item) {
        __log_error(NULL, "No rtsp connection description");
        return 0;
    }
    rtsp_srv_session_t *s = &item->s;
    rtsp_conn_t *c = calloc(1, sizeof *c);
    if (!c) {
        /* Without a connection state the record is removed from the list first; only then are its
           sockets closed and its memory freed. */
        rtsp_sessions_list_delete(item);
        int in0 = __atomic_exchange_n(&s->interface_socket, -1, __ATOMIC_SEQ_CST);
        if (in0 >= 0)
            close(in0);
        if (s->data_socket >= 0 && s->data_socket != in0)
            close(s->data_socket);
        rtsp_outq_destroy(&s->outq);
        free(item);
        return 0;
    }
    c->item = item;
    c->s = s;
    __log_info(NULL, "RTSP session %i from %s: started", s->session_id, s->addrinfo);
    /* Bit 2 of connection_mode marks an HTTP tunnel: requests arrive Base64-encoded on the POST
       half (interface_socket), and everything is written on the GET half (data_socket). */
    const int tunnel = (s->connection_mode & 4) != 0;
    int in = __atomic_load_n(&s->interface_socket, __ATOMIC_SEQ_CST);
    if (in >= 0)
        set_keepalive(s, in);
    if (tunnel && s->data_socket >= 0)
        set_keepalive(s, s->data_socket);
    /* Writes go to a tunnel's GET half, otherwise to the one socket. */
    c->data_sock = s->data_socket >= 0 ? s->data_socket : in;
    s->last_cmd_time = time(NULL);
    s->tcp_send_error_count = 0;
    const long long started_ms = rtsp_now_ms();
    int write_blocked = 0;
    c->state = RTSP_conn_idle;
    rtsp_receiver_init(&c->rx);
    if (tunnel)
        rtsp_http_reset_decoder(s);
    /* Both readers are built. In a tunnel the POST socket can be replaced, so the socket number in
       both is updated together. */
    struct sock_reader rd = {in, s->session_id, 0};
    struct tunnel_reader trd = {s, in};
    rtsp_read_fn read_fn = tunnel ? tunnel_read : sock_read;
    void *read_arg = tunnel ? (void *)&trd : (void *)&rd;

    for (;;) {
        if (!rtsp_get_state() || c->state == RTSP_conn_closing)
            break;
        /* a socket whose writes keep failing (the sender thread's or this
         * thread's) ends the connection */
        if (rtsp_send_errors_exceeded(s))
            break;
        const long long now = rtsp_now_ms();
        /* a client behind for too long only costs itself: it goes */
        long long behind = rtsp_outq_behind_ms(&s->outq, now);
        if (behind >= RTSP_OUTQ_BEHIND_MS) {
            __log_error(NULL, "RTSP session %i from %s: client %lld ms behind (%lu drops, %zu bytes waiting); "
                        "connection closed", s->session_id, s->addrinfo, behind, s->outq.drops,
                        rtsp_outq_bytes(&s->outq));
            break;
        }
        /* a connection slot is not held by a peer that never completes a
         * request */
        if (!c->requests && now - started_ms >= RTSP_FIRST_REQUEST_MS) {
            __log_info(NULL, "RTSP session %i from %s: no request within %d s; connection closed", s->session_id,
                       s->addrinfo, RTSP_FIRST_REQUEST_MS / 1000);
            break;
        }
        /* nor by one that never passes the authentication check, however
         * often it asks for the methods */
        if (!__atomic_load_n(&s->authenticated, __ATOMIC_SEQ_CST) && now - started_ms >= RTSP_AUTH_WITHIN_MS) {
            __log_info(NULL, "RTSP session %i from %s: not authenticated within %d s; connection closed",
                       s->session_id, s->addrinfo, RTSP_AUTH_WITHIN_MS / 1000);
            break;
        }
        if (__atomic_load_n(&s->evicted, __ATOMIC_SEQ_CST)) {
            __log_info(NULL, "RTSP session %i from %s: not authenticated; closed to make room for a new connection",
                       s->session_id, s->addrinfo);
            break;
        }
        /* A disabled video track ends a connection that is playing. */
        if (c->state == RTSP_conn_played && s->rtp_si) {
            int leave = 0;
            for (unsigned t = 0; t < s->rtp_si_size && !leave; t++) {
                rtp_session_list_item_t *si = s->rtp_si[t];
                if (si && si->media && si->media->track_type == Media_Type_Video &&
                    __atomic_load_n(&si->media->disabled, __ATOMIC_SEQ_CST)) {
                    __log_info(NULL, "RTSP session %i: media '%.32s' disabled; session closed", s->session_id,
                               si->media->track_name ? si->media->track_name : "");
                    leave = 1;
                }
            }
            if (leave)
                break;
        }
        /* a tunnel whose POST half was closed: the listener may have stored
         * a new one */
        if (tunnel && in < 0) {
            /* Checked every round while the POST half is closed. A new half gets a fresh decoder
               and receiver, and owned interleaved sessions that lost their RTCP socket are pointed
               at it. */
            int n = __atomic_load_n(&s->interface_socket, __ATOMIC_SEQ_CST);
            if (n >= 0) {
                in = n;
                rd.sock = trd.sock = n;
                rtsp_http_reset_decoder(s);
                rtsp_receiver_init(&c->rx);
                set_keepalive(s, n);
                for (unsigned t = 0; s->rtp_si && t < s->rtp_si_size; t++)
                    if (conn_owns(c, s->rtp_si[t]) && s->rtp_si[t]->interleaved &&
                        s->rtp_si[t]->session.socket_rtcp < 0)
                        s->rtp_si[t]->session.socket_rtcp = n;
                __log_info(NULL, "RTSP session %i: Incoming socket re-opened", s->session_id);
            }
        }
        /* RTCP sender reports of the sessions this connection owns; not on
         * a tunnel whose client was sent the bandwidth probe */
        if (c->state == RTSP_conn_played && s->rtp_si && !(tunnel && c->probe_sent)) {
            /* Only sessions with an outgoing RTCP socket whose report time has come get a report. */
            for (unsigned t = 0; t < s->rtp_si_size; t++) {
                rtp_session_list_item_t *si = s->rtp_si[t];
                time_t iv = 0;
                if (conn_owns(c, si) && si->session.socket_rtcp_out >= 0 && rtcp_calc_next_time(&si->session, &iv))
                    rtcp_send_sr_pkt(si, 0);
            }
        }
        struct pollfd pf[3 + RTSP_MAX_TRACKS];
        rtp_session_list_item_t *pf_si[3 + RTSP_MAX_TRACKS];
        int npf = 0, i_in = -1, i_data = -1, i_wake = -1;
        /* POLLOUT is asked for only after a flush found the socket full and bytes still wait;
           asking every round would make poll return at once. */
        const int want_write = write_blocked && rtsp_outq_bytes(&s->outq) > 0;
        if (in >= 0) {
            pf[npf].fd = in;
            pf[npf].events = POLLIN;
            pf[npf].revents = 0;
            pf_si[npf] = NULL;
            i_in = npf++;
        }
        if (tunnel) {
            pf[npf].fd = c->data_sock;
            pf[npf].events = POLLIN;
            pf[npf].revents = 0;
            pf_si[npf] = NULL;
            i_data = npf++;
        } else {
            /* Outside a tunnel the one socket is both read and written, so both indexes name the
               same poll entry. */
            i_data = i_in;
        }
        if (s->outq.wake_fd >= 0) {
            pf[npf].fd = s->outq.wake_fd;
            pf[npf].events = POLLIN;
            pf[npf].revents = 0;
            pf_si[npf] = NULL;
            i_wake = npf++;
        }
        const int first_rtcp = npf;
        if (s->rtp_si) {
            for (unsigned t = 0; t < s->rtp_si_size && t < RTSP_MAX_TRACKS; t++) {
                rtp_session_list_item_t *si = s->rtp_si[t];
                if (!conn_owns(c, si))
                    continue;
                if (!si->interleaved && si->session.socket_rtcp >= 0) {
                    pf[npf].fd = si->session.socket_rtcp;
                    pf[npf].events = POLLIN;
                    pf[npf].revents = 0;
                    pf_si[npf++] = si;
                }
            }
        }
        if (want_write && i_data >= 0)
            pf[i_data].events |= POLLOUT;
        const int decoded_waiting = tunnel && s->decoded_pos > 0;
        /* Decoded tunnel bytes already held in memory would not wake poll, so poll does not wait
           then. Otherwise a round lasts at most 500 ms, which bounds how late the checks at the
           top run. */
        int r = poll(pf, (nfds_t)npf, decoded_waiting ? 0 : 500);
        if (r < 0 && errno != EINTR) {
            __log_error(NULL, "RTSP session %i: 'select' returns error: %s", s->session_id, strerror(errno));
            break;
        }
        int leave = 0;
        if (r > 0) {
            for (int i = first_rtcp; i < npf; i++)
                if (pf[i].revents & POLLIN)
                    rtcp_read_packet(pf_si[i]);
            /* The wake descriptor is emptied so a later push can make it readable again; the flush
               below writes what was queued. */
            if (i_wake >= 0 && (pf[i_wake].revents & POLLIN))
                rtsp_outq_clear_wake(&s->outq);
            /* A writable socket lifts write_blocked, so the flush below runs this round. */
            if (i_data >= 0 && (pf[i_data].revents & POLLOUT))
                write_blocked = 0;
            /* In a tunnel i_data is the GET half, which has its own poll entry. */
            if (!leave && tunnel && tunnel_watch_get(c, pf[i_data].revents) != 0) {
                __log_info(NULL, "RTSP session %i: error on data connection", s->session_id);
                leave = 1;
            }
        }
        if (!leave && ((r > 0 && i_in >= 0 && (pf[i_in].revents & (POLLIN | POLLHUP | POLLERR))) ||
                       (tunnel && in >= 0 && s->decoded_pos > 0))) {
            /* take what the socket holds, a bounded number of steps */
            for (int steps = 0; steps < 4096 && !leave; steps++) {
                /* At most 4096 steps per round, so one busy client cannot keep the thread from its
                   checks. A complete request ends the round, so its answer is flushed before the
                   next request is read. */
                int res = rtsp_receiver_step(&c->rx, read_fn, read_arg, s->session_id);
                if (res == RTSP_RX_ERROR) {
                    /* In a tunnel a read failure ends only the POST half; the connection keeps its
                       GET half and waits for a new POST half. */
                    if (tunnel) {
                        tunnel_close_incoming(c, &in);
                        break;
                    }
                    __log_info(NULL, "RTSP session %i: error on data connection", s->session_id);
                    leave = 1;
                } else if (res == RTSP_RX_REQUEST) {
                    c->requests++;
                    if (rtsp_handle_request(c, c->rx.buf, c->rx.received) != 0)
                        leave = 1;
                    /* The receiver is reset after each result, since the handler has consumed buf. */
                    rtsp_receiver_init(&c->rx);
                    break;
                } else if (res == RTSP_RX_PACKET) {
                    conn_handle_packet(c);
                    rtsp_receiver_init(&c->rx);
                } else if (res == RTSP_RX_TOO_LONG) {
                    if (rtsp_answer_too_long(c, c->rx.buf) != 0)
                        leave = 1;
                    rtsp_receiver_init(&c->rx);
                } else if (!(tunnel && s->decoded_pos > 0) && rtp_sock_wait(in, 0, 0) != 1) {
                    break;
                }
            }
        }
        /* what is queued goes out as far as the socket takes it now; a full
         * socket is waited for in the next poll */
        if (!leave && !write_blocked && rtsp_outq_bytes(&s->outq) > 0) {
            int w = rtsp_outq_flush(&s->outq, c->data_sock, rtsp_now_ms());
            rtsp_note_send(s, w);
            if (w < 0)
                __log_error(NULL, "RTSP session %i: 'send' returns error: %s", s->session_id, strerror(errno));
            /* A full socket (0) makes the next poll wait for POLLOUT instead of trying a flush
               every round. */
            write_blocked = w == 0;
        }
        if (leave)
            break;
        /* Member lists of owned UDP sessions are cleaned only on a poll timeout, a round with no
           event. */
        if (r == 0 && s->rtp_si) {
            for (unsigned t = 0; t < s->rtp_si_size; t++)
                if (conn_owns(c, s->rtp_si[t]) && !s->rtp_si[t]->interleaved)
                    clean_member_list(&s->rtp_si[t]->session);
        }
        /* Idle rule: a connection that has described nothing and does not
         * play is closed 15 s after its last request. A tunnel too: its
         * client asks at once after pairing, and a silent pair must not hold
         * a connection slot for good. */
        if (c->state != RTSP_conn_played && !s->rtp_si && time(NULL) - s->last_cmd_time > RTSP_IDLE_TIMEOUT) {
            __log_info(NULL, "RTSP session %i timed out", s->session_id);
            break;
        }
    }
    /* rtsp_conn_leave frees c and the record. */
    rtsp_conn_leave(c);
    return 0;
}

/* ------------------------------------------------------------ listener */

static int open_listener(rtsp_sockaddr_t *addr, const char *what, int *out)
{
    /* Only EADDRINUSE is retried: up to 100 attempts, each after 20 sleeps of 100 ms (about 200 s
       in all), and a stop request ends the wait at once. On a host without IPv6 support *addr is
       rewritten to the IPv4 wildcard with the same port, so the caller sees the address actually
       bound. */
    for (int attempt = 1;; attempt++) {
        int fam = addr->ss.ss_family;
        int s = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0 && fam == AF_INET6 && errno == EAFNOSUPPORT) {
            /* a host without IPv6: listen on IPv4 alone */
            uint16_t port = addr->sa6.sin6_port;
            memset(addr, 0, sizeof *addr);
            addr->sa.sin_family = AF_INET;
            addr->sa.sin_port = port;
            addr->sa.sin_addr.s_addr = htonl(INADDR_ANY);
            fam = AF_INET;
            s = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        if (s < 0) {
            __log_error(NULL, "Can't create RTSP socket: %s", strerror(errno));
            return -1;
        }
        int one = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
            __log_error(NULL, "Can't set SO_REUSEADDR option for RTSP listening socket: %s", strerror(errno));
        /* bind gets the size of the family's own address structure. */
        socklen_t al = fam == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
        if (bind(s, (struct sockaddr *)addr, al) == 0) {
            *out = s;
            return 0;
        }
        int e = errno;
        char at[64];
        unsigned port;
        rtp_sock_addr_text(addr, at, sizeof at, &port);
        __log_error(NULL, "Can't bind %s socket to %s:%u: %s", what, at, port, strerror(e));
        close(s);
        if (e != EADDRINUSE || attempt >= 100 || __atomic_load_n(&rtsp_stop_requested, __ATOMIC_SEQ_CST))
            return -1;
        for (int i = 0; i < 20 && !__atomic_load_n(&rtsp_stop_requested, __ATOMIC_SEQ_CST); i++)
            Sleep(100);
    }
}

/* A new connection record for an accepted socket (not yet in the list). */
static rtsp_session_list_item_t *new_record(int sc, int ls, const rtsp_sockaddr_t *peer, const char *pa, unsigned pp)
{
    /* The local address comes from the accepted socket, or from the listener when that lookup
       fails. Both sockets start at -1, and the caller stores the half it has. When the queue
       cannot be set up, nothing stays allocated. */
    rtsp_session_list_item_t *it = calloc(1, sizeof *it);
    if (!it) {
        __log_error(NULL, "Can't create rtsp session (error %i): %s", ENOMEM, strerror(ENOMEM));
        return NULL;
    }
    rtsp_srv_session_t *s = &it->s;
    rtsp_sockaddr_t local;
    socklen_t ll = sizeof local;
    memset(&local, 0, sizeof local);
    if (getsockname(sc, (struct sockaddr *)&local, &ll) != 0)
        getsockname(ls, (struct sockaddr *)&local, &ll);
    it->creation_time = time(NULL);
    s->server = local;
    s->client = *peer;
    snprintf(s->addrinfo, sizeof s->addrinfo, "%s:%u", pa, pp);
    snprintf(s->remote_ip, sizeof s->remote_ip, "%s", pa);
    s->session_id = Random();
    s->interface_socket = -1;
    s->data_socket = -1;
    if (rtsp_outq_init(&s->outq, 0) != 0) {
        __log_error(NULL, "Can't create rtsp session (error %i): %s", errno, strerror(errno));
        rtsp_outq_destroy(&s->outq);
        free(it);
        return NULL;
    }
    return it;
}

static void free_record(rtsp_session_list_item_t *it)
{
    rtsp_outq_destroy(&it->s.outq);
    free(it);
}

/* Puts a new record in the list; 1 admitted, 0 refused (logged). */
static int admit_record(rtsp_session_list_item_t *it, int max_rtsp_sessions, const char *pa, unsigned pp)
{
    /* 0 means inserted, 1 too many sessions, 3 too many waiting for their login. Any other refusal
       is per address and is logged only when rtsp_refusal_first returns nonzero. */
    int r = rtsp_sessions_list_insert(it, max_rtsp_sessions);
    if (r == 0)
        return 1;
    if (r == 1)
        __log_error(NULL, "Too many RTSP sessions; reject connection from %s:%u", pa, pp);
    else if (r == 3)
        __log_error(NULL, "Too many RTSP sessions waiting for their login; reject connection from %s:%u", pa, pp);
    else if (rtsp_refusal_first(&it->s.client))
        __log_error(NULL, "Too many RTSP sessions from %s (at most %i from one address); its connections are "
                    "refused", pa, rtsp_sessions_share(max_rtsp_sessions));
    return 0;
}

/* Starts the connection thread of a record in the list; the caller holds
 * rtsp_sessions_sm4. 0, or the error number. */
static int start_connection(rtsp_session_list_item_t *it)
{
    /* The handle marks the record as owned by a thread; the thread itself
     * never reads it, and the listener drops its reference at once. */
    int tid = 0;
    /* The handle is closed at once. The stored value only marks the record as having a thread,
       which http_pair and the shutdown sweep in rtsp_server test. A failure returns errno, or
       EAGAIN when errno is 0. */
    HANDLE h = rtsp_create_thread(it, rtsp_connection, &tid, RTSP_THR_SRV);
    if (!h)
        return errno ? errno : EAGAIN;
    it->thread = h;
    CloseHandle(h);
    return 0;
}

/* Unlinks a record; the caller holds rtsp_sessions_sm4. */
static void unlink_record_locked(rtsp_session_list_item_t *it)
{
    for (rtsp_session_list_item_t **pp = &rtsp_sessions; *pp; pp = &(*pp)->next)
        if (*pp == it) {
            *pp = it->next;
            it->next = NULL;
            return;
        }
}

static int accept_peer(int ls, int flags, rtsp_sockaddr_t *peer, char *pa, size_t pa_size, unsigned *pp,
                       const char *what)
{
    socklen_t pl = sizeof *peer;
    memset(peer, 0, sizeof *peer);
    /* HTTP halves are accepted non-blocking so reading their request never stalls the listener. An
       interrupted accept or one with nothing waiting is not logged. */
    int sc = accept4(ls, (struct sockaddr *)peer, &pl, SOCK_CLOEXEC | flags);
    if (sc < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            __log_error(NULL, "%s socket: accept error: %s", what, strerror(errno));
        return -1;
    }
    rtp_sock_addr_text(peer, pa, (int)pa_size, pp);
    rtsp_sockaddr_t local;
    socklen_t ll = sizeof local;
    memset(&local, 0, sizeof local);
    if (getsockname(sc, (struct sockaddr *)&local, &ll) != 0)
        getsockname(ls, (struct sockaddr *)&local, &ll);
    char la[64];
    unsigned lp;
    rtp_sock_addr_text(&local, la, sizeof la, &lp);
    __log_info(NULL, "connection from ##### %s:%u accepted via %s:%u", pa, *pp, la, lp);
    int one = 1;
    if (setsockopt(sc, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        __log_error(NULL, "Can't set SO_REUSEADDR option for RTSP socket: %s", strerror(errno));
    return sc;
}

static void accept_connection(int ls, int max_rtsp_sessions)
{
    rtsp_sockaddr_t peer;
    char pa[64];
    unsigned pp;
    int sc = accept_peer(ls, 0, &peer, pa, sizeof pa, &pp, "RTSP");
    if (sc < 0)
        return;
    rtsp_session_list_item_t *it = new_record(sc, ls, &peer, pa, pp);
    if (!it) {
        close(sc);
        return;
    }
    it->s.interface_socket = sc;
    /* The record is admitted to the list before its thread exists; a refused record is freed with
       its socket. */
    if (!admit_record(it, max_rtsp_sessions, pa, pp)) {
        close(sc);
        free_record(it);
        return;
    }
    /* The thread is started under rtsp_sessions_sm4, so a failed start unlinks the record before
       any other list walker sees it. */
    sem_take(&rtsp_sessions_sm4);
    int e = start_connection(it);
    if (e)
        unlink_record_locked(it);
    sem_post(&rtsp_sessions_sm4);
    if (e) {
        close(sc);
        free_record(it);
        __log_error(NULL, "Can't create thread for rtsp session (error %i): %s", e, strerror(e));
    }
}

/* ------------------------------------------------------ tunnel listener */


static void pending_drop(rtsp_http_pending_t *p)
{
    /* Only an entry that held a socket is logged and closed. */
    if (p->sock >= 0) {
        __log_error(NULL, "Invalid HTTP request from %s:%u; connection closed", p->peer_text, p->peer_port);
        close(p->sock);
    }
    p->sock = -1;
    p->len = 0;
}

/* The entry of a full table of halves in progress that gives way to a new
 * one: the oldest of the address that holds the most entries, so that the
 * halves of one busy client cannot push out another client's. */
static rtsp_http_pending_t *pending_room(rtsp_http_pending_t *pend)
{
    /* Example: entries from A with deadlines 5, 7, 9 and from B with 2, 4. A holds the most, so
       its deadline-5 entry is picked; equal counts pick the older oldest entry. Deadlines are
       accept time plus one constant, so a smaller deadline means an older half. On a full table
       the first occupied entry already counts at least 1 > 0, so the result is not NULL. */
    rtsp_http_pending_t *pick = NULL;
    int pick_count = 0;
    for (int i = 0; i < RTSP_HTTP_MAX_PENDING; i++) {
        if (pend[i].sock < 0)
            continue;
        int count = 0;
        rtsp_http_pending_t *oldest = NULL;
        for (int j = 0; j < RTSP_HTTP_MAX_PENDING; j++) {
            if (pend[j].sock < 0 || !rtsp_same_address(&pend[i].peer, &pend[j].peer))
                continue;
            count++;
            if (!oldest || pend[j].deadline_ms < oldest->deadline_ms)
                oldest = &pend[j];
        }
        if (count > pick_count || (count == pick_count && oldest && oldest->deadline_ms < pick->deadline_ms)) {
            pick = oldest;
            pick_count = count;
        }
    }
    return pick;
}

/* A new half on the tunnel port: its request is read as it comes, next to
 * the other halves' and never waited for. A full table gives way to an
 * entry (pending_room), so silent clients cannot lock the port. */
static void http_accept(int ls, rtsp_http_pending_t *pend)
{
    rtsp_sockaddr_t peer;
    char pa[64];
    unsigned pp;
    int sc = accept_peer(ls, SOCK_NONBLOCK, &peer, pa, sizeof pa, &pp, "HTTP");
    if (sc < 0)
        return;
    rtsp_http_pending_t *slot = NULL;
    /* A free slot is used first; only a full table makes an entry give way. */
    for (int i = 0; i < RTSP_HTTP_MAX_PENDING && !slot; i++)
        if (pend[i].sock < 0)
            slot = &pend[i];
    if (!slot)
        slot = pending_room(pend);
    /* A slot that gives way has its socket closed and logged before it takes the new one. */
    if (slot->sock >= 0) {
        __log_error(NULL, "rtsp_http_check_connection(): too many requests in progress; the oldest of the busiest "
                    "address (%s:%u) is dropped", slot->peer_text, slot->peer_port);
        pending_drop(slot);
    }
    slot->sock = sc;
    slot->peer = peer;
    snprintf(slot->peer_text, sizeof slot->peer_text, "%s", pa);
    slot->peer_port = pp;
    /* The half has RTSP_HTTP_CHECK_MS to send its whole request; rtsp_server drops it once the
       deadline passes. */
    slot->deadline_ms = rtsp_now_ms() + RTSP_HTTP_CHECK_MS;
    slot->len = 0;
    slot->buf[0] = 0;
}

/* Pairs a checked half with its partner by cookie, or makes it the first
 * half of a new tunnel. Takes the socket in every case. */
static void http_pair(int sc, int ls, const rtsp_sockaddr_t *peer, const char *pa, unsigned pp, int type,
                      const char *cookie, int max_rtsp_sessions)
{
    rtsp_session_list_item_t *it = NULL;
    sem_take(&rtsp_sessions_sm4);
    int r = rtsp_http_bind_session(sc, peer, cookie, type, &it);
    /* A record that already has a thread is a running tunnel. Such a tunnel takes only a new POST
       half, and only when the bind returns 1; anything else is closed. */
    if (it && it->thread && r != -4) {
        /* a running tunnel: only a POST half may come back, once the last
         * one has closed */
        rtsp_srv_session_t *s = &it->s;
        if (type != RTSP_HTTP_POST_CONN) {
            __log_error(NULL, "HTTP Request from client (%s:%u): wrong request type; connection closed", pa, pp);
        } else if (r != 1) {
            __log_error(NULL,
                        "HTTP Request from client (%s:%u): attempt to open 2nd incoming connection for RTSP "
                        "session %i; connection closed",
                        pa, pp, s->session_id);
        } else {
            /* The connection thread picks this half up in its next round, since it reads
               interface_socket while its own input is closed. */
            __atomic_store_n(&s->interface_socket, sc, __ATOMIC_SEQ_CST);
            sem_post(&rtsp_sessions_sm4);
            return;
        }
        sem_post(&rtsp_sessions_sm4);
        close(sc);
        return;
    }
    const char *kind = type == RTSP_HTTP_GET_CONN ? "'GET' " : type == RTSP_HTTP_POST_CONN ? "'POST' " : "";
    /* Other bind results below 0 mean the request could not be bound; the socket is closed. */
    if (r < 0) {
        sem_post(&rtsp_sessions_sm4);
        __log_error(NULL, "Invalid %sHTTP request from %s:%u; connection closed", kind, pa, pp);
        close(sc);
        return;
    }
    if (r == 1) {
        /* the waiting first half: this one completes it */
        rtsp_srv_session_t *s = &it->s;
        /* The reply goes out before the socket is stored and the thread started, so the thread's
           writes follow it on the wire. */
        if (rtsp_http_1st_reply(sc, type) != 0) {
            __log_error(NULL, "Can't send reply to client (%s:%u): %s; connection closed", pa, pp, strerror(errno));
            close(sc);
            /* The failed tunnel is unlinked under the lock and closed after the lock is posted. */
            unlink_record_locked(it);
            sem_post(&rtsp_sessions_sm4);
            rtsp_session_close(it);
            return;
        }
        if (type == RTSP_HTTP_POST_CONN)
            __atomic_store_n(&s->interface_socket, sc, __ATOMIC_SEQ_CST);
        else
            s->data_socket = sc;
        int e = start_connection(it);
        if (e)
            unlink_record_locked(it);
        sem_post(&rtsp_sessions_sm4);
        if (e) {
            __log_error(NULL, "Can't create thread for rtsp session (error %i): %s", e, strerror(e));
            rtsp_session_close(it);
        }
        return;
    }
    sem_post(&rtsp_sessions_sm4);
    /* No tunnel with this cookie: this half waits for its partner, which
     * may come in either order. */
    rtsp_session_list_item_t *n = new_record(sc, ls, peer, pa, pp);
    if (!n) {
        close(sc);
        return;
    }
    if (type == RTSP_HTTP_POST_CONN)
        n->s.interface_socket = sc;
    else
        n->s.data_socket = sc;
    /* Mode 5 sets bit 2, read as tunnel when the thread starts, and bit 0, counted as interleaved
       by rtsp_conn_has_interleaved. */
    n->s.connection_mode = 5;
    snprintf(n->s.cookie, sizeof n->s.cookie, "%s", cookie);
    /* The admitted record waits in the list without a thread until a half with the same cookie
       pairs with it, or until rtsp_server closes it. */
    if (!admit_record(n, max_rtsp_sessions, pa, pp)) {
        close(sc);
        free_record(n);
        return;
    }
    if (rtsp_http_1st_reply(sc, type) != 0) {
        __log_error(NULL, "Can't send reply to client (%s:%u): %s; connection closed", pa, pp, strerror(errno));
        rtsp_sessions_list_delete(n);
        close(sc);
        free_record(n);
    }
}

/* Reads what a half has sent of its request; once complete, checks and
 * pairs it. */
static void http_service(rtsp_http_pending_t *p, int ls, int max_rtsp_sessions)
{
    /* A result of 0 means the request is not complete yet; the entry waits for more or for its
       deadline. */
    int r = rtsp_http_pending_read(p);
    if (r == 0)
        return;
    int type = RTSP_HTTP_INVAL_CONN;
    char cookie[RTSP_HTTP_COOKIE_SIZE];
    if (r < 0 || rtsp_http_parse_request(p->buf, &type, cookie, sizeof cookie) != 0) {
        pending_drop(p);
        return;
    }
    /* Closed without going through pending_drop, so the invalid-request log is not written twice
       for it. */
    if (!cookie[0] || (type != RTSP_HTTP_GET_CONN && type != RTSP_HTTP_POST_CONN)) {
        __log_error(NULL,
                    "Internal error: incorrect RTSP/HTTP tunnelling parameters; connection from %s:%u closed",
                    p->peer_text, p->peer_port);
        close(p->sock);
        p->sock = -1;
        return;
    }
    /* The socket moves out of the table; http_pair keeps or closes it. */
    int sc = p->sock;
    p->sock = -1;
    p->len = 0;
    /* from here on the connection thread waits on it like on any other */
    int fl = fcntl(sc, F_GETFL);
    if (fl >= 0)
        fcntl(sc, F_SETFL, fl & ~O_NONBLOCK);
    http_pair(sc, ls, &p->peer, p->peer_text, p->peer_port, type, cookie, max_rtsp_sessions);
}

/* Runs the listener on the calling thread until the server state is cleared. It accepts RTSP
   connections, and reads, checks and pairs HTTP tunnel halves. On the way out it closes the
   listeners and pending halves, closes records without a thread, and waits for connection threads
   to end. Returns 0, or -1 on a bad address or a failed allocation, bind, listen or poll. */
int rtsp_server(rtsp_sockaddr_t *addr_2_listen_rtsp, rtsp_sockaddr_t *addr_2_listen_http, int max_rtsp_sessions)
{
    if (!addr_2_listen_rtsp ||
        (addr_2_listen_rtsp->ss.ss_family != AF_INET && addr_2_listen_rtsp->ss.ss_family != AF_INET6)) {
        errno = EINVAL;
        return -1;
    }
    if (addr_2_listen_http && addr_2_listen_http->ss.ss_family != AF_INET &&
        addr_2_listen_http->ss.ss_family != AF_INET6) {
        errno = EINVAL;
        return -1;
    }
    rtsp_http_pending_t *pend = NULL;
    if (addr_2_listen_http) {
        pend = calloc(RTSP_HTTP_MAX_PENDING, sizeof *pend);
        if (!pend) {
            errno = ENOMEM;
            return -1;
        }
        for (int i = 0; i < RTSP_HTTP_MAX_PENDING; i++)
            pend[i].sock = -1;
    }
    __log_info(NULL, "RTSP server started");
    int ls = -1, hs = -1;
    if (open_listener(addr_2_listen_rtsp, "RTSP", &ls) != 0 ||
        (addr_2_listen_http && open_listener(addr_2_listen_http, "HTTP", &hs) != 0)) {
        if (ls >= 0)
            close(ls);
        free(pend);
        __log_error(NULL, "There were errors; server closed");
        return -1;
    }
    /* The system's largest send buffer, as rtp_sock_get_maxbufsize reports it, caps
       rtsp_max_sndbuf. */
    int mx = rtp_sock_get_maxbufsize(1);
    if (mx > 0) {
        if (rtsp_max_sndbuf <= 0 || rtsp_max_sndbuf > mx)
            rtsp_max_sndbuf = mx;
    } else {
        __log_error(NULL, "Can't get max send socket buffer size");
    }
    if (listen(ls, 128) != 0 || (hs >= 0 && listen(hs, 128) != 0)) {
        __log_error(NULL, "Can't listen to %s socket: %s", "RTSP", strerror(errno));
        close(ls);
        if (hs >= 0)
            close(hs);
        free(pend);
        __log_error(NULL, "There were errors; server closed");
        return -1;
    }
    rtsp_lists_init();
    /* The server is marked running and the start callback called only when no stop request came
       first. */
    if (!__atomic_load_n(&rtsp_stop_requested, __ATOMIC_SEQ_CST)) {
        __atomic_store_n(&rtsp_running, 1, __ATOMIC_SEQ_CST);
        rtsp_server_started_fn started = __atomic_load_n(&rtsp_server_started_cb, __ATOMIC_ACQUIRE);
        if (started)
            started();
    }
    int result = 0;
    while (rtsp_get_state()) {
        /* The log level and output stay as the application set them. */
        rtsp_sessions_expire(RTSP_HTTP_WAIT_PARTNER, rtsp_session_close);
        struct pollfd pf[2 + RTSP_HTTP_MAX_PENDING];
        int pf_slot[2 + RTSP_HTTP_MAX_PENDING];
        int npf = 0, wait_ms = 500;
        long long now = rtsp_now_ms();
        pf[npf].fd = ls;
        pf[npf].events = POLLIN;
        pf_slot[npf++] = -1;
        if (hs >= 0) {
            pf[npf].fd = hs;
            pf[npf].events = POLLIN;
            pf_slot[npf++] = -2;
            for (int i = 0; i < RTSP_HTTP_MAX_PENDING; i++) {
                if (pend[i].sock < 0)
                    continue;
                /* A half that has not completed its request by its deadline is logged with what it
                   sent and dropped. */
                if (pend[i].deadline_ms <= now) {
                    __log_error(NULL, "rtsp_http_check_connection(): invalid request (%i chars)", (int)pend[i].len);
                    rtsp_http_log_request(pend[i].buf, pend[i].len);
                    pending_drop(&pend[i]);
                    continue;
                }
                /* poll wakes by the earliest deadline: a half due in 120 ms shortens the 500 ms
                   wait to 120. */
                if (pend[i].deadline_ms - now < wait_ms)
                    wait_ms = (int)(pend[i].deadline_ms - now);
                pf[npf].fd = pend[i].sock;
                pf[npf].events = POLLIN;
                pf_slot[npf++] = i;
            }
        }
        for (int i = 0; i < npf; i++)
            pf[i].revents = 0;
        int r = poll(pf, (nfds_t)npf, wait_ms);
        if (r == 0)
            continue;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            __log_error(NULL, "select returns error %s", strerror(errno));
            result = -1;
            break;
        }
        /* The HTTP listener's entry comes before the pending ones, so http_accept may drop and
           refill a slot in the same round. A pending entry is served only when its slot still
           holds the socket that was polled. */
        for (int i = 0; i < npf; i++) {
            if (!(pf[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (pf_slot[i] == -1)
                accept_connection(ls, max_rtsp_sessions);
            else if (pf_slot[i] == -2)
                http_accept(hs, pend);
            else if (pend[pf_slot[i]].sock == pf[i].fd)
                http_service(&pend[pf_slot[i]], hs, max_rtsp_sessions);
        }
    }
    shutdown(ls, SHUT_RDWR);
    close(ls);
    if (hs >= 0) {
        shutdown(hs, SHUT_RDWR);
        close(hs);
        for (int i = 0; i < RTSP_HTTP_MAX_PENDING; i++)
            if (pend[i].sock >= 0)
                close(pend[i].sock);
    }
    free(pend);
    /* tunnel halves still waiting for their partner have no thread to end
     * them: they go now */
    sem_take(&rtsp_sessions_sm4);
    /* Records without a thread (tunnel halves still waiting for a partner) are unlinked and closed
       here; records with a thread are left to their own threads. */
    for (rtsp_session_list_item_t **pp = &rtsp_sessions; *pp;) {
        rtsp_session_list_item_t *it = *pp;
        if (it->thread) {
            pp = &it->next;
            continue;
        }
        *pp = it->next;
        it->next = NULL;
        rtsp_session_close(it);
    }
    sem_post(&rtsp_sessions_sm4);
    int count = rtsp_sessions_list_count();
    __log_info(NULL, "active sessions: %i,  timeout: %i", count, shutdown_timeout);
    /* counter restarts at 1 whenever the count falls and otherwise grows by one each second. The
       wait ends after about shutdown_timeout seconds without a session closing, so steady progress
       can make it last longer. */
    int counter = 0;
    while (count > 0) {
        Sleep(1000);
        int now = rtsp_sessions_list_count();
        counter = now < count ? 1 : counter + 1;
        count = now;
        __log_info(NULL, "active sessions: %i, counter: %i", count, counter);
        if (counter >= shutdown_timeout)
            break;
    }
    if (count > 0)
        __log_error(NULL, "Not all active sessions were stopped");
    __log_info(NULL, "RTSP server finished");
    return result;
}
