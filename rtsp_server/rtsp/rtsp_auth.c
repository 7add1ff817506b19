/* RTSP authentication: Basic (the application judges user and password) and
 * Digest without "qop" (the application supplies the stored password, the
 * library computes and compares the digest). Credentials are never logged. */
#define _GNU_SOURCE
#include "rtsp_auth.h"

#include "../md5/md5.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

static const char *auth_realm(rtsp_url_t *url)
{
    const char *env = getenv("RTSP_AUTH_REALM");
    if (env && *env)
        return env;
    if (url && url->url)
        return url->url;
    return "ZyStream server";
}

static void wipe(void *p, size_t n)
{
    volatile unsigned char *v = (volatile unsigned char *)p;
    while (n--)
        *v++ = 0;
}

/* Copies a value of known length into a fixed field; -1 when it does not fit. */
static int take_value(char *dst, size_t dst_size, const char *v, size_t len)
{
    if (len >= dst_size)
        return -1;
    memcpy(dst, v, len);
    dst[len] = 0;
    return 0;
}

int rtsp_parse_digest_auth(const char *request, size_t len, rtsp_digest_auth_t *d)
{
    memset(d, 0, sizeof *d);
    static const char hdr[] = "Authorization: Digest ";
    const size_t hl = sizeof hdr - 1;
    const char *p = NULL;
    for (size_t i = 0; i + hl <= len; i++) {
        if (strncasecmp(request + i, hdr, hl) == 0) {
            p = request + i + hl;
            break;
        }
    }
    if (!p)
        return -1;
    const char *end = request + len;
    for (const char *q = p; q < end; q++)
        if (*q == '\r' || *q == '\n' || *q == 0) {
            end = q;
            break;
        }
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == ','))
            p++;
        if (p >= end)
            break;
        const char *key = p;
        while (p < end && *p != '=' && *p != ' ' && *p != ',' && *p != '"')
            p++;
        size_t klen = (size_t)(p - key);
        if (klen == 0 || p + 1 >= end || p[0] != '=' || p[1] != '"')
            break; /* not key="value": reading stops */
        p += 2;
        const char *val = p;
        while (p < end && *p != '"')
            p++;
        if (p >= end)
            break; /* unterminated value */
        size_t vlen = (size_t)(p - val);
        p++;
        char *dst = NULL;
        size_t dsz = 0;
        int *seen = NULL;
        if (klen == 8 && strncmp(key, "username", 8) == 0)
            dst = d->username, dsz = sizeof d->username, seen = &d->has_username;
        else if (klen == 5 && strncmp(key, "realm", 5) == 0)
            dst = d->realm, dsz = sizeof d->realm, seen = &d->has_realm;
        else if (klen == 5 && strncmp(key, "nonce", 5) == 0)
            dst = d->nonce, dsz = sizeof d->nonce, seen = &d->has_nonce;
        else if (klen == 3 && strncmp(key, "uri", 3) == 0)
            dst = d->uri, dsz = sizeof d->uri, seen = &d->has_uri;
        else if (klen == 8 && strncmp(key, "response", 8) == 0)
            dst = d->response, dsz = sizeof d->response, seen = &d->has_response;
        if (dst) {
            if (take_value(dst, dsz, val, vlen) != 0)
                break; /* longer than any value we issue or accept */
            *seen = 1;
        }
    }
    return 0;
}

static int same_text(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    unsigned char diff = (unsigned char)(la != lb);
    size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

static int check_digest(rtsp_srv_session_t *s, rtsp_url_t *url, const char *request)
{
    rtsp_digest_auth_t d;
    if (rtsp_parse_digest_auth(request, strlen(request), &d) != 0)
        return 401;
    int status = 401;
    /* a nonce is only good when this connection issued it */
    if (!d.has_username || !d.has_realm || !d.has_nonce || !d.has_uri || !d.has_response || !s->nonce[0] ||
        strcmp(d.realm, s->realm) != 0 || strcmp(d.nonce, s->nonce) != 0)
        goto out;
    char pass[64];
    memset(pass, 0, sizeof pass);
    status = rtsp_digest_auth(url, d.username, pass);
    if (status == 200) {
        /* An unknown user leaves the password empty: refused, never
         * compared against a digest of the empty password. */
        if (!pass[0]) {
            status = 401;
        } else {
            char method[20];
            size_t ml = strcspn(request, " \t\r\n");
            if (ml >= sizeof method)
                ml = sizeof method - 1;
            memcpy(method, request, ml);
            method[ml] = 0;
            char expected[HASHHEXLEN + 1];
            if (compute_digest_response(d.username, pass, d.realm, method, d.uri, d.nonce, expected) != 0 ||
                !same_text(expected, d.response))
                status = 401;
            wipe(expected, sizeof expected);
        }
    }
    wipe(pass, sizeof pass);
out:
    wipe(&d, sizeof d);
    return status;
}

static int check_basic(rtsp_url_t *url, const char *request)
{
    const char *h = strstr(request, "Authorization: Basic ");
    if (!h)
        return rtsp_auth(url, NULL, NULL);
    h += 21;
    size_t l = strcspn(h, "\r\n");
    while (l && (h[l - 1] == ' ' || h[l - 1] == '\t'))
        l--;
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    char dec[257];
    int status;
    int not_b64 = strspn(h, b64) < l;
    int n = (not_b64 || l > 1024) ? -1 : Decode64_2(dec, 256, h, (int)l);
    if (not_b64) {
        status = 401; /* not credentials at all: ask for them */
    } else if (n < 0 || n > 255) {
        status = 500;
    } else {
        dec[n] = 0;
        char *colon = strchr(dec, ':');
        if (!colon || (int)strlen(dec) != n) {
            status = 400;
        } else {
            *colon = 0;
            status = rtsp_auth(url, dec, colon + 1);
        }
    }
    wipe(dec, sizeof dec);
    return status;
}

int rtsp_check_auth(rtsp_srv_session_t *s, rtsp_url_t *url, const char *request, int Seq, char *response,
                    size_t resp_size, size_t *resp_len)
{
    int status = 0;
    if (g_digest_auth_cb) {
        s->auth_mode = 1;
        status = check_digest(s, url, request);
    } else if (g_auth_cb) {
        s->auth_mode = 0;
        status = check_basic(url, request);
    }
    if (status == 0 || status == 200)
        return 0;
    if (status == 400) {
        *resp_len = (size_t)rtsp_make_response(s, response, resp_size, Seq, 400, 4, NULL);
        return 400;
    }
    if (status == 401) {
        const char *realm = auth_realm(url);
        if (s->auth_mode == 0) {
            *resp_len = (size_t)rtsp_make_response(s, response, resp_size, Seq, 401, 4,
                                                   "WWW-Authenticate: Basic realm=\"%.127s\"\r\n", realm);
            return 401;
        }
        if (create_nonce(s->nonce) != 0) {
            __log_error(NULL, "RTSP session %i: no random source for the Digest nonce", s->session_id);
            s->nonce[0] = 0;
            *resp_len = (size_t)rtsp_make_response(s, response, resp_size, Seq, 500, 5, NULL);
            return 500;
        }
        snprintf(s->realm, sizeof s->realm, "%.32s", realm);
        *resp_len = (size_t)rtsp_make_response(s, response, resp_size, Seq, 401, 4,
                                               "WWW-Authenticate: Digest realm=\"%s\",nonce=\"%s\"\r\n", s->realm,
                                               s->nonce);
        return 401;
    }
    *resp_len = (size_t)rtsp_make_response(s, response, resp_size, Seq, 500, 5, NULL);
    return status;
}
