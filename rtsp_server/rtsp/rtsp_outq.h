/* Output queue of one RTSP connection: whole messages (answers, RTCP reports,
 * interleaved RTP frames) waiting for the connection's own thread to write
 * them. Producers never touch the socket; a frame's payload is shared by all
 * the clients that queue it. */
#ifndef RTSP_OUTQ_H
#define RTSP_OUTQ_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Media bytes one connection may hold before it drops to the next key frame:
 * about two seconds of a 4 Mbit/s stream, several large key frames. */
#define RTSP_OUTQ_MAX_MEDIA (1u << 20)
/* Answers and RTCP reports a connection may hold: far above what a client
 * that reads at all leaves waiting. */
#define RTSP_OUTQ_MAX_CONTROL (256u << 10)
/* A client behind for this long is disconnected. */
#define RTSP_OUTQ_BEHIND_MS 10000
/* A connection whose writes failed more often than this in a row is closed. */
#define RTSP_MAX_SEND_ERRORS 10

/* The RTP fixed header (12 bytes; no CSRC and no extension is ever sent),
 * every field as it goes on the wire. */
typedef struct rtp_hdr_s {
    uint8_t vpxcc; /* 0x80: version 2, no padding, no extension, no CSRC */
    uint8_t mpt;   /* bit 7 the marker, bits 0-6 the payload type */
    uint16_t seq;  /* big-endian */
    uint32_t ts;   /* big-endian */
    uint32_t ssrc; /* as drawn: already in wire order */
} rtp_hdr_t;

void rtp_hdr_fill(rtp_hdr_t *h, uint8_t payload_type, int marker, uint16_t seq, uint32_t ts, uint32_t ssrc);

/* A reference-counted block of bytes shared between queue items. */
typedef struct rtsp_shared_s {
    int refs;
    size_t size, cap;
    unsigned char data[];
} rtsp_shared_t;

rtsp_shared_t *rtsp_shared_new(size_t cap);
rtsp_shared_t *rtsp_shared_ref(rtsp_shared_t *b);
void rtsp_shared_unref(rtsp_shared_t *b);

/* One packet of a frame: where its payload lies in the frame's block. */
typedef struct rtsp_frame_pkt_s {
    uint32_t off, len, time;
    uint16_t seq;
    uint8_t marker, key;
} rtsp_frame_pkt_t;

/* A frame packetised once for every receiver of its track: the payloads in
 * one block and the fields of each packet's RTP header but the SSRC. Queue
 * items reference it; each writer builds the headers of its own receiver. */
typedef struct rtsp_frame_s {
    int refs;
    uint8_t payload_type;
    unsigned npkt, cap;
    rtsp_frame_pkt_t *pkt;
    rtsp_shared_t *blob;
} rtsp_frame_t;

rtsp_frame_t *rtsp_frame_new(uint8_t payload_type);
rtsp_frame_t *rtsp_frame_ref(rtsp_frame_t *f);
void rtsp_frame_unref(rtsp_frame_t *f);
/* The 12-byte RTP header of packet i for the receiver with this SSRC (in
 * wire order). */
void rtsp_frame_rtp_header(const rtsp_frame_t *f, unsigned i, uint32_t ssrc, unsigned char *hdr);

typedef struct rtsp_outq_item_s {
    struct rtsp_outq_item_s *next;
    rtsp_frame_t *frame;   /* packets [first, npkt) of a frame, framed as interleaved packets on `channel` */
    unsigned first;
    uint32_t ssrc;         /* of the receiving session, wire order */
    uint32_t time;         /* RTP timestamp of the item's first packet (media items) */
    rtsp_shared_t *shared; /* referenced payload, or NULL */
    int channel;           /* interleaved channel of a media item; -1 for answers and RTCP */
    int key;               /* the item starts at a key frame of its channel */
    size_t bytes;
    unsigned niov;
    struct iovec *iov;     /* niov pieces, pointing into own[] and into shared */
    unsigned char own[];   /* the item's own bytes (headers, or a whole message) */
} rtsp_outq_item_t;

typedef struct rtsp_outq_s {
    pthread_mutex_t lock;
    rtsp_outq_item_t *head, *tail;
    unsigned inflight;         /* items at the head being written: never dropped */
    size_t head_done;          /* bytes of the head item already written */
    size_t media_bytes, control_bytes;
    size_t max_media;
    uint32_t need_key[8];      /* per channel: waiting for a key frame after a drop */
    long long behind_since_ms; /* first drop not yet caught up; 0 = in step */
    long long stalled_since_ms; /* bytes waiting and no progress since; 0 = none */
    unsigned long drops;
    int broken;                /* too many answers waiting, or writes kept failing: the connection ends */
    int wake_fd;               /* readable when the queue turned non-empty; -1 none */
    /* Media is written by the library's sender thread: flush writes what
     * the destination takes without waiting; the owner's thread is woken
     * through wake_fd when a socket is full and finishes the job. */
    pthread_mutex_t wlock;     /* one writer at a time */
    int (*flush)(struct rtsp_outq_s *q);
    void *owner;
    int blocked;               /* the socket took no more: the owner's thread writes the rest */
    int on_pending, sender_busy;
} rtsp_outq_t;

