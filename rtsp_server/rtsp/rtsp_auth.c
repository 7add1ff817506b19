/* RTSP authentication: Basic (the application judges user and password) and
 * Digest without "qop" (the application supplies the stored password, the
 * library computes and compares the digest). Credentials are never logged. */
#define _GNU_SOURCE
#include "rtsp_auth.h"

#include "../md5/md5.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

static const char *auth_realm(rtsp_url_t *url)
{
    const char *env = getenv("RTSP_AUTH_REALM");
    if (env && *env)
        return env;
    if (url && url->url)
        return url->url;
    return "ZyStream server";
}

#define RTSP_LOGIN_USER_MAX 128

/* ---- failed-login slow-down ---- */

typedef struct {
    unsigned char key[16]; /* the address as IPv6 (IPv4 mapped; IPv6 by its /64) */
    int used;
    int failures;
    long long until, seen;
} login_entry_t;

static login_entry_t login_table[RTSP_LOGIN_ADDRESSES];
static long long login_clock; /* orders the entries by last use */
/* the budget of failed logins across all addresses, in thousandths of a login */
static long long login_budget = RTSP_LOGIN_FAILURES_PER_SECOND * 1000LL, login_budget_at;
static pthread_mutex_t login_lock = PTHREAD_MUTEX_INITIALIZER;

static long long monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* 0 and the key of an IPv4 or IPv6 address; -1 for anything else. An IPv6
 * host may use any address of its /64 network: the network is the key. */
static int login_key(const rtsp_sockaddr_t *peer, unsigned char key[16])
{
    memset(key, 0, 16);
    if (!peer)
        return -1;
    if (peer->ss.ss_family == AF_INET) {
        key[10] = key[11] = 0xFF;
        memcpy(key + 12, &peer->sa.sin_addr, 4);
        return 0;
    }
    if (peer->ss.ss_family == AF_INET6) {
        memcpy(key, &peer->sa6.sin6_addr, 16);
        if (!IN6_IS_ADDR_V4MAPPED(&peer->sa6.sin6_addr))
            memset(key + 8, 0, 8);
        return 0;
    }
    return -1;
}

/* The entry of key; with make, a new one in a free place or in place of the
 * entry seen last longest ago that is not held off at now. A held-off entry is
 * never given away: NULL when every entry is held off. */
static login_entry_t *login_find(const unsigned char key[16], int make, long long now)
{
    login_entry_t *oldest = NULL;
    for (int i = 0; i < RTSP_LOGIN_ADDRESSES; i++) {
        login_entry_t *e = &login_table[i];
        if (e->used && memcmp(e->key, key, 16) == 0) {
            e->seen = ++login_clock;
            return e;
        }
        if (e->used && e->until > now)
            continue;
        if (!oldest || (oldest->used && (!e->used || e->seen < oldest->seen)))
            oldest = e;
    }
    if (!make || !oldest)
        return NULL;
    memset(oldest, 0, sizeof *oldest);
    oldest->used = 1;
    memcpy(oldest->key, key, 16);
    oldest->seen = ++login_clock;
    return oldest;
}

/* Takes one failure from the budget; 0 when it was spent. */
static int login_take_budget(long long now)
{
    const long long full = RTSP_LOGIN_FAILURES_PER_SECOND * 1000LL;
    if (now > login_budget_at) {
        long long gain = (now - login_budget_at) * RTSP_LOGIN_FAILURES_PER_SECOND;
        login_budget = gain >= full - login_budget ? full : login_budget + gain;
        login_budget_at = now;
    }
    if (login_budget < 1000)
        return 0;
    login_budget -= 1000;
    return 1;
}

long long rtsp_login_held_ms(const rtsp_sockaddr_t *peer, long long now)
{
    unsigned char key[16];
    if (login_key(peer, key) != 0)
        return 0;
    pthread_mutex_lock(&login_lock);
    long long left = 0, first = -1;
    int found = 0;
    for (int i = 0; i < RTSP_LOGIN_ADDRESSES && !found; i++) {
        const login_entry_t *e = &login_table[i];
        if (e->used && memcmp(e->key, key, 16) == 0) {
            found = 1;
            left = e->until > now ? e->until - now : 0;
        } else if (!e->used || e->until <= now) {
            first = 0; /* room for a new address */
        } else if (first != 0 && (first < 0 || e->until - now < first)) {
            first = e->until - now;
        }
    }
    /* a new address while every entry is held off waits for the first to end */
    if (!found && first > 0)
        left = first;
    pthread_mutex_unlock(&login_lock);
    return left;
}

