/* Byte ring of the RTSP server library (see ring_buffer.h). */
#include "ring_buffer.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void lock(i_ring_buffer_t *r)
{
    /* Retries only when a signal interrupted the wait (EINTR); the semaphore, set to 1 by
       irb_init, acts as the ring's mutex. */
    while (sem_wait(&r->semairb) != 0 && errno == EINTR) {
    }
}

static void unlock(i_ring_buffer_t *r)
{
    sem_post(&r->semairb);
}

size_t irb_used(i_ring_buffer_t *r)
{
    /* Bytes written but not yet consumed: wr_size 130 and rd_size 100 give 30. A NULL ring counts
       as empty. */
    return r ? r->wr_size - r->rd_size : 0;
}

int irb_init(i_ring_buffer_t *rbcb, void *buffer, size_t size)
{
    /* Sizes above SSIZE_MAX turn negative in the cast and are refused; a NULL buffer is accepted
       only with size 0. */
    if (!rbcb || (ssize_t)size < 0 || (!buffer && size)) {
        errno = EINVAL;
        return -22;
    }
    memset(rbcb, 0, sizeof *rbcb);
    rbcb->buffer = buffer;
    rbcb->bufsize = size;
    /* A count of 1 lets the first lock through; pshared 0 shares the semaphore only between
       threads of this process. */
    sem_init(&rbcb->semairb, 0, 1);
    return 0;
}

void irb_deinit(i_ring_buffer_t *rbcb)
{
    /* Only the semaphore is released; the storage still belongs to whoever passed it to irb_init. */
    if (rbcb)
        sem_destroy(&rbcb->semairb);
}

/* Empties the ring and gives it a fresh heap buffer. Returns 0, -12 when malloc fails (bufsize is
   then 0), or -22 with errno EINVAL. The ring must already be initialised, since its semaphore is
   taken. */
int irb_alloc(i_ring_buffer_t *rbcb, size_t size)
{
    if (!rbcb || (ssize_t)size <= 0) {
        errno = EINVAL;
        return -22;
    }
    lock(rbcb);
    rbcb->rd_size = rbcb->wr_size = 0;
    rbcb->buffer = malloc(size);
    rbcb->bufsize = rbcb->buffer ? size : 0;
    unlock(rbcb);
    return rbcb->buffer ? 0 : -12;
}

void irb_free(i_ring_buffer_t *rbcb)
{
    if (!rbcb)
        return;
    /* Meant for storage from irb_alloc; the semaphore is left in place, so irb_deinit still
       follows. */
    free(rbcb->buffer);
    rbcb->buffer = NULL;
    rbcb->bufsize = rbcb->rd_size = rbcb->wr_size = 0;
}

i_ring_buffer_t *irb_create(size_t size)
{
    if ((ssize_t)size <= 0) {
        errno = EINVAL;
        return NULL;
    }
    /* One block holds the control struct and, right after it at r + 1, the storage, so irb_destroy
       frees both with one call. */
    i_ring_buffer_t *r = malloc(sizeof *r + size);
    if (!r)
        return NULL;
    irb_init(r, (char *)(r + 1), size);
    return r;
}

void irb_destroy(i_ring_buffer_t *rbcb)
{
    if (!rbcb)
        return;
    /* Only for rings made by irb_create, whose storage sits in this same block. */
    sem_destroy(&rbcb->semairb);
    free(rbcb);
}

/* Public lock, so a caller can hold the ring across several calls; read, preview, pop and vacuum
   take the same semaphore themselves, so calling them while it is held blocks. */
void irb_sem_wait(i_ring_buffer_t *rbcb)
{
    if (rbcb)
        lock(rbcb);
}

void irb_sem_post(i_ring_buffer_t *rbcb)
{
    if (rbcb)
        unlock(rbcb);
}

/* copy in/out of the storage at absolute position pos, split at the end */
static void ring_copy_in(i_ring_buffer_t *r, size_t pos, const char *src, size_t n)
{
    /* Example: bufsize 8, pos 14, n 5 gives at 6; 2 bytes go to offsets 6-7 and the other 3 wrap
       to 0-2. */
    size_t at = pos % r->bufsize;
    size_t first = r->bufsize - at < n ? r->bufsize - at : n;
    memcpy(r->buffer + at, src, first);
    if (n > first)
        memcpy(r->buffer, src + first, n - first);
}

static void ring_copy_out(i_ring_buffer_t *r, size_t pos, char *dst, size_t n)
{
    size_t at = pos % r->bufsize;
    size_t first = r->bufsize - at < n ? r->bufsize - at : n;
    memcpy(dst, r->buffer + at, first);
    if (n > first)
        memcpy(dst + first, r->buffer, n - first);
}

/* Stores the pieces in order while room lasts and returns the bytes stored; with
   IRB_ALL_OR_NOTHING a total beyond the room stores nothing. It takes no lock. Example: room 10
   and pieces of 6 and 7 store 6 then 4, returning 10. */
