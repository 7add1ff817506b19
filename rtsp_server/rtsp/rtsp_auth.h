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

#ifdef __cplusplus
}
#endif

#endif
