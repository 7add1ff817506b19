// libFuzzer target: session descriptions through the RTSP client library's SDP
// parser, then a deep copy and the free of both.
#include "kvlink.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    psdp_desc_t d = sdp_desc_parse(text);
    if (d) {
        if (d->stream_count > KVLINK_MAX_STREAMS)
            abort();
        for (int i = 0; i < d->stream_count; i++)
            if (!d->stream[i] || d->stream[i]->config_size < 0)
                abort();
        psdp_desc_t c = sdp_desc_dup(d);
        sdp_desc_free(c);
    }
    sdp_desc_free(d);
    // one media section on its own, as the back-channel parses it
    char *cursor = text;
    sdp_stream_free(sdp_parse_stream(&cursor));
    free(text);
    return 0;
}
