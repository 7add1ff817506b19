/* ONVIF audio back-channel: a client that requires it sets up a receive-only
 * audio track and sends RTP audio to the camera, over UDP or interleaved in
 * its RTSP connection. The payloads are taken apart by the application's RTSP
 * client library, whose records this file fills and whose receive threads it
 * starts; each audio frame goes to the application's receiver callback. */
#define _GNU_SOURCE
#include "kvlink.h"
#include "rtsp_int.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#define BCH_LOCAL_PORT 2000
#define BCH_THREAD_WAIT_MS 10000
/* stream status of the client library: bound, stopped (playing is -14) */
#define BCH_STATUS_BOUND (-12)
#define BCH_STATUS_STOPPED (-13)

typedef unsigned long (*bch_thread_fn)(void *);
typedef int (*bch_debug_fn)(int level, const char *fmt, ...);
typedef psdp_desc_t (*bch_sdp_parse_fn)(char *text);
typedef void (*bch_sdp_free_fn)(psdp_desc_t desc);

static void bch_log(int level, const char *what, const char *arg)
{
    const rtsp_client_lib_t *lib = rtsp_client_lib();
    if (lib->rtsp_debug)
        ((bch_debug_fn)lib->rtsp_debug)(level, what, arg);
}

/* The data callback of the client library: one received audio frame. */
static int BCHPacketReceived(void *inst, void *user_data, psdp_stream_t media, char *pbdata, int sdata,
                             unsigned int timestamp, unsigned long long ntp, int deltats, int bHaveRTCP,
                             unsigned long dwFlags, int pack_number)
{
    (void)user_data, (void)ntp, (void)deltats, (void)bHaveRTCP, (void)dwFlags, (void)pack_number;
    const rtsp_client_t *client = inst;
    qvp_recv_back_cb cb = __atomic_load_n(&rtsp_recv_back_cb, __ATOMIC_ACQUIRE);
    if (!cb || !client)
        return 0;
    return cb(0, client->server_name, pbdata, sdata, timestamp, media ? media->sub_type : -1);
}

/* Builds the client record that the client library's threads work on, from a copy of param and the
   SDP text sdp. Returns NULL with *res -4 when an allocation fails. client->status is still zero
   from calloc when *res is set, so success reports 0. describe may come back NULL, and later code
   checks for that. */
void *rtsp_create_backchannel(rtsp_param_t *param, int *res, char *sdp)
{
    rtsp_client_t *client = calloc(1, sizeof *client);
    if (!client) {
        *res = -4;
        return NULL;
    }
    client->in_param = *param;
    /* A zero or negative timeout falls back to 10; rtsp_configure_backchannel passes 5. */
    if (client->in_param.connection_timeout <= 0)
        client->in_param.connection_timeout = 10;
    client->cseq = 0;
    client->redirect_count = 0;
    /* -1 marks the record as having no TCP socket of its own. */
    client->sock_tcp = -1;
    client->server_name = strdup(param->url);
    if (!client->server_name) {
        free(client);
        *res = -4;
        return NULL;
    }
    /* These sections and events are released by rtsp_unbind_backchannel, or by
       rtsp_backchannel_release when binding never succeeded. */
    InitializeCriticalSection(&client->cs_recv);
    InitializeCriticalSection(&client->cs_send);
    InitializeCriticalSection(&client->cs_request);
    client->hEventResp = CreateEvent(NULL, 1, 0, NULL);
    client->hEventResp2 = CreateEvent(NULL, 1, 0, NULL);
    client->describe = ((bch_sdp_parse_fn)rtsp_client_lib()->sdp_desc_parse)(sdp);
    *res = client->status;
    return client;
}

/* The client's address as an IPv4 address: dotted text, or an IPv6 text of
 * a mapped IPv4 address. 0, or -1 for an IPv6 peer. */
static int bch_ipv4(const char *text, struct in_addr *out)
{
    if (strncasecmp(text, "::ffff:", 7) == 0)
        text += 7;
    return inet_pton(AF_INET, text, out) == 1 ? 0 : -1;
}

/* Creates the session the library's receive threads get as their argument. UDP opens an RTP/RTCP
   socket pair and starts two threads; TCP starts one record reader fed by
   rstp_backchannel_process. Returns client->hEventRecv, which only the TCP branch creates, so a
   UDP bind returns NULL. On failure it returns NULL with *session NULL, which
   rtsp_configure_backchannel checks. */
