/* Exported interface of librtspsrv: the channel table, start and stop, channel
 * description changes, callback installers and their adapters. */
#define _GNU_SOURCE
#include "rtsp_int.h"
#include "rtp_mjpeg.h"

#include <dlfcn.h>
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Same default visibility as QVP_RTSP_API. Only functions marked with it are exported from the
   shared library. */
#define QVP_EXPORT __attribute__((visibility("default")))
#define LOG_NAME "QVP_RTSP"

/* rtsp_urls and qvp_url_data are parallel arrays: entry j of each describes channel j. Both are
   NULL and n_channels is 0 while the server is not set up. */
rtsp_url_t *rtsp_urls;
qvp_url_data_t *qvp_url_data;
int n_channels;
/* Set to rtsp_server_url_lookup by qvp_rtsp_srv_init_ver. */
rtsp_url_t *(*rtsp_url_lookup)(const char *request);
qvp_authentication_cb rtsp_auth_cb;
qvp_digest_authentication_cb rtsp_auth_digest_cb;
qvp_get_parameter_cb rtsp_get_par_cb;
qvp_set_parameter_cb rtsp_set_par_cb;
/* Set to 1 when the matching callback is installed, and never cleared in this file. */
int g_get_par_listed, g_set_par_listed;
int backchannel_support;
int (*rtsp_build_backchannel_sdp)(char *buf, size_t buf_size, int backchnl_support);
rtsp_session_event_fn rtsp_session_event_cb;
rtsp_session_statistics_fn rtsp_session_statistics_cb;
rtsp_session_finished_fn rtsp_session_finished_cb;
rtsp_server_started_fn rtsp_server_started_cb;

void rtsp_set_session_event_cb(rtsp_session_event_fn cb)
{
    /* The pointer is stored atomically with release order, so a thread loading it never sees a
       half-written pointer. The other three setters below work the same way. */
    __atomic_store_n(&rtsp_session_event_cb, cb, __ATOMIC_RELEASE);
}

void rtsp_set_session_statistics_cb(rtsp_session_statistics_fn cb)
{
    __atomic_store_n(&rtsp_session_statistics_cb, cb, __ATOMIC_RELEASE);
}

void rtsp_set_session_finished_cb(rtsp_session_finished_fn cb)
{
    __atomic_store_n(&rtsp_session_finished_cb, cb, __ATOMIC_RELEASE);
}

void rtsp_set_server_started_cb(rtsp_server_started_fn cb)
{
    __atomic_store_n(&rtsp_server_started_cb, cb, __ATOMIC_RELEASE);
}
int (*g_get_audio_sample_rate)(void);

static qvp_url_params_cb g_url_params_cb;
static int (*g_video_get_bitrate)(const int ch);
static int (*g_video_set_bitrate)(const int ch, int bitrate);
static HANDLE g_server_thread;
static rtsp_sockaddr_t g_listen_rtsp, g_listen_http;
static int g_have_http;
static int g_max_connections;
static int g_server_result;

/* Functions of the application's RTSP client library, bound by name for the
 * audio back-channel. A missing one means: no back-channel. */
static rtsp_client_lib_t g_client_lib;
qvp_recv_back_cb rtsp_recv_back_cb;

/* The table is filled by bind_client_library. Its fields stay NULL until that runs. */
const rtsp_client_lib_t *rtsp_client_lib(void)
{
    return &g_client_lib;
}

static void bind_client_library(void)
{
    /* With RTLD_DEFAULT, dlsym searches the process's global symbol scope. A function is found
       only if the client library is loaded there. */
    g_client_lib.RTPThread = dlsym(RTLD_DEFAULT, "RTPThread");
    g_client_lib.RTCPThread = dlsym(RTLD_DEFAULT, "RTCPThread");
    g_client_lib.BackRecvRTSPThread = dlsym(RTLD_DEFAULT, "BackRecvRTSPThread");
    g_client_lib.rtsp_debug = dlsym(RTLD_DEFAULT, "rtsp_debug");
    g_client_lib.sdp_desc_parse = dlsym(RTLD_DEFAULT, "sdp_desc_parse");
    g_client_lib.sdp_desc_free = dlsym(RTLD_DEFAULT, "sdp_desc_free");
    /* Set only when all six lookups succeeded. qvp_rtp_backchannel_init turns the back-channel off
       otherwise. */
    g_client_lib.all = g_client_lib.RTPThread && g_client_lib.RTCPThread && g_client_lib.BackRecvRTSPThread &&
                       g_client_lib.rtsp_debug && g_client_lib.sdp_desc_parse && g_client_lib.sdp_desc_free;
}

