/* Output queue of one RTSP connection. The lock guards only memory: the
 * producer appends, the connection's thread writes outside of it. */
#define _GNU_SOURCE
#include "rtsp_outq.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Milliseconds from the monotonic clock, so wall-clock changes do not move it. The queue keeps 0
   as "not set" in its time stamps, which is why callers that pass a now of 0 get 1 stored instead. */
long long rtsp_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Header and data come from one allocation, with at least one data byte even when cap is 0. The
   buffer starts with one reference and size 0, and the last rtsp_shared_unref frees it. */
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

/* The acquire-release decrement makes every holder's earlier writes visible to the thread that
   frees the block. NULL is ignored. */
void rtsp_shared_unref(rtsp_shared_t *b)
{
    if (b && __atomic_sub_fetch(&b->refs, 1, __ATOMIC_ACQ_REL) == 0)
        free(b);
}

/* The frame is zeroed, so it starts with no blob, no packet array and npkt 0, and with one
   reference held by the caller. */
rtsp_frame_t *rtsp_frame_new(uint8_t payload_type)
{
    rtsp_frame_t *f = calloc(1, sizeof *f);
    if (f) {
        f->refs = 1;
        f->payload_type = payload_type;
    }
    return f;
}

rtsp_frame_t *rtsp_frame_ref(rtsp_frame_t *f)
{
    if (f)
        __atomic_add_fetch(&f->refs, 1, __ATOMIC_RELAXED);
    return f;
}

/* Dropping the last reference also releases the frame's reference on its blob and frees its packet
   array. */
void rtsp_frame_unref(rtsp_frame_t *f)
{
    if (f && __atomic_sub_fetch(&f->refs, 1, __ATOMIC_ACQ_REL) == 0) {
        rtsp_shared_unref(f->blob);
        free(f->pkt);
        free(f);
    }
}

/* Fills the 12-byte RTP fixed header. 0x80 is version 2 with no padding, extension or CSRC. The
   payload type is cut to 7 bits under the marker bit. seq and ts are converted to network order,
   but ssrc is stored as given, so the caller supplies it already in wire order. */
void rtp_hdr_fill(rtp_hdr_t *h, uint8_t payload_type, int marker, uint16_t seq, uint32_t ts, uint32_t ssrc)
{
    h->vpxcc = 0x80;
    h->mpt = (uint8_t)((payload_type & 0x7f) | (marker ? 0x80 : 0));
    h->seq = htons(seq);
    h->ts = htonl(ts);
    h->ssrc = ssrc;
}

/* Goes through a local header and memcpy so that hdr needs no alignment. hdr must have room for
   sizeof(rtp_hdr_t) bytes. */
void rtsp_frame_rtp_header(const rtsp_frame_t *f, unsigned i, uint32_t ssrc, unsigned char *hdr)
{
    const rtsp_frame_pkt_t *p = &f->pkt[i];
    rtp_hdr_t h;
    rtp_hdr_fill(&h, f->payload_type, p->marker, p->seq, p->time, ssrc);
    memcpy(hdr, &h, sizeof h);
}

/* One block holds the item, then own_bytes of inline copy, then niov iovecs at the next 16-byte
   boundary. For example, a 60-byte item with 10 own bytes gives (70 + 15) & ~15 = 80. Channel -1
   marks the item as control until the caller sets a channel. */
rtsp_outq_item_t *rtsp_outq_item_new(unsigned niov, size_t own_bytes)
{
    size_t iov_off = (sizeof(rtsp_outq_item_t) + own_bytes + 15) & ~(size_t)15;
    rtsp_outq_item_t *it = malloc(iov_off + (size_t)niov * sizeof(struct iovec));
    if (!it)
        return NULL;
    it->next = NULL;
    it->frame = NULL;
    it->first = 0;
    it->ssrc = 0;
    it->time = 0;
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
    rtsp_frame_unref(it->frame);
    free(it);
}

/* The item holds a reference to the frame and copies no packets. Its bytes are the framing plus
   payload of packets first to npkt. The writers frame each packet in 16 bytes, so consumed counts
   only match what is sent when hdr_bytes is 16. When first is at or past npkt, the item has 0
   bytes, time 0 and is not a key. */
