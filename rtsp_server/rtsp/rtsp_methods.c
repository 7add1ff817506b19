/* RTSP methods and responses: what a complete request means in the state of
 * its connection, and the answer it gets. */
#define _GNU_SOURCE
#include "rtsp_int.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Codes that rtsp_make_response can name and that the parameter handlers accept from their
   callbacks. 454 and 551 are missing here, so the code that sends them writes the status line
   itself. */
static const struct {
    int code;
    const char *text;
} rtsp_codes[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {404, "Not Found"},
    {408, "Request Timeout"},
    {451, "Parameter Not Understood"},
    {455, "Method Not Valid In This State"},
    {458, "Parameter Is Read-Only"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
};

/* A linear search over rtsp_codes. It returns NULL for a code not in the table, such as 0 or 999,
   and the GET_PARAMETER and SET_PARAMETER handlers use that to reject callback statuses. */
const char *rtsp_response_code(int code)
{
    for (size_t i = 0; i < sizeof rtsp_codes / sizeof rtsp_codes[0]; i++)
        if (rtsp_codes[i].code == code)
            return rtsp_codes[i].text;
    return NULL;
}

/* Writes status line, CSeq, optional headers and the closing blank line into response and returns
   the length, or 0 when nothing usable was written. Bit 0 of flags adds the Session header, bit 1
   turns an unknown code into 200 (for 0) or 500, and bit 2 replaces an answer that does not fit
   with a bare 500. So flags 5 means Session header plus the 500 fallback. */
int rtsp_make_response(rtsp_srv_session_t *s, char *response, size_t resp_size, int Seq, int Retcode, long flags,
                       const char *fmt, ...)
{
    const char *phrase = rtsp_response_code(Retcode);
    if (!phrase && (flags & 2)) {
        Retcode = Retcode == 0 ? 200 : 500;
        phrase = rtsp_response_code(Retcode);
    }
    /* Without bit 1 an unknown code keeps its number with an empty phrase, for example "RTSP/1.0
       999 \r\n". */
    if (!phrase)
        phrase = "";
    int len = snprintf(response, resp_size, "RTSP/1.0 %i %s\r\nCSeq: %d\r\n", Retcode, phrase, Seq);
    /* snprintf returns the length it needed, so a result equal to or above the space left means
       the piece was cut; fits stays false from then on and later pieces are skipped. */
    int fits = len >= 0 && (size_t)len < resp_size;
    if (fits && (flags & 1)) {
        int n = snprintf(response + len, resp_size - (size_t)len, "Session: %d\r\n", s->session_id);
        fits = n >= 0 && (size_t)n < resp_size - (size_t)len;
        if (fits)
            len += n;
    }
    /* fmt supplies whole header lines ending in CRLF, which go before the blank line written next. */
    if (fits && fmt) {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(response + len, resp_size - (size_t)len, fmt, ap);
        va_end(ap);
        fits = n >= 0 && (size_t)n < resp_size - (size_t)len;
        if (fits)
            len += n;
    }
    if (fits) {
        int n = snprintf(response + len, resp_size - (size_t)len, "\r\n");
        fits = n >= 0 && (size_t)n < resp_size - (size_t)len;
        if (fits)
            len += n;
    }
    /* With bit 2 the buffer is overwritten by a minimal 500 that keeps the CSeq. Otherwise the
       result is an empty string and 0, which rtsp_handle_request turns into a 500 of its own. */
    if (!fits) {
        if (flags & 4) {
            int n = snprintf(response, resp_size, "RTSP/1.0 500 Internal Server Error\r\nCSeq: %d\r\n\r\n", Seq);
            return (n >= 0 && (size_t)n < resp_size) ? n : 0;
        }
        if (resp_size)
            response[0] = 0;
        return 0;
    }
    return len;
}

/* Authentication: rtsp_check_auth (rtsp_auth.c). */

/* ---------------------------------------------------------------- helpers */

static int find_cseq(const char *req, int *seq)
{
    /* Takes the first "CSeq: " anywhere in the request, matched case-sensitively with exactly one
       space, and reads the digits after it; trailing text is ignored, so "12abc" gives 12. */
    const char *p = strstr(req, "CSeq: ");
    if (!p)
        return 0;
    p += 6;
    /* A sign or space before the digits fails here, which sends a negative or padded CSeq to
       bad_cseq. */
    if (*p < '0' || *p > '9')
        return 0;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        /* Checked after each digit, so "2147483648" fails while "2147483647" passes. */
        if (v > 0x7fffffffL)
            return 0;
        p++;
    }
    *seq = (int)v;
    return 1;
}

