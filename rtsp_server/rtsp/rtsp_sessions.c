/* The two process-wide session lists (RTSP connections, RTP sessions), the
 * per-channel session count and the server's running state. */
#define _GNU_SOURCE
#include "rtsp_int.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

int rtsp_sessions_list_insert(rtsp_session_list_item_t *rtsp_session, const int max_rtsp_sessions)
{
    sem_take(&rtsp_sessions_sm4);
    int n = 0;
    rtsp_session_list_item_t **pp = &rtsp_sessions;
    while (*pp) {
        n++;
        pp = &(*pp)->next;
    }
    if (max_rtsp_sessions > 0 && n > 0 && n >= max_rtsp_sessions) {
        sem_post(&rtsp_sessions_sm4);
        return 1;
    }
    rtsp_session->next = NULL;
    *pp = rtsp_session;
    sem_post(&rtsp_sessions_sm4);
    return 0;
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
    for (rtsp_session_list_item_t *p = rtsp_sessions; p; p = p->next) {
        /* at most 266 characters a line, as the caller is told */
        char line[300];
        int n = snprintf(line, sizeof line, "rtsp :: %.127s - %.127s\n", p->s.addrinfo, p->s.url);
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
    pthread_mutex_destroy(&s->send_lock);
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

int rtsp_wait_4_server_start(int timeout)
{
    if (timeout <= 0)
        return rtsp_get_state() > 0;
    for (int i = 0; i < timeout && !rtsp_get_state(); i++)
        sleep(1);
    return rtsp_get_state() > 0;
}
