/* libFuzzer target: the tunnel check and the tunnel's Base64 stream.
 * The first byte chooses what the rest of the input is:
 *   0: an HTTP request written to a socket in pieces; the listener's reader
 *      must take the header and never a byte beyond it, and the check must
 *      give a bounded cookie and a known kind, or refuse;
 *   1: text fed to the POST stream's decoder in pieces, drained as it goes;
 *      the decoding state stays in bounds whatever the text;
 *   2: bytes that are Base64-encoded, cut into pieces with line ends
 *      between them, sent through a socket and read back through the
 *      tunnel's reader: the bytes must come back unchanged (and
 *      Decode64_2 must agree). */
#include "rtsp_http.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void check_request(const char *req)
{
    int type = -1;
    char cookie[RTSP_HTTP_COOKIE_SIZE];
    memset(cookie, 'x', sizeof cookie);
    if (rtsp_http_parse_request(req, &type, cookie, sizeof cookie) == 0) {
        size_t l = strnlen(cookie, sizeof cookie);
        if (l == 0 || l >= sizeof cookie || (type != RTSP_HTTP_GET_CONN && type != RTSP_HTTP_POST_CONN))
            abort();
    } else if (type != RTSP_HTTP_INVAL_CONN) {
        abort();
    }
}

static void fuzz_check(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0)
        return;
    size_t cut = size ? data[0] % 7 + 1 : 1; /* piece size */
    const uint8_t *in = size ? data + 1 : data;
    size_t n = size ? size - 1 : 0;
    if (n > 4000)
        n = 4000;
    static rtsp_http_pending_t p;
    memset(&p, 0, sizeof p);
    p.sock = sv[0];
    size_t sent = 0;
    int r = 0;
    while (r == 0) {
        if (sent < n) {
            size_t k = n - sent < cut ? n - sent : cut;
            ssize_t w = write(sv[1], in + sent, k);
            if (w > 0)
                sent += (size_t)w;
        } else {
            shutdown(sv[1], SHUT_WR);
        }
        r = rtsp_http_pending_read(&p);
    }
    if (p.len >= RTSP_HTTP_REQ_SIZE)
        abort();
    if (r == 1) {
        /* the header, whole, and nothing after it */
        size_t end = rtsp_http_header_end((const char *)in, n);
        if (end == 0 || end != p.len || memcmp(p.buf, in, end) != 0 || p.buf[p.len] != 0)
            abort();
        while (sent < n) {
            ssize_t w = write(sv[1], in + sent, n - sent);
            if (w <= 0)
                break;
            sent += (size_t)w;
        }
        char rest[4096];
        ssize_t got = recv(sv[0], rest, sizeof rest, MSG_DONTWAIT);
        size_t want = sent - end;
        if ((want == 0 && got > 0) || (want > 0 && (got != (ssize_t)want || memcmp(rest, in + end, want) != 0)))
            abort();
        check_request(p.buf);
    }
    close(sv[0]);
    close(sv[1]);
    /* the same text as a plain string too */
    char *req = malloc(n + 1);
    memcpy(req, in, n);
    req[n] = 0;
    check_request(req);
    free(req);
}

static void fuzz_decoder(const uint8_t *data, size_t size)
{
    static rtsp_srv_session_t s;
    memset(&s, 0, sizeof s);
    size_t pos = 0;
    while (pos < size) {
        size_t k = data[pos] % 40 + 1;
        pos++;
        if (k > size - pos)
            k = size - pos;
        size_t done = 0;
        while (done < k) {
            int used = rtsp_http_feed(&s, (const char *)data + pos + done, k - done);
            if (s.decoded_pos < 0 || s.decoded_pos > 32 || s.encoded_pos < 0 || s.encoded_pos > 3)
                abort();
            if (used <= 0) {
                rtsp_http_reset_decoder(&s); /* refused text: the half is closed */
                break;
            }
            done += (size_t)used;
            s.decoded_pos = 0; /* drained */
        }
        pos += k;
    }
}

static void fuzz_roundtrip(const uint8_t *data, size_t size)
{
    if (size > 3000)
        size = 3000;
    static char enc[4200], text[6000], back[3100], dec[3100];
    int el = Encode64_2(enc, (int)sizeof enc, (char *)data, (int)size);
    if (el < 0 || el > (int)sizeof enc)
        abort();
    int dl = Decode64_2(dec, (int)sizeof dec, enc, el);
    if (dl != (int)size || memcmp(dec, data, size) != 0)
        abort();
    /* line ends between groups, where the bytes say */
    size_t tl = 0;
    for (int i = 0; i < el; i++) {
        if (i % 4 == 0 && size && (data[(size_t)i / 4 % size] & 0x11) == 0x11) {
            text[tl++] = '\r';
            text[tl++] = '\n';
        }
        text[tl++] = enc[i];
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0)
        return;
    static rtsp_srv_session_t s;
    memset(&s, 0, sizeof s);
    size_t sent = 0, got = 0;
    size_t cut = size ? data[0] % 13 + 1 : 1;
    for (int guard = 0; guard < 100000 && got < size; guard++) {
        if (sent < tl) {
            size_t k = tl - sent < cut ? tl - sent : cut;
            ssize_t w = write(sv[1], text + sent, k);
            if (w > 0)
                sent += (size_t)w;
        }
        size_t want = (size_t)(guard % 5) + 1;
        if (want > sizeof back - got)
            want = sizeof back - got;
        int r = rtsp_http_recv(&s, sv[0], back + got, want);
        if (r == -1 || r == 0)
            abort(); /* valid text, an open socket */
        if (r > 0)
            got += (size_t)r;
    }
    if (got != size || memcmp(back, data, size) != 0)
        abort();
    close(sv[0]);
    close(sv[1]);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    switch (data[0] % 3) {
    case 0:
        fuzz_check(data + 1, size - 1);
        break;
    case 1:
        fuzz_decoder(data + 1, size - 1);
        break;
    default:
        fuzz_roundtrip(data + 1, size - 1);
        break;
    }
    return 0;
}