rtsp_outq_item_t *rtsp_outq_item_frame(rtsp_frame_t *f, unsigned first, int channel, uint32_t ssrc,
                                       size_t hdr_bytes)
{
    rtsp_outq_item_t *it = rtsp_outq_item_new(0, 0);
    if (!it)
        return NULL;
    size_t bytes = 0;
    for (unsigned i = first; i < f->npkt; i++)
        bytes += hdr_bytes + f->pkt[i].len;
    it->frame = rtsp_frame_ref(f);
    it->first = first;
    it->ssrc = ssrc;
    it->time = first < f->npkt ? f->pkt[first].time : 0;
    it->channel = channel;
    it->key = first < f->npkt && f->pkt[first].key;
    it->bytes = bytes;
    return it;
}

/* A max_media of 0 selects the default limit. The nonblocking eventfd wakes the connection's
   thread. When eventfd fails, -1 is returned but the mutexes are set up, and destroy copes with
   wake_fd of -1. */
int rtsp_outq_init(rtsp_outq_t *q, size_t max_media)
{
    memset(q, 0, sizeof *q);
    pthread_mutex_init(&q->lock, NULL);
    pthread_mutex_init(&q->wlock, NULL);
    q->max_media = max_media ? max_media : RTSP_OUTQ_MAX_MEDIA;
    q->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return q->wake_fd >= 0 ? 0 : -1;
}

/* The queue is withdrawn from the sender thread first, which also waits out a running flush, so no
   flush touches items while they are freed. */
void rtsp_outq_destroy(rtsp_outq_t *q)
{
    rtsp_sender_forget(q);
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
    pthread_mutex_destroy(&q->wlock);
}

/* need_key is a bitmap of 8 words of 32 bits, one bit per channel. Channel 37, for example, is
   word 1, bit 5. Channels above 255 wrap onto lower ones. */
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
    /* Keeps the first inflight items, which a writer is sending, the head when part of it is
       written, and every control item (channel < 0). It then recomputes the tail. Every channel is
       marked as waiting for a key frame, so push refuses that channel's non-key media until its
       next key frame arrives. */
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

/* Returns 0 when the item is queued, 1 when media is dropped, and -1 when refused because the
   queue is broken or control is over its limit. The item is consumed in every case: on nonzero it
   is freed here, so the caller must not touch it afterwards. */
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
        /* An accepted item is either a key frame or on a channel that was not waiting, so its
           channel stops waiting. */
        if (rc == 0)
            key_clear(q, it->channel);
    }
    if (rc == 0) {
        /* media of a queue the sender thread writes needs no wake-up */
        wake = q->head == NULL && (it->channel < 0 || !q->flush);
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
    /* Freeing and the eventfd write happen after the unlock, keeping the locked section short. */
    if (rc != 0)
        rtsp_outq_item_free(it);
    if (wake)
        rtsp_outq_wake(q);
    return rc;
}

/* From now on push and write return -1. Queued items stay until take or destroy. */
void rtsp_outq_break(rtsp_outq_t *q)
{
    pthread_mutex_lock(&q->lock);
    q->broken = 1;
    pthread_mutex_unlock(&q->lock);
}

/* Adds 1 to the eventfd counter. A failed write is ignored because the counter is already nonzero
   in that case, so the reader still wakes. */
void rtsp_outq_wake(rtsp_outq_t *q)
{
    if (q->wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t w = write(q->wake_fd, &one, sizeof one);
        (void)w;
    }
}

/* The data is copied into the item's own storage, so the caller's buffer can be reused at once.
   The item is a control item, and a push result of 1 is reported as -1. */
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

/* Limit on the pieces gathered for one sendmsg call. */
#define OUTQ_IOV 1024

/* Header storage of the frame packets gathered for one write: every header
 * piece but the last is followed by its payload piece. */
#define OUTQ_HDRS (OUTQ_IOV / 2 + 1)

/* Adds one piece unless it lies wholly in the bytes already written. */
static int add_piece(struct iovec *iov, int *n, size_t *skip, void *base, size_t len)
{
    /* skip is the number of already-written bytes still to pass over. Example: with skip 20, a
       16-byte piece is skipped whole, leaving 4, and the next 100-byte piece is added from offset
       4 with 96 bytes. */
    if (*skip >= len) {
        *skip -= len;
        return 0;
    }
    iov[*n].iov_base = (char *)base + *skip;
    iov[*n].iov_len = len - *skip;
    *skip = 0;
    (*n)++;
    return 1;
}

/* Gathers the pieces of one item; 1 when all of it is in iov. Interleaved
 * headers of frame packets are built here, by the connection's writer. */