long long rtsp_login_failed(const rtsp_sockaddr_t *peer, long long now)
{
    unsigned char key[16];
    if (login_key(peer, key) != 0)
        return 0;
    pthread_mutex_lock(&login_lock);
    int within_budget = login_take_budget(now);
    login_entry_t *e = login_find(key, 1, now);
    long long hold = 0;
    if (e) {
        if (e->failures < 1000)
            e->failures++;
        /* past the budget no failure is free: the hold starts at the first */
        int doublings = within_budget ? e->failures - RTSP_LOGIN_FREE_FAILURES : e->failures - 1;
        if (doublings >= 0) {
            hold = (long long)RTSP_LOGIN_FIRST_HOLD_MS << (doublings < 6 ? doublings : 6);
            if (hold > RTSP_LOGIN_LONGEST_HOLD_MS)
                hold = RTSP_LOGIN_LONGEST_HOLD_MS;
            if (now + hold > e->until)
                e->until = now + hold;
        }
    }
    pthread_mutex_unlock(&login_lock);
    return hold;
}

void rtsp_login_passed(const rtsp_sockaddr_t *peer)
{
    unsigned char key[16];
    if (login_key(peer, key) != 0)
        return;
    pthread_mutex_lock(&login_lock);
    login_entry_t *e = login_find(key, 0, 0);
    if (e)
        memset(e, 0, sizeof *e);
    pthread_mutex_unlock(&login_lock);
}

void rtsp_login_clear(void)
{
    pthread_mutex_lock(&login_lock);
    memset(login_table, 0, sizeof login_table);
    login_budget = RTSP_LOGIN_FAILURES_PER_SECOND * 1000LL;
    login_budget_at = 0;
    pthread_mutex_unlock(&login_lock);
}

/* Whether a login of the client may be judged now (not while its address is
 * held off: then nothing is asked of the application). */
static int login_allowed(const rtsp_srv_session_t *s)
{
    return rtsp_login_held_ms(&s->client, monotonic_ms()) == 0;
}

/* Counts the outcome of a judged login: a refusal (401) towards the hold, a
 * success clears the address. */
static void login_outcome(const rtsp_srv_session_t *s, int status)
{
    if (status == 0 || status == 200) {
        rtsp_login_passed(&s->client);
    } else if (status == 401) {
        long long hold = rtsp_login_failed(&s->client, monotonic_ms());
        if (hold > 0) {
            char a[64];
            rtp_sock_addr_text(&s->client, a, sizeof a, NULL);
            __log_warning(NULL, "RTSP: repeated failed logins from %s: its logins are refused for %lld ms", a, hold);
        }
    }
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

static int check_digest(rtsp_srv_session_t *s, rtsp_url_t *url, const char *request, char *user_out)
{
    rtsp_digest_auth_t d;
    if (rtsp_parse_digest_auth(request, strlen(request), &d) != 0)
        return 401;
    int status = 401;
    /* a nonce is only good when this connection issued it */
    if (!d.has_username || !d.has_realm || !d.has_nonce || !d.has_uri || !d.has_response || !s->nonce[0] ||
        strcmp(d.realm, s->realm) != 0 || strcmp(d.nonce, s->nonce) != 0)
        goto out;
    if (!login_allowed(s))
        goto out; /* held off: 401, the application is not asked */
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
    login_outcome(s, status);
    if (status == 0 || status == 200)
        snprintf(user_out, RTSP_LOGIN_USER_MAX, "%s", d.username);
out:
    wipe(&d, sizeof d);
    return status;
}

static int check_basic(rtsp_srv_session_t *s, rtsp_url_t *url, const char *request, char *user_out)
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
            if (!login_allowed(s)) {
                status = 401; /* held off: the application is not asked */
            } else {
                status = rtsp_auth(url, dec, colon + 1);
                login_outcome(s, status);
                if (status == 0 || status == 200)
                    snprintf(user_out, RTSP_LOGIN_USER_MAX, "%s", dec);
            }
        }
    }
    wipe(dec, sizeof dec);
    return status;
}

int rtsp_check_auth(rtsp_srv_session_t *s, rtsp_url_t *url, const char *request, int Seq, char *response,
                    size_t resp_size, size_t *resp_len)
{
    int status = 0;
    /* A login judged while a user's sessions were being ended may have been
     * judged against the table before the change: it is judged again. */
    for (int tries = 0; tries < 3; tries++) {
        char user[RTSP_LOGIN_USER_MAX] = "";
        unsigned ends = __atomic_load_n(&rtsp_user_ends, __ATOMIC_SEQ_CST);
        if (rtsp_auth_digest_cb) {
            s->auth_mode = 1;
            status = check_digest(s, url, request, user);
        } else if (rtsp_auth_cb) {
            s->auth_mode = 0;
            status = check_basic(s, url, request, user);
        }
        if (status != 0 && status != 200)
            break;
        rtsp_lists_init();
        sem_take(&rtsp_sessions_sm4);
        int judged_before_change = __atomic_load_n(&rtsp_user_ends, __ATOMIC_SEQ_CST) != ends;
        if (!judged_before_change)
            snprintf(s->login_user, sizeof s->login_user, "%s", user);
        sem_post(&rtsp_sessions_sm4);
        wipe(user, sizeof user);
        if (!judged_before_change) {
            status = 0;
            break;
        }
        status = 401;
    }
    if (status == 0 || status == 200) {
        __atomic_store_n(&s->authenticated, 1, __ATOMIC_SEQ_CST);
        return 0;
    }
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
