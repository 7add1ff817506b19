/* MJPEG (RFC 2435) packers. */
#ifndef RTP_MJPEG_H
#define RTP_MJPEG_H

#include "rtsp_int.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MJPEG_MAX_DIMENSION 2040 /* the payload header carries width / 8 and height / 8 in one byte each */

typedef struct mjpeg_info_s {
    unsigned char tables[128]; /* table 0 then table 1 */
    unsigned int n_tables_bytes; /* 0, 64 or 128 */
    long sof_pos;  /* offset of the SOF0 marker, -1 when none */
    long scan_pos; /* first byte of the entropy-coded data, -1 when no SOS */
    unsigned int dri; /* restart interval, 0 when none */
} mjpeg_info_t;

/* Walks the marker segments of the first `limit` bytes of a JPEG picture
 * (never beyond `size`), collecting the 8-bit quantization tables (at most
 * 128 bytes), the SOF0 position, the restart interval and the start of the
 * scan data. Stops at SOS or at the first malformed segment. */
void mjpeg_parse_header(const unsigned char *buf, size_t size, size_t limit, mjpeg_info_t *info);

/* 1 when width and height can be described in an RFC 2435 header */
int mjpeg_dimensions_valid(unsigned int width, unsigned int height);

/* The packer for a channel's jpeg_type and jpeg_quantization. */
qv_send_fn mjpeg_select_packer(unsigned int jpeg_type, unsigned int jpeg_quantization);

int qv_send_mjpeg(rtsp_url_t *rtsp_url, qv_url_data_t *qv_url_data, const char *buff, unsigned int size, uint32_t time,
                  unsigned int bit_rate, int key_frame);
int qv_send_mjpeg_asc885x(rtsp_url_t *rtsp_url, qv_url_data_t *qv_url_data, const char *buff, unsigned int size,
                          uint32_t time, unsigned int bit_rate, int key_frame);
int qv_send_mjpeg_dm36x(rtsp_url_t *rtsp_url, qv_url_data_t *qv_url_data, const char *buff, unsigned int size,
                        uint32_t time, unsigned int bit_rate, int key_frame);
int qv_send_mjpeg_amba(rtsp_url_t *rtsp_url, qv_url_data_t *qv_url_data, const char *buff, unsigned int size,
                       uint32_t time, unsigned int bit_rate, int key_frame);

#ifdef __cplusplus
}
#endif

#endif
