// Client side of RTSP over HTTP: a GET connection that carries the server's
// answers and interleaved data, and a POST connection that carries the
// client's requests in Base64, paired by a session cookie.
#include "kvlink.h"
#include "rtsp_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr char kUserAgent[] = "NQCREW RTSP 1.0";
constexpr int kReplyMax = 512;
constexpr int kCommandMax = 1024; // Base64 characters of one command

// Creates a socket and connects it to host:port, returning the descriptor or -1 after logging the
// given message. A socket that fails to connect is closed here, so callers own only a returned
// descriptor. A null host becomes an empty name, a host longer than 63 characters is cut to fit
// addr, and a timeout of zero or less becomes 10.
int open_connected(const char *host, int port, int timeout, const char *what_create, const char *what_connect)
{
    int s = -1;
    char addr[64];
    snprintf(addr, sizeof addr, "%s", host ? host : "");
    if (rtp_sock_create(&s, 0, nullptr) != 0 || s < 0) {
        rtsp_debug(RTSP_LOG_ERROR, "%s", what_create);
        return -1;
    }
    if (rtp_sock_connect(s, port, addr, timeout > 0 ? timeout : 10) != 0) {
        rtsp_debug(RTSP_LOG_ERROR, "%s", what_connect);
        close(s);
        return -1;
    }
    return s;
}

// Sends all of data within timeout_ms per wait.
int send_all(int s, const char *data, int len, int timeout_ms)
{
    // Anything other than the full length, a partial send included, is reported as -1.
    int r = rtp_sock_send_tcp(s, data, len, timeout_ms);
    return r == len ? len : -1;
}

// Reads the HTTP reply header of the GET connection (at most 512 bytes),
// taking nothing of what follows it. Status number, or -1.
int recv_reply(int s, int timeout_s)
{
    char buf[kReplyMax + 1];
    int take = 0, peeked = 0;
    unsigned long start = timeGetTime();
    unsigned long limit = static_cast<unsigned long>(timeout_s > 0 ? timeout_s : 10) * 1000u;
    // The unsigned difference stays right when the millisecond counter wraps. Poll waits in 200 ms
    // slices so the overall limit is checked often; that limit is timeout_s seconds, or 10 seconds
    // when timeout_s is zero or less.
    while (timeGetTime() - start < limit) {
        pollfd pfd{s, POLLIN, 0};
        int w = poll(&pfd, 1, 200);
        if (w < 0 && errno != EINTR)
            break;
        if (w <= 0)
            continue;
        // MSG_PEEK leaves the bytes in the socket, so whatever the server sent after the header
        // stays there for http_tunnel_recv. Only the header's length is consumed later, with a
        // plain recv.
        int n = static_cast<int>(recv(s, buf, kReplyMax, MSG_PEEK));
        if (n <= 0)
            break;
        buf[n] = 0;
        const char *end = strstr(buf, "\r\n\r\n");
        if (end || n >= kReplyMax) {
            // Example: a 120-byte peek whose blank line starts at offset 116 takes 120 bytes. A
            // 512-byte peek with no blank line is taken whole and parsed as it stands.
            take = end ? static_cast<int>(end - buf) + 4 : n;
            break;
        }
        // POLLIN stays set while peeked bytes remain, so without the pause the loop would peek the
        // same bytes again at once.
        if (n == peeked)
            Sleep(10); // the rest of the header is still on its way
        peeked = n;
    }
    // If time ran out before a header was seen, take is 0 and the reply counts as a receive error.
    int have = take > 0 ? static_cast<int>(recv(s, buf, static_cast<size_t>(take), 0)) : -1;
    if (have <= 0) {
        rtsp_debug(RTSP_LOG_ERROR, "[http_tunnel_recv_reply] recv_error");
        return -1;
    }
    buf[have] = 0;
    rtsp_log_multiline(RTSP_LOG_DEBUG, "HTTP reply", buf, have);
    const char *sp = strchr(buf, ' ');
    if (strncmp(buf, "HTTP/", 5) != 0 || !sp)
        return -1;
    // For "HTTP/1.0 200 OK" the number after the first space is 200; a missing or non-positive
    // number gives -1.
    int status = atoi(sp + 1);
    return status > 0 ? status : -1;
}

// Writes n characters plus a NUL, so cookie needs n + 1 bytes. Each character is Random() scaled
// upward from 48; a code in either excluded range or above 'z' is drawn again, so only accepted
// codes appear.
void make_cookie(char *cookie, int n)
{
    for (int i = 0; i < n; i++) {
        int c;
        do
            c = static_cast<int>(Random() / 2147483647.0 * 74 + 48);
        while ((c >= 58 && c <= 64) || (c >= 91 && c <= 96) || c > 'z');
        cookie[i] = static_cast<char>(c);
    }
    cookie[n] = 0;
}

} // namespace

