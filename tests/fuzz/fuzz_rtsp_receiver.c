/* libFuzzer target: the request receiver of an RTSP connection. The same
 * input is fed once in the largest pieces the receiver asks for and once one
 * byte per read with "would block" between the bytes; both must yield the
 * same requests and interleaved packets in the same order. */
#include "rtsp_int.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct feed {
    const uint8_t *data;
    size_t size, pos;
    int bytewise, starve;
};

static int feed_read(void *arg, char *buf, size_t size)
{
    struct feed *f = arg;
    if (f->pos >= f->size)
        return 0;
    if (f->bytewise) {
        f->starve = !f->starve;
        if (f->starve)
            return -2;
        size = 1;
    }
    if (size > f->size - f->pos)
        size = f->size - f->pos;
    memcpy(buf, f->data + f->pos, size);
    f->pos += size;
    return (int)size;
}

/* events as a running hash: kind, channel, length and content */
static uint64_t run(const uint8_t *data, size_t size, int bytewise, unsigned *events)
{
    static rtsp_recv_param_t rx;
    struct feed f = {data, size, 0, bytewise, 0};
    uint64_t h = 1469598103934665603ULL;
    rtsp_receiver_init(&rx);
    *events = 0;
    for (size_t steps = 0; steps < 4 * size + 64; steps++) {
        int r = rtsp_receiver_step(&rx, feed_read, &f, 1);
        if (r == RTSP_RX_ERROR)
            break;
        if (r == RTSP_RX_MORE)
            continue;
        if (rx.received >= sizeof rx.buf)
            __builtin_trap();
        uint64_t parts[3] = {(uint64_t)r, (uint64_t)rx.channel * (r == RTSP_RX_PACKET), rx.received};
        for (int i = 0; i < 3; i++)
            h = (h ^ parts[i]) * 1099511628211ULL;
        size_t n = r == RTSP_RX_TOO_LONG ? strlen(rx.buf) : rx.received;
        for (size_t i = 0; i < n; i++)
            h = (h ^ (uint8_t)rx.buf[i]) * 1099511628211ULL;
        if (r == RTSP_RX_REQUEST) {
            char esc[512];
            escape_string(rx.buf, (int)rx.received, esc, sizeof esc);
            rtsp_transport_t t;
            rtsp_parse_transport(rx.buf, &t);
        }
        (*events)++;
        rtsp_receiver_init(&rx);
    }
    return h;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    unsigned e1, e2;
    uint64_t a = run(data, size, 0, &e1);
    uint64_t b = run(data, size, 1, &e2);
    if (a != b || e1 != e2)
        __builtin_trap();
    return 0;
}