/* The answer to a request without a usable CSeq (missing, negative, not a
 * number or too large): 400, echoing the value when it is a short number. */
static size_t bad_cseq(rtsp_conn_t *c, const char *req)
{
    /* Echoes the value only if it is 1 to 24 characters of sign and digits ending the line, so
       "-5\r\n" gives "CSeq: -5". "12x" or a missing header gives a 400 with no CSeq. */
    const char *p = strstr(req, "CSeq: ");
    size_t vl = 0;
    if (p) {
        p += 6;
        vl = strspn(p, "-0123456789");
        if (vl == 0 || vl > 24 || (p[vl] != '\r' && p[vl] != '\n' && p[vl] != 0))
            vl = 0;
    }
    int n = vl ? snprintf(c->response, sizeof c->response, "RTSP/1.0 400 Bad Request\r\nCSeq: %.*s\r\n\r\n",
                          (int)vl, p)
               : snprintf(c->response, sizeof c->response, "RTSP/1.0 400 Bad Request\r\n\r\n");
    return n > 0 ? (size_t)n : 0;
}

/* A case-sensitive prefix test at the very start of the request; the method name need not be
   followed by a space. */
static int method_is(const char *req, const char *m)
{
    size_t l = strlen(m);
    return strncmp(req, m, l) == 0;
}

/* Sending nothing counts as success. The log copy is bounded and NUL-terminated because txt is
   only known to be len bytes long. It returns -1 when rtsp_send fails. */
static int conn_send(rtsp_conn_t *c, const char *txt, size_t len)
{
    if (len == 0)
        return 0;
    if (rtsp_log_enabled(RTSP_LOG_INFO)) {
        __log_info(NULL, "RTSP session %i: Response", c->s->session_id);
        char tmp[RTSP_RESP_SIZE];
        size_t l = len < sizeof tmp - 1 ? len : sizeof tmp - 1;
        memcpy(tmp, txt, l);
        tmp[l] = 0;
        log_multiline(1, "RESP:", tmp);
    }
    return rtsp_send(c->s, txt, len) < 0 ? -1 : 0;
}

/* The value of the Require header, up to the end of its line, with a bound. */
static void require_value(const char *req, char *out, size_t size)
{
    /* Finds the first "Require:", skips blanks, copies up to the line end, cuts at size - 1, and
       leaves an empty string when the header is absent. */
    const char *p = strstr(req, "Require:");
    out[0] = 0;
    if (!p)
        return;
    p += 8;
    while (*p == ' ' || *p == '\t')
        p++;
    size_t l = strcspn(p, "\r\n");
    if (l >= size)
        l = size - 1;
    memcpy(out, p, l);
    out[l] = 0;
}

/* Answers 551 for a request that requires the back-channel while it is off.
 * Returns 1 when it answered. */
static int require_refused(rtsp_conn_t *c, const char *req, int seq, size_t *len)
{
    /* Refuses only when back-channel support is off; with it on, the method goes on as usual. If
       the 551 answer does not fit, *len becomes 0 while 1 is still returned, so the caller returns
       0 and rtsp_handle_request sends a 500. */
    if (!strstr(req, "Require:") || backchannel_support)
        return 0;
    char val[256];
    require_value(req, val, sizeof val);
    int n = snprintf(c->response, sizeof c->response,
                     "RTSP/1.0 551 Option not supported\r\nCSeq: %d\r\nUnsupported: %s\r\n\r\n", seq, val);
    *len = (n > 0 && (size_t)n < sizeof c->response) ? (size_t)n : 0;
    return 1;
}