// Opens the tunnel in a fixed order. The GET connection is connected, sent its request and has its
// reply checked before the POST connection is opened, and both requests carry the same cookie.
// Only a fully opened tunnel is stored in *out. On any failure http_tunnel_close releases the
// partly built tunnel with whichever sockets are open, and *out stays null.
extern "C" int http_tunnel_create(http_tunnel_t **out, const char *host, int port, const char *path, int timeout)
{
    if (!out || !host || !path)
        return -1;
    *out = nullptr;
    auto *t = static_cast<http_tunnel_t *>(calloc(1, sizeof(http_tunnel_t)));
    if (!t)
        return -1;
    // calloc leaves 0, which is a valid descriptor; -1 tells http_tunnel_close which sockets were
    // never opened.
    t->sock_get = t->sock_post = -1;
    t->port = port;
    // Holds 22 cookie characters plus the NUL written by make_cookie.
    char cookie[23];
    char req[1024 + 512];
    int n, status;
    t->sock_get = open_connected(host, port, timeout, "http_tunnel_create: can't create socket for GET",
                                 "http_tunnel_create: can't establish connection for GET");
    if (t->sock_get < 0)
        goto fail;
    rtsp_debug(RTSP_LOG_DEBUG, "http_tunnel: creating HTTP-tunnel.\n");
    make_cookie(cookie, 22);
    n = snprintf(req, sizeof req,
                 "GET %s HTTP/1.0\r\nUser-Agent: %s\r\nAccept: application/x-rtsp-tunnelled\r\nx-sessioncookie: "
                 "%s\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n",
                 path, kUserAgent, cookie);
    // snprintf reports the full length it wanted, so a value at or above the buffer size means the
    // path was cut.
    if (n <= 0 || n >= static_cast<int>(sizeof req)) {
        rtsp_debug(RTSP_LOG_ERROR, "http_tunnel_create: path too long");
        goto fail;
    }
    rtsp_log_multiline(RTSP_LOG_DEBUG, "GET request", req, n);
    if (send_all(t->sock_get, req, n, 10000) < 0) {
        rtsp_debug(RTSP_LOG_ERROR, "http_tunnel: can not send data");
        goto fail;
    }
    status = recv_reply(t->sock_get, timeout);
    if (status < 0)
        goto fail;
    // Only 4xx and 5xx statuses fail; any other positive status, such as 200, goes on to open the
    // POST connection.
    if (status >= 400 && status <= 499) {
        rtsp_debug(RTSP_LOG_ERROR, "http_tunnel_create: Client error %i.\n", status);
        goto fail;
    }
    if (status >= 500) {
        rtsp_debug(RTSP_LOG_ERROR, "http_tunnel_create: Server error %i.\n", status);
        goto fail;
    }
    t->sock_post = open_connected(host, port, timeout, "http_tunnel_socket_create: can't create socket for POST",
                                  "http_tunnel_create: can't establish connection for POST");
    if (t->sock_post < 0)
        goto fail;
    // The POST request ends at its header with no body. Commands sent later by
    // http_tunnel_send_rtsp_command travel on this connection as that body.
    n = snprintf(req, sizeof req,
                 "POST %s HTTP/1.0\r\nUser-Agent: %s\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                 "x-sessioncookie: %s\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nContent-Length: 32767\r\n"
                 "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n",
                 path, kUserAgent, cookie);
    rtsp_log_multiline(RTSP_LOG_DEBUG, "POST request", req, n);
    if (send_all(t->sock_post, req, n, 10000) < 0) {
        rtsp_debug(RTSP_LOG_ERROR, "http_tunnel: can not send data");
        goto fail;
    }
    *out = t;
    return 0;
fail:
    http_tunnel_close(t);
    return -1;
}

// Closes whichever of the two sockets is open and frees the tunnel; a null tunnel gives -1.
extern "C" int http_tunnel_close(http_tunnel_t *t)
{
    if (!t)
        return -1;
    if (t->sock_get >= 0)
        close(t->sock_get);
    if (t->sock_post >= 0)
        close(t->sock_post);
    free(t);
    return 0;
}

// Sends one RTSP command on the POST connection as Base64 text, with no separator, and returns the
// number of characters sent rather than len. In standard Base64 a 100-byte command becomes 136
// characters. A negative encoder result, or one above kCommandMax, is refused before anything is
// sent.
extern "C" int http_tunnel_send_rtsp_command(http_tunnel_t *t, const void *data, int len)
{
    if (!t || t->sock_post < 0 || !data || len < 0)
        return -1;
    char enc[kCommandMax + 1];
    int n = Encode64_2(enc, kCommandMax, static_cast<char *>(const_cast<void *>(data)), len);
    if (n < 0 || n > kCommandMax) {
        rtsp_debug(RTSP_LOG_ERROR, "http_tunnel: command of %d bytes does not fit the tunnel's %d characters", len,
                   kCommandMax);
        return -1;
    }
    // enc has one byte beyond kCommandMax, so the terminator for the debug line fits even at full
    // length.
    enc[n] = 0;
    rtsp_debug(RTSP_LOG_DEBUG + 2, "Encoded string: %s", enc);
    if (send_all(t->sock_post, enc, n, 10000) < 0) {
        sock_log_error("http_tunnel_send_rtsp_command");
        return -1;
    }
    return n;
}

// Reads whatever the GET connection holds, waiting up to timeout milliseconds, or not at all when
// timeout is zero or less. A result of 0 means no data yet, an interrupted wait included. A closed
// peer gives -1 with errno set to ECONNRESET, so callers can tell it from a quiet link.
extern "C" int http_tunnel_recv(http_tunnel_t *t, void *buf, int size, int timeout)
{
    if (!t || t->sock_get < 0 || !buf || size <= 0)
        return -1;
    pollfd pfd{t->sock_get, POLLIN, 0};
    int w = poll(&pfd, 1, timeout > 0 ? timeout : 0);
    if (w == 0)
        return 0;
    if (w < 0)
        return errno == EINTR ? 0 : -1;
    // MSG_DONTWAIT keeps the read from blocking if the readiness poll reported no longer holds;
    // that case returns 0 below.
    int n = static_cast<int>(recv(t->sock_get, buf, static_cast<size_t>(size), MSG_DONTWAIT));
    if (n == 0) {
        errno = ECONNRESET;
        return -1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (n < 0)
        sock_log_error("http_tunnel_recv");
    return n;
}