int rtsp_outq_init(rtsp_outq_t *q, size_t max_media);
void rtsp_outq_destroy(rtsp_outq_t *q);

/* A new item with niov pieces and own_bytes of own storage. */
rtsp_outq_item_t *rtsp_outq_item_new(unsigned niov, size_t own_bytes);
void rtsp_outq_item_free(rtsp_outq_item_t *it);
/* An item that references packets [first, npkt) of a frame for the session
 * with this SSRC; each packet counts with hdr_bytes of header (16 framed
 * interleaved, 12 as a datagram). */
rtsp_outq_item_t *rtsp_outq_item_frame(rtsp_frame_t *f, unsigned first, int channel, uint32_t ssrc,
                                       size_t hdr_bytes);

/* Queues an item (taking it in every case). A media item (channel >= 0) that
 * passes the bound drops every media item not yet started and makes each
 * channel wait for its next key frame. 0 queued, 1 dropped, -1 the
 * connection cannot take more (broken, or too many answers waiting). */
int rtsp_outq_push(rtsp_outq_t *q, rtsp_outq_item_t *it, long long now_ms);
/* Copies one whole message (an answer or an RTCP packet) into the queue. */
int rtsp_outq_push_copy(rtsp_outq_t *q, const void *data, size_t len, long long now_ms);

/* Writes what the socket takes without waiting, whole items in order.
 * 1 all written, 0 the socket is full, -1 write error. */
int rtsp_outq_write(rtsp_outq_t *q, int sock, long long now_ms);
/* rtsp_outq_write under the queue's writer lock, noting a full socket. */
int rtsp_outq_flush(rtsp_outq_t *q, int sock, long long now_ms);
/* Marks the queue broken: it takes and writes nothing more. */
void rtsp_outq_break(rtsp_outq_t *q);
/* Wakes the owner's thread (readable wake_fd). */
void rtsp_outq_wake(rtsp_outq_t *q);

/* The sender thread: rtsp_sender_mark notes a queue that has media to
 * write (the producer calls it after pushing), rtsp_sender_kick wakes the
 * thread once for everything marked, rtsp_sender_forget takes a queue out
 * before it is destroyed (waiting while the thread writes it). */
void rtsp_sender_mark(rtsp_outq_t *q);
void rtsp_sender_mark_many(rtsp_outq_t *const *qs, size_t n);
void rtsp_sender_kick(void);
void rtsp_sender_forget(rtsp_outq_t *q);
/* Takes every queued item, oldest first, for a sender that writes them
 * elsewhere (datagrams); the queue is left empty. */
rtsp_outq_item_t *rtsp_outq_take(rtsp_outq_t *q);
/* After a loss: drops the media not yet started and makes every channel
 * wait for its next key frame. */
void rtsp_outq_drop_media(rtsp_outq_t *q);
size_t rtsp_outq_bytes(rtsp_outq_t *q);
/* How long the client has been behind (dropped frames it has not caught up
 * with, or bytes waiting that the socket does not take); 0 when in step. */
long long rtsp_outq_behind_ms(rtsp_outq_t *q, long long now_ms);
/* The RTP timestamp of the oldest media queued on an interleaved channel;
 * 1 found, 0 none queued. */
int rtsp_outq_oldest_time(rtsp_outq_t *q, int channel, uint32_t *time);
/* Media bytes queued on one interleaved channel. */
size_t rtsp_outq_channel_bytes(rtsp_outq_t *q, int channel);
/* Writes the oldest queued packet (one interleaved packet of a frame, or one
 * whole message), waiting up to wait_ms for the socket at most `tries`
 * times. *size (when not NULL) = the packet's size. 1 written, 0 nothing
 * queued or nothing taken, -1 write error, -2 part of it was taken and then
 * nothing (the rest stays queued). */
int rtsp_outq_write_packet(rtsp_outq_t *q, int sock, int wait_ms, int tries, size_t *size);
/* Empties the wake descriptor. */
void rtsp_outq_clear_wake(rtsp_outq_t *q);

long long rtsp_now_ms(void);

#ifdef __cplusplus
}
#endif

#endif