static int gather_item(rtsp_outq_item_t *it, struct iovec *iov, int *n, size_t *skip,
                       unsigned char (*hdrs)[16], unsigned *nh)
{
    /* A plain item that fills iov partway returns 0, so the caller stops there. Its unwritten rest
       is gathered by a later call, through head_done. */
    if (!it->frame) {
        for (unsigned k = 0; k < it->niov; k++) {
            if (*n >= OUTQ_IOV)
                return 0;
            add_piece(iov, n, skip, it->iov[k].iov_base, it->iov[k].iov_len);
        }
        return 1;
    }
    const rtsp_frame_t *f = it->frame;
    for (unsigned i = it->first; i < f->npkt; i++) {
        const rtsp_frame_pkt_t *p = &f->pkt[i];
        /* Each packet needs room for two pieces and one header slot, or it waits for the next
           write. */
        if (*n + 2 > OUTQ_IOV || *nh >= OUTQ_HDRS)
            return 0;
        /* The header is rebuilt only when some of its 16 bytes are unwritten. It is '$', the
           channel, then the RTP length (12 + payload) big-endian. For example, a payload of 1388
           gives 1400 = 0x0578, so bytes 0x05 and 0x78. */
        if (*skip < 16) {
            unsigned char *h = hdrs[(*nh)++];
            uint32_t plen = 12 + p->len;
            h[0] = '$';
            h[1] = (unsigned char)it->channel;
            h[2] = (unsigned char)(plen >> 8);
            h[3] = (unsigned char)plen;
            rtsp_frame_rtp_header(f, i, it->ssrc, h + 4);
            add_piece(iov, n, skip, h, 16);
        } else {
            *skip -= 16;
        }
        /* The payload is sent straight from the blob, which stays alive through the item's frame
           reference. */
        add_piece(iov, n, skip, f->blob->data + p->off, p->len);
    }
    return 1;
}

/* Takes w written bytes off the front; 1 when the queue is empty after it.
 * Called locked. */
static int consume_locked(rtsp_outq_t *q, size_t w)
{
    /* Adds the bytes written before to w and frees each item that is now fully covered. Example: a
       head of 100 with 30 done and w 150 gives 180; the head goes, leaving 80, and a next item of
       200 stays with head_done 80. Any progress clears the stall time. */
    size_t done = w + q->head_done;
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
    return empty;
}

/* Returns 1 once the queue is empty, 0 when the socket would block, and -1 when broken or on a
   send error, with errno set. It loops while writes make progress. */
int rtsp_outq_write(rtsp_outq_t *q, int sock, long long now_ms)
{
    for (;;) {
        struct iovec iov[OUTQ_IOV];
        unsigned char hdrs[OUTQ_HDRS][16];
        unsigned nh = 0;
        int n = 0;
        unsigned items = 0;
        pthread_mutex_lock(&q->lock);
        if (q->broken) {
            pthread_mutex_unlock(&q->lock);
            return -1;
        }
        size_t skip = q->head_done;
        /* The count includes an item that was only partly gathered, so drop_media spares it too. */
        for (rtsp_outq_item_t *it = q->head; it && n < OUTQ_IOV; it = it->next) {
            int whole = gather_item(it, iov, &n, &skip, hdrs, &nh);
            items++;
            if (!whole)
                break;
        }
        /* the items gathered stay until written: the producer never drops them */
        q->inflight = items;
        pthread_mutex_unlock(&q->lock);
        /* Nothing to send, so both timers reset and the queue counts as written. */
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
        /* MSG_DONTWAIT keeps the call from blocking; MSG_NOSIGNAL turns a closed peer into EPIPE
           instead of SIGPIPE. */
        ssize_t w = sendmsg(sock, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        int err = w < 0 ? errno : 0;
        pthread_mutex_lock(&q->lock);
        q->inflight = 0;
        if (w < 0) {
            /* The stall time is set once and kept until bytes go out; rtsp_outq_behind_ms reports
               it. EINTR gathers again at once. */
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
                if (!q->stalled_since_ms)
                    q->stalled_since_ms = now_ms ? now_ms : 1;
                pthread_mutex_unlock(&q->lock);
                if (err == EINTR)
                    continue;
                return 0;
            }
            /* the bytes stay: the writer counts the failure, and the
             * connection ends after too many of them in a row */
            pthread_mutex_unlock(&q->lock);
            errno = err;
            return -1;
        }
        /* After a partial write, the loop gathers what is left. */
        int empty = consume_locked(q, (size_t)w);
        pthread_mutex_unlock(&q->lock);
        if (empty)
            return 1;
    }
}

