/* H.264 (RFC 6184, packetization mode 1) and AAC-hbr (RFC 3640) packers. */
#define _GNU_SOURCE
#include "rtsp_int.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#define H264_GROUP_LIMIT 1399 /* bytes of a STAP-A group, units counted with 4-byte start codes */
#define H264_SINGLE_LIMIT 1405 /* a unit up to this size (with start code) goes out whole */
#define H264_FU_CHUNK 1400
/* A STAP-A of n units needs 1 + 2n pieces, and a packet takes at most 30. */
#define H264_STAP_MAX_UNITS ((RTP_MAX_PIECES - 1) / 2)

/* -1 until the environment variable has been read once; then 0 or 1 for the life of the process. */
static int dummy_fua = -1;

typedef struct {
    const unsigned char *nal; /* header byte */
    size_t len;               /* header byte and body, without start code */
} h264_unit_t;

/* Position of the next start code (00 00 01, or 00 00 00 01) at or after
 * `from`; *begin is its first byte and the return value the byte after it,
 * or 0 when there is none before `end`. */
static size_t next_start_code(const unsigned char *b, size_t from, size_t end, size_t floor, size_t *begin)
{
    /* A byte above 1 at i + 2 rules out a start code beginning at i, i + 1 or i + 2, so the scan
       jumps three bytes ahead. */
    for (size_t i = from; i + 3 <= end; i++) {
        if (b[i + 2] > 1) {
            i += 2; /* no start code can cover this byte */
            continue;
        }
        /* The zero before the code is taken as part of a four-byte code only when it lies past
           floor, so the last byte of the previous unit is kept. */
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            *begin = (i > floor && b[i - 1] == 0) ? i - 1 : i;
            return i + 3;
        }
    }
    return 0;
}

/* The records as bytes, bit by bit (never by the compiler's bit-field layout). */
static unsigned char nal_hdr_byte(const nal_unit_hdr_t *h)
{
    return (unsigned char)((h->zero << 7) | (h->nalidc << 5) | h->unittype);
}

static unsigned char fu_hdr_byte(const fu_header_t *h)
{
    return (unsigned char)((h->start << 7) | (h->end << 6) | (h->reserved << 5) | h->unittype);
}

static void pack_info_init(h264_pack_info_t *info, unsigned char nal_hdr)
{
    memset(info, 0, sizeof *info);
    /* Bytes 0 to 3 hold a four-byte start code and byte 4 the unit's header byte, which
       send_fu_paket reads back. */
    memcpy(info->startcode, "\0\0\0\1", 4);
    info->startcode[4] = (char)nal_hdr;
}

/* Sends one unit's body, header byte excluded, as FU-A fragments; the indicator keeps the unit's
   NRI with type 28 and each FU header carries the unit's own type. */
void send_fu_paket(rtp_media_t *media, h264_pack_info_t *info, const char *begin, int lData, uint32_t time,
                   const unsigned long bit_rate, const int key_frame, int frag_type, int frag_count)
{
    if (lData <= 0)
        return;
    const unsigned char nal_hdr = (unsigned char)info->startcode[4];
    info->paket_type.zero = 0;
    info->paket_type.nalidc = (nal_hdr >> 5) & 3;
    info->paket_type.unittype = 28;
    const size_t len = (size_t)lData;
    const int first_unit = frag_type == 0, last_unit = frag_type >= frag_count - 1;
    size_t sent = 0;
    info->start_bit = 1;
    while (sent < len) {
        size_t rem = len - sent, frag;
        /* Units of 2 to 2,799 bytes split into two halves; longer ones go in 1,400-byte chunks
           until the rest is at most 2,799 and is halved: 3,000 bytes go as 1,400, 800 and 800. */
        if (info->start_bit && len <= 2799 && len > 1)
            frag = len / 2;
        else if (rem > H264_FU_CHUNK)
            frag = rem > 2799 ? H264_FU_CHUNK : rem / 2;
        else
            frag = rem;
        info->end_bit = sent + frag >= len;
        info->fuhdr.start = info->start_bit;
        info->fuhdr.end = info->end_bit;
        info->fuhdr.reserved = 0;
        info->fuhdr.unittype = nal_hdr & 0x1f;
        unsigned char fu[2] = {nal_hdr_byte(&info->paket_type), fu_hdr_byte(&info->fuhdr)};
        struct iovec iov[2] = {{fu, 2}, {(void *)(begin + sent), frag}};
        /* Bit 2 is set unless this packet begins the frame, bit 1 unless it ends it. */
        int ft = ((info->start_bit && first_unit) ? 0 : 2) | ((info->end_bit && last_unit) ? 0 : 1);
        rtp_send_packet(media, iov, 2, time, bit_rate, key_frame != 0, ft);
        sent += frag;
        info->start_bit = 0;
    }
}