int qv_get_url(int ch, rtsp_url_t **url, qvp_url_data_t **data)
{
    /* Either output pointer may be NULL when the caller needs only the other one. */
    if (!rtsp_urls || ch < 0 || ch >= n_channels)
        return -1;
    if (url)
        *url = &rtsp_urls[ch];
    if (data)
        *data = &qvp_url_data[ch];
    return 0;
}

int rtsp_url_index(const rtsp_url_t *url)
{
    /* Recovers the channel from a table pointer by subtraction: &rtsp_urls[2] gives 2. Pointers
       outside the table give -1. */
    if (!url || !rtsp_urls || url < rtsp_urls || url >= rtsp_urls + n_channels)
        return -1;
    return (int)(url - rtsp_urls);
}

static int ctx_channel(void *ctx)
{
    /* Channel indexes are carried in context pointers through intptr_t casts at set-up, and are
       checked against the table here. */
    intptr_t ch = (intptr_t)ctx;
    return (ch >= 0 && ch < n_channels && rtsp_urls) ? (int)ch : -1;
}

/* ------------------------------------------------------------- adapters */

int rtsp_auth(rtsp_url_t *url, const char *user, const char *pass)
{
    /* Without a callback every login is accepted with 0. An unknown channel gives 500. Otherwise
       the callback's result is returned unchanged. */
    qvp_authentication_cb cb = rtsp_auth_cb;
    if (!cb)
        return 0;
    int ch = rtsp_url_index(url);
    if (ch < 0)
        return 500;
    return cb(ch, user, pass);
}

int rtsp_digest_auth(rtsp_url_t *url, const char *user, char *pass_out)
{
    int ch = rtsp_url_index(url);
    qvp_digest_authentication_cb cb = rtsp_auth_digest_cb;
    if (ch < 0 || !cb)
        return 500;
    /* The callback writes into this zeroed 64-byte buffer. The byte set at index 63 keeps it
       terminated, whatever the callback wrote. */
    char pass[64];
    memset(pass, 0, sizeof pass);
    cb(ch, user, pass);
    pass[63] = 0;
    /* Returns 200 when user and pass_out are both NULL and the callback left no password. Returns
       401 when either is still NULL. pass_out must hold 64 bytes. */
    if (!user && !pass_out && !pass[0])
        return 200;
    if (!user || !pass_out)
        return 401;
    snprintf(pass_out, 64, "%s", pass);
    return 200;
}

int get_rtsp_parameter(rtsp_url_t *url, const char *line, char *resp, size_t *size, int *status)
{
    /* On an unknown channel (status 500) or no callback (501), the returned size is 0. Otherwise
       the callback sets both the status and *size, and the size is also the return value. */
    int ch = rtsp_url_index(url);
    qvp_get_parameter_cb cb = rtsp_get_par_cb;
    if (ch < 0 || !cb) {
        *status = ch < 0 ? 500 : 501;
        *size = 0;
        return 0;
    }
    *status = cb(ch, line, resp, size);
    return (int)*size;
}

int set_rtsp_parameter(rtsp_url_t *url, const char *line)
{
    /* 500 for an unknown channel and 501 without a callback; otherwise the callback's result. */
    int ch = rtsp_url_index(url);
    qvp_set_parameter_cb cb = rtsp_set_par_cb;
    if (ch < 0)
        return 500;
    if (!cb)
        return 501;
    return cb(ch, line);
}

static void qvp_session_list_changed(const char *media_name, int n_session, void *ctx)
{
    /* A negative n_session is only passed on to the application and does not change the stored
       count. */
    int ch = ctx_channel(ctx);
    if (ch < 0)
        return;
    qvp_url_data_t *d = &qvp_url_data[ch];
    if (n_session >= 0) {
        __atomic_store_n(&d->common.n_session, n_session, __ATOMIC_SEQ_CST);
        /* When the video track's last session ends, the key-frame and timestamp bookkeeping is
           cleared so the next session starts fresh. */
        if (n_session == 0 && media_name && strcmp(media_name, "trackID=0") == 0) {
            d->common.last_rem_video_key_frame_pts = 0;
            d->common.last_used_video_key_frame_pts = 0;
            d->common.pts_shift = 0;
            d->common.key_frame_marked = 0;
        }
        /* Wakes a description change that waits for the channel to empty. */
        if (n_session == 0)
            SetEvent(d->common.ev);
    }
    if (d->session_list_changed)
        d->session_list_changed(ch, n_session, d->slc_ctx);
}

