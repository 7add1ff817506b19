/* Output queue of one RTSP connection. The lock guards only memory: the
 * producer appends, the connection's thread writes outside of it. */
#define _GNU_SOURCE
#include "rtsp_outq.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

long long rtsp_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

rtsp_shared_t *rtsp_shared_new(size_t cap)
{
    rtsp_shared_t *b = malloc(sizeof *b + (cap ? cap : 1));
    if (!b)
        return NULL;
    b->refs = 1;
    b->size = 0;
    b->cap = cap;
    return b;
}

rtsp_shared_t *rtsp_shared_ref(rtsp_shared_t *b)
{
    if (b)
        __atomic_add_fetch(&b->refs, 1, __ATOMIC_RELAXED);
    return b;
}

void rtsp_shared_unref(rtsp_shared_t *b)
{
    if (b && __atomic_sub_fetch(&b->refs, 1, __ATOMIC_ACQ_REL) == 0)
        free(b);
}

rtsp_outq_item_t *rtsp_outq_item_new(unsigned niov, size_t own_bytes)
{
    size_t iov_off = (sizeof(rtsp_outq_item_t) + own_bytes + 15) & ~(size_t)15;
    rtsp_outq_item_t *it = malloc(iov_off + (size_t)niov * sizeof(struct iovec));
    if (!it)
        return NULL;
    it->next = NULL;
    it->shared = NULL;
    it->channel = -1;
    it->key = 0;
    it->bytes = 0;
    it->niov = niov;
    it->iov = (struct iovec *)((char *)it + iov_off);
    return it;
}

void rtsp_outq_item_free(rtsp_outq_item_t *it)
{
    if (!it)
        return;
    rtsp_shared_unref(it->shared);
    free(it);
}

int rtsp_outq_init(rtsp_outq_t *q, size_t max_media)
{
    memset(q, 0, sizeof *q);
    pthread_mutex_init(&q->lock, NULL);
    q->max_media = max_media ? max_media : RTSP_OUTQ_MAX_MEDIA;
    q->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return q->wake_fd >= 0 ? 0 : -1;
}

void rtsp_outq_destroy(rtsp_outq_t *q)
{
    rtsp_outq_item_t *it = q->head;
    while (it) {
        rtsp_outq_item_t *n = it->next;
        rtsp_outq_item_free(it);
        it = n;
    }
    q->head = q->tail = NULL;
    if (q->wake_fd >= 0)
        close(q->wake_fd);
    q->wake_fd = -1;
    pthread_mutex_destroy(&q->lock);
}

static int key_wait(const rtsp_outq_t *q, int ch)
{
    return (q->need_key[(ch >> 5) & 7] >> (ch & 31)) & 1u;
}

static void key_clear(rtsp_outq_t *q, int ch)
{
    q->need_key[(ch >> 5) & 7] &= ~(1u << (ch & 31));
}

/* Drops every media item that is not being written; called locked. */
static void drop_media(rtsp_outq_t *q)
{
    rtsp_outq_item_t **pp = &q->head, *last = NULL;
    unsigned idx = 0;
    while (*pp) {
        rtsp_outq_item_t *it = *pp;
        if (idx >= q->inflight && !(idx == 0 && q->head_done) && it->channel >= 0) {
            *pp = it->next;
            q->media_bytes -= it->bytes;
            rtsp_outq_item_free(it);
            continue;
        }
        last = it;
        pp = &it->next;
        idx++;
    }
    q->tail = last;
    memset(q->need_key, 0xff, sizeof q->need_key);
    q->drops++;
}

int rtsp_outq_push(rtsp_outq_t *q, rtsp_outq_item_t *it, long long now_ms)
{
    int wake = 0, rc = 0;
    pthread_mutex_lock(&q->lock);
    if (q->broken) {
        rc = -1;
    } else if (it->channel < 0) {
        if (q->control_bytes + it->bytes > RTSP_OUTQ_MAX_CONTROL)
            rc = -1;
    } else {
        if (key_wait(q, it->channel) && !it->key) {
            rc = 1;
        } else if (q->media_bytes && q->media_bytes + it->bytes > q->max_media) {
            drop_media(q);
            if (!q->behind_since_ms)
                q->behind_since_ms = now_ms ? now_ms : 1;
            if (!it->key || (q->media_bytes && q->media_bytes + it->bytes > q->max_media))
                rc = 1;
        }
        if (rc == 0)
            key_clear(q, it->channel);
    }
    if (rc == 0) {
        wake = q->head == NULL;
        if (q->tail)
            q->tail->next = it;
        else
            q->head = it;
        q->tail = it;
        it->next = NULL;
        if (it->channel >= 0)
            q->media_bytes += it->bytes;
        else
            q->control_bytes += it->bytes;
    }
    pthread_mutex_unlock(&q->lock);
    if (rc != 0)
        rtsp_outq_item_free(it);
    if (wake && q->wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t w = write(q->wake_fd, &one, sizeof one);
        (void)w;
    }
    return rc;
}