/* 0 when the request names a Session other than the connection's own; a
 * request without the header names none. */
static int own_session(const rtsp_srv_session_t *s, const char *req)
{
    /* "\nSession:" matches only a header at the start of a line. The token runs to ';', a blank or
       the line end and must equal the decimal id: for id 42, "Session: 42;timeout=60" matches but
       "Session: 420" does not. */
    const char *p = strstr(req, "\nSession:");
    if (!p)
        return 1;
    p += 9;
    while (*p == ' ' || *p == '\t')
        p++;
    char mine[16];
    int ml = snprintf(mine, sizeof mine, "%d", s->session_id);
    size_t l = strcspn(p, "; \t\r\n");
    return ml > 0 && l == (size_t)ml && memcmp(p, mine, l) == 0;
}

static void local_addr_text(rtsp_srv_session_t *s, char *buf, size_t size, unsigned *port)
{
    rtp_sock_addr_text(&s->server, buf, (int)size, port);
    if (!buf[0])
        snprintf(buf, size, "0.0.0.0");
}

/* An address as the host part of a URL: an IPv6 address in brackets. */
static void url_host(const char *addr, char *buf, size_t size)
{
    snprintf(buf, size, strchr(addr, ':') ? "[%s]" : "%s", addr);
}

/* Frees the track array and the parallel seqs array only if no track has been set up. Otherwise
   both stay, and the caller sees rtp_si still set. */
static void drop_session_array(rtsp_conn_t *c)
{
    rtsp_srv_session_t *s = c->s;
    if (!s->rtp_si)
        return;
    /* Sessions already set up stay with the connection until it ends. */
    int any = 0;
    for (unsigned t = 0; t < s->rtp_si_size; t++)
        if (s->rtp_si[t])
            any = 1;
    if (any)
        return;
    free(s->rtp_si);
    s->rtp_si = NULL;
    s->rtp_si_size = 0;
    free(c->seqs);
    c->seqs = NULL;
}

/* --------------------------------------------------------------- methods */

static size_t do_options(rtsp_conn_t *c, int seq)
{
    /* GET_PARAMETER and SET_PARAMETER are listed under the same flags that let rtsp_handle_request
       accept them; unlisted ones get 501 there. */
    int n = snprintf(c->response, sizeof c->response,
                     "RTSP/1.0 200 OK\r\nCSeq: %d\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY%s%s\r\n\r\n", seq,
                     g_get_par_listed ? ", GET_PARAMETER" : "", g_set_par_listed ? ", SET_PARAMETER" : "");
    return n > 0 ? (size_t)n : 0;
}

