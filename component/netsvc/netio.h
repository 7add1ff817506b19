// Blocking-style TCP helpers with time limits for the outbound network
// clients: every wait is bounded and ends early when *run turns false, so a
// stalled peer never holds a thread that is being stopped.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

// Milliseconds of a monotonic clock.
int64_t NETIO_NowMs();
// Connects fd to the address by the deadline; 0, or -1 (errno set).
int NETIO_Connect(int fd, const sockaddr_in &to, int64_t deadline_ms, const std::atomic<bool> *run);
// Sends all bytes by the deadline; 0 or -1.
int NETIO_SendAll(int fd, const void *data, size_t length, int64_t deadline_ms, const std::atomic<bool> *run);
// Receives once (at most cap bytes) by the deadline; the count, 0 when the
// peer closed, -1 on an error, the deadline or a stop.
ssize_t NETIO_Recv(int fd, void *buf, size_t cap, int64_t deadline_ms, const std::atomic<bool> *run);
// Looks a host name up (IPv4), or reads a dotted quad; false when neither works.
bool NETIO_Resolve(const char *name, in_addr *out);
#include <string>
// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~),
// so that a text cannot change the request line or form it is put into.
std::string NETIO_UrlEncode(const char *text);