static int qvp_change_bit_rate(int bitrate, void *ctx)
{
    int ch = ctx_channel(ctx);
    if (ch < 0 || !g_video_set_bitrate)
        return 0;
    /* 0 asks for the midpoint of the configured limits. The sum is taken in 64 bits so two large
       limits cannot wrap. For example, max 4000000 and min 1000000 give 2500000. */
    if (bitrate == 0) {
        rtp_media_t *m = &qvp_url_data[ch].media[0];
        bitrate = (int)(((uint64_t)m->max_bit_rate + m->min_bit_rate) / 2);
    }
    return g_video_set_bitrate(ch, bitrate);
}

static int qvp_current_bit_rate(void *ctx)
{
    int ch = ctx_channel(ctx);
    /* 0 when the channel is unknown or no getter was installed. */
    if (ch < 0 || !g_video_get_bitrate)
        return 0;
    return g_video_get_bitrate(ch);
}

/* ------------------------------------------------------------ URL lookup */

rtsp_url_t *rtsp_server_url_lookup(const char *request)
{
    if (!request || !rtsp_urls)
        return NULL;
    const char *p = strstr(request, "rtsp://");
    if (!p)
        return NULL;
    p += 7;
    /* the path starts at the first "/" of the URL itself */
    const char *path = p;
    while (*path && *path != '/' && *path != ' ' && *path != '\t' && *path != '\r' && *path != '\n')
        path++;
    size_t len = 0;
    if (*path == '/')
        while (path[len] && !strchr(" ?\t\r\n", path[len]))
            len++;
    /* A path that matches no channel name exactly, or an absent path (length 0), selects channel
       0. Init rejects empty names. */
    int ch = 0;
    for (int i = 0; i < n_channels; i++) {
        const char *name = rtsp_urls[i].url;
        if (name && strlen(name) == len && memcmp(name, path, len) == 0) {
            ch = i;
            break;
        }
    }
    qvp_url_params_cb cb = g_url_params_cb;
    if (!cb)
        return &rtsp_urls[ch];
    /* The query handed to the application: the URL's text after its first
     * "?", up to the end of the URL, copied with a bound. */
    char query[1024];
    const char *q = NULL;
    const char *qm = strchr(path, '?');
    const char *eol = strpbrk(path, "\r\n");
    /* A "?" after the request line's end belongs to a later header and is ignored. The query stops
       at white space and is cut to 1023 characters. */
    if (qm && (!eol || qm < eol)) {
        size_t ql = strcspn(qm + 1, " \t\r\n");
        if (ql >= sizeof query)
            ql = sizeof query - 1;
        memcpy(query, qm + 1, ql);
        query[ql] = 0;
        q = query;
    }
    /* The application receives the matched channel in sel and may change it. It returns 0 or 200
       with an in-range sel to accept; anything else gives NULL. */
    int sel = ch;
    int r = cb(&sel, q);
    if ((r == 0 || r == 200) && sel >= 0 && sel < n_channels)
        return &rtsp_urls[sel];
    return NULL;
}

/* ------------------------------------------------------- channel set-up */

static char *dup_nonempty(const char *s)
{
    /* An empty string counts as absent, so it never replaces a stored value. */
    return (s && *s) ? strdup(s) : NULL;
}

static void take_destination(rtp_media_t *m, const struct sockaddr_storage *src)
{
    /* The whole destination is zeroed first. Copying sizeof(struct sockaddr_in6) bytes covers both
       an IPv4 and an IPv6 address from the union, and leaves the rest zero. */
    memset(&m->destination_, 0, sizeof m->destination_);
    /* only the size of a sockaddr_in6 is taken over */
    memcpy(&m->destination_, src, sizeof(struct sockaddr_in6));
}

/* Slot 0 is video, slot 1 audio and slot 2 event. A bad format or missing H.264 parameters sets
   the return to -1 but the other tracks are still configured. Invalid MJPEG dimensions return at
   once with EINVAL, leaving audio and event unchanged. */