static size_t do_describe(rtsp_conn_t *c, char *req, int seq)
{
    rtsp_srv_session_t *s = c->s;
    size_t len = 0;
    /* The lookup pointer is tested before the call, and no matching URL gives 404. */
    rtsp_url_t *(*lookup)(const char *) = rtsp_url_lookup;
    rtsp_url_t *url = lookup ? lookup(req) : NULL;
    if (!url)
        return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 404, 4, NULL);
    /* When authentication refuses, rtsp_check_auth has already written the answer and its length. */
    if (rtsp_check_auth(s, url, req, seq, c->response, sizeof c->response, &len) != 0)
        return len;
    if (require_refused(c, req, seq, &len))
        return len;
    if (s->rtp_si) {
        /* a new description replaces one whose tracks were not set up */
        drop_session_array(c);
        /* The array survives only when tracks were set up, so a second DESCRIBE then gets 455 with
           a Session header. */
        if (s->rtp_si) {
            return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 455, 5,
                                              "Allow: PLAY, TEARDOWN\r\n");
        }
    }
    char la[64];
    unsigned lp;
    local_addr_text(s, la, sizeof la, &lp);
    int n_media = 0;
    int sl = rtsp_build_describe_sdp(url, la, c->sdp, sizeof c->sdp, &n_media);
    int (*bsdp)(char *, size_t, int) = rtsp_build_backchannel_sdp;
    /* The back-channel track is added only when the SDP fit, support is on, a builder exists and
       the request has "Require: " with a space. If the added text does not fit, writing a NUL at
       sl cuts it off. */
    if (sl >= 0 && (size_t)sl < sizeof c->sdp && backchannel_support && bsdp && strstr(req, "Require: ")) {
        /* the receive-only track of the back-channel follows the tracks */
        int bl = bsdp(c->sdp + sl, sizeof c->sdp - (size_t)sl, backchannel_support);
        if (bl > 0 && (size_t)bl < sizeof c->sdp - (size_t)sl)
            sl += bl;
        else
            c->sdp[sl] = 0;
    }
    /* Going back to idle with no URL means a later SETUP is refused until a DESCRIBE succeeds. */
    if (sl < 0 || n_media == 0) {
        c->state = RTSP_conn_idle;
        c->url = NULL;
        return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 503, 4, NULL);
    }
    /* One zeroed slot per media of the URL, so NULL marks a track not yet set up; c->seqs is the
       parallel array. */
    s->rtp_si = calloc(url->media_count, sizeof *s->rtp_si);
    c->seqs = calloc(url->media_count, sizeof *c->seqs);
    if (!s->rtp_si || !c->seqs) {
        __log_error(NULL, "RTSP session %i from %s: URL '%s': can't allocate RTP session array", s->session_id,
                    s->addrinfo, url->url);
        free(s->rtp_si);
        free(c->seqs);
        s->rtp_si = NULL;
        c->seqs = NULL;
        c->state = RTSP_conn_idle;
        c->url = NULL;
        return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 503, 4, NULL);
    }
    /* Set only after both allocations succeed; do_setup requires it to equal the URL's media
       count. */
    s->rtp_si_size = url->media_count;
    char host[72];
    url_host(la, host, sizeof host);
    int n = snprintf(c->response, sizeof c->response,
                     "RTSP/1.0 200 OK\r\nCSeq: %d\r\nx-Accept-Dynamic-Rate: 1\r\nContent-Type: application/sdp\r\n"
                     "Content-Base: rtsp://%s:%u%s\r\nContent-Length: %d\r\n\r\n%s",
                     seq, host, lp, url->url, sl, c->sdp);
    /* An answer that does not fit undoes the allocations and the state, leaving the connection as
       before the DESCRIBE. */
    if (n < 0 || (size_t)n >= sizeof c->response) {
        free(s->rtp_si);
        free(c->seqs);
        s->rtp_si = NULL;
        c->seqs = NULL;
        s->rtp_si_size = 0;
        c->state = RTSP_conn_idle;
        c->url = NULL;
        return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 503, 4, NULL);
    }
    __log_info(NULL, "RTSP session %i from %s: URL '%s'", s->session_id, s->addrinfo, url->url);
    /* URL and state change only on success. */
    c->url = url;
    c->state = RTSP_conn_opened;
    return (size_t)n;
}

/* 85 header bytes plus 1024 filler bytes make 1109. The filler is 'A' + i % 26 starting at i = 85,
   so it begins with 'H'. */
static int send_bandwidth_probe(rtsp_conn_t *c)
{
    char probe[1109];
    const char hdr[] = "OPTIONS * RTSP/1.0\r\nContent-Type: application/x-random-data\r\nContent-Length: 1024\r\n\r\n";
    size_t hl = sizeof hdr - 1;
    memcpy(probe, hdr, hl);
    for (size_t i = hl; i < sizeof probe; i++)
        probe[i] = (char)('A' + (i % 26));
    __log_info(NULL, "RTSP session %i: sending OPTIONS to QT-like client (%i bytes)", c->s->session_id,
               (int)sizeof probe);
    return rtsp_send(c->s, probe, sizeof probe) < 0 ? -1 : 0;
}