int rtsp_outq_push_copy(rtsp_outq_t *q, const void *data, size_t len, long long now_ms)
{
    rtsp_outq_item_t *it = rtsp_outq_item_new(1, len);
    if (!it)
        return -1;
    memcpy(it->own, data, len);
    it->iov[0].iov_base = it->own;
    it->iov[0].iov_len = len;
    it->bytes = len;
    return rtsp_outq_push(q, it, now_ms) == 0 ? 0 : -1;
}

#define OUTQ_IOV 1024

int rtsp_outq_write(rtsp_outq_t *q, int sock, long long now_ms)
{
    for (;;) {
        struct iovec iov[OUTQ_IOV];
        int n = 0;
        unsigned items = 0;
        pthread_mutex_lock(&q->lock);
        if (q->broken) {
            pthread_mutex_unlock(&q->lock);
            return -1;
        }
        size_t skip = q->head_done;
        for (rtsp_outq_item_t *it = q->head; it && n < OUTQ_IOV; it = it->next) {
            unsigned k = 0;
            for (; k < it->niov && n < OUTQ_IOV; k++) {
                if (skip >= it->iov[k].iov_len) {
                    skip -= it->iov[k].iov_len;
                    continue;
                }
                iov[n].iov_base = (char *)it->iov[k].iov_base + skip;
                iov[n].iov_len = it->iov[k].iov_len - skip;
                skip = 0;
                n++;
            }
            items++;
            if (k < it->niov)
                break;
        }
        /* the items gathered stay until written: the producer never drops them */
        q->inflight = items;
        pthread_mutex_unlock(&q->lock);
        if (n == 0) {
            pthread_mutex_lock(&q->lock);
            q->inflight = 0;
            q->stalled_since_ms = 0;
            q->behind_since_ms = 0;
            pthread_mutex_unlock(&q->lock);
            return 1;
        }
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)n;
        ssize_t w = sendmsg(sock, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        int err = w < 0 ? errno : 0;
        pthread_mutex_lock(&q->lock);
        q->inflight = 0;
        if (w < 0) {
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
                if (!q->stalled_since_ms)
                    q->stalled_since_ms = now_ms ? now_ms : 1;
                pthread_mutex_unlock(&q->lock);
                if (err == EINTR)
                    continue;
                return 0;
            }
            q->broken = 1;
            pthread_mutex_unlock(&q->lock);
            errno = err;
            return -1;
        }
        size_t done = (size_t)w + q->head_done;
        q->stalled_since_ms = 0;
        while (q->head && done >= q->head->bytes) {
            rtsp_outq_item_t *it = q->head;
            done -= it->bytes;
            q->head = it->next;
            if (!q->head)
                q->tail = NULL;
            if (it->channel >= 0)
                q->media_bytes -= it->bytes;
            else
                q->control_bytes -= it->bytes;
            rtsp_outq_item_free(it);
        }
        q->head_done = q->head ? done : 0;
        int empty = q->head == NULL;
        if (empty)
            q->behind_since_ms = 0;
        pthread_mutex_unlock(&q->lock);
        if (empty)
            return 1;
    }
}

size_t rtsp_outq_bytes(rtsp_outq_t *q)
{
    pthread_mutex_lock(&q->lock);
    size_t b = q->media_bytes + q->control_bytes - q->head_done;
    pthread_mutex_unlock(&q->lock);
    return b;
}

long long rtsp_outq_behind_ms(rtsp_outq_t *q, long long now_ms)
{
    pthread_mutex_lock(&q->lock);
    long long a = q->behind_since_ms ? now_ms - q->behind_since_ms : 0;
    long long b = q->stalled_since_ms ? now_ms - q->stalled_since_ms : 0;
    pthread_mutex_unlock(&q->lock);
    return a > b ? a : b;
}

void rtsp_outq_clear_wake(rtsp_outq_t *q)
{
    uint64_t v;
    if (q->wake_fd >= 0) {
        ssize_t r = read(q->wake_fd, &v, sizeof v);
        (void)r;
    }
}
