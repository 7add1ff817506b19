/* SDP descriptions of the channels: the DESCRIBE answer and the multicast
 * session description. */
#define _GNU_SOURCE
#include "rtsp_int.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

/* Gives qvp_get_session_sdp default symbol visibility, so it stays exported from a shared object
   whose other symbols are hidden. */
#define QVP_EXPORT __attribute__((visibility("default")))

/* Session part of a DESCRIBE answer, with three conversions: two integers, then an address string,
   in the order the origin line takes them. The connection line always names the unspecified
   address, and origin_family may turn the origin's IP4 into IP6. */
const char rtsp_sdp_session_template[] = "v=0\r\no=- %i %i IN IP4 %s\r\ns= RTSP server\r\ni=audio video live media "
                                         "server\r\na=type:broadcast\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";
/* The connection line names the group of the running session; an IPv4
 * group carries its TTL (RFC 4566 5.7: receivers need it), an IPv6 group is
 * written as such. */
static const char mcast_session_template[] = "v=0\r\no=%s %i %i IN IP4 %s\r\ns=RTSP Server\r\ni=audio video live "
                                             "media server\r\na=type:broadcast\r\nc=IN %s %s%s\r\nt=0 0\r\n";

/* A rate's position in this table is the index aac_config folds into its config value; a rate not
   listed here gets index 13. */
static const int aac_rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

/* Resolves the channel number carried in ctx and takes that channel's semaphore, retrying a
   sem_wait cut short by a signal. On success the caller holds the semaphore and must sem_post it.
   Returns the channel number, or -1 when qv_get_url fails, and then nothing is held. */
static int lock_channel(void *ctx, qvp_url_data_t **d)
{
    intptr_t ch = (intptr_t)ctx;
    if (qv_get_url((int)ch, NULL, d) != 0)
        return -1;
    while (sem_wait(&(*d)->common.sm) != 0 && errno == EINTR) {
    }
    return (int)ch;
}

/* Returns what snprintf returns: the full length even when buf was too small, so callers must
   compare it with buf_size. Returns -1 when buf is NULL or the channel is unknown. A missing
   profile or parameter-set string leaves its fmtp value empty. */
int video_build_sdp_h264(char *buf, size_t buf_size, void *ctx, int port)
{
    qvp_url_data_t *d;
    if (!buf || lock_channel(ctx, &d) < 0)
        return -1;
    /* Track 0 holds the video; without a configured name the control attribute falls back to
       trackID=0. */
    const char *ctl = d->media[0].track_name ? d->media[0].track_name : "trackID=0";
    int n = snprintf(buf, buf_size,
                     "m=video %d RTP/AVP 96\r\ni=Video channel in H264 VBR format\r\na=mpeg4-esid:201\r\n"
                     "a=control:%s\r\na=rtpmap:96 H264/90000\r\n"
                     "a=fmtp:96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s\r\n",
                     port, ctl, d->common.h264_plid ? d->common.h264_plid : "",
                     d->common.h264_sprop ? d->common.h264_sprop : "");
    sem_post(&d->common.sm);
    return n;
}

int video_build_sdp_mjpeg(char *buf, size_t buf_size, void *ctx, int port)
{
    qvp_url_data_t *d;
    if (!buf || lock_channel(ctx, &d) < 0)
        return -1;
    const char *ctl = d->media[0].track_name ? d->media[0].track_name : "trackID=0";
    int n = snprintf(buf, buf_size, "m=video %d RTP/AVP 26\r\ni=Video channel in MJPEG format\r\na=control:%s\r\n",
                     port, ctl);
    sem_post(&d->common.sm);
    return n;
}

int audio_build_sdp_g711(char *buf, size_t buf_size, void *ctx, int port)
{
    qvp_url_data_t *d;
    if (!buf || lock_channel(ctx, &d) < 0)
        return -1;
    /* Track 1 holds the audio; its control falls back to trackID=1. */
    const char *ctl = d->media[1].track_name ? d->media[1].track_name : "trackID=1";
    int n = snprintf(buf, buf_size,
                     "m=audio %d RTP/AVP 0\r\ni=Audio channel in standard mu-Low (G711) format\r\na=control:%s\r\n",
                     port, ctl);
    sem_post(&d->common.sm);
    return n;
}

/* The value is the base 0x1010 plus the rate's table index shifted left by 7 bits. 48000 is index
   3, giving 0x1010 + 384 = 0x1190; 44100 is index 4, giving 0x1210. A rate not in the table runs i
   up to 13 and yields 0x1690. */