static size_t do_setup(rtsp_conn_t *c, char *req, int seq, int *fatal)
{
    rtsp_srv_session_t *s = c->s;
    size_t len = 0;
    if (rtsp_check_auth(s, c->url, req, seq, c->response, sizeof c->response, &len) != 0)
        return len;
    if (require_refused(c, req, seq, &len))
        return len;
    /* Sent at most once per connection. A failed send is fatal: rtsp_handle_request returns -1
       without answering the SETUP. */
    if (!c->probe_sent && strstr(req, "x-dynamic-rate: 1")) {
        c->probe_sent = 1;
        if (send_bandwidth_probe(c) != 0) {
            *fatal = 1;
            return 0;
        }
    }
    /* The array must exist and match the URL's media count, as DESCRIBE left it; anything else
       gets 500. */
    if (!s->rtp_si || !c->url || s->rtp_si_size != c->url->media_count) {
        __log_error(NULL, "RTSP session %i: no RTP session array in opened session", s->session_id);
        return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 500, 4, NULL);
    }
    int sendsize = 0;
    c->response[0] = 0;
    /* Each SETUP sets up at most one track. It skips tracks already set up and stops at the first
       one for which rtsp_setup_session writes an answer into c->response. */
    for (unsigned t = 0; t < c->url->media_count; t++) {
        if (s->rtp_si[t])
            continue;
        rtp_session_list_item_t *si = NULL;
        int r = rtsp_setup_session(req, c, &c->url->media[t], t, seq, c->response, &sendsize, &si);
        if (r == 0 && si) {
            s->rtp_si[t] = si;
            rtp_check_sessions_4_media(&c->url->media[t]);
        }
        if (sendsize > 0)
            break;
    }
    /* The back-channel is tried only when no media track answered, and backchannel_init is raised
       just for that call. */
    if (sendsize <= 0 && backchannel_support && strstr(req, "Require:")) {
        __log_debug(NULL, 0, "setup backchannel session");
        s->backchannel_init = 1;
        rtsp_setup_backchannel(req, s, seq, c->response, sizeof c->response, &sendsize);
        s->backchannel_init = 0;
    }
    /* No answer in the prepared state means every track is done, so only PLAY and TEARDOWN are
       allowed; in the opened state it gets 400. */
    if (sendsize <= 0) {
        if (c->state == RTSP_conn_prepared)
            return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 455, 5,
                                              "Allow: PLAY, TEARDOWN\r\n");
        return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 400, 4, NULL);
    }
    c->state = RTSP_conn_prepared;
    return (size_t)sendsize;
}

static size_t do_play(rtsp_conn_t *c, char *req, int seq)
{
    rtsp_srv_session_t *s = c->s;
    size_t len = 0;
    if (rtsp_check_auth(s, c->url, req, seq, c->response, sizeof c->response, &len) != 0)
        return len;
    if (require_refused(c, req, seq, &len))
        return len;
    /* 454 is not in rtsp_codes, so the status line is written here. */
    if (!own_session(s, req)) {
        int n = snprintf(c->response, sizeof c->response, "RTSP/1.0 454 Session Not Found\r\nCSeq: %d\r\n\r\n", seq);
        return n > 0 ? (size_t)n : 0;
    }
    char la[64];
    unsigned lp;
    local_addr_text(s, la, sizeof la, &lp);
    char host[128];
    const char *h = strstr(req, "rtsp://");
    size_t hl = 0;
    if (h) {
        h += 7;
        /* an IPv6 literal keeps its brackets */
        const char *close = *h == '[' ? strpbrk(h, "]/ \t\r\n") : NULL;
        hl = close ? (*close == ']' ? (size_t)(close - h) + 1 : 0) : strcspn(h, "/: \t\r\n");
    }
    if (h && hl > 0 && hl <= 127) {
        memcpy(host, h, hl);
        host[hl] = 0;
    } else {
        url_host(la, host, sizeof host);
    }
    const char *path = c->url->url;
    size_t pl = strlen(path);
    /* A path already ending in '/' gets no second slash: "/live" plus track "t1" gives "/live/t1". */
    const char *sep = (pl && path[pl - 1] == '/') ? "" : "/";
    /* fmt ends without CRLF, so the answer ends "RTP-Info: \r\n\r\n". */
    int n = rtsp_make_response(s, c->response, sizeof c->response, seq, 200, 1, "Range: npt=now-\r\nRTP-Info: ");
    /* A result of 2 or less means the header did not fit. */
    if (n <= 2)
        return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 500, 5, NULL);
    n -= 2; /* the closing blank line is written after the entries */
    int first = 1;
    for (unsigned t = 0; t < s->rtp_si_size; t++) {
        rtp_session_list_item_t *si = s->rtp_si[t];
        if (!si)
            continue;
        /* "%.1s" prints at most one character, so the first entry has no separator and later
           entries start with ','. */
        int r = snprintf(c->response + n, sizeof c->response - (size_t)n, "%.1surl=rtsp://%s:%u%s%s%s;seq=%u",
                         first ? "" : ",", host, lp, path, sep, c->url->media[t].track_name ? c->url->media[t].track_name : "",
                         (unsigned)c->url->media[t].data.seq);
        if (r < 0 || (size_t)r >= sizeof c->response - (size_t)n)
            return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 500, 5, NULL);
        n += r;
        first = 0;
    }
    /* Ends the RTP-Info line and then the headers. */
    int r = snprintf(c->response + n, sizeof c->response - (size_t)n, "\r\n\r\n");
    if (r < 0 || (size_t)r >= sizeof c->response - (size_t)n)
        return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 500, 5, NULL);
    n += r;
    /* The back-channel starts here, before the answer goes out, unlike the media sessions. */
    if (backchannel_support && strstr(req, "Require:") && rtsp_backchannel_configured(s)) {
        __log_debug(NULL, 0, "start backchannel session");
        rtsp_play_backchannel(s->backchannel_params.client_session, s->backchannel_params.backchannel_stream, NULL);
        s->recv_backchannel_started = 1;
    }
    /* The sessions start once this answer is out (play_start). */
    c->play_pending = 1;
    return (size_t)n;
}

