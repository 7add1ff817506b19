// Network interface configuration of "eth0": static and DHCP addressing with a
// link-local fall-back, the resolver file, IPv6, SSH, ping, and read-back of the
// interface's MAC, addresses, gateway and DNS servers.
// Addresses are 32-bit integers in host order (first number of the dotted form
// in the top byte) unless a function says otherwise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/time.h>

struct sockaddr_in;

constexpr int QX_NET_MODE_STATIC = 0;
constexpr int QX_NET_MODE_DHCP = 1;

// Configures eth0 for the mode (0 static, 1 DHCP with link-local fall-back). The
// arguments marked unused are kept for the callers' layout. 1, or -1 when a
// command failed or the mode is unknown.
int QX_NET_SetIPAddress(int mode, uint32_t ip, uint32_t gateway, uint32_t netmask, int unused4, int unused5,
                        int unused6, int unused7, uint32_t dns1, uint32_t dns2, int unused10);
// Writes /tmp/resolv.conf; domain may be null. 1, or -1 when the domain is not a
// valid DNS name or the file cannot be written.
int QX_NET_WriteDNS(uint32_t dns1, uint32_t dns2, const char *domain);
int QX_NET_Start_SSH(int port);
int QX_NET_Stop_SSH();

// The host interface that stands for the device's "eth0" when addresses are read
// back: IPCAM_NET_IF when set, else eth0 when the host has one, else the interface
// of the host's default route, else "lo". Configuration commands keep "eth0".
std::string QX_NET_HostInterface();

// The device's MAC: ethaddr of the boot environment, else that of the interface.
int GetMyMACAddress(unsigned char mac[6]);
uint32_t GetMyIPAddress(int selector); // 2 ppp0, 99 wlan0, else eth0 (the host interface)
uint32_t GetMySubnetMask(int selector); // 2 ppp0, else eth0 (the host interface)
uint32_t GetMyGateway();
int GetMyDNS(uint32_t *dns1, uint32_t *dns2);
uint32_t GetAutoIP();
int CheckDuplicate(uint32_t addr_network_order);

int QX_NET_Ping(uint32_t addr);

// ICMP echo on a raw socket (needs CAP_NET_RAW). readloop sends one echo request
// to addr (host order) and waits up to one second for at most two echo replies:
// 1 when our reply came, -2 otherwise (also when no raw socket can be made).
// It sets no process-wide alarm, so any thread may call it.
int readloop(uint32_t addr);
// Sends one echo request (identifier id, sequence seq, the send time as data);
// the bytes sent, or -1.
int send_v4(int fd, const struct sockaddr_in &to, uint16_t id, uint16_t seq);
// Reads a received IPv4 packet (IP header first): 1 when it is the echo reply
// with identifier id and sequence seq carrying at least the send time, which
// gives *rtt_ms (may be null); 0 for anything else, short or malformed input.
int proc_v4(const void *packet, size_t len, uint16_t id, uint16_t seq, const struct timeval *tvrecv, double *rtt_ms);
// The Internet checksum (RFC 1071) of len bytes, to be stored as it is.
uint16_t in_cksum(const void *data, size_t len);
// out -= in.
void tv_sub(struct timeval *out, const struct timeval *in);
// Marks the calling thread's echo wait as expired (readloop calls it when its
// one-second deadline passes).
void sig_alrm(int signo);
int QX_NET_Ping2(const char *host);

// out receives "<compressed address>/<prefix>" of eth0's link-local IPv6 address
// ("" when there is none); outlen must hold QX_NET_IPV6_TEXT_LEN bytes.
constexpr size_t QX_NET_IPV6_TEXT_LEN = 64;
int QX_NET_GetIPaddress_IPV6(char *out, size_t outlen);
int QX_NET_SetIPaddress_IPV6(int unused, const char *address, int prefix, const char *gateway);

// The resolver written when no first DNS server is given (a build setting).
uint32_t QX_NET_DefaultDNS();
// True when text is a DNS name the resolver file may carry as search domain.
bool QX_NET_ValidDomain(const char *text);
// True when text is a host name of RFC 1123: labels of 1-63 letters, digits
// and '-' (never at a label's start or end) joined by single dots, at most 253
// characters, no final dot, a last label that is not all digits. Nothing that
// a tool could read as an option, no blank, no control character, no byte
// outside ASCII.
bool QX_NET_ValidHostName(const char *text);
// True when text is a host name (above) or a numeric IPv4 (dotted quad) or
// IPv6 address: what a setting that names a server may hold.
bool QX_NET_ValidHost(const char *text);
