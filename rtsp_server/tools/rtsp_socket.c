/* Socket layer of the RTSP server library (see rtsp_socket.h). Waits use poll,
 * so descriptors above FD_SETSIZE are handled safely. */
#define _GNU_SOURCE
#include "rtsp_socket.h"
#include "rtsp_port.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* Marks a function for export from the shared library even when the build hides symbols by
   default; only rtp_sock_get_error_str carries it here. */
#define QVP_EXPORT __attribute__((visibility("default")))

/* Returns 1 when ready, 0 on time-out and -1 on error; poll has no FD_SETSIZE limit, so any
   descriptor number works. */
int rtp_sock_wait(int s, int for_write, int timeout_ms)
{
    struct pollfd p = {.fd = s, .events = (short)(for_write ? POLLOUT : POLLIN)};
    for (;;) {
        int r = poll(&p, 1, timeout_ms);
        /* An interrupted poll is retried with the full timeout again, so signals can stretch the
           total wait beyond timeout_ms. */
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
        /* poll reports a descriptor that is not open through revents rather than as an error; it
           is turned into EBADF so callers see an ordinary failure. */
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        return 1;
    }
}

QVP_EXPORT int rtp_sock_get_error_str(const char *prefix, char *errstr, const int size)
{
    /* errno is saved first because strerror_r and snprintf may change it; it is restored before
       returning, so callers can still test errno after building the message. */
    int e = errno;
    if (!errstr || size <= 0)
        return 0;
    char eb[128];
    /* With _GNU_SOURCE this is the GNU strerror_r, which returns a pointer to the text, either in
       eb or in a static string, rather than an int. */
    const char *txt = strerror_r(e, eb, sizeof eb);
    char num[32];
    /* If there is no text, a numeric form is used instead, e.g. "error 98". */
    if (!txt || !*txt) {
        snprintf(num, sizeof num, "error %d", e);
        txt = num;
    }
    /* Like snprintf, returns the length the full message would have, which may exceed size when
       the text was cut off; 0 when there is no buffer. */
    int r;
    if (prefix && *prefix)
        r = snprintf(errstr, (size_t)size, "%s: %s", prefix, txt);
    else
        r = snprintf(errstr, (size_t)size, "%s", txt);
    errno = e;
    return r;
}

/* Inclusive range for sock_next_port, from RTP_PORT_MIN and RTP_PORT_MAX (64702 to 64800) unless
   port_range_once replaces it. */
static int port_lo = RTP_PORT_MIN, port_hi = RTP_PORT_MAX;

/* A test harness may widen the range of server ports ("LOW-HIGH" in
 * RTSPSRV_RTP_PORTS) so that hundreds of UDP clients fit on one host. */
static void port_range_once(void)
{
    const char *v = getenv("RTSPSRV_RTP_PORTS");
    int lo, hi;
    /* Accepted only if it fits 1024..65534 and spans at least two ports, e.g. "20000-20999";
       anything else keeps the default range. */
    if (v && sscanf(v, "%d-%d", &lo, &hi) == 2 && lo >= 1024 && hi <= 65534 && hi - lo >= 2) {
        port_lo = lo;
        port_hi = hi;
    }
}

int sock_next_port(void)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    /* The environment is read once per process, and the first caller from any thread does it;
       later changes to the variable are ignored. */
    pthread_once(&once, port_range_once);
    /* The span leaves room for the odd RTCP port above the even RTP port. With the default
       64702..64800, span is 96, so p falls in 64702..64798. */
    int span = port_hi - port_lo - 2;
    int p = port_lo + (int)((double)span * (double)Random() / 2147483647.0);
    if (p > port_hi)
        p = port_hi;
    /* Clearing the low bit makes the port even for RTP, e.g. 64733 becomes 64732, with RTCP taking
       the next port, 64733. */
    return p & ~1;
}