/* wlock serializes this with rtsp_outq_write_packet. blocked records whether the socket refused,
   and errno from the write survives the unlock. */
int rtsp_outq_flush(rtsp_outq_t *q, int sock, long long now_ms)
{
    pthread_mutex_lock(&q->wlock);
    int w = rtsp_outq_write(q, sock, now_ms);
    int err = errno;
    __atomic_store_n(&q->blocked, w == 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&q->wlock);
    errno = err;
    return w;
}

/* ------------------------------------------------------- sender thread */

static struct {
    /* Guards pending, the queues marked for the sender thread with room for cap; started, set
       while the thread runs; and kicked, a wake-up that is due. work is signalled by kicks, and
       idle is broadcast after each batch. */
    pthread_mutex_t lock;
    pthread_cond_t work, idle;
    rtsp_outq_t **pending;
    size_t npending, cap;
    int started, kicked;
} g_snd = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, NULL, 0, 0, 0, 0};

static void *sender_main(void *arg)
{
    (void)arg;
    /* Woken by the thread that hands over a frame, the writer does not take
     * that thread's processor from it: it runs on a free one, or once the
     * frame is handed over. Its share of the processor stays the same. */
    struct sched_param sp;
    memset(&sp, 0, sizeof sp);
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &sp);
    /* batch and pending swap arrays on each round, so after the first rounds no allocation is
       needed. */
    rtsp_outq_t **batch = NULL;
    size_t cap = 0;
    pthread_mutex_lock(&g_snd.lock);
    for (;;) {
        while (!g_snd.kicked) {
            /* idle for a while: the thread ends, the next frame starts one */
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += 2;
            /* The default condition clock is the realtime clock. The thread ends only after a full
               2 s wait with no kick and nothing pending; clearing started lets the next mark
               create a new thread. */
            if (pthread_cond_timedwait(&g_snd.work, &g_snd.lock, &until) == ETIMEDOUT && !g_snd.kicked &&
                g_snd.npending == 0) {
                g_snd.started = 0;
                pthread_mutex_unlock(&g_snd.lock);
                free(batch);
                return NULL;
            }
        }
        /* what is marked from here on comes with a kick of its own */
        g_snd.kicked = 0;
        /* the marked queues change hands: marking starts a fresh list */
        rtsp_outq_t **tmp = batch;
        size_t tcap = cap;
        batch = g_snd.pending;
        cap = g_snd.cap;
        size_t n = g_snd.npending;
        g_snd.pending = tmp;
        g_snd.cap = tcap;
        g_snd.npending = 0;
        for (size_t i = 0; i < n; i++) {
            /* Clearing on_pending lets a queue be marked again while it is flushed. sender_busy,
               set under the lock, makes rtsp_sender_forget wait. */
            batch[i]->on_pending = 0;
            batch[i]->sender_busy = 1;
        }
        pthread_mutex_unlock(&g_snd.lock);
        /* Flush callbacks run without the sender lock, so they may mark and kick. */
        for (size_t i = 0; i < n; i++)
            if (batch[i]->flush)
                batch[i]->flush(batch[i]);
        pthread_mutex_lock(&g_snd.lock);
        for (size_t i = 0; i < n; i++)
            batch[i]->sender_busy = 0;
        pthread_cond_broadcast(&g_snd.idle);
    }
    return NULL;
}

void rtsp_sender_mark(rtsp_outq_t *q)
{
    rtsp_sender_mark_many(&q, 1);
}

/* Starts the thread lazily, and a failed pthread_create is retried by the next mark. Queues
   already pending or without flush are skipped. A failed realloc leaves the rest of this call
   unmarked. Marking does not wake the thread; rtsp_sender_kick does. */
void rtsp_sender_mark_many(rtsp_outq_t *const *qs, size_t n)
{
    pthread_mutex_lock(&g_snd.lock);
    if (!g_snd.started) {
        pthread_t t;
        pthread_attr_t a;
        pthread_attr_init(&a);
        pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
        g_snd.started = pthread_create(&t, &a, sender_main, NULL) == 0;
        pthread_attr_destroy(&a);
    }
    for (size_t i = 0; i < n; i++) {
        rtsp_outq_t *q = qs[i];
        if (q->on_pending || !q->flush)
            continue;
        if (g_snd.npending == g_snd.cap) {
            size_t cap = g_snd.cap ? g_snd.cap * 2 : 256;
            rtsp_outq_t **p = realloc(g_snd.pending, cap * sizeof *p);
            if (!p)
                break;
            g_snd.pending = p;
            g_snd.cap = cap;
        }
        g_snd.pending[g_snd.npending++] = q;
        q->on_pending = 1;
    }
    pthread_mutex_unlock(&g_snd.lock);
}