static int qvp_apply_new_ch_params(int ch, const qvp_rtsp_ch_params_t *p)
{
    qvp_url_data_t *d = &qvp_url_data[ch];
    rtp_media_t *v = &d->media[0], *a = &d->media[1], *e = &d->media[2];
    int rc = 0;

    d->common.video_enabled = p->video_format;
    d->common.video_send = NULL;
    switch (p->video_format) {
    case QV_VIDEO_H264: {
        v->payload = 96;
        v->build_sdp = video_build_sdp_h264;
        v->async_buffer_size = 2u << 20;
        v->timescale = 90000;
        d->common.video_send = qv_send_h264;
        /* New values replace the stored ones only when non-empty, so a change without them keeps
           the previous strings. The error arises only when none are stored. */
        char *plid = dup_nonempty(p->h264_plid), *sprop = dup_nonempty(p->h264_sprop);
        if (plid) {
            free(d->common.h264_plid);
            d->common.h264_plid = plid;
        }
        if (sprop) {
            free(d->common.h264_sprop);
            d->common.h264_sprop = sprop;
        }
        if (!d->common.h264_plid || !d->common.h264_sprop) {
            __log_error(LOG_NAME, "QVP_RTSP channel %d: no H.264 parameters", ch);
            d->common.video_enabled = 0;
            d->common.video_send = NULL;
            rc = -1;
        }
        break;
    }
    case QV_VIDEO_MJPEG:
        v->payload = 26;
        v->build_sdp = video_build_sdp_mjpeg;
        v->timescale = 90000;
        v->async_buffer_size = 1u << 20;
        if (!mjpeg_dimensions_valid(p->jpeg_width, p->jpeg_height)) {
            __log_error(LOG_NAME, "QVP_RTSP channel %d: invalid MJPEG parameters", ch);
            d->common.video_enabled = 0;
            v->track_name = NULL;
            errno = EINVAL;
            return -1;
        }
        d->common.video_send = mjpeg_select_packer(p->jpeg_type, p->jpeg_quantization);
        d->common.jpeg_width = p->jpeg_width;
        d->common.jpeg_height = p->jpeg_height;
        d->common.jpeg_type = p->jpeg_type;
        d->common.jpeg_type_specific = p->jpeg_type_specific;
        d->common.jpeg_quantization = p->jpeg_quantization;
        break;
    case QV_VIDEO_NONE:
        d->common.video_enabled = 0;
        break;
    default:
        __log_error(LOG_NAME, "QVP_RTSP channel %d: invalid video format %d", ch, (int)p->video_format);
        d->common.video_enabled = 0;
        rc = -1;
        break;
    }
    if (d->common.video_enabled) {
        /* qvp_session_list_changed compares against this exact name to clear the video
           bookkeeping. */
        v->track_name = "trackID=0";
        take_destination(v, &p->video_storage);
        v->mcast_ttl = p->mcast_ttl;
        v->max_bit_rate = (uint32_t)p->video_max_bitrate;
        v->min_bit_rate = (uint32_t)p->video_min_bitrate;
    } else {
        v->track_name = NULL;
    }

    d->common.audio_enabled = p->audio_format;
    d->common.audio_send = NULL;
    switch (p->audio_format) {
    case QV_AUDIO_G711:
        a->payload = 0;
        a->timescale = 8000;
        a->build_sdp = audio_build_sdp_g711;
        a->async_buffer_size = 64u << 10;
        break;
    case QV_AUDIO_AAC:
        a->payload = 97;
        a->timescale = 32000;
        a->build_sdp = audio_build_sdp_aac;
        a->async_buffer_size = 64u << 10;
        d->common.audio_send = qv_send_aac;
        break;
    case QV_AUDIO_NONE:
        d->common.audio_enabled = 0;
        break;
    default:
        __log_error(LOG_NAME, "QVP_RTSP channel %d: invalid audio format %d", ch, (int)p->audio_format);
        d->common.audio_enabled = 0;
        rc = -1;
        break;
    }
    if (d->common.audio_enabled) {
        a->track_name = "trackID=1";
        take_destination(a, &p->audio_storage);
        a->mcast_ttl = p->mcast_ttl;
    } else {
        a->track_name = NULL;
    }

    d->common.event_enabled = p->event_enabled;
    switch (p->event_enabled) {
    case QV_EVENT_ONVIF:
        e->payload = 107;
        e->timescale = 90000;
        e->build_sdp = event_build_sdp_onvif;
        e->async_buffer_size = 16u << 10;
        break;
    case QV_EVENT_NONE:
        d->common.event_enabled = 0;
        break;
    default:
        __log_error(LOG_NAME, "QVP_RTSP channel %d: invalid event format %d", ch, (int)p->event_enabled);
        d->common.event_enabled = 0;
        rc = -1;
        break;
    }
    if (d->common.event_enabled) {
        e->track_name = "events";
        take_destination(e, &p->event_storage);
        e->mcast_ttl = p->mcast_ttl;
    } else {
        e->track_name = NULL;
    }

    for (int t = 0; t < RTSP_MAX_TRACKS; t++) {
        rtp_media_t *m = &d->media[t];
        /* Every track gets the channel as its context, but only a track with a name gets the
           callback. */
        m->session_list_changed = m->track_name ? qvp_session_list_changed : NULL;
        m->session_list_changed_ctx = (void *)(intptr_t)ch;
    }
    return rc;
}