int isMulticast(struct sockaddr_storage *addr)
{
    if (!addr)
        return 0;
    if (addr->ss_family == AF_INET) {
        const struct sockaddr_in *a = (const struct sockaddr_in *)addr;
        unsigned o = ntohl(a->sin_addr.s_addr) >> 24;
        return o >= 224 && o <= 239;
    }
    if (addr->ss_family == AF_INET6) {
        const struct sockaddr_in6 *a = (const struct sockaddr_in6 *)addr;
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            /* For ::ffff:a.b.c.d the IPv4 address sits in bytes 12..15, so byte 12 is its first
               octet. */
            unsigned o = a->sin6_addr.s6_addr[12];
            return o >= 224 && o <= 239;
        }
        return a->sin6_addr.s6_addr[0] == 0xFF;
    }
    fprintf(stderr, "%s:%s:%d family 0x%x\n", "socket", "isMulticast", 915, addr->ss_family);
    /* Returns -1 for any other family, so callers that mean "is multicast" must compare with 1, as
       open_pair does. */
    return -1;
}

char *kelto_inet_ntop(int family, void *src, char *dst, int size)
{
    /* On bad arguments or a failed conversion dst is returned untouched, so callers should set it
       empty beforehand, as rtp_sock_addr_text does. */
    if (!dst || size <= 0 || !src)
        return dst;
    char tmp[INET6_ADDRSTRLEN];
    if (family == AF_INET) {
        if (!inet_ntop(AF_INET, src, tmp, sizeof tmp))
            return dst;
    } else if (family == AF_INET6) {
        const struct in6_addr *a = src;
        if (IN6_IS_ADDR_V4MAPPED(a)) {
            if (!inet_ntop(AF_INET, &a->s6_addr[12], tmp, sizeof tmp))
                return dst;
        } else if (!inet_ntop(AF_INET6, src, tmp, sizeof tmp)) {
            return dst;
        }
    } else {
        return dst;
    }
    /* The text is built in tmp first, so a short dst gets a cut-off but terminated copy and is
       never left half written by inet_ntop. */
    snprintf(dst, (size_t)size, "%s", tmp);
    return dst;
}

const char *rtp_sock_addr_text(const void *sa, char *dst, int size, unsigned *port)
{
    const struct sockaddr *s = sa;
    /* dst starts as an empty string and *port as 0, which is what an unknown family or a null
       address leaves. */
    if (dst && size > 0)
        dst[0] = 0;
    if (port)
        *port = 0;
    if (!s)
        return dst;
    if (s->sa_family == AF_INET) {
        const struct sockaddr_in *a = sa;
        kelto_inet_ntop(AF_INET, (void *)&a->sin_addr, dst, size);
        if (port)
            *port = ntohs(a->sin_port);
    } else if (s->sa_family == AF_INET6) {
        const struct sockaddr_in6 *a = sa;
        kelto_inet_ntop(AF_INET6, (void *)&a->sin6_addr, dst, size);
        if (port)
            *port = ntohs(a->sin6_port);
    }
    return dst;
}