/* Signals only when something is pending and no kick is outstanding. The signal is sent after the
   unlock. */
void rtsp_sender_kick(void)
{
    pthread_mutex_lock(&g_snd.lock);
    int signal = g_snd.npending > 0 && !g_snd.kicked;
    if (signal)
        g_snd.kicked = 1;
    pthread_mutex_unlock(&g_snd.lock);
    if (signal)
        pthread_cond_signal(&g_snd.work);
}

/* Removes q by moving the last entry into its place, so order is not kept. It then waits for a
   running flush of q and clears flush so later marks skip it. It must not be called from within
   q's own flush, which would wait on itself. */
void rtsp_sender_forget(rtsp_outq_t *q)
{
    pthread_mutex_lock(&g_snd.lock);
    if (q->on_pending) {
        for (size_t i = 0; i < g_snd.npending; i++)
            if (g_snd.pending[i] == q) {
                g_snd.pending[i] = g_snd.pending[--g_snd.npending];
                break;
            }
        q->on_pending = 0;
    }
    while (q->sender_busy)
        pthread_cond_wait(&g_snd.idle, &g_snd.lock);
    q->flush = NULL;
    pthread_mutex_unlock(&g_snd.lock);
}

/* Detaches every item and resets the counts. The caller then owns the chain and frees each item.
   need_key and broken are left as they are. */
rtsp_outq_item_t *rtsp_outq_take(rtsp_outq_t *q)
{
    pthread_mutex_lock(&q->lock);
    rtsp_outq_item_t *list = q->head;
    q->head = q->tail = NULL;
    q->media_bytes = q->control_bytes = 0;
    q->head_done = 0;
    q->inflight = 0;
    q->behind_since_ms = q->stalled_since_ms = 0;
    pthread_mutex_unlock(&q->lock);
    return list;
}

void rtsp_outq_drop_media(rtsp_outq_t *q)
{
    pthread_mutex_lock(&q->lock);
    drop_media(q);
    pthread_mutex_unlock(&q->lock);
}

/* Bytes still to send: everything queued minus the written part of the head. */
size_t rtsp_outq_bytes(rtsp_outq_t *q)
{
    pthread_mutex_lock(&q->lock);
    size_t b = q->media_bytes + q->control_bytes - q->head_done;
    pthread_mutex_unlock(&q->lock);
    return b;
}

/* The longer of time since media first overflowed and time since the socket first refused, or 0
   when neither is set. */
long long rtsp_outq_behind_ms(rtsp_outq_t *q, long long now_ms)
{
    pthread_mutex_lock(&q->lock);
    long long a = q->behind_since_ms ? now_ms - q->behind_since_ms : 0;
    long long b = q->stalled_since_ms ? now_ms - q->stalled_since_ms : 0;
    pthread_mutex_unlock(&q->lock);
    return a > b ? a : b;
}

/* Reading resets the eventfd counter to 0. When nothing was signalled, the nonblocking read just
   fails. */
void rtsp_outq_clear_wake(rtsp_outq_t *q)
{
    uint64_t v;
    if (q->wake_fd >= 0) {
        ssize_t r = read(q->wake_fd, &v, sizeof v);
        (void)r;
    }
}

/* The time of the channel's first queued item, which may be the one being written. When none is
   found, 0 is returned and *time is left untouched. */
int rtsp_outq_oldest_time(rtsp_outq_t *q, int channel, uint32_t *time)
{
    int found = 0;
    pthread_mutex_lock(&q->lock);
    for (rtsp_outq_item_t *it = q->head; it && !found; it = it->next)
        if (it->channel == channel) {
            *time = it->time;
            found = 1;
        }
    pthread_mutex_unlock(&q->lock);
    return found;
}

/* head_done is subtracted only when the partly written head belongs to this channel. */
size_t rtsp_outq_channel_bytes(rtsp_outq_t *q, int channel)
{
    size_t n = 0;
    pthread_mutex_lock(&q->lock);
    for (rtsp_outq_item_t *it = q->head; it; it = it->next)
        if (it->channel == channel)
            n += it->bytes;
    if (q->head && q->head->channel == channel)
        n -= q->head_done;
    pthread_mutex_unlock(&q->lock);
    return n;
}