static void free_tables(void)
{
    /* Also works on tables that were only partly built, because calloc zeroed every entry.
       free(NULL) does nothing, and an entry with no event is skipped, so the semaphore is not
       destroyed twice after the cleanup at the CreateEvent failure. */
    if (rtsp_urls)
        for (int j = 0; j < n_channels; j++)
            free(rtsp_urls[j].url);
    if (qvp_url_data) {
        for (int j = 0; j < n_channels; j++) {
            qvp_url_data_t *d = &qvp_url_data[j];
            free(d->common.h264_plid);
            free(d->common.h264_sprop);
            if (d->common.ev) {
                sem_destroy(&d->common.sm);
                CloseHandle(d->common.ev);
            }
        }
    }
    free(rtsp_urls);
    free(qvp_url_data);
    rtsp_urls = NULL;
    qvp_url_data = NULL;
    n_channels = 0;
    g_video_get_bitrate = NULL;
    g_video_set_bitrate = NULL;
}

static unsigned long qv_server_routine(void *arg)
{
    /* The server thread is never cancelled in the middle of its work: it
     * holds list semaphores at times. A stop request ends it instead. */
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    fprintf(stderr, "qv_server_routine()\n");
    /* The HTTP listener is passed only when an HTTP port was given. The result is kept in
       g_server_result, because the thread's own return value is always 0. */
    g_server_result = rtsp_server(&g_listen_rtsp, g_have_http ? &g_listen_http : NULL, g_max_connections);
    return 0;
}