/* Sends units [g, g + n) of the frame's `count` units. */
static void send_group(rtp_media_t *media, const h264_unit_t *u, size_t n, uint32_t time, unsigned long bit_rate,
                       int key_frame, size_t g, size_t count)
{
    int ft = (g == 0 ? 0 : 2) | (g + n >= count ? 0 : 1);
    /* A STAP-A takes the highest NRI of its units. */
    if (n >= 2) {
        h264_pack_info_t info;
        pack_info_init(&info, 0);
        info.paket_type.unittype = 24;
        for (size_t i = 0; i < n; i++)
            if (((u[i].nal[0] >> 5) & 3) > info.paket_type.nalidc)
                info.paket_type.nalidc = (u[i].nal[0] >> 5) & 3;
        unsigned char stap = nal_hdr_byte(&info.paket_type);
        /* The length fields live here until the packet is sent, since the pieces point into this
           array. */
        unsigned char lens[H264_STAP_MAX_UNITS][2];
        struct iovec iov[RTP_MAX_PIECES];
        size_t k = 0;
        iov[k].iov_base = &stap;
        iov[k++].iov_len = 1;
        for (size_t i = 0; i < n; i++) {
            lens[i][0] = (unsigned char)(u[i].len >> 8);
            lens[i][1] = (unsigned char)(u[i].len & 0xff);
            iov[k].iov_base = lens[i];
            iov[k++].iov_len = 2;
            iov[k].iov_base = (void *)u[i].nal;
            iov[k++].iov_len = u[i].len;
        }
        rtp_send_packet(media, iov, k, time, bit_rate, key_frame != 0, ft);
        return;
    }
    /* A single unit that fits goes out as it is, its header byte included. */
    if (u[0].len + 4 <= H264_SINGLE_LIMIT) {
        struct iovec iov = {(void *)u[0].nal, u[0].len};
        rtp_send_packet(media, &iov, 1, time, bit_rate, key_frame != 0, ft);
        return;
    }
    h264_pack_info_t info;
    pack_info_init(&info, u[0].nal[0]);
    send_fu_paket(media, &info, (const char *)u[0].nal + 1, (int)(u[0].len - 1), time, bit_rate, key_frame, (int)g,
                  (int)count);
}

/* Splits an Annex B frame into units, groups small neighbours into STAP-A packets and sends larger
   units whole or as FU-A. */