/* Runs after the PLAY answer was sent: the sessions become playing (the
 * connection's socket carries interleaved RTP from now on) and only then is
 * the application told, so that whatever it sends from the callback reaches
 * UDP and interleaved clients alike, after the answer. */
static void play_start(rtsp_conn_t *c)
{
    /* Under rtp_sessions_sm4, the first connection with interleaved tracks stores its data socket
       as the session's TCP socket; 0 means none is stored yet. Each set-up track's acount is
       raised here and lowered by do_teardown. */
    rtsp_srv_session_t *s = c->s;
    sem_take(&rtp_sessions_sm4);
    if (rtsp_conn_has_interleaved(c) && __atomic_load_n(&s->tcp_socket, __ATOMIC_SEQ_CST) == 0)
        __atomic_store_n(&s->tcp_socket, c->data_sock, __ATOMIC_SEQ_CST);
    for (unsigned t = 0; t < s->rtp_si_size; t++)
        if (s->rtp_si[t])
            s->rtp_si[t]->acount++;
    sem_post(&rtp_sessions_sm4);
    /* The URL is copied with truncation to the size of s->url. */
    s->rtsp_session_started = 1;
    snprintf(s->url, sizeof s->url, "%s", c->url->url);
    c->state = RTSP_conn_played;
    /* The list-change callback runs once per set-up track, with -1 as its second argument. */
    for (unsigned t = 0; t < s->rtp_si_size; t++) {
        rtp_media_t *m = &c->url->media[t];
        if (s->rtp_si[t] && m->session_list_changed)
            m->session_list_changed(m->track_name, -1, m->session_list_changed_ctx);
    }
    /* The event callback pointer is loaded once and called last. */
    rtsp_session_event_fn ev = __atomic_load_n(&rtsp_session_event_cb, __ATOMIC_ACQUIRE);
    if (ev)
        ev(s, RTSP_SESSION_EVENT_PLAY);
}

/* Accepted in any state. The application's callback runs before anything is torn down, and the
   connection ends up closing. */