QVP_EXPORT int qvp_rtsp_srv_init_ver(qvp_rtsp_srv_params_t *param, int ver)
{
    __log_info(LOG_NAME, "qvp_rtsp_srv_init(%d), ver %d", ver, QVP_RTSP_VERSION);
    if (!param) {
        errno = EINVAL;
        return -1;
    }
    g_get_audio_sample_rate = param->get_audio_sample_rate;
    /* The version must be exactly QVP_RTSP_VERSION. Note that the sample-rate callback above is
       stored even when this check fails. */
    if (ver != QVP_RTSP_VERSION || param->channel_number < 1 || !param->channels) {
        errno = EINVAL;
        return -1;
    }
    if (g_server_thread || rtsp_urls) {
        /* a running server must be stopped first */
        errno = EBUSY;
        return -1;
    }
    int n = param->channel_number;
    /* All channels are checked before anything is allocated, so a rejection leaves no state
       behind. */
    for (int j = 0; j < n; j++) {
        const qvp_rtsp_ch_params_t *c = &param->channels[j];
        if (!c->name || !c->name[0]) {
            __log_error(LOG_NAME, "QVP_RTSP channel %d: no name", j);
            errno = EINVAL;
            return -1;
        }
        if (c->video_format == QV_VIDEO_H264 &&
            (!c->h264_plid || !c->h264_plid[0] || !c->h264_sprop || !c->h264_sprop[0])) {
            __log_error(LOG_NAME, "QVP_RTSP channel %d: no H.264 parameters", j);
            errno = EINVAL;
            return -1;
        }
        if (c->video_format == QV_VIDEO_MJPEG && !mjpeg_dimensions_valid(c->jpeg_width, c->jpeg_height)) {
            __log_error(LOG_NAME, "QVP_RTSP channel %d: invalid MLPEG parameters", j);
            errno = EINVAL;
            return -1;
        }
    }
    rtsp_lists_init();
    static pthread_once_t bind_once = PTHREAD_ONCE_INIT;
    pthread_once(&bind_once, bind_client_library);
    Random(); /* seeds the generator before any other thread runs */

    /* n + 1 entries are allocated, and the last one stays zeroed. */
    rtsp_urls = calloc((size_t)n + 1, sizeof *rtsp_urls);
    qvp_url_data = calloc((size_t)n + 1, sizeof *qvp_url_data);
    if (!rtsp_urls || !qvp_url_data) {
        free(rtsp_urls);
        free(qvp_url_data);
        rtsp_urls = NULL;
        qvp_url_data = NULL;
        errno = ENOMEM;
        return -1;
    }
    n_channels = n;
    time_t now = time(NULL);
    for (int j = 0; j < n; j++) {
        rtsp_url_t *u = &rtsp_urls[j];
        qvp_url_data_t *d = &qvp_url_data[j];
        u->url = strdup(param->channels[j].name);
        if (!u->url) {
            int e = errno;
            free_tables();
            errno = e;
            return -1;
        }
        u->sdp_sess_desc = rtsp_sdp_session_template;
        /* Each channel gets a random id, and its version is the start time in seconds. */
        u->id = Random();
        u->version = (int)now;
        u->media = d->media;
        u->build_sdp_ctx = (void *)(intptr_t)j;
        u->media_count = RTSP_MAX_TRACKS;
        sem_init(&d->common.sm, 0, 1);
        char evname[64];
        /* The event is named after the channel path, cut to 63 characters. */
        snprintf(evname, sizeof evname, "%s", u->url);
        d->common.ev = CreateEvent(NULL, 1, 0, evname);
        if (!d->common.ev) {
            sem_destroy(&d->common.sm);
            free_tables();
            errno = ENOMEM;
            return -1;
        }
        d->session_list_changed = param->session_list_changed;
        d->slc_ctx = param->session_list_changed_ctx;
        for (int t = 0; t < RTSP_MAX_TRACKS; t++) {
            d->media[t].build_sdp_ctx = (void *)(intptr_t)j;
            d->media[t].track_type = (media_type_t)t;
        }
        /* Both bit-rate adapters share the same bit_rate_ctx, namely the channel index. */
        if (param->video_set_bitrate) {
            d->media[0].change_bit_rate = qvp_change_bit_rate;
            d->media[0].bit_rate_ctx = (void *)(intptr_t)j;
        }
        if (param->video_get_bitrate) {
            d->media[0].current_bit_rate = qvp_current_bit_rate;
            d->media[0].bit_rate_ctx = (void *)(intptr_t)j;
        }
        if (qvp_apply_new_ch_params(j, &param->channels[j]) != 0) {
            /* Any failing channel frees every table built so far. errno keeps the failure's value,
               or EINVAL when none was set. */
            int e = errno ? errno : EINVAL;
            free_tables();
            errno = e;
            return -1;
        }
        d->rtp_video_id = d->rtp_audio_id = d->rtp_event_id = 0;
    }
    /* Stored only after every channel is built. Until then the adapters return 0. */
    g_video_get_bitrate = param->video_get_bitrate;
    g_video_set_bitrate = param->video_set_bitrate;

    memset(&g_listen_rtsp, 0, sizeof g_listen_rtsp);
    /* Listens on the IPv6 any-address, on port 554 unless another is given. The scope id is the
       index of "eth0", or 0 when there is no such interface. The HTTP listener copies this with
       its own port. */
    g_listen_rtsp.sa6.sin6_family = AF_INET6;
    g_listen_rtsp.sa6.sin6_addr = in6addr_any;
    g_listen_rtsp.sa6.sin6_port = htons(param->rtsp_port ? param->rtsp_port : 554);
    g_listen_rtsp.sa6.sin6_scope_id = if_nametoindex("eth0");
    g_have_http = param->http_port != 0;
    g_listen_http = g_listen_rtsp;
    g_listen_http.sa6.sin6_port = htons(param->http_port);
    g_max_connections = param->max_connections ? (int)param->max_connections : 2;
    rtsp_url_lookup = rtsp_server_url_lookup;

    int tid = 0;
    rtsp_server_prepare();
    g_server_thread = rtsp_create_thread(NULL, qv_server_routine, &tid, RTSP_THR_COMMON);
    if (!g_server_thread)
        return -1;
    /* up to 10 s for the listener; a listener that gave up ends the wait */
    for (int i = 0; i < 1000 && !rtsp_get_state(); i++) {
        if (WaitForSingleObject(g_server_thread, 10) == 1)
            break;
    }
    /* Cleared on every start, so qvp_rtp_backchannel_init must be called after init for the
       back-channel to be on. */
    backchannel_support = 0;
    return rtsp_get_state() ? 0 : -1;
}

