// Plain-socket pieces of the RTSP test clients: a connection to the server
// on the loopback interface and reading what it sends.
#pragma once
#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>

// A TCP socket connected (or, when *connected is false, not) to 127.0.0.1:port.
inline int ConnectLoopback(int port, bool *connected = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (connected)
        *connected = ok;
    return fd;
}

// Appends what arrives on fd within ms milliseconds to buf; false on
// time-out, end of stream or error.
inline bool ReadMore(int fd, std::string &buf, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0)
        return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
}
