/* Socket layer of the RTSP server library: RTP/RTCP port pairs, bounded-wait
 * send and receive, address text, multicast test, buffer probe, error text. */
#ifndef RTSP_SOCKET_H
#define RTSP_SOCKET_H

#include <netinet/in.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int SOCKET;

#define RTP_PORT_MIN 64702
#define RTP_PORT_MAX 64800

int rtp_sock_open_rtp_pair(int *sc_rtp, int *sc_rtcp, const int ttl, const struct sockaddr_in *destination,
                           char *errstr, const int errstrsize);
/* A unicast pair whose RTP socket is connected to the client's RTP address
 * (client_rtp): the kernel keeps the route, datagrams go without an address
 * (*connected = 1). An IPv4 client, also as an IPv4-mapped address, gets an
 * IPv4 RTP socket. The RTCP socket is as rtp_sock_open_rtp_pair makes it.
 * Where connecting fails the pair is the unconnected one. The port or -1. */
int rtp_sock_open_unicast_pair(int *sc_rtp, int *sc_rtcp, const struct sockaddr_in *local,
                               const struct sockaddr_storage *client_rtp, int *connected, char *errstr,
                               const int errstrsize);
int sock_next_port(void);
int rtp_sock_get_error_str(const char *prefix, char *errstr, const int size);
int rtp_sock_send(int s, const char *buf, int len, unsigned int TimeOut);
int rtp_sock_send_udp(int s, const char *buf, int len, unsigned int TimeOut, struct sockaddr_storage *psaDst);
int rtp_sock_recv(int s, char *buf, int len, unsigned int TimeOut);
int rtp_sock_get_maxbufsize(const int kind);
int isMulticast(struct sockaddr_storage *addr);
char *kelto_inet_ntop(int family, void *src, char *dst, int size);
int rtp_sock_getsockaddr(int shPort, char *szAddr, struct sockaddr_storage *psaddr);
int rtp_sock_create(int *ps, int nPort, char *szAddr);
int rtp_sock_connect(SOCKET s, int nPort, char *szAddr, int TimeOut);
int sock_set_nonblock(SOCKET s, int nonblock);

/* Waits up to timeout_ms for the descriptor to become ready (POLLIN or
 * POLLOUT); 1 ready, 0 time-out, -1 error. Works for any descriptor number. */
int rtp_sock_wait(int s, int for_write, int timeout_ms);
/* Address text of a socket address (IPv4-mapped IPv6 printed as IPv4) and its port. */
const char *rtp_sock_addr_text(const void *sa, char *dst, int size, unsigned *port);

#ifdef __cplusplus
}
#endif

#endif