static size_t do_teardown(rtsp_conn_t *c, int seq)
{
    rtsp_srv_session_t *s = c->s;
    rtsp_session_event_fn ev = __atomic_load_n(&rtsp_session_event_cb, __ATOMIC_ACQUIRE);
    if (ev)
        ev(s, RTSP_SESSION_EVENT_TEARDOWN);
    /* Built with only bit 0, so an answer that does not fit gives 0, and rtsp_handle_request then
       sends a 500. */
    size_t n = (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 200, 1, NULL);
    /* acount is lowered only for a played connection, since only play_start raised it. A count
       already at zero is logged instead of being lowered, so it never wraps. */
    if (c->state == RTSP_conn_played && s->rtp_si) {
        sem_take(&rtp_sessions_sm4);
        for (unsigned t = 0; t < s->rtp_si_size; t++) {
            rtp_session_list_item_t *si = s->rtp_si[t];
            if (!si)
                continue;
            if (si->acount == 0)
                __log_info(NULL, "RTP session account is zero: %s", si->session.name);
            else
                si->acount--;
        }
        sem_post(&rtp_sessions_sm4);
    }
    s->rtsp_session_started = 0;
    rtsp_backchannel_release(s);
    c->state = RTSP_conn_closing;
    return n;
}

static size_t do_get_parameter(rtsp_conn_t *c, char *req, int seq)
{
    rtsp_srv_session_t *s = c->s;
    size_t len = 0;
    if (rtsp_check_auth(s, c->url, req, seq, c->response, sizeof c->response, &len) != 0)
        return len;
    /* No blank line gives 400, and an empty body gives a plain 200 without calling the
       application. */
    const char *body = strstr(req, "\r\n\r\n");
    if (!body)
        return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 400, 5, NULL);
    body += 4;
    if (!*body)
        return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 200, 5, NULL);
    char reply[512];
    memset(reply, 0, sizeof reply);
    size_t rsize = 511;
    /* 501 stands when the callback leaves status alone, 0 becomes 200, and codes missing from
       rtsp_codes become 500. */
    int status = 501;
    get_rtsp_parameter(c->url, body, reply, &rsize, &status);
    if (status == 0)
        status = 200;
    if (!rtsp_response_code(status)) {
        __log_error(NULL, "RTSP session %i: GET_PARAMETER callback returns invalid code: %i", s->session_id, status);
        status = 500;
    }
    /* Clamping keeps reply[rsize] inside the buffer, and strlen stops at any earlier NUL. */
    if (rsize > 511)
        rsize = 511;
    reply[rsize] = 0;
    size_t rl = strlen(reply);
    if (rsize == 0 || rl == 0)
        return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, status, 5, NULL);
    /* The body is reply plus this CRLF plus the final CRLF from rtsp_make_response, hence rl + 4:
       a 4-character reply gives Content-Length 8. */
    return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, status, 5,
                                      "Content-Length: %i\r\n\r\n%s\r\n", (int)rl + 4, reply);
}

static size_t do_set_parameter(rtsp_conn_t *c, char *req, int seq)
{
    rtsp_srv_session_t *s = c->s;
    size_t len = 0;
    if (rtsp_check_auth(s, c->url, req, seq, c->response, sizeof c->response, &len) != 0)
        return len;
    const char *body = strstr(req, "\r\n\r\n");
    int status;
    /* The same body rules as GET_PARAMETER, but the status comes straight from the callback's
       return value. */
    if (!body) {
        status = 400;
    } else if (!body[4]) {
        status = 200;
    } else {
        status = set_rtsp_parameter(c->url, body + 4);
        if (status == 0)
            status = 200;
        if (!rtsp_response_code(status)) {
            __log_error(NULL, "RTSP session %i: SET_PARAMETER callback returns invalid code: %i", s->session_id,
                        status);
            status = 500;
        }
    }
    return (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, status, 5, NULL);
}

/* Always allows TEARDOWN. allow is either empty or a method list ending in ", ", and a Session
   header is included. */
static size_t not_in_state(rtsp_conn_t *c, int seq, const char *allow)
{
    int n = snprintf(c->response, sizeof c->response,
                     "RTSP/1.0 455 Method Not Valid In This State\r\nCSeq: %d\r\nSession: %d\r\nAllow: %sTEARDOWN\r\n\r\n",
                     seq, c->s->session_id, allow);
    return n > 0 ? (size_t)n : 0;
}