/* The pieces of the packet of the head item that holds byte head_done: its
 * size and where the written part ends inside it. Called locked. */
static int gather_packet(rtsp_outq_t *q, struct iovec *iov, int *n, unsigned char *hdr, size_t *size)
{
    /* Needs a non-NULL head. Frame packets that are fully written (16 + len bytes each) are
       skipped. The result is 0 when none is left, for example for a frame item with no packets. */
    rtsp_outq_item_t *it = q->head;
    size_t skip = q->head_done;
    if (!it->frame) {
        /* a whole message goes as one packet */
        *size = it->bytes;
        for (unsigned k = 0; k < it->niov && *n < 64; k++)
            add_piece(iov, n, &skip, it->iov[k].iov_base, it->iov[k].iov_len);
        return 1;
    }
    const rtsp_frame_t *f = it->frame;
    for (unsigned i = it->first; i < f->npkt; i++) {
        const rtsp_frame_pkt_t *p = &f->pkt[i];
        size_t framed = 16 + p->len;
        if (skip >= framed) {
            skip -= framed;
            continue;
        }
        uint32_t plen = 12 + p->len;
        hdr[0] = '$';
        hdr[1] = (unsigned char)it->channel;
        hdr[2] = (unsigned char)(plen >> 8);
        hdr[3] = (unsigned char)plen;
        rtsp_frame_rtp_header(f, i, it->ssrc, hdr + 4);
        *size = framed;
        add_piece(iov, n, &skip, hdr, 16);
        add_piece(iov, n, &skip, f->blob->data + p->off, p->len);
        return 1;
    }
    return 0;
}

/* Writes only the rest of the current packet, polling up to tries times for wait_ms each. Returns
   1 when done; 0 when there is nothing, or it gave up before any byte; -2 when it gave up
   mid-packet; -1 on error. *size gets the whole packet's size. */
int rtsp_outq_write_packet(rtsp_outq_t *q, int sock, int wait_ms, int tries, size_t *size)
{
    struct iovec iov[64];
    unsigned char hdr[16];
    int n = 0;
    size_t psize = 0;
    pthread_mutex_lock(&q->wlock);
    pthread_mutex_lock(&q->lock);
    if (!q->head || !gather_packet(q, iov, &n, hdr, &psize) || n == 0) {
        pthread_mutex_unlock(&q->lock);
        pthread_mutex_unlock(&q->wlock);
        if (size)
            *size = 0;
        return 0;
    }
    size_t left = 0;
    for (int i = 0; i < n; i++)
        left += iov[i].iov_len;
    const size_t total = left;
    /* With inflight 1, drop_media spares the head while it is outside the lock. */
    q->inflight = 1; /* the producer leaves it alone while it is written */
    pthread_mutex_unlock(&q->lock);
    if (size)
        *size = psize;
    int rc = 1, waits = 0, first = 0;
    while (left > 0) {
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = iov + first;
        mh.msg_iovlen = (size_t)(n - first);
        ssize_t w = sendmsg(sock, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            /* With tries 3, the fourth EAGAIN gives up. EINTR above retries without counting. */
            if (waits++ >= tries) {
                rc = left < total ? -2 : 0;
                break;
            }
            struct pollfd pf = {sock, POLLOUT, 0};
            poll(&pf, 1, wait_ms);
            continue;
        }
        /* A write of 0 bytes is treated as an error. */
        if (w <= 0) {
            rc = -1;
            break;
        }
        pthread_mutex_lock(&q->lock);
        /* Consuming each chunk keeps head_done and the byte counts in step with partial writes;
           left tracks this packet only. */
        consume_locked(q, (size_t)w);
        pthread_mutex_unlock(&q->lock);
        left -= (size_t)w;
        /* step over what went */
        size_t adv = (size_t)w;
        while (adv > 0 && first < n) {
            if (adv >= iov[first].iov_len) {
                adv -= iov[first].iov_len;
                first++;
            } else {
                iov[first].iov_base = (char *)iov[first].iov_base + adv;
                iov[first].iov_len -= adv;
                adv = 0;
            }
        }
    }
    /* errno is kept across the unlocks that follow. */
    int err = errno;
    pthread_mutex_lock(&q->lock);
    q->inflight = 0;
    pthread_mutex_unlock(&q->lock);
    pthread_mutex_unlock(&q->wlock);
    errno = err;
    return rc;
}