static unsigned short aac_config(int rate)
{
    int i = 0;
    while (i < 13 && aac_rates[i] != rate)
        i++;
    return (unsigned short)(0x1010 + i * 128);
}

int audio_build_sdp_aac(char *buf, size_t buf_size, void *ctx, int port)
{
    qvp_url_data_t *d;
    if (!buf || lock_channel(ctx, &d) < 0)
        return -1;
    rtp_media_t *a = &d->media[1];
    /* A positive rate from the callback is stored into the track's timescale while the channel
       lock is held. The rtpmap rate, the config value and every later user of the timescale then
       agree; without a callback the stored timescale stands. */
    int (*rate_cb)(void) = g_get_audio_sample_rate;
    if (rate_cb) {
        int r = rate_cb();
        if (r > 0)
            a->timescale = (uint32_t)r;
    }
    const char *ctl = a->track_name ? a->track_name : "trackID=1";
    int n = snprintf(buf, buf_size,
                     "m=audio %i RTP/AVP 97\r\ni=Audio channel in MPEG4_AAC format\r\na=mpeg4-esid:101\r\n"
                     "a=control:%s\r\na=rtpmap:97 MPEG4-GENERIC/%i/%i\r\n"
                     "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
                     "indexdeltalength=3;config=%hx;Profile=1\r\n",
                     port, ctl, (int)a->timescale, 2, aac_config((int)a->timescale));
    sem_post(&d->common.sm);
    return n;
}

int event_build_sdp_onvif(char *buf, size_t buf_size, void *ctx, int port)
{
    qvp_url_data_t *d;
    if (!buf || lock_channel(ctx, &d) < 0)
        return -1;
    const char *ctl = d->media[2].track_name ? d->media[2].track_name : "events";
    int n = snprintf(buf, buf_size,
                     "m=application %d RTP/AVP 107\r\ni=ONVIF metadata\r\na=control:%s\r\na=sendonly\r\n"
                     "a=rtpmap:107 vnd.onvif.metadata/90000\r\n",
                     port, ctl);
    sem_post(&d->common.sm);
    return n;
}

/* Each bit of backchnl_support adds one block, both with port 0: 0x01 an AAC block fixed at 44100
   Hz, 0x10 a G.711 block. The result is the sum of the snprintf lengths and may exceed buf_size,
   so the caller must check it. Returns -1 on a NULL buf or a format error. */
int build_sdp_backchannel(char *buf, size_t buf_size, int backchnl_support)
{
    if (!buf)
        return -1;
    int n = 0;
    if (buf_size)
        buf[0] = 0;
    if (backchnl_support & 0x01) {
        int r = snprintf(buf, buf_size,
                         "m=audio %i RTP/AVP 97\r\ni=Audio channel in MPEG4_AAC format\r\na=mpeg4-esid:101\r\n"
                         "a=control:audiobackAAC\r\na=sendonly\r\na=rtpmap:97 MPEG4-GENERIC/%i/%i\r\n"
                         "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
                         "indexdeltalength=3;config=%hx;Profile=1\r\n",
                         0, 44100, 2, aac_config(44100));
        if (r < 0)
            return -1;
        n = r;
    }
    if (backchnl_support & 0x10) {
        /* When the AAC block did not fit, n exceeds buf_size. Clamping off keeps buf + off in
           bounds and gives the G.711 snprintf a size of 0, so that call only counts its length. */
        size_t off = (size_t)n < buf_size ? (size_t)n : buf_size;
        int r = snprintf(buf + off, buf_size - off,
                         "m=audio %d RTP/AVP 0\r\ni=Audio channel in standard mu-Low (G711) format\r\n"
                         "a=control:audiobackG711\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n",
                         0);
        if (r < 0)
            return -1;
        n += r;
    }
    return n;
}

/* The origin line of a session part names an IPv6 address as such. */
static void origin_family(char *sdp, const char *addr)
{
    /* An address without a colon is IPv4, and the template already says IP4. */
    if (!strchr(addr, ':'))
        return;
    char *o = strstr(sdp, "\r\no=");
    char *end = o ? strstr(o + 2, "\r\n") : NULL;
    char *ip4 = o ? strstr(o, " IN IP4 ") : NULL;
    /* ip4 points at " IN IP4 ", so index 6 is the '4'. It is changed only when that text lies on
       the origin line itself, before that line's CRLF. */
    if (ip4 && end && ip4 < end)
        ip4[6] = '6';
}

