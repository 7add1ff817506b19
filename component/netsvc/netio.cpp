/*
 * Runs socket calls on non-blocking descriptors inside a bounded retry loop. Each function first
 * tries its call without blocking. On EAGAIN or EINPROGRESS it hands the descriptor to wait_for,
 * which polls in slices so that a stop through *run is seen between slices. Deadlines are absolute
 * NETIO_NowMs values, so one deadline can be computed once and passed to connect, send and receive
 * in turn. A null run pointer leaves only the deadline to end a wait.
 */
#include "netio.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace
{
// Longest single poll, so a stop request is noticed within about 100 ms.
constexpr int kSliceMs = 100;

// Waits for the events; 1 ready, 0 deadline or stop (errno ETIMEDOUT / ECANCELED), -1 error.
int wait_for(int fd, short events, int64_t deadline_ms, const std::atomic<bool> *run)
{
    for (;;)
    {
        if (run && !run->load())
        {
            errno = ECANCELED;
            return 0;
        }
        // Recomputed on each round, so EINTR wake-ups and the slicing never stretch the deadline.
        int64_t left = deadline_ms - NETIO_NowMs();
        if (left <= 0)
        {
            errno = ETIMEDOUT;
            return 0;
        }
        pollfd p{fd, events, 0};
        // Example: 250 ms left gives polls of 100, 100 and 50 ms, then ETIMEDOUT.
        int r = poll(&p, 1, static_cast<int>(left < kSliceMs ? left : kSliceMs));
        // r > 0 also covers POLLERR or POLLHUP in revents; the caller's next socket call then
        // reports the error.
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}
} // namespace

int64_t NETIO_NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int NETIO_Connect(int fd, const sockaddr_in &to, int64_t deadline_ms, const std::atomic<bool> *run)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
        return -1;
    // An immediate success is possible and skips the wait.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return -1;
    if (wait_for(fd, POLLOUT, deadline_ms, run) != 1)
        return -1;
    int err = 0;
    socklen_t len = sizeof err;
    // Once the socket is writable, SO_ERROR holds the outcome of the pending connect; 0 means
    // connected.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return -1;
    if (err)
    {
        errno = err;
        return -1;
    }
    return 0;
}

int NETIO_SendAll(int fd, const void *data, size_t length, int64_t deadline_ms, const std::atomic<bool> *run)
{
    auto *p = static_cast<const char *>(data);
    while (length)
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE; a
        // return of 0 falls through to the wait.
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            p += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        if (wait_for(fd, POLLOUT, deadline_ms, run) != 1)
            return -1;
    }
    return 0;
}

ssize_t NETIO_Recv(int fd, void *buf, size_t cap, int64_t deadline_ms, const std::atomic<bool> *run)
{
    for (;;)
    {
        // n == 0 is the peer's orderly close and is returned as such.
        ssize_t n = recv(fd, buf, cap, MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        if (wait_for(fd, POLLIN, deadline_ms, run) != 1)
            return -1;
    }
}

bool NETIO_Resolve(const char *name, in_addr *out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res)
    {
        *out = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
        return true;
    }
    // Reached only when the lookup fails; accepts nothing but a dotted quad.
    return inet_pton(AF_INET, name, out) == 1;
}

std::string NETIO_UrlEncode(const char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
    {
        unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += static_cast<char>(c);
        else
        {
            out += '%';
            // Example: a space (0x20) becomes "%20".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
