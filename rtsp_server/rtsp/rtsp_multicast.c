/* Multicast sessions that the application starts without an RTSP client.
 * They come with the multicast work; until then the calls report that no
 * session can be started, and SETUP answers multicast wishes with 503. */
#include "rtsp_int.h"

#include <errno.h>

#define QVP_EXPORT __attribute__((visibility("default")))

QVP_EXPORT int qvp_start_rtp_session(int channel, const struct sockaddr_in *pdest)
{
    qvp_url_data_t *d;
    if (qv_get_url(channel, NULL, &d) != 0 || !pdest) {
        errno = EINVAL;
        return -1;
    }
    if (d->rtp_video_id) {
        errno = EBUSY;
        return -1;
    }
    errno = ENOSYS;
    return -1;
}

QVP_EXPORT int qvp_stop_rtp_session(int channel)
{
    if (qv_get_url(channel, NULL, NULL) != 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}
