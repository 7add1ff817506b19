/* MJPEG RTP packers (RFC 2435, payload type 26). Four variants for four
 * encoder families, chosen by the channel's jpeg_type and jpeg_quantization.
 * Every packet starts with the 8-byte main JPEG header; the variants with
 * in-band tables (Q 255) add the quantization table header to the first
 * packet, the type-65 variant a restart marker header to every packet. */
#define _GNU_SOURCE
#include "rtp_mjpeg.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#define MJPEG_MAX_FRAME 16777216u /* the fragment offset has 24 bits */
#define ASC885X_HEADER 589
#define DM36X_HEADER 613

int mjpeg_dimensions_valid(unsigned int width, unsigned int height)
{
    return width && height && width % 8 == 0 && height % 8 == 0 && width <= MJPEG_MAX_DIMENSION &&
           height <= MJPEG_MAX_DIMENSION;
}

static void add_table_bytes(mjpeg_info_t *info, const unsigned char *p, size_t n)
{
    size_t room = sizeof info->tables - info->n_tables_bytes;
    if (n > room)
        n = room;
    memcpy(info->tables + info->n_tables_bytes, p, n);
    info->n_tables_bytes += (unsigned)n;
}

void mjpeg_parse_header(const unsigned char *buf, size_t size, size_t limit, mjpeg_info_t *info)
{
    memset(info, 0, sizeof *info);
    info->sof_pos = info->scan_pos = -1;
    if (limit > size)
        limit = size;
    size_t i = 0;
    while (i + 2 <= limit) {
        if (buf[i] != 0xFF) {
            return; /* not at a marker: a layout we do not know */
        }
        unsigned char m = buf[i + 1];
        if (m == 0xFF) { /* fill byte */
            i++;
            continue;
        }
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) { /* no segment */
            i += 2;
            continue;
        }
        if (i + 4 > limit)
            return;
        size_t seglen = ((size_t)buf[i + 2] << 8) | buf[i + 3];
        if (seglen < 2 || i + 2 + seglen > limit)
            return;
        const unsigned char *seg = buf + i + 4;
        size_t body = seglen - 2;
        if (m == 0xDB) {
            /* one or more tables: Pq/Tq byte, then 64 (8-bit) or 128 bytes */
            size_t k = 0;
            while (k < body) {
                int precision = seg[k] >> 4;
                size_t tl = precision ? 128 : 64;
                if (k + 1 + tl > body)
                    break;
                if (precision == 0)
                    add_table_bytes(info, seg + k + 1, 64);
                k += 1 + tl;
            }
        } else if (m == 0xC0) {
            if (info->sof_pos < 0)
                info->sof_pos = (long)i;
        } else if (m == 0xDD) {
            if (body >= 2)
                info->dri = ((unsigned)seg[0] << 8) | seg[1];
        } else if (m == 0xDA) {
            info->scan_pos = (long)(i + 2 + seglen);
            return;
        } else if (m == 0xD9) {
            return;
        }
        i += 2 + seglen;
    }
}

/* The sending loop shared by all variants. hdr holds the first packet's
 * headers (first_len bytes); later packets carry its first later_len bytes. */
static int mjpeg_send_loop(rtp_media_t *media, unsigned char *hdr, size_t first_len, size_t later_len,
                           const unsigned char *data, size_t D, uint32_t time, unsigned int bit_rate, int key,
                           int report)
{
    size_t sent = 0, hl = first_len;
    while (sent < D) {
        int frag_type = 0;
        size_t n = rtp_calc_packet_size(D, sent, hl, &frag_type);
        if (n == 0)
            return -1;
        hdr[1] = (unsigned char)(sent >> 16);
        hdr[2] = (unsigned char)(sent >> 8);
        hdr[3] = (unsigned char)sent;
        struct iovec iov[2] = {{hdr, hl}, {(void *)(data + sent), n}};
        int r = rtp_send_packet(media, iov, 2, time, bit_rate, key != 0, frag_type);
        if (report ? r < 0 : r != 0) {
            if (report)
                fprintf(stderr, " error %d\n", r);
            return r;
        }
        sent += n;
        hl = later_len;
    }
    return 0;
}

static int mjpeg_prepare(qv_url_data_t *d, unsigned int size, unsigned char main_hdr[8], int q)
{
    if (size > MJPEG_MAX_FRAME)
        return -1;
    if (!mjpeg_dimensions_valid(d->jpeg_width, d->jpeg_height)) {
        errno = EINVAL;
        return -1;
    }
    main_hdr[0] = (unsigned char)d->jpeg_type_specific;
    main_hdr[1] = main_hdr[2] = main_hdr[3] = 0;
    main_hdr[4] = (unsigned char)d->jpeg_type;
    main_hdr[5] = (unsigned char)q;
    main_hdr[6] = (unsigned char)(d->jpeg_width / 8);
    main_hdr[7] = (unsigned char)(d->jpeg_height / 8);
    return 0;
}

/* Quantization table header after the main header: MBZ, precision, length
 * 128, then both tables; a single table stands for both. */
