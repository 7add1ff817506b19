/* libFuzzer target: the Transport header parser of SETUP. */
#include "rtsp_int.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16 * 1024)
        return 0;
    char *req = malloc(size + 1);
    if (!req)
        return 0;
    memcpy(req, data, size);
    req[size] = 0;
    rtsp_transport_t t;
    rtsp_parse_transport(req, &t);
    /* what the parser reports must be consistent with itself */
    if ((t.multicast || t.interleaved || t.client_port || t.other_unicast) && !t.present)
        __builtin_trap();
    if (t.interleaved && t.client_port)
        __builtin_trap();
    if (!t.has_b && t.b != 0)
        __builtin_trap();
    free(req);
    return 0;
}
