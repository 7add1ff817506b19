/* RTSP authentication: the Authorization header readers. */
#ifndef RTSP_AUTH_H
#define RTSP_AUTH_H

#include "rtsp_int.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtsp_digest_auth_s {
    char username[128];
    char realm[64];
    char nonce[64];
    char uri[512];
    char response[64];
    int has_username, has_realm, has_nonce, has_uri, has_response;
} rtsp_digest_auth_t;

/* Reads the key="value" pairs of an "Authorization: Digest" header found
 * anywhere in the first len bytes of request (name without regard to case).
 * 0 when the header was found (fields that were missing, malformed or too
 * long are marked absent), -1 without the header. */
int rtsp_parse_digest_auth(const char *request, size_t len, rtsp_digest_auth_t *d);

/* Slow-down of repeated failed logins, per client address (the rule of the
 * application's other services): after RTSP_LOGIN_FREE_FAILURES failures in a
 * row from one address, its logins are answered 401 without asking the
 * application for RTSP_LOGIN_FIRST_HOLD_MS, doubling with every further
 * failure up to RTSP_LOGIN_LONGEST_HOLD_MS; a success clears the address.
 * Past RTSP_LOGIN_FAILURES_PER_SECOND failures a second across all addresses
 * no failure is free: each holds its address off at once (1 s, doubling from
 * the first). A correct login from an address that is not held off is always
 * judged. The table keeps RTSP_LOGIN_ADDRESSES addresses; a new one replaces
 * the one seen last longest ago that is not held off, never a held-off one
 * (while every entry is held off, a new address waits too). An IPv4-mapped
 * IPv6 address counts as the IPv4 address, an IPv6 address by its /64
 * network. Times are milliseconds of the monotonic clock. */
#define RTSP_LOGIN_FREE_FAILURES 3
#define RTSP_LOGIN_FIRST_HOLD_MS 1000
#define RTSP_LOGIN_LONGEST_HOLD_MS 64000
#define RTSP_LOGIN_ADDRESSES 4096
#define RTSP_LOGIN_FAILURES_PER_SECOND 10

/* Milliseconds the address is still held off at now (0 when it is not). */
long long rtsp_login_held_ms(const rtsp_sockaddr_t *peer, long long now);
/* A failed login at now; the hold it starts (0 while failures are free). */
long long rtsp_login_failed(const rtsp_sockaddr_t *peer, long long now);
void rtsp_login_passed(const rtsp_sockaddr_t *peer);
/* Forgets every address. */
void rtsp_login_clear(void);

#ifdef __cplusplus
}
#endif

#endif