/* The DESCRIBE description: session part and one block per enabled track.
 * Returns the length, or -1 when it does not fit; *n_media counts blocks. */
int rtsp_build_describe_sdp(rtsp_url_t *url, const char *local_addr, char *buf, size_t size, int *n_media)
{
    *n_media = 0;
    /* url->sdp_sess_desc is the format; it receives the id, the version and the local address.
       Output that fails or is cut short gives -1 before any track is added. */
    int len = snprintf(buf, size, url->sdp_sess_desc, url->id, url->version, local_addr);
    if (len < 0 || (size_t)len >= size)
        return -1;
    origin_family(buf, local_addr);
    for (unsigned t = 0; t < url->media_count; t++) {
        rtp_media_t *m = &url->media[t];
        if (!m->build_sdp || !m->track_name)
            continue;
        /* Each builder writes at the current end, into the space left. Port 0 is passed because a
           DESCRIBE answer names no destination. */
        int r = m->build_sdp(buf + len, size - (size_t)len, m->build_sdp_ctx, 0);
        /* A track whose builder writes nothing or fails is left out of both the text and *n_media;
           the rest of the answer is still built. */
        if (r <= 0)
            continue;
        if ((size_t)r >= size - (size_t)len) {
            buf[len] = 0; /* a block that does not fit is not sent cut */
            return -1;
        }
        len += r;
        (*n_media)++;
    }
    return len;
}

/* Returns 0 on success, not the length. Returns -1 when the channel is unknown, buffer is NULL, a
   part does not fit, or an enabled track has no builder; errno is set to EINVAL only in the first
   two cases. */
QVP_EXPORT int qvp_get_session_sdp(int channel, char *buffer, size_t buff_size, const char *username,
                                   const char *src_addr)
{
    qvp_url_data_t *d;
    rtsp_url_t *u;
    if (qv_get_url(channel, &u, &d) != 0 || !buffer) {
        errno = EINVAL;
        return -1;
    }
    char group[64] = "0.0.0.0";
    char ttl[8] = "";
    const char *family = "IP4";
    unsigned port = 0;
    while (sem_wait(&d->common.sm) != 0 && errno == EINTR) {
    }
    if (d->rtp_video_id) {
        rtp_sock_addr_text(&d->rtp_video_dest_storage, group, sizeof group, &port);
        /* The RTP port is made even: a destination on 5005 gives 5004. */
        port &= ~1u;
        const struct sockaddr_in6 *g = &d->rtp_video_dest_6;
        if (d->rtp_video_dest_storage.ss_family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(&g->sin6_addr))
            family = "IP6";
        else
            snprintf(ttl, sizeof ttl, "/%u", (unsigned)d->media[0].mcast_ttl);
    }
    int len = snprintf(buffer, buff_size, mcast_session_template, username && *username ? username : "-", u->id,
                       u->version, src_addr && *src_addr ? src_addr : "0.0.0.0", family, group, ttl);
    /* The semaphore is released before the track builders run; the builders in this file take a
       channel semaphore themselves through lock_channel. */
    sem_post(&d->common.sm);
    if (len < 0 || (size_t)len >= buff_size)
        return -1;
    /* origin_family changes the origin line only for an IPv6 source address. */
    if (src_addr)
        origin_family(buffer, src_addr);
    /* Tracks take even ports two apart: a video port of 5004 gives audio 5006 and events 5008.
       With no destination all three stay 0. */
    int ports[3] = {(int)port, port ? (int)port + 2 : 0, port ? (int)port + 4 : 0};
    int enabled[3] = {d->common.video_enabled, d->common.audio_enabled, d->common.event_enabled};
    for (int t = 0; t < RTSP_MAX_TRACKS; t++) {
        if (!enabled[t])
            continue;
        rtp_media_t *m = &d->media[t];
        /* Here, unlike the DESCRIBE builder, an enabled track without a builder or a block that
           does not fit fails the whole description. */
        if (!m->build_sdp)
            return -1;
        int r = m->build_sdp(buffer + len, buff_size - (size_t)len, m->build_sdp_ctx, ports[t]);
        if (r < 0 || (size_t)r >= buff_size - (size_t)len)
            return -1;
        len += r;
    }
    return 0;
}
