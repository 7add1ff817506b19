// A free TCP port on the loopback for a test or benchmark server: picked at
// random below the kernel's ephemeral range, so that outgoing connections of
// tests running side by side (their source ports come from that range) never
// take it before the server binds it.
#pragma once
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

inline sockaddr_in LoopbackAddress(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

inline bool PortBindable(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        std::abort();
    sockaddr_in a = LoopbackAddress(port);
    bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

inline int FreePort()
{
    int low = 32768, high = 60999;
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r"))
    {
        if (std::fscanf(f, "%d %d", &low, &high) != 2)
            low = 32768;
        std::fclose(f);
    }
    if (low > 12000)
    {
        static std::mt19937 gen{std::random_device{}()};
        std::uniform_int_distribution<int> pick(10000, low - 1);
        for (int tries = 0; tries < 10000; tries++)
            if (int p = pick(gen); PortBindable(p))
                return p;
    }
    // No room below the ephemeral range: the kernel's choice.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        std::abort();
    close(s);
    return ntohs(a.sin_port);
}