static int udp6_socket(void)
{
    return socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

static int udp_socket(int family)
{
    return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

static int bind6(int s, int port)
{
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons((uint16_t)port);
    /* Binds to the IPv6 wildcard address; an IPv6 socket bound this way also receives IPv4 traffic
       as mapped addresses, unless the system restricts it to IPv6 only. */
    return bind(s, (struct sockaddr *)&a, sizeof a);
}

static int bind_any(int s, int family, int port)
{
    /* Every family other than AF_INET is bound as IPv6. */
    if (family != AF_INET)
        return bind6(s, port);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons((uint16_t)port);
    return bind(s, (struct sockaddr *)&a, sizeof a);
}

/* The pair of sockets on an even port and the next: the RTCP socket IPv6
 * (it takes IPv4 peers as mapped addresses), the RTP socket of rtp_family. */
static int open_pair(int rtp_family, int *sc_rtp, int *sc_rtcp, const int ttl,
                     const struct sockaddr_in *destination, char *errstr, const int errstrsize);

int rtp_sock_open_rtp_pair(int *sc_rtp, int *sc_rtcp, const int ttl, const struct sockaddr_in *destination,
                           char *errstr, const int errstrsize)
{
    return open_pair(AF_INET6, sc_rtp, sc_rtcp, ttl, destination, errstr, errstrsize);
}

int rtp_sock_open_unicast_pair(int *sc_rtp, int *sc_rtcp, const struct sockaddr_in *local,
                               const struct sockaddr_storage *client_rtp, int *connected, char *errstr,
                               const int errstrsize)
{
    *connected = 0;
    struct sockaddr_storage to;
    /* A copy is made so that an IPv4-mapped client address can be rewritten as a plain sockaddr_in
       without changing the caller's data. */
    memcpy(&to, client_rtp, sizeof to);
    socklen_t tl = sizeof(struct sockaddr_in6);
    const struct sockaddr_in6 *c6 = (const struct sockaddr_in6 *)client_rtp;
    if (client_rtp->ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&c6->sin6_addr)) {
        struct sockaddr_in *t4 = (struct sockaddr_in *)&to;
        memset(&to, 0, sizeof to);
        t4->sin_family = AF_INET;
        t4->sin_port = c6->sin6_port;
        memcpy(&t4->sin_addr, &c6->sin6_addr.s6_addr[12], 4);
    } else if (client_rtp->ss_family != AF_INET6 && client_rtp->ss_family != AF_INET) {
        /* An unknown client family gets an ordinary IPv6 pair, unconnected, and *connected stays
           0. */
        return open_pair(AF_INET6, sc_rtp, sc_rtcp, 0, local, errstr, errstrsize);
    }
    if (to.ss_family == AF_INET) {
        tl = sizeof(struct sockaddr_in);
        /* an IPv4 client: an IPv4 socket spares every datagram the IPv6 layer */
        int port = open_pair(AF_INET, sc_rtp, sc_rtcp, 0, local, errstr, errstrsize);
        /* Connecting a UDP socket fixes the peer, so sends need no address and datagrams from
           other sources are dropped. */
        if (port >= 0 && connect(*sc_rtp, (struct sockaddr *)&to, tl) == 0) {
            *connected = 1;
            return port;
        }
        /* If connect fails, the IPv4 pair is closed and an unconnected IPv6 pair is opened
           instead; if the IPv4 pair could not be opened at all, the IPv6 pair is also tried. */
        if (port >= 0) {
            close(*sc_rtp);
            close(*sc_rtcp);
            *sc_rtp = *sc_rtcp = -1;
        }
        return open_pair(AF_INET6, sc_rtp, sc_rtcp, 0, local, errstr, errstrsize);
    }
    int port = open_pair(AF_INET6, sc_rtp, sc_rtcp, 0, local, errstr, errstrsize);
    /* connected, the socket keeps the route; unconnected it still works */
    if (port >= 0 && connect(*sc_rtp, (struct sockaddr *)&to, tl) == 0)
        *connected = 1;
    return port;
}

static int open_pair(int rtp_family, int *sc_rtp, int *sc_rtcp, const int ttl,
                     const struct sockaddr_in *destination, char *errstr, const int errstrsize)
{
    if (!sc_rtp || !sc_rtcp)
        return -1;
    struct sockaddr_storage dst;
    memset(&dst, 0, sizeof dst);
    int port;
    /* With a destination, its port rounded down to even is the RTP port, e.g. 5005 gives RTP 5004
       and RTCP 5005; otherwise a random even port is used. */
    if (destination) {
        if (destination->sin_family == AF_INET)
            memcpy(&dst, destination, sizeof(struct sockaddr_in));
        else if (destination->sin_family == AF_INET6)
            memcpy(&dst, destination, sizeof(struct sockaddr_in6));
        else
            return -1;
        /* the port lies at the same place in both families */
        port = ntohs(destination->sin_port) & ~1;
    } else {
        port = sock_next_port();
    }
    int r = udp_socket(rtp_family);
    if (r < 0) {
        rtp_sock_get_error_str("Can't create RTP socket", errstr, errstrsize);
        return -1;
    }
    int c = udp6_socket();
    if (c < 0) {
        rtp_sock_get_error_str("Can't create RTCP socket", errstr, errstrsize);
        close(r);
        return -1;
    }
    int bound = 0;
    /* Up to 32 port pairs are tried; after a failure sock_next_port picks a new random pair, and
       errstr keeps the last bind error. */
    for (int attempt = 0; attempt < 32; attempt++) {
        int br = bind_any(r, rtp_family, port);
        int bc = br == 0 ? bind6(c, port + 1) : -1;
        if (br == 0 && bc == 0) {
            bound = 1;
            break;
        }
        rtp_sock_get_error_str("Can't bind port", errstr, errstrsize);
        /* A socket can be bound only once, so an RTP socket bound while its RTCP port was taken is
           replaced. An unbound one is reused as it is. */
        if (br == 0) {
            /* the RTP socket is bound: replace it by a fresh one */
            close(r);
            r = udp_socket(rtp_family);
            if (r < 0) {
                rtp_sock_get_error_str("Can't create RTP socket", errstr, errstrsize);
                close(c);
                return -1;
            }
        }
        port = sock_next_port();
    }
    if (!bound) {
        close(r);
        close(c);
        return -1;
    }
    /* Comparing with 1 excludes the -1 that isMulticast returns for unknown families. */
    if (destination && isMulticast(&dst) == 1) {
        int hops = ttl;
        struct sockaddr_in6 *d6 = (struct sockaddr_in6 *)&dst;
        const char *err = NULL;
        char msg[96];
        /* The hop limit goes on both sockets in every case; for IPv4 groups, IP_MULTICAST_TTL
           below sets the IPv4 counterpart as well. */
        if (setsockopt(r, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0)
            err = "Can't set MULTICAST_TTL option for RTP socket";
        else if (setsockopt(c, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0)
            err = "Can't set MULTICAST_TTL option for RTCP socket";
        /* An IPv4 group, given directly or as a mapped address, is joined through the IPv4 options
           on the default interface. */
        int v4 = dst.ss_family == AF_INET || IN6_IS_ADDR_V4MAPPED(&d6->sin6_addr);
        if (!err && v4) {
            struct ip_mreq mr;
            memset(&mr, 0, sizeof mr);
            if (dst.ss_family == AF_INET)
                mr.imr_multiaddr = ((struct sockaddr_in *)&dst)->sin_addr;
            else
                memcpy(&mr.imr_multiaddr, &d6->sin6_addr.s6_addr[12], 4);
            mr.imr_interface.s_addr = htonl(INADDR_ANY);
            /* loop = 0 stops this host from receiving its own multicast datagrams. */
            unsigned char t4 = (unsigned char)ttl, loop = 0;
            int socks[2] = {r, c};
            /* The loop stops at the first failing option, so err names the socket and the option
               that failed. */
            for (int i = 0; i < 2 && !err; i++) {
                const char *what = i ? "RTCP" : "RTP";
                if (setsockopt(socks[i], IPPROTO_IP, IP_MULTICAST_TTL, &t4, sizeof t4) != 0)
                    snprintf(msg, sizeof msg, "Can't set MULTICAST_TTL option for %s socket", what), err = msg;
                else if (setsockopt(socks[i], IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0)
                    snprintf(msg, sizeof msg, "Can't set IPV6_ADD_MEMBERSHIP option for %s socket", what), err = msg;
                else if (setsockopt(socks[i], IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
                    snprintf(msg, sizeof msg, "Can't set IP_MULTICAST_LOOP option for %s socket", what), err = msg;
            }
        } else if (!err) {
            struct ipv6_mreq mr;
            memset(&mr, 0, sizeof mr);
            mr.ipv6mr_multiaddr = d6->sin6_addr;
            int loop = 0;
            int socks[2] = {r, c};
            for (int i = 0; i < 2 && !err; i++) {
                const char *what = i ? "RTCP" : "RTP";
                if (setsockopt(socks[i], IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mr, sizeof mr) != 0)
                    snprintf(msg, sizeof msg, "Can't set IPV6_ADD_MEMBERSHIP option for %s socket", what), err = msg;
                else if (setsockopt(socks[i], IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) != 0)
                    snprintf(msg, sizeof msg, "Can't set IP_MULTICAST_LOOP option for %s socket", what), err = msg;
            }
        }
        /* On any multicast setup failure both sockets are closed and nothing is written to *sc_rtp
           or *sc_rtcp. */
        if (err) {
            rtp_sock_get_error_str(err, errstr, errstrsize);
            close(r);
            close(c);
            return -1;
        }
    }
    /* Only the RTCP socket is made non-blocking; the RTP socket keeps blocking mode, and
       rtp_sock_send adds MSG_DONTWAIT per call. */
    sock_set_nonblock(c, 1);
    *sc_rtp = r;
    *sc_rtcp = c;
    return port;
}

int rtp_sock_send(int s, const char *buf, int len, unsigned int TimeOut)
{
    if (s < 0)
        return -1;
    /* TimeOut is in milliseconds here. A time-out returns -2 with errno ETIMEDOUT; a poll error
       returns -1. */
    int w = rtp_sock_wait(s, 1, (int)TimeOut);
    if (w < 0)
        return -1;
    if (w == 0) {
        errno = ETIMEDOUT;
        return -2;
    }
    /* MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT keeps a blocking
       socket from stalling after the wait. */
    return (int)send(s, buf, (size_t)len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int rtp_sock_send_udp(int s, const char *buf, int len, unsigned int TimeOut, struct sockaddr_storage *psaDst)
{
    int w = rtp_sock_wait(s, 1, (int)TimeOut);
    if (w < 0)
        return -1;
    if (w == 0) {
        errno = ETIMEDOUT;
        return -2;
    }
    socklen_t al = 0;
    /* With no destination, the length stays 0 and sendto behaves like send on a connected socket. */
    if (psaDst)
        al = psaDst->ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    return (int)sendto(s, buf, (size_t)len, MSG_NOSIGNAL, (struct sockaddr *)psaDst, al);
}

int rtp_sock_recv(int s, char *buf, int len, unsigned int TimeOut)
{
    /* Unlike the send functions, TimeOut is in seconds here; it is scaled to milliseconds for the
       wait. */
    int w = rtp_sock_wait(s, 0, (int)(TimeOut * 1000u));
    if (w < 0)
        return -1;
    if (w == 0)
        return -2;
    return (int)recv(s, buf, (size_t)len, 0);
}

int rtp_sock_get_maxbufsize(const int kind)
{
    /* The probe uses a throwaway socket, IPv6 first and IPv4 if that fails, so no real socket's
       buffer is changed. */
    int s = udp6_socket();
    if (s < 0)
        s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    /* kind nonzero probes the send buffer, zero the receive buffer. */
    int opt = kind ? SO_SNDBUF : SO_RCVBUF;
    int cur = 0;
    socklen_t l = sizeof cur;
    if (getsockopt(s, SOL_SOCKET, opt, &cur, &l) != 0 || cur <= 0) {
        close(s);
        return -1;
    }
    /* The search climbs from the current size in steps of half of it. At the first refusal it
       turns downward and halves the step; an accepted try then turns it upward and halves again,
       until the step falls below 1024. Example: cur 212992 gives a first try of 319488. */
    int base = cur, step = cur / 2, dir = 1, last = cur;
    while (step > 1023 && base > 0) {
        int tryv = base + dir * step;
        if (tryv <= 0)
            break;
        int got = 0;
        l = sizeof got;
        /* A size counts as accepted only if the value read back is at least the one requested,
           since the kernel may quietly cap it. */
        int ok = setsockopt(s, SOL_SOCKET, opt, &tryv, sizeof tryv) == 0 &&
                 getsockopt(s, SOL_SOCKET, opt, &got, &l) == 0 && got >= tryv;
        /* The value returned is the last one the kernel reported, not base, so it reflects what
           the kernel actually allowed. */
        if (getsockopt(s, SOL_SOCKET, opt, &got, &l) == 0)
            last = got;
        if (ok) {
            base = tryv;
            if (dir < 0) {
                dir = 1;
                step /= 2;
            }
        } else if (dir > 0) {
            dir = -1;
            step /= 2;
        } else {
            base = tryv;
        }
        /* guard against a search that stops moving */
        if (base > (1 << 30))
            break;
    }
    close(s);
    return last;
}

int rtp_sock_getsockaddr(int shPort, char *szAddr, struct sockaddr_storage *psaddr)
{
    if (!psaddr)
        return -1;
    /* The result is always IPv6 with the given port and the wildcard address; a null or empty
       address, or one that cannot be parsed or resolved, leaves it as the wildcard. */
    memset(psaddr, 0, sizeof *psaddr);
    struct sockaddr_in6 *a = (struct sockaddr_in6 *)psaddr;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons((uint16_t)shPort);
    a->sin6_addr = in6addr_any;
    if (!szAddr || !*szAddr)
        return 0;
    /* A leading letter means a host name. With AI_V4MAPPED, an IPv4-only host comes back as
       ::ffff:a.b.c.d. */
    if ((szAddr[0] >= 'a' && szAddr[0] <= 'z') || (szAddr[0] >= 'A' && szAddr[0] <= 'Z')) {
        struct addrinfo hints, *res = NULL;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET6;
        hints.ai_flags = AI_V4MAPPED;
        if (getaddrinfo(szAddr, NULL, &hints, &res) == 0 && res) {
            a->sin6_addr = ((struct sockaddr_in6 *)res->ai_addr)->sin6_addr;
            freeaddrinfo(res);
        }
    } else if (inet_pton(AF_INET6, szAddr, &a->sin6_addr) != 1) {
        struct in_addr v4;
        if (inet_pton(AF_INET, szAddr, &v4) == 1) {
            memset(&a->sin6_addr, 0, sizeof a->sin6_addr);
            a->sin6_addr.s6_addr[10] = 0xff;
            a->sin6_addr.s6_addr[11] = 0xff;
            memcpy(&a->sin6_addr.s6_addr[12], &v4, 4);
        } else {
            a->sin6_addr = in6addr_any;
        }
    }
    return 0;
}

int rtp_sock_create(int *ps, int nPort, char *szAddr)
{
    if (!ps)
        return -1;
    *ps = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*ps < 0)
        return -1;
    /* The TCP socket is bound only when an address is given; without one, nPort is not used. */
    if (szAddr && *szAddr) {
        struct sockaddr_storage sa;
        rtp_sock_getsockaddr(nPort, szAddr, &sa);
        if (bind(*ps, (struct sockaddr *)&sa, sizeof(struct sockaddr_in6)) != 0) {
            close(*ps);
            *ps = -1;
            return -1;
        }
        socklen_t l = sizeof sa;
        if (getsockname(*ps, (struct sockaddr *)&sa, &l) == 0)
            kelto_inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&sa)->sin6_addr, szAddr, 46);
    }
    return 0;
}

int rtp_sock_connect(SOCKET s, int nPort, char *szAddr, int TimeOut)
{
    struct sockaddr_storage sa;
    rtp_sock_getsockaddr(nPort, szAddr, &sa);
    /* connect runs non-blocking so that it can be bounded by TimeOut seconds; every path sets the
       socket back to blocking. */
    sock_set_nonblock(s, 1);
    if (connect(s, (struct sockaddr *)&sa, sizeof(struct sockaddr_in6)) != 0 && errno != EAGAIN &&
        errno != EINPROGRESS) {
        char e[160];
        rtp_sock_get_error_str("Can't conect", e, sizeof e);
        __log_error("RTSP sock_connect", "%s", e);
        sock_set_nonblock(s, 0);
        return -1;
    }
    int w = rtp_sock_wait(s, 1, TimeOut * 1000);
    int err = 0;
    socklen_t l = sizeof err;
    /* Writability alone does not prove the connection succeeded; SO_ERROR must also be 0. */
    if (w == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err == 0) {
        sock_set_nonblock(s, 0);
        l = sizeof sa;
        if (szAddr && getpeername(s, (struct sockaddr *)&sa, &l) == 0)
            kelto_inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&sa)->sin6_addr, szAddr, 46);
        return 0;
    }
    /* w is 0 on time-out, -1 on a wait error, or 1 when SO_ERROR reported a failed connection. */
    __log_error("RTSP sock_connect", "select returns %i", w);
    sock_set_nonblock(s, 0);
    return -1;
}

int sock_set_nonblock(SOCKET s, int nonblock)
{
    int v = nonblock ? 1 : 0;
    /* Sets or clears non-blocking mode with FIONBIO and returns ioctl's result, 0 or -1. */
    return ioctl(s, FIONBIO, &v);
}