int qv_send_h264(rtsp_url_t *rtsp_url, qv_url_data_t *qv_url_data, const char *buff, unsigned int size, uint32_t time,
                 unsigned int bit_rate, int key_frame)
{
    if (size <= 4 || !buff || !rtsp_url)
        return -1;
    rtp_media_t *media = &rtsp_url->media[0];
    const unsigned char *b = (const unsigned char *)buff;
    /* Concurrent first calls may each read the variable, but they store the same value. */
    int dummy = __atomic_load_n(&dummy_fua, __ATOMIC_RELAXED);
    if (dummy < 0) {
        const char *env = getenv("QVP_H264_DUMMY_FUA");
        dummy = (env && *env) ? 1 : 0;
        __atomic_store_n(&dummy_fua, dummy, __ATOMIC_RELAXED);
    }
    if (dummy == 1) {
        h264_pack_info_t info;
        pack_info_init(&info, 0);
        /* With the variable set, the whole buffer, its first byte skipped, goes out as one FU-A
           run with no start-code search. */
        send_fu_paket(media, &info, buff + 1, (int)(size - 1), time, bit_rate, key_frame, 0, 1);
        return 0;
    }
    size_t max_size = qv_url_data ? qv_url_data->search_max_size : 0;
    unsigned max_units = qv_url_data ? qv_url_data->search_max_frames : 0;

    size_t begin0 = 0;
    size_t scan_end = size;
    if (max_size && max_size + 3 < scan_end)
        scan_end = max_size + 3; /* a start code must begin within the first max_size bytes */
    size_t pos = next_start_code(b, 0, scan_end, 0, &begin0);
    /* A start code at the very end leaves no unit. */
    if (!pos || pos >= size)
        return -1;

    /* Up to 64 units stay on the stack; beyond that the array doubles on the heap. */
    h264_unit_t stack_units[64];
    h264_unit_t *units = stack_units;
    size_t cap = 64, n = 0;
    size_t limit_end = max_size ? begin0 + max_size : size; /* the unit search stops here */
    if (limit_end > size)
        limit_end = size;
    while (pos) {
        size_t nb = 0;
        size_t next = 0;
        /* With a unit limit, no start code is searched after the last allowed unit, so it runs to
           the end of the frame. */
        int last = max_units && n + 1 >= max_units;
        if (!last)
            next = next_start_code(b, pos, limit_end, pos, &nb);
        size_t end = next ? nb : size;
        /* Start codes with nothing between them yield no unit. */
        if (end > pos) {
            if (n == cap) {
                size_t ncap = cap * 2;
                h264_unit_t *nu = malloc(ncap * sizeof *nu);
                if (!nu)
                    break; /* the units found so far still go out */
                memcpy(nu, units, n * sizeof *nu);
                if (units != stack_units)
                    free(units);
                units = nu;
                cap = ncap;
            }
            units[n].nal = b + pos;
            units[n].len = end - pos;
            n++;
        }
        if (!next)
            break;
        pos = next;
        if (pos >= size)
            break;
    }
    if (n == 0) {
        if (units != stack_units)
            free(units);
        return -1;
    }
    /* With the search limit, the rest of the frame travels in the last unit. */
    units[n - 1].len = size - (size_t)(units[n - 1].nal - b);

    size_t g = 0;
    while (g < n) {
        /* Each unit counts 4 bytes more than its length: units of 600, 500 and 400 give 604 + 504
           = 1,108, and adding 404 would pass 1,399, so two go together. */
        size_t gn = 1, gsize = units[g].len + 4;
        while (g + gn < n && gn < H264_STAP_MAX_UNITS && gsize + units[g + gn].len + 4 <= H264_GROUP_LIMIT) {
            gsize += units[g + gn].len + 4;
            gn++;
        }
        send_group(media, &units[g], gn, time, bit_rate, key_frame, g, n);
        g += gn;
    }
    if (units != stack_units)
        free(units);
    return 0;
}

int qv_send_aac(rtsp_url_t *rtsp_url, qv_url_data_t *qv_url_data, const char *buff, unsigned int size, uint32_t time,
                unsigned int bit_rate, int key_frame)
{
    if (!rtsp_url || !buff || size <= 7) {
        errno = EINVAL;
        return -1;
    }
    unsigned L = size - 7;
    /* The access-unit size field has 13 bits. */
    if (L > 0x1fff) {
        errno = EMSGSIZE;
        return -1;
    }
    /* AU-headers-length of 16 bits, then a 13-bit size and a 3-bit index of 0: 300 bytes give
       2,400, so 0x09 and 0x60. */
    unsigned char au[4] = {0x00, 0x10, (unsigned char)((L << 3) >> 8), (unsigned char)((L << 3) & 0xff)};
    struct iovec iov[2] = {{au, 4}, {(void *)(buff + 7), L}};
    return rtp_send_packet(&rtsp_url->media[1], iov, 2, time, bit_rate, key_frame != 0, 0);
}
