/* Byte ring of the RTSP server library: one writer and one reader, a lock
 * (POSIX semaphore) around every read, preview, pop and empty. */
#ifndef RTSP_RING_BUFFER_H
#define RTSP_RING_BUFFER_H

#include <semaphore.h>
#include <stddef.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IRB_ALL_OR_NOTHING 1
#define IRB_PEEK 2
#define IRB_DISCARD 4

typedef struct i_ring_buffer {
    sem_t semairb;
    size_t bufsize;
    size_t rd_size; /* bytes ever consumed */
    size_t wr_size; /* bytes ever written */
    char *buffer;
} i_ring_buffer_t;

int irb_init(i_ring_buffer_t *rbcb, void *buffer, size_t size);
int irb_alloc(i_ring_buffer_t *rbcb, size_t size);
void irb_free(i_ring_buffer_t *rbcb);
i_ring_buffer_t *irb_create(size_t size);
void irb_destroy(i_ring_buffer_t *rbcb);
size_t irb_write_iov(i_ring_buffer_t *rbcb, const struct iovec *iov, unsigned int count, long int flags);
size_t irb_write(i_ring_buffer_t *rbcb, const void *pb, size_t size, long int flags);
void irb_sem_wait(i_ring_buffer_t *rbcb);
void irb_sem_post(i_ring_buffer_t *rbcb);
size_t irb_read_iov(i_ring_buffer_t *rbcb, struct iovec *iov, unsigned int count, long int flags);
size_t irb_read(i_ring_buffer_t *rbcb, void *pb, size_t size, long int flags);
size_t irb_preview(i_ring_buffer_t *rbcb, void *pb, size_t size, size_t offset);
size_t irb_pop_back(i_ring_buffer_t *rbcb, void *pb, size_t size, long int flags);
void irb_vacuum(i_ring_buffer_t *rbcb);
size_t irb_used(i_ring_buffer_t *rbcb);
void irb_deinit(i_ring_buffer_t *rbcb);

#ifdef __cplusplus
}
#endif

#endif
