/* libFuzzer target: the H.264 packer on arbitrary frames, with the frame
 * search limits taken from the first input bytes. */
#include "rtsp_int.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static rtp_media_t media[3];
    static rtsp_url_t url = {.media = media, .media_count = 3};
    static qv_url_data_t d;
    if (size < 3 || size > 256 * 1024)
        return 0;
    rtsp_lists_init();
    media[0].payload = 96;
    d.search_max_size = data[0] < 128 ? 0 : (size_t)data[0] * 16;
    d.search_max_frames = data[1] < 200 ? 0 : data[1] - 199u;
    /* a private copy, so reads past the frame are caught */
    char *frame = malloc(size - 2);
    if (!frame)
        return 0;
    memcpy(frame, data + 2, size - 2);
    qv_send_h264(&url, &d, frame, (unsigned)(size - 2), 0, 1000, 1);
    qv_send_aac(&url, &d, frame, (unsigned)(size - 2), 0, 1000, 1);
    free(frame);
    return 0;
}
