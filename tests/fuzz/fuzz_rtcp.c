/* libFuzzer target: RTCP compound packets through the parser of an RTP
 * session whose member list and report callback are live. */
#include "rtcp.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static int reports;

static void on_rr(rtp_session_list_item_t *rtp_s, source_item_t *m, rtcp_cnv_rr_t *rr, struct timeval now,
                  rtsp_srv_session_t *s)
{
    (void)rtp_s, (void)m, (void)now, (void)s;
    reports += rr->fraction;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static rtp_session_list_item_t si;
    static int once;
    if (!once) {
        mt_init(&si.session.src_mutex);
        once = 1;
    }
    rtcp_clean_stat(&si.session, "video for 127.0.0.1:5000", on_rr);
    memcpy(&si.session.ssrc, "\x11\x22\x33\x44", 4);
    uint8_t *copy = malloc(size ? size : 1);
    memcpy(copy, data, size);
    rtcp_parse(&si, NULL, copy, (unsigned)size);
    free(copy);
    rtcp_clean_stat(&si.session, NULL, NULL); /* frees the members */
    return 0;
}