/* Returns -1 when the connection must be dropped and 0 otherwise. Text starting with "RTSP/1.0" is
   a response from the client, such as the reply to the probe, and is ignored, as is text with no
   "RTSP/1.0". */
int rtsp_handle_request(rtsp_conn_t *c, char *req, size_t len)
{
    rtsp_srv_session_t *s = c->s;
    if (strncmp(req, "RTSP/1.0", 8) == 0 || !strstr(req, "RTSP/1.0"))
        return 0;
    __log_info(NULL, "RTSP session %i: Request received", s->session_id);
    log_multiline(1, "REQ", req);
    /* The time is updated for every request, including one answered 400 for its CSeq. */
    s->last_cmd_time = time(NULL);
    int seq = 0;
    if (!find_cseq(req, &seq)) {
        __log_info(NULL, "RTSP session %i: invalid request (no CSeq)", s->session_id);
        size_t bn = bad_cseq(c, req);
        return conn_send(c, c->response, bn) != 0 ? -1 : 0;
    }
    size_t n = 0;
    int fatal = 0;
    /* States run idle, DESCRIBE to opened, SETUP to prepared, PLAY to played, and TEARDOWN from
       any state to closing. The state is read once so the Allow list matches the state the request
       arrived in. */
    rtsp_connection_state_t st = c->state;
    if (method_is(req, "OPTIONS")) {
        n = do_options(c, seq);
    } else if (method_is(req, "DESCRIBE")) {
        if (st == RTSP_conn_idle || st == RTSP_conn_opened)
            n = do_describe(c, req, seq);
        else
            n = not_in_state(c, seq, st == RTSP_conn_prepared ? "PLAY, " : "");
    } else if (method_is(req, "SETUP")) {
        if (st == RTSP_conn_opened || st == RTSP_conn_prepared)
            n = do_setup(c, req, seq, &fatal);
        else
            n = not_in_state(c, seq, st == RTSP_conn_idle ? "DESCRIBE, " : "");
    } else if (method_is(req, "PLAY")) {
        if (st == RTSP_conn_prepared)
            n = do_play(c, req, seq);
        else
            n = not_in_state(c, seq, st == RTSP_conn_idle ? "DESCRIBE, " : (st == RTSP_conn_opened ? "SETUP, " : ""));
    } else if (method_is(req, "TEARDOWN")) {
        n = do_teardown(c, seq);
    } else if (method_is(req, "GET_PARAMETER") && g_get_par_listed) {
        if (c->url)
            n = do_get_parameter(c, req, seq);
        else
            n = not_in_state(c, seq, "DESCRIBE, ");
    } else if (method_is(req, "SET_PARAMETER") && g_set_par_listed) {
        if (c->url)
            n = do_set_parameter(c, req, seq);
        else
            n = not_in_state(c, seq, "DESCRIBE, ");
    } else {
        __log_info(NULL, "RTSP session %i: Invalid command", s->session_id);
        n = (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 501, 5, NULL);
    }
    /* Cleared before the fatal and send checks so a PLAY flag never carries over to the next
       request. */
    const int play = c->play_pending;
    c->play_pending = 0;
    if (fatal)
        return -1;
    /* 0 means no answer was written, as after a 551 that did not fit. */
    if (n == 0)
        n = (size_t)rtsp_make_response(s, c->response, sizeof c->response, seq, 500, 5, NULL);
    (void)len;
    if (conn_send(c, c->response, n) != 0)
        return -1; /* an unanswered PLAY starts nothing */
    /* Runs only after the PLAY answer was sent. */
    if (play)
        play_start(c);
    return 0;
}

/* Answers 400 to an oversized request only when it names RTSP/1.0 and has a valid CSeq. Otherwise
   it returns 0 without sending; a failed send returns -1. */
int rtsp_answer_too_long(rtsp_conn_t *c, const char *hdr)
{
    int seq;
    if (!hdr || !strstr(hdr, "RTSP/1.0") || !find_cseq(hdr, &seq))
        return 0;
    size_t n = (size_t)rtsp_make_response(c->s, c->response, sizeof c->response, seq, 400, 4, NULL);
    return conn_send(c, c->response, n);
}