QVP_EXPORT int qvp_rtsp_srv_term2(int timeout)
{
    /* timeout is in seconds. A positive value waits that long. 0 returns -1 right after asking the
       server to stop, keeping the thread handle and the tables. A negative value waits -timeout
       seconds and then tries to terminate the thread. */
    if (!g_server_thread)
        return 0;
    rtsp_stop_server_ex(timeout);
    int ended;
    if (timeout > 0) {
        ended = WaitForSingleObject(g_server_thread, timeout * 1000) == 1;
    } else if (timeout == 0) {
        return -1;
    } else {
        ended = WaitForSingleObject(g_server_thread, -timeout * 1000) == 1;
        if (!ended)
            ended = TerminateThread(g_server_thread) == 1 || WaitForSingleObject(g_server_thread, 0) == 1;
    }
    if (!ended)
        return -1;
    /* The tables are freed only once no connection thread can still read
     * them: connection threads leave within about half a second of a stop. */
    for (int i = 0; i < 300 && (get_thread_counter(RTSP_THR_SRV) > 0 || get_thread_counter(RTSP_THR_COMMON) > 0);
         i++)
        Sleep(10);
    if (get_thread_counter(RTSP_THR_SRV) > 0 || get_thread_counter(RTSP_THR_COMMON) > 0) {
        __log_error(LOG_NAME, "qvp_rtsp_srv_term: connection threads still running; tables kept");
        return -1;
    }
    CloseHandle(g_server_thread);
    g_server_thread = NULL;
    free_tables();
    return 0;
}

QVP_EXPORT int qvp_rtsp_srv_term(int timeout)
{
    /* A timeout of 0 becomes -1: wait one second, then force the thread to end. */
    return qvp_rtsp_srv_term2(timeout == 0 ? -1 : timeout);
}

QVP_EXPORT int qvp_change_ch_params(const int ch_in, const qvp_rtsp_ch_params_t *params, const int wait, int timeout)
{
    int ch = ch_in;
    if (!params) {
        errno = EINVAL;
        __log_error(LOG_NAME, "qvp_change_ch_params ( ch %i ): invalid parameters", ch);
        return -1;
    }
    if (!rtsp_urls) {
        errno = EPERM;
        __log_error(LOG_NAME, "qvp_change_ch_params ( ch %i ): invalid parameters", ch);
        return -1;
    }
    /* A negative channel selects the channel whose path equals params->name. */
    if (ch < 0) {
        ch = -1;
        for (int j = 0; j < n_channels && params->name; j++)
            if (strcmp(rtsp_urls[j].url, params->name) == 0) {
                ch = j;
                break;
            }
    }
    if (ch < 0 || ch >= n_channels) {
        errno = EINVAL;
        __log_error(LOG_NAME, "qvp_change_ch_params ( ch %i ): invalid parameters", ch_in);
        return -1;
    }
    qvp_url_data_t *d = &qvp_url_data[ch];
    rtp_media_t *v = &d->media[0];
    /* With wait, a second change on the channel blocks on the semaphore. The video track's
       disabled flag is then raised, and the new description is applied after the session count
       reaches 0, after timeout seconds or after a failed wait. Every one of these paths returns 0. */
    if (wait) {
        int r;
        /* sem_wait is retried when a signal interrupts it. */
        while ((r = sem_wait(&d->common.sm)) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            __log_error(LOG_NAME, "qvp_change_ch_params ( ch %i ): can't lock channel description", ch);
            return -1;
        }
        /* The event is cleared before the flag is raised, so an older signal cannot end the wait
           early. The loop also rechecks the count. */
        ResetEvent(d->common.ev);
        __atomic_store_n(&v->disabled, 1, __ATOMIC_SEQ_CST);
        /* Playing connections of the channel close on seeing the flag; the
         * session count reaching 0 signals the event. */
        unsigned long start = timeGetTime();
        long limit = (long)timeout * 1000;
        while (__atomic_load_n(&d->common.n_session, __ATOMIC_SEQ_CST) > 0) {
            /* The unsigned difference of timeGetTime values stays correct across its wrap. */
            long left = limit - (long)(timeGetTime() - start);
            if (left <= 0) {
                errno = ETIMEDOUT;
                __log_error(LOG_NAME, "qvp_change_ch_params ( ch %i ): wait timeout (%i seconds)", ch, timeout);
                break;
            }
            int w = WaitForSingleObject(d->common.ev, (int)left);
            if (w < 0) {
                __log_error(LOG_NAME, "qvp_change_ch_params ( ch %i ): waiting failed", ch);
                break;
            }
            ResetEvent(d->common.ev);
        }
        qvp_apply_new_ch_params(ch, params);
        __atomic_store_n(&v->disabled, 0, __ATOMIC_SEQ_CST);
        sem_post(&d->common.sm);
        return 0;
    }
    /* Without wait, the change fails at once when another change holds the channel. It fails with
       EAGAIN when any session is open, clearing the flag again first. */
    if (sem_trywait(&d->common.sm) != 0) {
        __log_error(LOG_NAME, "qvp_change_ch_params ( ch %i ): can't lock channel description", ch);
        return -1;
    }
    __atomic_store_n(&v->disabled, 1, __ATOMIC_SEQ_CST);
    int ns = __atomic_load_n(&d->common.n_session, __ATOMIC_SEQ_CST);
    if (ns > 0) {
        errno = EAGAIN;
        __log_error(LOG_NAME, "qvp_change_ch_params ( ch %i ):  n_session %i,  wait 0:  cancelled", ch, ns);
        __atomic_store_n(&v->disabled, 0, __ATOMIC_SEQ_CST);
        sem_post(&d->common.sm);
        return -1;
    }
    qvp_apply_new_ch_params(ch, params);
    __atomic_store_n(&v->disabled, 0, __ATOMIC_SEQ_CST);
    sem_post(&d->common.sm);
    return 0;
}

