/* libFuzzer target: request texts through the receiver and the request
 * handler of a connection, with the server's channel table in place. The
 * connection is one end of a socket pair whose other end is drained. */
#include "rtsp_int.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Input source for the receiver: pos advances through data until it reaches size. */
struct feed {
    const uint8_t *data;
    size_t size, pos;
};

/* Reader given to rtsp_receiver_step: copies as many bytes as asked, cut to what is left, and
   returns 0 once the input is used up. */
static int feed_read(void *arg, char *buf, size_t size)
{
    struct feed *f = arg;
    if (f->pos >= f->size)
        return 0;
    if (size > f->size - f->pos)
        size = f->size - f->pos;
    memcpy(buf, f->data + f->pos, size);
    f->pos += size;
    return (int)size;
}

/* sv[1] is non-blocking, so the loop ends when the socket is empty instead of waiting for more. */
static void drain(int fd)
{
    char tmp[65536];
    while (read(fd, tmp, sizeof tmp) > 0) {
    }
}

/* Runs once before any input: two H.264 channels, the second also with AAC audio and ONVIF events,
   on a port from 40000 to 59999 chosen by process id. */
int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static char name0[] = "/Primary", name1[] = "/Secondary", plid[] = "42e01f", sprop[] = "Z0LgH9o=,aM48gA==";
    static qvp_rtsp_ch_params_t ch[2];
    for (int i = 0; i < 2; i++) {
        ch[i].name = i ? name1 : name0;
        ch[i].video_format = QV_VIDEO_H264;
        ch[i].h264_plid = plid;
        ch[i].h264_sprop = sprop;
    }
    ch[1].audio_format = QV_AUDIO_AAC;
    ch[1].event_enabled = QV_EVENT_ONVIF;
    qvp_rtsp_srv_params_t p = {0};
    p.channel_number = 2;
    p.channels = ch;
    p.rtsp_port = (uint16_t)(40000 + getpid() % 20000);
    /* the tables are built even when the listener cannot bind */
    qvp_rtsp_srv_init_ver(&p, 5);
    return 0;
}

/* Parameter reader: copies the line into resp, cut to *size, and stores the copied length back; a
   line starting with 'x' gives 999. */
static int get_par(int ch, const char *line, char *resp, size_t *size)
{
    size_t n = strlen(line);
    if (n > *size)
        n = *size;
    memcpy(resp, line, n);
    *size = n;
    return line[0] == 'x' ? 999 : 0;
}

/* Setter: a line starting with 'y' gives 458, any other gives 0. */
static int set_par(int ch, const char *line)
{
    return line[0] == 'y' ? 458 : 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 32 * 1024)
        return 0;
    qvp_rtsp_parameters_init(get_par, set_par);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    /* A 1 MiB send buffer on the connection end makes it less likely that a reply blocks before
       drain empties the other end. */
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    rtsp_session_list_item_t *it = calloc(1, sizeof *it);
    rtsp_conn_t *c = calloc(1, sizeof *c);
    it->s.interface_socket = sv[0];
    it->s.data_socket = -1;
    it->s.session_id = 1234;
    rtsp_outq_init(&it->s.outq, 0);
    c->item = it;
    c->s = &it->s;
    c->data_sock = sv[0];
    rtsp_receiver_init(&c->rx);
    struct feed f = {data, size, 0};
    /* The step bound ends the loop even if the receiver never finishes; 2 * size + 16 allows each
       byte two steps. */
    for (size_t steps = 0; steps < 2 * size + 16; steps++) {
        int r = rtsp_receiver_step(&c->rx, feed_read, &f, 1);
        if (r == RTSP_RX_ERROR)
            break;
        int leave = 0;
        if (r == RTSP_RX_REQUEST)
            leave = rtsp_handle_request(c, c->rx.buf, c->rx.received) != 0;
        else if (r == RTSP_RX_TOO_LONG)
            leave = rtsp_answer_too_long(c, c->rx.buf) != 0;
        /* After a request or a too-long answer the receiver starts over, so the next request is
           read from a clean state. */
        if (r != RTSP_RX_MORE)
            rtsp_receiver_init(&c->rx);
        /* Queued output goes to the socket and is drained every step, so the queue never waits for
           a reader. */
        rtsp_outq_write(&it->s.outq, sv[0], 0);
        drain(sv[1]);
        /* Stop when the handler asks to leave or the connection is closing. */
        if (leave || c->state == RTSP_conn_closing)
            break;
    }
    rtsp_conn_leave(c);
    close(sv[1]);
    return 0;
}