HANDLE rtsp_bind_backchannel(void *inst, prtsp_stream_param_t psparam, PSTM *session, uint32_t ssrc, void *back)
{
    rtsp_client_t *client = inst;
    rtsp_backchannel_t *bch = back;
    const rtsp_client_lib_t *lib = rtsp_client_lib();
    *session = NULL;
    rtsp_session_t *st = calloc(1, sizeof *st);
    if (!st)
        return NULL;
    st->discontinuity = 0;
    st->packet = 0;
    st->sock_dat = st->sock_rtcp = -1;
    if (psparam->mode == mode_RTP_AVP) {
        struct sockaddr_in want;
        memset(&want, 0, sizeof want);
        want.sin_family = AF_INET;
        want.sin_port = htons((uint16_t)psparam->client_port);
        char err[128] = "";
        int sr = -1, sc = -1;
        int port = rtp_sock_open_rtp_pair(&sr, &sc, 0, &want, err, sizeof err);
        /* A non-positive port means no pair could be opened; only st is freed here. */
        if (port <= 0) {
            bch_log(0, "error: Sending SETUP to %s failed to find port\n", client->server_name);
            free(st);
            return NULL;
        }
        st->destination.sin_family = AF_INET;
        /* remote_rtcp_port is already in network order (htons in rtsp_setup_backchannel), so it is
           only cast. */
        st->destination.sin_port = (in_port_t)bch->remote_rtcp_port;
        /* the client library takes datagrams from this address only */
        if (bch_ipv4(bch->remote_ip, &st->destination.sin_addr) != 0) {
            close(sr);
            close(sc);
            free(st);
            return NULL;
        }
        /* The port actually bound is written back, and the SETUP answer reports it as server_port. */
        psparam->client_port = port;
        st->sock_dat = sr;
        st->sock_rtcp = sc;
        int rcvbuf = 65536;
        /* A failed receive-buffer resize is only logged, with errno in hex; the bind goes on. */
        if (setsockopt(sr, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
            char num[16];
            snprintf(num, sizeof num, "%x", errno);
            bch_log(0, "error: [rtsp_bind_stream] setsockopt (%s)\n", num);
        }
    }
    /* The SSRC drawn at SETUP is the camera's own (named in the answer to a
     * UDP SETUP, in none over TCP); the client's packets carry the client's
     * SSRC, which the reader learns from the first packet. */
    (void)ssrc;
    st->translator.ssrc = 0;
    st->stream_param = *psparam;
    /* Takes the first stream of the SDP that rtsp_setup_backchannel built. This is NULL when
       parsing failed or found no stream, and BCHPacketReceived then passes -1 as the type. */
    st->stream = client->describe && client->describe->stream_count > 0 ? client->describe->stream[0] : NULL;
    st->owner = client;
    st->DataRecv = psparam->data_recv;
    st->started = 1;
    st->status = BCH_STATUS_BOUND;
    int tid = 0;
    if (psparam->mode == mode_RTP_AVP) {
        /* tid is reused for both threads and its values are not kept. */
        st->hDatRcv = rtsp_create_thread(st, (bch_thread_fn)lib->RTPThread, &tid, RTSP_THR_CLNT);
        st->hRtcp = rtsp_create_thread(st, (bch_thread_fn)lib->RTCPThread, &tid, RTSP_THR_CLNT);
    } else if (!client->hRtsp) {
        /* Manual-reset event, signalled after each appended record and by rtsp_unbind_backchannel
           to wake the reader. */
        client->hEventRecv = CreateEvent(NULL, 1, 0, NULL);
        st->hDatRcv = rtsp_create_thread(st, (bch_thread_fn)lib->BackRecvRTSPThread, &tid, RTSP_THR_CLNT);
        /* RTCP uses the next channel: interleaved=3 gives RTP on 3 and RTCP on 4. */
        st->rtp_chnl = (uint8_t)psparam->interleaved;
        st->rtcp_chnl = (uint8_t)(psparam->interleaved + 1);
        psparam->interleaved = st->rtp_chnl;
        char num[16];
        snprintf(num, sizeof num, "%d", psparam->interleaved);
        bch_log(0, "server %s\n", num);
    }
    *session = st;
    return client->hEventRecv;
}

/* Resets the NTP timing fields and publishes the playing status with a sequentially consistent
   store. ptime is ignored; a NULL client or session gives -1. */
int rtsp_play_backchannel(void *inst, void *pstr, struct rtsp_time_s *ptime)
{
    (void)ptime;
    rtsp_session_t *st = pstr;
    if (!inst || !st)
        return -1;
    st->ntp_time = 0;
    st->translator.LastNtpTime = 0;
    __atomic_store_n(&st->status, KVLINK_STATUS_PLAYING, __ATOMIC_SEQ_CST);
    return 0;
}

/* Waits up to BCH_THREAD_WAIT_MS for the thread, then terminates it. The handle is cleared, so a
   second call on it does nothing. */
static void bch_end_thread(HANDLE *h, const char *what)
{
    if (!*h)
        return;
    if (rtsp_thread_wait_exit(*h, BCH_THREAD_WAIT_MS) != 0)
        TerminateThread(*h);
    if (!CloseHandle(*h))
        bch_log(3, "%s", what);
    *h = NULL;
}

/* The session is marked stopped and bContinue cleared, and the reader is woken, before the threads
   are joined. Only after that are the sections, events, sockets and records freed, since the
   threads hold st and reach client through it. */
int rtsp_unbind_backchannel(void *inst, void *session)
{
    rtsp_client_t *client = inst;
    rtsp_session_t *st = session;
    if (!client || !st)
        return -2;
    __atomic_store_n(&st->status, BCH_STATUS_STOPPED, __ATOMIC_SEQ_CST);
    __atomic_store_n(&st->started, 0, __ATOMIC_SEQ_CST);
    client->bContinue = 0;
    if (client->hEventRecv)
        SetEvent(client->hEventRecv); /* the record reader need not wait out its second */
    bch_end_thread(&st->hDatRcv, "Can't free RTP thread resources");
    bch_end_thread(&st->hRtcp, "Can't free RTCP thread resources");
    /* hRtsp is not started in this file; bch_end_thread skips it while it is NULL. */
    bch_end_thread(&client->hRtsp, "Can't free RTSP thread resources");
    DeleteCriticalSection(&client->cs_recv);
    DeleteCriticalSection(&client->cs_send);
    DeleteCriticalSection(&client->cs_request);
    if ((client->hEventResp && !CloseHandle(client->hEventResp)) ||
        (client->hEventResp2 && !CloseHandle(client->hEventResp2)))
        bch_log(3, "rtsp_term(%s): Can't free event resources", client->server_name);
    if (client->hEventRecv)
        CloseHandle(client->hEventRecv);
    free(client->server_name);
    if (st->sock_dat >= 0)
        close(st->sock_dat);
    if (st->sock_rtcp >= 0)
        close(st->sock_rtcp);
    /* The SDP description is freed by the library that parsed it. */
    if (client->describe)
        ((bch_sdp_free_fn)rtsp_client_lib()->sdp_desc_free)(client->describe);
    free(st);
    free(client);
    return 0;
}

/* Appends one record under cs_recv, the section shared with the library's reader. The record is a
   two-byte head, then the length low byte first, then the payload: size 300 writes 0x2C, 0x01.
   Always returns 0, and a negative size is ignored. */
int rstp_backchannel_process(void *session, char *buff, int size, HANDLE event)
{
    rtsp_session_t *st = session;
    if (!st || !st->owner || size < 0)
        return 0;
    rtsp_client_t *client = st->owner;
    int dropped = 0;
    EnterCriticalSection(&client->cs_recv);
    /* On overflow the whole buffer is discarded, including records not yet read, and no event is
       signalled. */
    if (client->m_buffer_len + size + 4 > KVLINK_RESP_BUFFER_SIZE) {
        memset(client->m_resp_buffer, 0, sizeof client->m_resp_buffer);
        client->m_buffer_len = 0;
        dropped = 1;
    } else {
        unsigned char *p = (unsigned char *)client->m_resp_buffer + client->m_buffer_len;
        p[0] = 0xA6; /* the head of one record for the client library's reader */
        p[1] = 0x6A;
        p[2] = (unsigned char)(size & 0xFF);
        p[3] = (unsigned char)((size >> 8) & 0xFF);
        memcpy(p + 4, buff, (size_t)size);
        client->m_buffer_len += size + 4;
    }
    LeaveCriticalSection(&client->cs_recv);
    if (!dropped && event)
        SetEvent(event);
    return 0;
}

/* Creates and binds the back-channel for url, the client's address. Mode 0 is UDP and any other
   value is TCP. On failure client_session may be left set; rtsp_setup_backchannel then calls
   rtsp_backchannel_release, which frees it. */
int rtsp_configure_backchannel(void *inst, char *url, int mode)
{
    rtsp_backchannel_t *bch = inst;
    rtsp_param_t param;
    memset(&param, 0, sizeof param);
    snprintf(param.url, sizeof param.url, "%s", url);
    param.trans_mode = 0;
    param.connection_mode = mode;
    param.connection_timeout = 5;
    int res = 0;
    bch->client_session = rtsp_create_backchannel(&param, &res, bch->sdp);
    if (res != 0 || !bch->client_session)
        return -1;
    rtsp_stream_param_t sp;
    memset(&sp, 0, sizeof sp);
    sp.mode = mode ? mode_RTP_TCP : mode_RTP_AVP;
    sp.client_port = BCH_LOCAL_PORT;
    /* In UDP mode interleaved is set to 1, but only the TCP branch of rtsp_bind_backchannel reads
       it. */
    sp.interleaved = mode ? bch->tcp_chnl_num : 1;
    sp.data_recv = BCHPacketReceived;
    bch->hEventRecv = rtsp_bind_backchannel(bch->client_session, &sp, (PSTM *)&bch->backchannel_stream, bch->ssrc, bch);
    if (!bch->backchannel_stream)
        return -1;
    /* Only UDP has a port; bind replaced sp.client_port with the bound one. */
    if (mode == 0)
        bch->port_udp = sp.client_port;
    bch->id = Random();
    return 0;
}

/* Ends a configured back-channel (TEARDOWN, or the connection's end). */
void rtsp_backchannel_release(rtsp_srv_session_t *s)
{
    rtsp_backchannel_t *bch = &s->backchannel_params;
    /* rtsp_unbind_backchannel frees the client as well, so the branch below runs only when binding
       failed. */
    if (bch->backchannel_stream) {
        rtsp_unbind_backchannel(bch->client_session, bch->backchannel_stream);
    } else if (bch->client_session) {
        /* a configuration that failed half-way: the client record alone */
        rtsp_client_t *client = bch->client_session;
        DeleteCriticalSection(&client->cs_recv);
        DeleteCriticalSection(&client->cs_send);
        DeleteCriticalSection(&client->cs_request);
        if (client->hEventResp)
            CloseHandle(client->hEventResp);
        if (client->hEventResp2)
            CloseHandle(client->hEventResp2);
        if (client->describe)
            ((bch_sdp_free_fn)rtsp_client_lib()->sdp_desc_free)(client->describe);
        free(client->server_name);
        free(client);
    }
    /* Clearing these fields lets rtsp_backchannel_configured report false. backchannel_init is
       cleared too, so rtsp_setup_backchannel ignores later SETUPs unless something sets it again. */
    bch->client_session = NULL;
    bch->backchannel_stream = NULL;
    bch->hEventRecv = NULL;
    s->backchannel_init = 0;
    s->recv_backchannel_started = 0;
}

/* True only after a successful bind. */
int rtsp_backchannel_configured(const rtsp_srv_session_t *s)
{
    return s->backchannel_params.backchannel_stream != NULL;
}

/* The back-channel step of SETUP: configures the back-channel when the
 * request names an "audioback" control and writes the answer. 0 with
 * *sendsize > 0 when it answered; *sendsize 0 when the request is not the
 * back-channel's. */
int rtsp_setup_backchannel(const char *req, rtsp_srv_session_t *s, int Seq, char *response, size_t resp_size,
                           int *sendsize)
{
    *sendsize = 0;
    /* Without backchannel_init no SETUP is treated as the back-channel's. */
    if (!s->backchannel_init)
        return 0;
    /* Only the request line is searched; "audioback" appearing in a later header does not count. */
    const char *line_end = req + strcspn(req, "\r\n");
    const char *ab = strstr(req, "audioback");
    if (!ab || ab > line_end)
        return 0;
    rtsp_backchannel_t *bch = &s->backchannel_params;
    int n;
    /* A second back-channel SETUP on the connection is refused with 455. */
    if (bch->client_session) {
        /* one back-channel per connection */
        n = snprintf(response, resp_size,
                     "RTSP/1.0 455 Method Not Valid In This State\r\nCSeq: %d\r\nSession: %d\r\n\r\n", Seq,
                     s->session_id);
        *sendsize = n > 0 && (size_t)n < resp_size ? n : 0;
        return 0;
    }
    /* "audiobackAAC" selects 0x01 for the SDP builder; any other "audioback" control selects 0x10. */
    build_sdp_backchannel(bch->sdp, sizeof bch->sdp, strncmp(ab, "audiobackAAC", 12) == 0 ? 0x01 : 0x10);
    rtsp_transport_t tr;
    rtsp_parse_transport(req, &tr);
    /* Two Random values are combined into the SSRC, which only the UDP answer reports. */
    bch->ssrc = (uint32_t)Random() ^ ((uint32_t)Random() << 16);
    snprintf(bch->remote_ip, sizeof bch->remote_ip, "%s", s->remote_ip);
    /* UDP needs client_port and no interleaved. Any interleaved value means TCP, even when
       client_port is also given. */
    const int udp = tr.present && tr.client_port && !tr.interleaved;
    const int tcp = tr.present && tr.interleaved;
    /* Without a second number, b is a+1: client_port=5000 gives 5000-5001. */
    const long b = tr.has_b ? tr.b : tr.a + 1;
    /* Ports must be 1..65535 and channels 0..255. interleaved=254-255 passes, but interleaved=255
       alone makes b 256 and gets 400. */
    const long max = udp ? 65535 : 255;
    const long min = udp ? 1 : 0;
    if ((!udp && !tcp) || tr.a < min || tr.a > max || b < min || b > max) {
        n = snprintf(response, resp_size, "RTSP/1.0 400 Bad Request\r\nCSeq: %d\r\nSession: %d\r\n\r\n", Seq,
                     s->session_id);
    } else {
        /* The RTCP port b is stored in network order for the sin_port in rtsp_bind_backchannel. */
        if (udp)
            bch->remote_rtcp_port = htons((uint16_t)b);
        else
            bch->tcp_chnl_num = (int)tr.a;
        /* After a failed configuration everything is released and backchannel_init restored, so
           the client may send SETUP again. */
        if (rtsp_configure_backchannel(bch, s->remote_ip, udp ? 0 : 1) != 0) {
            rtsp_backchannel_release(s);
            s->backchannel_init = 1;
            n = snprintf(response, resp_size, "RTSP/1.0 500 Internal Server Error\r\nCSeq: %d\r\nSession: %d\r\n\r\n",
                         Seq, s->session_id);
        } else if (udp) {
            n = snprintf(response, resp_size,
                         "RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %d\r\nTransport: "
                         "RTP/AVP;unicast;server_port=%u-%u;client_port=%u-%u;ssrc=%08x\r\n\r\n",
                         Seq, s->session_id, (unsigned)bch->port_udp, (unsigned)bch->port_udp + 1, (unsigned)tr.a,
                         (unsigned)b, bch->ssrc);
        } else {
            n = snprintf(response, resp_size,
                         "RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %d\r\nTransport: "
                         "RTP/AVP/TCP;unicast;interleaved=%u-%u\r\n\r\n",
                         Seq, s->session_id, (unsigned)tr.a, (unsigned)b);
        }
    }
    *sendsize = n > 0 && (size_t)n < resp_size ? n : 0;
    return 0;
}

/* Interleaved data of the connection on the back-channel's channel: 1 when
 * it was taken. */
int rtsp_backchannel_packet(rtsp_srv_session_t *s, int channel, char *data, size_t len)
{
    rtsp_backchannel_t *bch = &s->backchannel_params;
    /* hEventRecv exists only for a TCP bind, so a UDP back-channel takes no interleaved data here. */
    if (!bch->backchannel_stream || bch->hEventRecv == NULL)
        return 0;
    if (channel == bch->tcp_chnl_num) {
        /* A payload over 0xFFFF does not fit the record's 16-bit length. It is dropped but still
           reported as taken. */
        if (len <= 0xFFFF)
            rstp_backchannel_process(bch->backchannel_stream, data, (int)len, bch->hEventRecv);
        return 1;
    }
    /* the client's reports on the back-channel's RTCP channel carry nothing
     * the camera uses */
    return channel == bch->tcp_chnl_num + 1;
}