QVP_EXPORT void qvp_rtsp_url_params_init(qvp_url_params_cb url_params)
{
    /* This and the installers below are plain stores, unlike the atomic setters above. */
    g_url_params_cb = url_params;
}

QVP_EXPORT void qvp_rtsp_authentication_init(qvp_authentication_cb auth)
{
    rtsp_auth_cb = auth;
}

QVP_EXPORT void qvp_rtsp_digest_authentication_init(qvp_digest_authentication_cb digest_auth)
{
    rtsp_auth_digest_cb = digest_auth;
}

QVP_EXPORT void qvp_rtsp_parameters_init(qvp_get_parameter_cb get_parameter, qvp_set_parameter_cb set_parameter)
{
    rtsp_get_par_cb = get_parameter;
    rtsp_set_par_cb = set_parameter;
    /* The listed flags stay 1 even if NULL is installed later. */
    if (get_parameter)
        g_get_par_listed = 1;
    if (set_parameter)
        g_set_par_listed = 1;
}

QVP_EXPORT void qvp_rtp_backchannel_init(qvp_recv_back_cb recv_back, int backchannel_formats)
{
    static pthread_once_t bind_once = PTHREAD_ONCE_INIT;
    /* This pthread_once is separate from the one in init, so the client library may be looked up
       twice. Both lookups resolve the same names. */
    pthread_once(&bind_once, bind_client_library);
    __atomic_store_n(&rtsp_recv_back_cb, recv_back, __ATOMIC_RELEASE);
    /* The back-channel needs every function of the client library; without
     * them it stays off and clients asking for it get 551. */
    if (!g_client_lib.all) {
        __log_warning(LOG_NAME, "back-channel: RTSP client library not present; back-channel off");
        backchannel_support = 0;
        return;
    }
    rtsp_build_backchannel_sdp = build_sdp_backchannel;
    /* Only bits 0 and 4 of backchannel_formats are kept. */
    backchannel_support = backchannel_formats & 0x11;
}

QVP_EXPORT int qvp_rtsp_rtp_send(const int ch, const int media_type, char *buff, int size, uint32_t time,
                                 const unsigned long bit_rate, const int key_frame)
{
    rtsp_url_t *u;
    qvp_url_data_t *d;
    /* Frames for an unknown channel are dropped with 0. So are frames arriving while the channel
       has no session and its rtp_video_id is 0. */
    if (qv_get_url(ch, &u, &d) != 0)
        return 0;
    if (__atomic_load_n(&d->common.n_session, __ATOMIC_RELAXED) <= 0 && d->rtp_video_id == 0)
        return 0;
    return qv_rtsp_rtp_send2(u, &d->common, media_type, buff, size, time, bit_rate, key_frame);
}

QVP_EXPORT int qvp_set_frame_search_limit(int ch, size_t max_size, unsigned int max_frames)
{
    qvp_url_data_t *d;
    if (qv_get_url(ch, NULL, &d) != 0) {
        errno = EINVAL;
        return -1;
    }
    /* Stored as given, without checks. */
    d->common.search_max_size = max_size;
    d->common.search_max_frames = max_frames;
    return 0;
}

QVP_EXPORT int qvp_get_frame_search_limit(int ch, size_t *max_size, unsigned int *max_frames)
{
    qvp_url_data_t *d;
    if (qv_get_url(ch, NULL, &d) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (max_size)
        *max_size = d->common.search_max_size;
    if (max_frames)
        *max_frames = d->common.search_max_frames;
    return 0;
}

QVP_EXPORT void qvp_set_rtsp_tcp_mode(int copy)
{
    /* This function and the two below only forward to the server core. */
    rtsp_send_set_tcp_mode(copy);
}

QVP_EXPORT int rtsp_get_client_addr_list(char *poData)
{
    return rtsp_sessions_list_info(poData);
}

QVP_EXPORT int qvp_rtsp_end_user_sessions(const char *user)
{
    return rtsp_sessions_end_user(user);
}
