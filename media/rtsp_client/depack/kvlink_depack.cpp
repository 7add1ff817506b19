// Dispatcher of the RTP depacketisers and their log sink.
#include "kvlink_depack_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{
int default_log(int level, const char *fmt, ...)
{
    // The default sink prints levels 0 to 3 only; higher levels return 0 without printing.
    if (level > 3)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    std::fputs("kvlink library: ", stderr);
    int n = std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}

kvlink_depack_log_fn g_log = default_log;
} // namespace

void kvlink_depack_set_logger(kvlink_depack_log_fn fn)
{
    // A null sink restores the default, so g_log is never null.
    g_log = fn ? fn : default_log;
}

int kvlink_depack_detail::log(int level, const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    // The message is formatted here, cut to 511 characters, and passed on as the argument of "%s",
    // so a custom sink never reads its text as a format.
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    return g_log(level, "%s", line);
}

int rtp_make_frame(kvlink_depack_t *d, const char *packet, int packet_len, int header_len, const char *header)
{
    if (!d || !packet || header_len < 0 || packet_len <= header_len)
        return 0;
    const char *payload = packet + header_len;
    int len = packet_len - header_len;
    // The marker is the top bit of the second RTP header byte; without a header it counts as 0.
    int marker = header ? (static_cast<unsigned char>(header[1]) >> 7) : 0;
    switch (d->sub_type) {
    // These payloads are used as whole frames and copied unchanged; they are dropped when they
    // exceed buff.
    case KVLINK_SUB_MP4V_ES:
    case KVLINK_SUB_L16:
    case KVLINK_SUB_PCMA:
    case KVLINK_SUB_PCMU_WB:
        if (static_cast<size_t>(len) > d->buff_size) {
            kvlink_depack_detail::log(3, "ERROR: payload size is too big %d:%zu\n", len, d->buff_size);
            return 0;
        }
        std::memcpy(d->buff, payload, static_cast<size_t>(len));
        return len;
    case KVLINK_SUB_H264:
        return h264_make_frame(d, payload, static_cast<unsigned>(len));
    case KVLINK_SUB_MPEG4_GENERIC:
        return kvlink_depack_detail::aac_collect(d, payload, len, marker);
    case KVLINK_SUB_MP4A_LATM:
        return aacp_make_frame(d, payload, len);
    case KVLINK_SUB_H263_1998:
        return h263_make_frame(d, payload, len);
    case KVLINK_SUB_AMR:
        return amr_make_frame(d, payload, len);
    // QCELP, EVRC, MJPEG and the -1 set when the session has no stream all yield no frame.
    default:
        return 0;
    }
}