size_t irb_write_iov(i_ring_buffer_t *rbcb, const struct iovec *iov, unsigned int count, long int flags)
{
    if (!rbcb) {
        errno = EINVAL;
        return 0;
    }
    size_t want = 0;
    for (unsigned i = 0; i < count; i++) {
        /* Every piece is checked before any byte is stored, so a bad piece leaves the ring
           unchanged. */
        if (!iov[i].iov_base && iov[i].iov_len) {
            errno = EINVAL;
            return 0;
        }
        want += iov[i].iov_len;
    }
    size_t room = rbcb->bufsize - irb_used(rbcb);
    if (want > room && (flags & IRB_ALL_OR_NOTHING))
        return 0;
    size_t done = 0;
    for (unsigned i = 0; i < count && done < room; i++) {
        size_t n = iov[i].iov_len;
        if (n > room - done)
            n = room - done;
        if (n)
            ring_copy_in(rbcb, rbcb->wr_size, iov[i].iov_base, n);
        rbcb->wr_size += n;
        done += n;
    }
    return done;
}

size_t irb_write(i_ring_buffer_t *rbcb, const void *pb, size_t size, long int flags)
{
    struct iovec v = {(void *)pb, size};
    return irb_write_iov(rbcb, &v, 1, flags);
}

/* Fills the pieces in order from the oldest data and rewrites each iov_len to what that piece got.
   Example: with 5 bytes held, pieces of 3 and 4 end with lengths 3 and 2, and 5 is returned. */
size_t irb_read_iov(i_ring_buffer_t *rbcb, struct iovec *iov, unsigned int count, long int flags)
{
    if (!rbcb) {
        errno = EINVAL;
        return 0;
    }
    lock(rbcb);
    size_t used = irb_used(rbcb);
    size_t want = 0;
    for (unsigned i = 0; i < count; i++)
        want += iov[i].iov_len;
    if (want > used && (flags & IRB_ALL_OR_NOTHING)) {
        printf("irb_read_iov :: used_size = %d, size = %d\n", (int)used, (int)want);
        unlock(rbcb);
        return 0;
    }
    size_t done = 0;
    for (unsigned i = 0; i < count; i++) {
        size_t n = iov[i].iov_len;
        if (n > used - done)
            n = used - done;
        /* A piece with a NULL base, or IRB_DISCARD, still counts its bytes as read but copies
           nothing. */
        if (iov[i].iov_base && !(flags & IRB_DISCARD) && n)
            ring_copy_out(rbcb, rbcb->rd_size + done, iov[i].iov_base, n);
        iov[i].iov_len = n;
        done += n;
    }
    if (!(flags & IRB_PEEK))
        rbcb->rd_size += done;
    unlock(rbcb);
    return done;
}

size_t irb_read(i_ring_buffer_t *rbcb, void *pb, size_t size, long int flags)
{
    struct iovec v = {pb, size};
    return irb_read_iov(rbcb, &v, 1, flags);
}

/* Copies without consuming, starting offset bytes past the oldest. Example: 10 held, offset 7,
   size 5 gives 3; an offset of 10 or more gives 0. */
size_t irb_preview(i_ring_buffer_t *rbcb, void *pb, size_t size, size_t offset)
{
    if (!rbcb) {
        errno = EINVAL;
        return 0;
    }
    if (!pb || !size)
        return 0;
    lock(rbcb);
    size_t used = irb_used(rbcb);
    size_t n = 0;
    if (offset < used) {
        n = used - offset < size ? used - offset : size;
        ring_copy_out(rbcb, rbcb->rd_size + offset, pb, n);
    }
    unlock(rbcb);
    return n;
}

/* Takes the newest bytes, the last n written and in order, then moves wr_size back so they are
   overwritten next. Example: with "abcdef" held, size 2 gives "ef" and leaves "abcd". */
size_t irb_pop_back(i_ring_buffer_t *rbcb, void *pb, size_t size, long int flags)
{
    if (!rbcb) {
        errno = EINVAL;
        return 0;
    }
    lock(rbcb);
    size_t used = irb_used(rbcb);
    size_t n = size;
    if (n > used) {
        if (flags & IRB_ALL_OR_NOTHING) {
            unlock(rbcb);
            return 0;
        }
        n = used;
    }
    if (pb && !(flags & IRB_DISCARD) && n)
        ring_copy_out(rbcb, rbcb->wr_size - n, pb, n);
    if (!(flags & IRB_PEEK))
        rbcb->wr_size -= n;
    unlock(rbcb);
    return n;
}

void irb_vacuum(i_ring_buffer_t *rbcb)
{
    if (!rbcb)
        return;
    lock(rbcb);
    /* Setting both counters to 0 drops all data; the storage and bufsize stay. */
    rbcb->rd_size = rbcb->wr_size = 0;
    unlock(rbcb);
}