static void put_tables(unsigned char *q, const mjpeg_info_t *info)
{
    q[0] = 0;
    q[1] = 0;
    q[2] = 0;
    q[3] = 128;
    memset(q + 4, 0, 128);
    memcpy(q + 4, info->tables, info->n_tables_bytes);
    if (info->n_tables_bytes == 64)
        memcpy(q + 4 + 64, info->tables, 64);
}

int qv_send_mjpeg(rtsp_url_t *rtsp_url, qv_url_data_t *qv_url_data, const char *buff, unsigned int size, uint32_t time,
                  unsigned int bit_rate, int key_frame)
{
    unsigned char hdr[8];
    if (mjpeg_prepare(qv_url_data, size, hdr, (int)(qv_url_data->jpeg_quantization & 0xff)) != 0)
        return -1;
    return mjpeg_send_loop(&rtsp_url->media[0], hdr, 8, 8, (const unsigned char *)buff, size, time, bit_rate,
                           key_frame, 0);
}

/* Header with the tables in it; the scan data follows the SOS segment. The
 * encoder family writes a 589-byte header, but the start of the scan is taken
 * from the segments themselves so that a header of another length is never
 * cut into or sent as picture data. */
int qv_send_mjpeg_asc885x(rtsp_url_t *rtsp_url, qv_url_data_t *qv_url_data, const char *buff, unsigned int size,
                          uint32_t time, unsigned int bit_rate, int key_frame)
{
    (void)key_frame;
    unsigned char hdr[8 + 132];
    if (mjpeg_prepare(qv_url_data, size, hdr, (int)(qv_url_data->jpeg_quantization & 0xff)) != 0)
        return -1;
    const unsigned char *b = (const unsigned char *)buff;
    mjpeg_info_t info;
    mjpeg_parse_header(b, size, size, &info);
    if (info.scan_pos < 0) {
        if (size <= ASC885X_HEADER)
            return 0; /* nothing beyond the header */
        errno = EINVAL;
        return -1;
    }
    if ((size_t)info.scan_pos >= size)
        return 0;
    put_tables(hdr + 8, &info);
    return mjpeg_send_loop(&rtsp_url->media[0], hdr, sizeof hdr, 8, b + info.scan_pos, size - (size_t)info.scan_pos,
                           time, bit_rate, 1, 1);
}

/* Fixed 613-byte header with a DRI segment; the restart marker header goes
 * into every packet. */
int qv_send_mjpeg_dm36x(rtsp_url_t *rtsp_url, qv_url_data_t *qv_url_data, const char *buff, unsigned int size,
                        uint32_t time, unsigned int bit_rate, int key_frame)
{
    (void)key_frame;
    unsigned char hdr[8 + 4 + 132];
    if (mjpeg_prepare(qv_url_data, size, hdr, (int)(qv_url_data->jpeg_quantization & 0xff)) != 0)
        return -1;
    if (size <= DM36X_HEADER)
        return 0; /* checked before any fixed offset is read */
    const unsigned char *b = (const unsigned char *)buff;
    mjpeg_info_t info;
    mjpeg_parse_header(b, size, DM36X_HEADER, &info);
    hdr[8] = (unsigned char)(info.dri >> 8);
    hdr[9] = (unsigned char)info.dri;
    hdr[10] = 0xFF;
    hdr[11] = 0xFF;
    put_tables(hdr + 12, &info);
    return mjpeg_send_loop(&rtsp_url->media[0], hdr, sizeof hdr, 12, b + DM36X_HEADER, size - DM36X_HEADER, time,
                           bit_rate, 1, 1);
}

/* Tables from the DQT segments before SOF0; the payload starts at SOF0. */
int qv_send_mjpeg_amba(rtsp_url_t *rtsp_url, qv_url_data_t *qv_url_data, const char *buff, unsigned int size,
                       uint32_t time, unsigned int bit_rate, int key_frame)
{
    (void)key_frame;
    unsigned char hdr[8 + 132];
    if (mjpeg_prepare(qv_url_data, size, hdr, 255) != 0)
        return -1;
    const unsigned char *b = (const unsigned char *)buff;
    mjpeg_info_t info;
    mjpeg_parse_header(b, size, size, &info);
    size_t from = 0;
    if (info.sof_pos >= 0)
        from = (size_t)info.sof_pos;
    else
        info.n_tables_bytes = 0;
    put_tables(hdr + 8, &info);
    if (info.sof_pos < 0)
        memset(hdr + 12, 0, 128);
    if (from >= size)
        return 0;
    return mjpeg_send_loop(&rtsp_url->media[0], hdr, sizeof hdr, 8, b + from, size - from, time, bit_rate, 1, 1);
}

qv_send_fn mjpeg_select_packer(unsigned int jpeg_type, unsigned int jpeg_quantization)
{
    if (jpeg_type == 65)
        return qv_send_mjpeg_dm36x;
    if (jpeg_quantization == 255)
        return qv_send_mjpeg_asc885x;
    if (jpeg_quantization == 254)
        return qv_send_mjpeg_amba;
    return qv_send_mjpeg;
}
