/* The two process-wide session lists (RTSP connections, RTP sessions), the
 * per-channel session count and the server's running state. */
#define _GNU_SOURCE
#include "rtsp_int.h"

#include <errno.h>
#include <stdio.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

volatile int rtsp_running;
sem_t rtsp_sessions_sm4, rtp_sessions_sm4;
rtsp_session_list_item_t *rtsp_sessions;
rtp_session_list_item_t *rtp_sessions;
static time_t last_expire;

static void lists_init_once(void)
{
    sem_init(&rtsp_sessions_sm4, 0, 1);
    sem_init(&rtp_sessions_sm4, 0, 1);
}

void rtsp_lists_init(void)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, lists_init_once);
}

void sem_take(sem_t *s)
{
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

int rtsp_get_state(void)
{
    return __atomic_load_n(&rtsp_running, __ATOMIC_SEQ_CST);
}

int rtsp_same_address(const rtsp_sockaddr_t *a, const rtsp_sockaddr_t *b)
{
    if (a->ss.ss_family != b->ss.ss_family)
        return 0;
    if (a->ss.ss_family == AF_INET)
        return a->sa.sin_addr.s_addr == b->sa.sin_addr.s_addr;
    if (a->ss.ss_family == AF_INET6)
        return memcmp(&a->sa6.sin6_addr, &b->sa6.sin6_addr, sizeof a->sa6.sin6_addr) == 0;
    return 0;
}

int rtsp_sessions_share(int max_rtsp_sessions)
{
    /* a small table is left whole to one viewer host */
    if (max_rtsp_sessions < RTSP_ADDRESS_SHARE_FROM)
        return 0;
    return max_rtsp_sessions / RTSP_ADDRESS_SHARE;
}

int rtsp_sessions_unauth_share(int max_rtsp_sessions)
{
    if (max_rtsp_sessions < RTSP_ADDRESS_SHARE_FROM)
        return 0;
    return max_rtsp_sessions / RTSP_UNAUTH_SHARE;
}

static int record_leaving(const rtsp_session_list_item_t *it)
{
    return __atomic_load_n(&it->s.evicted, __ATOMIC_SEQ_CST) != 0;
}

static int record_waits_for_login(const rtsp_session_list_item_t *it)
{
    return !record_leaving(it) && !__atomic_load_n(&it->s.authenticated, __ATOMIC_SEQ_CST);
}

/* The connection that makes room for a newcomer: of the address holding the
 * most connections that have not authenticated, its oldest one (the list is
 * in the order of arrival). NULL when there is none. The caller holds
 * rtsp_sessions_sm4. */
static rtsp_session_list_item_t *room_maker(void)
{
    rtsp_session_list_item_t *pick = NULL;
    int pick_count = 0;
    for (rtsp_session_list_item_t *a = rtsp_sessions; a; a = a->next) {
        if (!record_waits_for_login(a))
            continue;
        int count = 0, older = 0, seen = 0;
        for (rtsp_session_list_item_t *b = rtsp_sessions; b; b = b->next) {
            if (b == a)
                seen = 1;
            if (!record_waits_for_login(b) || !rtsp_same_address(&a->s.client, &b->s.client))
                continue;
            count++;
            if (!seen)
                older++;
        }
        /* each address is judged at its oldest connection */
        if (older == 0 && count > pick_count) {
            pick = a;
            pick_count = count;
        }
    }
    return pick;
}

/* Asks a connection to leave; one that has no thread yet (a tunnel half
 * waiting for its partner) is closed here. The caller holds
 * rtsp_sessions_sm4. */
static void make_room(rtsp_session_list_item_t *victim)
{
    if (!victim->thread) {
        for (rtsp_session_list_item_t **pp = &rtsp_sessions; *pp; pp = &(*pp)->next)
            if (*pp == victim) {
                *pp = victim->next;
                victim->next = NULL;
                break;
            }
        rtsp_session_close(victim);
        return;
    }
    __atomic_store_n(&victim->s.evicted, 1, __ATOMIC_SEQ_CST);
    rtsp_outq_wake(&victim->s.outq);
}

int rtsp_sessions_list_insert(rtsp_session_list_item_t *rtsp_session, const int max_rtsp_sessions)
{
    sem_take(&rtsp_sessions_sm4);
    int n = 0, same = 0, waiting = 0, leaving = 0;
    rtsp_session_list_item_t **pp = &rtsp_sessions;
    while (*pp) {
        rtsp_session_list_item_t *it = *pp;
        /* a connection asked to leave no longer holds a slot */
        if (record_leaving(it))
            leaving++;
        else
            n++;
        if (record_waits_for_login(it))
            waiting++;
        if (rtsp_same_address(&it->s.client, &rtsp_session->s.client))
            same++;
        pp = &it->next;
    }
    /* one address holds at most its share of the slots */
    int share = rtsp_sessions_share(max_rtsp_sessions);
    if (share > 0 && same >= share) {
        sem_post(&rtsp_sessions_sm4);
        return 2;
    }
    const int full = max_rtsp_sessions > 0 && n > 0 && n >= max_rtsp_sessions;
    const int cap = rtsp_sessions_unauth_share(max_rtsp_sessions);
    if (full || (cap > 0 && waiting >= cap)) {
        /* Connections that have not authenticated give way to a newcomer, so
         * that they cannot keep a viewer out; those still leaving are
         * bounded, so that the slots cannot be overrun. */
        rtsp_session_list_item_t *victim = cap > 0 && leaving < cap ? room_maker() : NULL;
        if (!victim) {
            sem_post(&rtsp_sessions_sm4);
            return full ? 1 : 3;
        }
        make_room(victim);
        /* the victim may have been the list's tail */
        for (pp = &rtsp_sessions; *pp; pp = &(*pp)->next) {
        }
    }
    rtsp_session->next = NULL;
    *pp = rtsp_session;
    sem_post(&rtsp_sessions_sm4);
    return 0;
}

/* Addresses whose refusal was logged; the oldest gives way to a new one. */
#define REFUSED_LOGGED 64
static rtsp_sockaddr_t refused_logged[REFUSED_LOGGED];
static unsigned refused_next;
static pthread_mutex_t refused_lock = PTHREAD_MUTEX_INITIALIZER;

int rtsp_refusal_first(const rtsp_sockaddr_t *peer)
{
    pthread_mutex_lock(&refused_lock);
    int first = 1;
    for (unsigned i = 0; i < REFUSED_LOGGED && first; i++)
        if (refused_logged[i].ss.ss_family && rtsp_same_address(&refused_logged[i], peer))
            first = 0;
    if (first) {
        refused_logged[refused_next] = *peer;
        refused_next = (refused_next + 1) % REFUSED_LOGGED;
    }
    pthread_mutex_unlock(&refused_lock);
    return first;
}

int rtsp_sessions_list_delete(rtsp_session_list_item_t *rtsp_session)
{
    sem_take(&rtsp_sessions_sm4);
    for (rtsp_session_list_item_t **pp = &rtsp_sessions; *pp; pp = &(*pp)->next) {
        if (*pp == rtsp_session) {
            *pp = rtsp_session->next;
            rtsp_session->next = NULL;
            sem_post(&rtsp_sessions_sm4);
            return 0;
        }
    }
    sem_post(&rtsp_sessions_sm4);
    return 1;
}

unsigned rtsp_user_ends;

int rtsp_sessions_end_user(const char *user)
{
    if (!user || !*user)
        return 0;
    rtsp_lists_init();
    sem_take(&rtsp_sessions_sm4);
    __atomic_add_fetch(&rtsp_user_ends, 1, __ATOMIC_SEQ_CST);
    int n = 0;
    for (rtsp_session_list_item_t *p = rtsp_sessions; p; p = p->next) {
        rtsp_srv_session_t *s = &p->s;
        if (strcmp(s->login_user, user) != 0)
            continue;
        s->login_user[0] = 0;
        /* the connection's thread sees its sockets end and closes it; the
         * sockets stay open while the connection is in the list */
        int in = __atomic_load_n(&s->interface_socket, __ATOMIC_SEQ_CST);
        if (in >= 0)
            shutdown(in, SHUT_RDWR);
        if (s->data_socket >= 0 && s->data_socket != in)
            shutdown(s->data_socket, SHUT_RDWR);
        __log_info(NULL, "RTSP session %i from %s: its user's login changed; session ended", s->session_id,
                   s->addrinfo);
        n++;
    }
    sem_post(&rtsp_sessions_sm4);
    return n;
}

int rtsp_sessions_list_count(void)
{
    sem_take(&rtsp_sessions_sm4);
    int n = 0;
    for (rtsp_session_list_item_t *p = rtsp_sessions; p; p = p->next) {
        __log_debug(NULL, 1, "counting session '%i'", p->s.session_id);
        n++;
    }
    sem_post(&rtsp_sessions_sm4);
    return n;
}

int rtsp_sessions_list_info(char *aoData)
{
    if (!aoData)
        return 0;
    rtsp_lists_init();
    sem_take(&rtsp_sessions_sm4);
    size_t len = strlen(aoData);
    int lines = 0;
    for (rtsp_session_list_item_t *p = rtsp_sessions; p && lines < RTSP_CLIENT_LIST_LINES; p = p->next, lines++) {
        /* at most RTSP_CLIENT_LINE_MAX characters a line, as the caller is told */
        char line[RTSP_CLIENT_LINE_MAX + 1];
        int n = snprintf(line, sizeof line, "rtsp :: %.127s - %.127s\n", p->s.addrinfo, p->s.url);
        if (n < 0)
            continue;
        if ((size_t)n >= sizeof line)
            n = (int)sizeof line - 1;
        memcpy(aoData + len, line, (size_t)n + 1);
        len += (size_t)n;
    }
    sem_post(&rtsp_sessions_sm4);
    return 0;
}

void rtsp_sessions_expire(time_t timeout, session_close_t s_close_cb)
{
    if (!rtsp_sessions)
        return;
    sem_take(&rtsp_sessions_sm4);
    time_t now = time(NULL);
    if (now > last_expire) {
        last_expire = now;
        rtsp_session_list_item_t **pp = &rtsp_sessions;
        while (*pp) {
            rtsp_session_list_item_t *it = *pp;
            if (!it->thread && it->creation_time + timeout < now) {
                *pp = it->next;
                it->next = NULL;
                s_close_cb(it);
            } else {
                pp = &it->next;
            }
        }
    }
    sem_post(&rtsp_sessions_sm4);
}

int rtsp_session_close(rtsp_session_list_item_t *rtsp_session)
{
    if (!rtsp_session || rtsp_session->thread)
        return -1;
    rtsp_srv_session_t *s = &rtsp_session->s;
    __log_info(NULL, "Close inactive RTSP session %i from %s", s->session_id, s->addrinfo);
    if (s->interface_socket >= 0)
        close(s->interface_socket);
    if (s->data_socket >= 0 && s->data_socket != s->interface_socket)
        close(s->data_socket);
    rtsp_outq_destroy(&s->outq);
    free(rtsp_session);
    return 0;
}

int rtp_sessions_list_insert(rtp_session_list_item_t *rtp_session)
{
    sem_take(&rtp_sessions_sm4);
    rtp_session_list_item_t **pp = &rtp_sessions;
    while (*pp)
        pp = &(*pp)->next;
    rtp_session->next = NULL;
    *pp = rtp_session;
    sem_post(&rtp_sessions_sm4);
    __log_debug(NULL, 0, "rtp session 0x%lX (%s) added", (unsigned long)(uintptr_t)rtp_session,
                rtp_session->session.name);
    return 0;
}

/* Called with rtp_sessions_sm4 held. */
static int rtp_list_unlink(rtp_session_list_item_t *rtp_session)
{
    for (rtp_session_list_item_t **pp = &rtp_sessions; *pp; pp = &(*pp)->next) {
        if (*pp == rtp_session) {
            *pp = rtp_session->next;
            rtp_session->next = NULL;
            return 0;
        }
    }
    return 1;
}

int rtp_sessions_list_delete(rtp_session_list_item_t *rtp_session)
{
    sem_take(&rtp_sessions_sm4);
    int r = rtp_list_unlink(rtp_session);
    sem_post(&rtp_sessions_sm4);
    if (r == 0)
        __log_debug(NULL, 0, "rtp session 0x%lX (%s) deleted", (unsigned long)(uintptr_t)rtp_session,
                    rtp_session->session.name);
    return r;
}

void rtp_check_sessions_4_media(rtp_media_t *media)
{
    /* Counting and reporting go together, so that reports from several
     * threads reach the application in order and the last one is true. */
    static pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;
    if (!media)
        return;
    pthread_mutex_lock(&report_lock);
    int n = 0, a = 0;
    sem_take(&rtp_sessions_sm4);
    for (rtp_session_list_item_t *p = rtp_sessions; p; p = p->next) {
        if (p->media && p->media->session_list_changed_ctx == media->session_list_changed_ctx) {
            n++;
            if (p->acount > 0)
                a++;
        }
    }
    sem_post(&rtp_sessions_sm4);
    if (a == 0) {
        if (media->change_bit_rate)
            media->change_bit_rate(0, media->bit_rate_ctx);
        media->delay = 0;
        memset(&media->rtt, 0, sizeof media->rtt);
        memset(&media->last_br_change, 0, sizeof media->last_br_change);
    }
    if (media->session_list_changed)
        media->session_list_changed(media->track_name, n, media->session_list_changed_ctx);
    pthread_mutex_unlock(&report_lock);
}

HANDLE rtsp_server_start_event;

void rtsp_server_started(void)
{
    HANDLE ev = __atomic_load_n(&rtsp_server_start_event, __ATOMIC_ACQUIRE);
    if (ev)
        SetEvent(ev);
}

int rtsp_server_state_init(void)
{
    if (__atomic_load_n(&rtsp_server_start_event, __ATOMIC_ACQUIRE))
        return 0;
    HANDLE ev = CreateEvent(NULL, 1, 0, NULL);
    if (!ev)
        return -1;
    /* a server that already runs has passed its start */
    if (rtsp_get_state())
        SetEvent(ev);
    __atomic_store_n(&rtsp_server_start_event, ev, __ATOMIC_RELEASE);
    rtsp_set_server_started_cb(rtsp_server_started);
    return 0;
}

void rtsp_server_state_destroy(void)
{
    rtsp_set_server_started_cb(NULL);
    HANDLE ev = __atomic_exchange_n(&rtsp_server_start_event, NULL, __ATOMIC_ACQ_REL);
    if (ev)
        CloseHandle(ev);
}

int rtsp_wait_4_server_start(int timeout)
{
    if (timeout <= 0)
        return rtsp_get_state() > 0;
    HANDLE ev = __atomic_load_n(&rtsp_server_start_event, __ATOMIC_ACQUIRE);
    if (ev) {
        int r = WaitForSingleObject(ev, timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000);
        if (r < 0)
            return -1;
        return r == 1 && rtsp_get_state() > 0;
    }
    for (int i = 0; i < timeout && !rtsp_get_state(); i++)
        sleep(1);
    return rtsp_get_state() > 0;
}
