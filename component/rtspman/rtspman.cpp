// Stream control: the channel table, the start and restart of the RTSP server
// library, the path of every frame from the data threads through the send queue
// and the "RTSPWrite" thread to the library, the H.264 parameter-set store and
// the preconfigured multicast session.
#include "ini_file.h"
#include "initval.h"
#include "model_property.h"
#include "qvp_rtsp.h"
#include "qx_log.h"
#include "rtspman_external.h"
#include "rtspman_internal.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <pthread.h>

// ---------------------------------------------------------------- channel table
RTSP_INFO sRTSPInfo[RTSPMAN_CHANNELS] = {
    {"/Primary", 2, 10240, 1, 0, 1, 0, {}, 0},
    {"/Secondary", 4, 2000, 1, 0, 1, 0, {}, 1},
    {"/Primary+audio", 0, 10240, 1, 2, 1, 0, {}, 0},
    {"/audio", 6, 2000, 0, 2, 1, 0, {}, 0},
    {"/Secondary+audio", 16, 2000, 1, 2, 1, 0, {}, 1},
    {"/PSIA/Streaming/channels/0", 8, 10240, 1, 0, 0, 0, {}, 0},
    {"/PSIA/Streaming/channels/1", 10, 2000, 1, 0, 0, 0, {}, 1},
    {"/Primary_audio", 12, 10240, 1, 0, 0, 0, {}, 0},
    {"/Secondary_audio", 14, 10240, 1, 0, 0, 0, {}, 1},
    {"/Secondary1", 18, 2000, 1, 0, 0, 0, {}, 1},
    {"/Secondary2", 20, 2000, 1, 0, 1, 0, {}, 2},
    {"/Secondary3", 22, 2000, 1, 0, 1, 0, {}, 3},
    {"/Secondary1+audio", 24, 2000, 1, 0, 0, 0, {}, 1},
    {"/Secondary2+audio", 26, 2000, 1, 2, 1, 0, {}, 2},
    {"/Secondary3+audio", 28, 2000, 1, 2, 1, 0, {}, 3},
    {"/Secondary1_audio", 30, 2000, 1, 0, 0, 0, {}, 1},
    {"/Secondary2_audio", 32, 2000, 1, 0, 0, 0, {}, 2},
    {"/Secondary3_audio", 34, 2000, 1, 0, 0, 0, {}, 3},
};

// Per channel: 0 until the channel's parameters have been handed to the library with
// qvp_change_ch_params, then 1. RTSPMAN_Clear sets every entry back to 0, and a changed SPS does
// the same for a stream's two channels. The senders then describe the channel again, for video on
// the next key frame.
std::atomic<int32_t> RTSPchInitFlag[RTSPMAN_CHANNELS];
// RTSPMAN_isConnectionExist reports 1 as soon as any entry is nonzero.
std::atomic<int32_t> anCurrentRTSPConnection[RTSPMAN_CHANNELS];
// Channel whose preconfigured multicast session is running, or -1. RTSPMAN_Clear stops that
// session before the library is terminated.
std::atomic<int32_t> nRTPSessionStarted{-1};
// Set to 1 only at the end of a successful init_locked. RTSPMAN_Clear sets it to 0 before it takes
// the lock, so RTSPMAN_Send and the sender stop passing frames while the library restarts.
std::atomic<int32_t> nRTSPInit{0};
// Becomes true only when the RTSPWrite thread was created. A failed creation leaves it false, so
// the next init_locked tries again, and RTSPMAN_Send drops every frame until then.
std::atomic<bool> bQueueStarted{false};
// One entry per encoder stream 0 to 3, indexed by RTSP_INFO::stream. describe_channel gives the
// library pointers into these entries, so their texts must stay valid while the library runs.
SPSPPS_ENTRY sSPSPPS[4];

namespace
{
// A channel's multicast port is the base plus its row's port_offset: an offset of 4 gives video
// 64706, audio 64806 and event 64906.
constexpr uint16_t VIDEO_BASE_PORT = 64702;
constexpr uint16_t AUDIO_BASE_PORT = 64802;
constexpr uint16_t EVENT_BASE_PORT = 64902;

// Used by apply_default_entry for store entries that entry_is_usable rejects.
constexpr const char *DEFAULT_PLID = "64001F";
constexpr const char *DEFAULT_SPROP =
    "Z2QAH60AzlAWgc/nwEQAAC7gAAr8g4AAADVn4AABqz8IvfjAAAAas/AAANWfhF78CA==,aP48sA==";

// Handed to the library as rtsp_srv_param.channels. describe_channel rebuilds a whole entry
// (send_audio does so for channel 3) before it is passed to qvp_change_ch_params.
qvp_rtsp_ch_params_t rtsp_ch_param[RTSPMAN_CHANNELS];
qvp_rtsp_srv_params_t rtsp_srv_param;
// Passed to the library as the context pointer of the session-list callback, converted through
// intptr_t.
const int RTSPMAN_session_list_changed_ctx = 0;

// SDP text of the running multicast session. An empty first byte means none, and RTSPMAN_get_sdp
// then reports 0.
char aoSdpFile[4096];
// 1 makes RTSPMAN_Send drop video of that stream until a key frame arrives. A failed queue put
// sets it again, so the stream resumes at a key frame and never at a frame that depends on a lost
// one.
int32_t Need_Iframe[4] = {1, 1, 1, 1}; // each entry written by one data thread only
// Replaced in init_locked by NET_TTL; a setting of 0 gives 64.
int32_t nMulticastTTL = 64;

// Built once during static initialisation by this lambda. Senders hold it shared; RTSPMAN_Init and
// RTSPMAN_Clear hold it exclusively.
pthread_rwlock_t gLibraryLock = [] {
    pthread_rwlock_t l;
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    // A waiting start or stop keeps new senders out, so a busy sender cannot
    // hold it off.
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&l, &a);
    pthread_rwlockattr_destroy(&a);
    return l;
}();

// Stream 0, and any number outside 1 to 3, counts as H.264. Streams 1 to 3 count as H.264 only
// while their algorithm setting is 0.
bool is_h264_stream(int stream)
{
    switch (stream)
    {
    case 1:
        return gInitVal.VID_DUALALGORITHM == 0;
    case 2:
        return gInitVal.VID_TRIPLEALGORITHM1 == 0;
    case 3:
        return gInitVal.VID_TRIPLEALGORITHM2 == 0;
    default:
        return true;
    }
}

// Channels 1 and 4 follow stream 1's setting, 10 and 13 stream 2's, 11 and 14 stream 3's; a
// nonzero setting means MJPEG. Every other channel keeps the fixed format of its table row.
int channel_video_format(int ch)
{
    switch (ch)
    {
    case 1:
    case 4:
        return gInitVal.VID_DUALALGORITHM ? QV_VIDEO_MJPEG : QV_VIDEO_H264;
    case 10:
    case 13:
        return gInitVal.VID_TRIPLEALGORITHM1 ? QV_VIDEO_MJPEG : QV_VIDEO_H264;
    case 11:
    case 14:
        return gInitVal.VID_TRIPLEALGORITHM2 ? QV_VIDEO_MJPEG : QV_VIDEO_H264;
    default:
        return sRTSPInfo[ch].video_format;
    }
}

// Resolution code of an encoder stream; stream 0 and any number outside 1 to 3 use VID_RESOLUTION.
int stream_resolution(int stream)
{
    switch (stream)
    {
    case 1:
        return gInitVal.VID_DUALRESOLUTION;
    case 2:
        return gInitVal.VID_TRIPLERESOLUTION1;
    case 3:
        return gInitVal.VID_TRIPLERESOLUTION2;
    default:
        return gInitVal.VID_RESOLUTION;
    }
}

// An IPv6 socket address ::ffff:a.b.c.d (address with the first octet on top).
void mapped_destination(sockaddr_storage *out, uint32_t address, uint16_t port)
{
    // The zeroed bytes 0 to 9 of the address plus bytes 10 and 11 set to 0xff form the IPv4-mapped
    // prefix. For example, 0xEF000001 gives ::ffff:239.0.0.1.
    std::memset(out, 0, sizeof *out);
    auto *a = reinterpret_cast<sockaddr_in6 *>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr.s6_addr[10] = 0xff;
    a->sin6_addr.s6_addr[11] = 0xff;
    a->sin6_addr.s6_addr[12] = static_cast<uint8_t>(address >> 24);
    a->sin6_addr.s6_addr[13] = static_cast<uint8_t>(address >> 16);
    a->sin6_addr.s6_addr[14] = static_cast<uint8_t>(address >> 8);
    a->sin6_addr.s6_addr[15] = static_cast<uint8_t>(address);
}

// Channels that nothing on this camera can feed: those of encoder streams 2
// and 3 (there are two encoders) and the audio-only channel (no audio encoder
// runs). They are described without media, so that the library answers their
// DESCRIBE with 503 instead of a description whose tracks never deliver.
bool channel_has_no_source(int ch) { return sRTSPInfo[ch].stream > 1 || ch == 3; }

// Fills rtsp_ch_param[ch] from the channel table and the settings.
void describe_channel(int ch, bool at_startup)
{
    const RTSP_INFO &r = sRTSPInfo[ch];
    qvp_rtsp_ch_params_t &p = rtsp_ch_param[ch];
    std::memset(&p, 0, sizeof p);
    p.name = sRTSPInfo[ch].path;
    // Such a channel keeps only its name; every format field stays 0 from the memset.
    if (channel_has_no_source(ch))
        return;
    p.video_format = static_cast<QV_VIDEO_FORMAT>(channel_video_format(ch));
    if (p.video_format == QV_VIDEO_MJPEG)
    {
        int res = stream_resolution(r.stream);
        // The JPEG size is the width and height of the stream's resolution code.
        p.jpeg_width = static_cast<unsigned>(GetResWidth(res));
        p.jpeg_height = static_cast<unsigned>(GetResHeight(res));
        p.jpeg_type = 1;
        p.jpeg_type_specific = 0;
        p.jpeg_quantization = 255;
    }
    else if (p.video_format == QV_VIDEO_H264)
    {
        // The pointers refer to the live store, so a later SPSPPS_Update is seen at the next
        // describe_channel of the channel.
        p.h264_plid = sSPSPPS[r.stream].plid;
        p.h264_sprop = sSPSPPS[r.stream].sprop;
    }
    // max_kbps is in kbit/s; the library gets bit/s, so 10240 becomes 10,240,000.
    p.video_max_bitrate = r.max_kbps * 1000;
    p.video_min_bitrate = 32000;
    // At start-up the table's audio format is used. Later, only channels 2, 4, 13 and 14 get
    // audio, as AAC or G.711 by AUD_ALGORITHM; every other channel gets none.
    if (at_startup)
        p.audio_format = static_cast<QV_AUDIO_FORMAT>(r.audio_format);
    else if (ch == 2 || ch == 4 || ch == 13 || ch == 14)
        p.audio_format = gInitVal.AUD_ALGORITHM ? QV_AUDIO_AAC : QV_AUDIO_G711;
    else
        p.audio_format = QV_AUDIO_NONE;
    // Channel 0 uses multicast group 0 and every other channel uses group 1.
    uint32_t group = ch == 0 ? gInitVal.NET_MULTICASTIP_0 : gInitVal.NET_MULTICASTIP_1;
    // Whether a destination is set is decided by the table row's formats, not by the formats
    // chosen above.
    if (r.video_format)
        mapped_destination(&p.video_storage, group, static_cast<uint16_t>(VIDEO_BASE_PORT + r.port_offset));
    if (r.audio_format)
        mapped_destination(&p.audio_storage, group, static_cast<uint16_t>(AUDIO_BASE_PORT + r.port_offset));
    if (r.event_format)
        mapped_destination(&p.event_storage, group, static_cast<uint16_t>(EVENT_BASE_PORT + r.port_offset));
    p.mcast_ttl = static_cast<uint8_t>(nMulticastTTL);
    p.event_enabled = r.event_format ? QV_EVENT_ONVIF : QV_EVENT_NONE;
}

// A store entry read from the file is used only when its texts are whole.
bool entry_is_usable(const SPSPPS_ENTRY &e)
{
    // Exactly 1 counts as valid. plid must be six hex digits. sprop must be non-empty and end
    // inside its array: a strnlen equal to the array size means there is no NUL.
    if (e.valid != 1)
        return false;
    if (strnlen(e.plid, sizeof e.plid) != 6 || strnlen(e.sprop, sizeof e.sprop) == 0 ||
        strnlen(e.sprop, sizeof e.sprop) == sizeof e.sprop)
        return false;
    for (int i = 0; i < 6; i++)
        if (!std::isxdigit(static_cast<unsigned char>(e.plid[i])))
            return false;
    return true;
}

void apply_default_entry(SPSPPS_ENTRY &e)
{
    // snprintf cuts a default that is longer than the field and still ends it with a NUL.
    std::snprintf(e.plid, sizeof e.plid, "%s", DEFAULT_PLID);
    std::snprintf(e.sprop, sizeof e.sprop, "%s", DEFAULT_SPROP);
}

// The channel that runs the preconfigured multicast session, or -1.
int multicast_channel()
{
    // Bit 0 of AUD_AUDIOMODE picks the channel with audio. For example, NET_RTPSESSIONVIDEO 1
    // gives channel 4 with audio and channel 1 without.
    bool audio = gInitVal.AUD_AUDIOMODE & 1;
    switch (gInitVal.NET_RTPSESSIONVIDEO)
    {
    case 0:
        return audio ? 2 : 0;
    case 1:
        return audio ? 4 : 1;
    case 2:
        return audio ? 13 : 10;
    case 3:
        return audio ? 14 : 11;
    default:
        return -1;
    }
}

// Called each time a channel gets its parameters. It starts the session only when that channel is
// the configured one, and only when the setting is on with a nonzero port.
void start_multicast_if_configured(int ch)
{
    if (gInitVal.NET_USERTPSESSION != 1 || gInitVal.NET_RTPSESSIONPORT == 0)
        return;
    // One byte longer than the setting and zeroed, so the copy is NUL-terminated even when the
    // field is full.
    char ip[sizeof gInitVal.NET_RTPSESSIONIP + 1] = {};
    std::memcpy(ip, gInitVal.NET_RTPSESSIONIP, sizeof gInitVal.NET_RTPSESSIONIP);
    if (ip[0] == '\0' || multicast_channel() != ch)
        return;
    sockaddr_in6 dest{};
    dest.sin6_family = AF_INET6;
    dest.sin6_port = htons(gInitVal.NET_RTPSESSIONPORT);
    // inet_pton_kelto accepts IPv6 text, an IPv4 address or a host name, and always gives a
    // 16-byte IPv6 address; 1 means success.
    if (inet_pton_kelto(0, ip, &dest.sin6_addr) != 1)
    {
        std::printf("RtspManThreadFunction :: multicast address \"%s\" is not usable\n", ip);
        return;
    }
    if (qvp_start_rtp_session(ch, reinterpret_cast<const sockaddr_in *>(&dest)) != 0)
    {
        std::printf("RtspManThreadFunction :: qvp_start_rtp_session() returns error, errno = %X\n", errno);
        return;
    }
    // Recorded so that RTSPMAN_Clear stops this session.
    nRTPSessionStarted = ch;
    aoSdpFile[0] = '\0';
    char user[sizeof gInitVal.NET_RTPSESSIONUSER + 1] = {};
    std::memcpy(user, gInitVal.NET_RTPSESSIONUSER, sizeof gInitVal.NET_RTPSESSIONUSER);
    // An empty user setting falls back to the model's company name. A null from that call becomes
    // "" below.
    const char *username = user[0] ? user : get_model_company();
    uint32_t cur = gInitVal.NET_CURRENTIP;
    char source[16];
    std::snprintf(source, sizeof source, "%u.%u.%u.%u", cur >> 24, (cur >> 16) & 0xff, (cur >> 8) & 0xff,
                  cur & 0xff);
    // On failure the buffer is emptied, so RTSPMAN_get_sdp reports that no SDP exists.
    if (qvp_get_session_sdp(ch, aoSdpFile, sizeof aoSdpFile, username ? username : "", source) == 0)
        std::printf("SDP:\n%s\n", aoSdpFile);
    else
        aoSdpFile[0] = '\0';
}

// Optional callback, set by RTSPMAN_SetFrameTap. It sees every dequeued frame before the library
// does, even while the library is stopped.
std::atomic<RTSPMAN_FrameTap> gFrameTap{nullptr};

// Sole consumer of send queue 0. Each dequeued buffer is passed to the tap and then to the
// library, and is released with free whether or not it was sent.
void *RTSPWriteThreadFunction(void *)
{
    pthread_setname_np(pthread_self(), "RTSPWrite");
    for (;;)
    {
        if (VideoReadQueueWait(0, 1000) <= 0)
            continue;
        int stream = 0, media = 0, size = 0, ts = 0, bitrate = 0, key = 0;
        void *data = nullptr;
        if (VideoReadQueueGet(0, &stream, &media, &data, &size, &ts, &bitrate, &key) <= 0)
            continue;
        if (RTSPMAN_FrameTap tap = gFrameTap.load())
            tap(stream, media, data, size, key);
        {
            RtspSharedGuard lk;
            // Frames taken while the library is stopped or the RTSP port is 0 are dropped, though
            // still freed below.
            if (nRTSPInit && gInitVal.NET_RTSPPORT != 0)
                RTSPMAN_WriteFrame(stream, media, static_cast<char *>(data), size, static_cast<uint32_t>(ts),
                                   bitrate, key);
        }
        std::free(data);
    }
    return nullptr;
}

void start_queue_once()
{
    // In system mode 1, neither the queue nor the sender is created. Once bQueueStarted is true,
    // later calls from RTSPMAN_Clear's restart do nothing.
    if (goSystemMode == 1 || bQueueStarted)
        return;
    VideoReadQueueInit(0);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        std::printf("Attribute creation failed\n");
        return;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
        std::printf("Setting detached attribute failed\n");
    pthread_t th;
    if (pthread_create(&th, &attr, RTSPWriteThreadFunction, nullptr) != 0)
        std::printf("RTSPWriteThread creation failed\n");
    else
        bQueueStarted = true;
    pthread_attr_destroy(&attr);
}

// RTSPMAN_Init with the library lock held exclusively.
int init_locked()
{
    // The store is read before the channels are described, because H.264 channels point at its
    // plid and sprop texts.
    start_queue_once();
    if (SPSPPS_ReadSetup() != 0)
        std::printf("SPSPPS_ReadSetup failed: built-in parameter sets in use\n");
    std::printf("RTSPMAN_Init\n");
    nMulticastTTL = gInitVal.NET_TTL ? gInitVal.NET_TTL : 64;
    // at_startup is true, so every channel takes its table audio format until a frame describes it
    // again.
    for (int ch = 0; ch < RTSPMAN_CHANNELS; ch++)
        describe_channel(ch, true);

    std::memset(&rtsp_srv_param, 0, sizeof rtsp_srv_param);
    rtsp_srv_param.channel_number = RTSPMAN_CHANNELS;
    rtsp_srv_param.channels = rtsp_ch_param;
    rtsp_srv_param.session_list_changed = RTSPMAN_Callback_session_list_changed;
    rtsp_srv_param.session_list_changed_ctx =
        reinterpret_cast<void *>(static_cast<intptr_t>(RTSPMAN_session_list_changed_ctx));
    rtsp_srv_param.rtsp_port = gInitVal.NET_RTSPPORT;
    // The HTTP port handed to the library is one above the setting: 80 gives 81.
    rtsp_srv_param.http_port = static_cast<uint16_t>(gInitVal.NET_HTTPPORT + 1);
    rtsp_srv_param.max_connections = 64;
    rtsp_srv_param.video_get_bitrate = RTSPMAN_Callback_get_bitrate;
    rtsp_srv_param.video_set_bitrate = nullptr;
    rtsp_srv_param.get_audio_sample_rate = rtsp_get_aac_sample_rate;

    // The callbacks are in place before the library accepts its first
    // connection, so that no request is served without the URL and
    // authentication checks.
    qvp_rtsp_url_params_init(RTSPMAN_Callback_url_params);
    qvp_rtsp_parameters_init(RTSPMAN_Callback_get_parameter, RTSPMAN_Callback_set_parameter);
    qvp_rtsp_authentication_init(RTSPMAN_Callback_authenticate);
    qvp_set_rtsp_tcp_mode(0);
    RTSPMAN_WatchUsers();

    // On failure nRTSPInit stays 0, so no frame reaches the library, while the sender thread keeps
    // running.
    if (qvp_rtsp_srv_init_ver(&rtsp_srv_param, 5) < 0)
    {
        std::printf("RtspManThreadFunction :: qv_rtsp_srv_init return error, errno = %X\n", errno);
        return -1;
    }
    RTSP_server_log_level = 2;
    RTSP_server_log_output = 0;
    std::printf("RTSPMAN_Init Done\n");
    // Set last, so that senders only start once the server and every callback are in place.
    nRTSPInit = 1;
    return 0;
}

// An encoder stream maps to a channel without audio and one with audio: 0 to 0 and 2, 1 to 1 and
// 4, 2 to 10 and 13, 3 to 11 and 14. It returns the library's result for the last channel sent, or
// 0 when the frame is dropped.
int send_video(int stream, char *data, int size, uint32_t ts90k, int bitrate, int key)
{
    int plain = 0, with_audio = 0;
    switch (stream)
    {
    case 0:
        plain = 0, with_audio = 2;
        break;
    case 1:
        plain = 1, with_audio = 4;
        break;
    case 2:
        plain = 10, with_audio = 13;
        break;
    case 3:
        plain = 11, with_audio = 14;
        break;
    default:
        break;
    }
    // An H.264 key frame without an SPS is dropped, and so is its send to both channels.
    if (key && is_h264_stream(stream))
    {
        int start = 0, len = 0;
        if (!SPSPPS_FindNal(data, size, 7, &start, &len))
            return 0;
        RTSP_INFO &row = sRTSPInfo[plain];
        // Only as many bytes as the row's sps buffer holds are compared and stored. A longer SPS
        // is still caught as changed when its length differs.
        size_t keep = static_cast<size_t>(len) < sizeof row.sps ? static_cast<size_t>(len) : sizeof row.sps;
        bool changed = false;
        if (len != row.sps_len)
        {
            std::printf("RTSPMAN_Send :: test point 1 (%d)\n", len);
            changed = true;
        }
        else if (std::memcmp(row.sps, data + start, keep) != 0)
        {
            std::printf("RTSPMAN_Send :: test point 2 (%d)\n", len);
            changed = true;
        }
        // A new SPS resets both channels of the stream, so this same key frame describes them
        // again with the new parameter sets.
        if (changed)
        {
            row.sps_len = len;
            std::memcpy(row.sps, data + start, keep);
            RTSPchInitFlag[plain] = 0;
            RTSPchInitFlag[with_audio] = 0;
        }
    }
    int targets[2];
    int n = 0;
    // With audio on, the channel with audio comes first, so the result returned is the one for the
    // channel without audio.
    if (gInitVal.AUD_AUDIOMODE & 1)
        targets[n++] = with_audio;
    targets[n++] = plain;
    int result = 0;
    for (int i = 0; i < n; i++)
    {
        int ch = targets[i];
        // A channel not yet set up skips frames until a key frame. That key frame updates the
        // store, rebuilds and hands over the parameters, marks the channel ready and may start the
        // multicast session.
        if (RTSPchInitFlag[ch] == 0)
        {
            if (!key)
                continue;
            // -1 (no SPS, an SPS under 4 bytes or a bad stream) drops the frame. -2 (the SPS is
            // too long for the store) goes on with the stored sets.
            if (channel_video_format(ch) == QV_VIDEO_H264 && SPSPPS_Update(data, size, sRTSPInfo[ch].stream) == -1)
                return 0;
            describe_channel(ch, false);
            qvp_change_ch_params(ch, &rtsp_ch_param[ch], 1, 1);
            RTSPchInitFlag[ch] = 1;
            start_multicast_if_configured(ch);
        }
        if (key)
            qvp_set_frame_search_limit(ch, 256, 0);
        else
            qvp_set_frame_search_limit(ch, 0, 1);
        result = qvp_rtsp_rtp_send(ch, 1, data, size, ts90k, static_cast<unsigned long>(bitrate), key);
    }
    return result;
}

// Channel 3 is described on the first audio frame after a reset. The frame then goes to each
// channel of 3, 2, 4, 13 and 14 whose flag is 1; for 2, 4, 13 and 14 that happens only after their
// first key video frame.
int send_audio(char *data, int size, uint32_t ts90k, int bitrate, int key)
{
    if (RTSPchInitFlag[3] == 0)
    {
        qvp_rtsp_ch_params_t &p = rtsp_ch_param[3];
        std::memset(&p, 0, sizeof p);
        p.name = sRTSPInfo[3].path;
        p.video_format = QV_VIDEO_NONE;
        p.audio_format = gInitVal.AUD_ALGORITHM ? QV_AUDIO_AAC : QV_AUDIO_G711;
        p.event_enabled = QV_EVENT_NONE;
        // Group 1, as describe_channel uses for every channel other than 0.
        mapped_destination(&p.audio_storage, gInitVal.NET_MULTICASTIP_1,
                           static_cast<uint16_t>(AUDIO_BASE_PORT + sRTSPInfo[3].port_offset));
        p.mcast_ttl = static_cast<uint8_t>(nMulticastTTL);
        qvp_change_ch_params(3, &p, 1, 1);
        qvp_set_frame_search_limit(3, 256, 0);
        RTSPchInitFlag[3] = 1;
        std::printf("RTSPchInitFlag[%d] = 1\n", 3);
    }
    int result = 0;
    for (int ch : {3, 2, 4, 13, 14})
    {
        if (RTSPchInitFlag[ch] != 1)
            continue;
        qvp_set_frame_search_limit(ch, 0, 1);
        result = qvp_rtsp_rtp_send(ch, 0, data, size, ts90k, static_cast<unsigned long>(bitrate), key);
    }
    return result;
}
} // namespace

// ------------------------------------------------------------ the library lock
void RtspLibraryLock::LockShared()
{
    // EAGAIN means too many read locks are held; the loop yields and tries again instead of
    // failing.
    while (pthread_rwlock_rdlock(&gLibraryLock) == EAGAIN)
        sched_yield();
}
bool RtspLibraryLock::TryLockShared() { return pthread_rwlock_tryrdlock(&gLibraryLock) == 0; }
void RtspLibraryLock::UnlockShared() { pthread_rwlock_unlock(&gLibraryLock); }
void RtspLibraryLock::Lock() { pthread_rwlock_wrlock(&gLibraryLock); }
void RtspLibraryLock::Unlock() { pthread_rwlock_unlock(&gLibraryLock); }

// ------------------------------------------------------------------ interface
int RTSPMAN_Init()
{
    // The whole start runs under the exclusive lock, so no frame reaches the library while it is
    // being set up.
    RtspLibraryLock::Lock();
    int r = init_locked();
    RtspLibraryLock::Unlock();
    return r;
}

int RTSPMAN_Clear()
{
    // Stop taking frames, then wait for the frame or metadata document being
    // sent before the library is stopped.
    nRTSPInit = 0;
    // The exclusive lock is granted only when no sender holds the shared lock, so the library is
    // never stopped during a send.
    RtspLibraryLock::Lock();
    // After the restart every channel is described again, from its next key frame.
    for (auto &f : RTSPchInitFlag)
        f = 0;
    std::printf("RTSPMAN_Clear\n");
    if (nRTPSessionStarted >= 0)
    {
        aoSdpFile[0] = '\0';
        if (qvp_stop_rtp_session(nRTPSessionStarted) != 0)
            std::printf("qvp_stop_rtp_session() error\n");
        nRTPSessionStarted = -1;
    }
    // The library is terminated and started again with fresh parameters, still under the exclusive
    // lock.
    qvp_rtsp_srv_term(10);
    init_locked();
    RtspLibraryLock::Unlock();
    // After the unlock, each encoder is asked for a key frame, so the channels reset above can be
    // described soon.
    for (int stream = 0; stream < 4; stream++)
        QX_VIO_ForceI(0, stream);
    std::printf("RTSPMAN_Clear Done\n");
    return 0;
}

// Queues a frame for the RTSPWrite thread. It returns size when the frame is queued, 0 when it is
// dropped by design and -1 for a bad stream or a failed put.
int RTSPMAN_Send(int stream, int media, const void *data, int size, uint32_t ts90k, int bitrate, int key)
{
    // Nothing is taken while the library is stopped, nor before the sender
    // exists (a start in receiver mode creates neither queue nor sender).
    if (!nRTSPInit || !bQueueStarted)
        return 0;
    // Checked before Need_Iframe is indexed by stream.
    if (stream < 0 || stream > 3)
        return -1;
    // Non-video media bypasses the key-frame gate.
    if (media != 1)
        return VideoReadQueuePut(0, stream, media, data, size, static_cast<int>(ts90k), bitrate, key) == 1 ? size
                                                                                                          : -1;
    if (Need_Iframe[stream] == 1)
    {
        if (!key)
            return 0;
        Need_Iframe[stream] = 0;
    }
    if (VideoReadQueuePut(0, stream, media, data, size, static_cast<int>(ts90k), bitrate, key) != 1)
    {
        Need_Iframe[stream] = 1;
        return -1;
    }
    return size;
}

// Sends on the caller's thread, without the queue, inside the same guard scope the sender uses.
int RTSPMAN_Send2(int stream, int media, char *data, int size, uint32_t ts90k, int bitrate, int key)
{
    RtspSharedGuard lk;
    if (!nRTSPInit || gInitVal.NET_RTSPPORT == 0)
        return 0;
    return RTSPMAN_WriteFrame(stream, media, data, size, ts90k, bitrate, key);
}

// Both callers call this inside an RtspSharedGuard scope. Media 1 is video, 0 is audio, and
// anything else is ignored with 0.
int RTSPMAN_WriteFrame(int stream, int media, char *data, int size, uint32_t ts90k, int bitrate, int key)
{
    if (!data || size <= 0)
        return 0;
    if (media == 1)
        return send_video(stream, data, size, ts90k, bitrate, key);
    if (media == 0)
        return send_audio(data, size, ts90k, bitrate, key);
    return 0;
}

// Hands out the static buffer itself; its text changes when the multicast session is started or
// stopped.
int RTSPMAN_get_sdp(void *, char **out)
{
    if (aoSdpFile[0])
    {
        *out = aoSdpFile;
        return 1;
    }
    *out = nullptr;
    return 0;
}

int RTSPMAN_isConnectionExist()
{
    for (const auto &n : anCurrentRTSPConnection)
        if (n != 0)
            return 1;
    return 0;
}

void RTSPMAN_SetFrameTap(RTSPMAN_FrameTap tap)
{
    gFrameTap = tap;
}

int RTSPMAN_ChannelReady(int ch)
{
    // Out-of-range channels give 0, as if not ready.
    return ch >= 0 && ch < RTSPMAN_CHANNELS ? RTSPchInitFlag[ch].load() : 0;
}

int RTSPMAN_ChannelStream(int ch)
{
    // Out-of-range channels give -1.
    return ch >= 0 && ch < RTSPMAN_CHANNELS ? sRTSPInfo[ch].stream : -1;
}

// ---------------------------------------------------------- parameter-set store
int SPSPPS_ReadSetup()
{
    // The file is read into a copy, so a failed read leaves the store as it was. That store is all
    // zeros at the first start, and those entries then get the defaults.
    SPSPPS_ENTRY read[4];
    int rc = 0;
    if (INI_ParamSetsRead(read, sizeof read) != 0)
    {
        std::printf("SPSPPS_ReadSetup :: fread error\n");
        rc = -1;
    }
    else
    {
        std::memcpy(sSPSPPS, read, sizeof read);
    }
    // Entries never filled from a key frame (or unreadable) get the built-in
    // High-profile parameter sets, so that every channel can be described.
    for (auto &e : sSPSPPS)
        if (!entry_is_usable(e))
            apply_default_entry(e);
    return rc;
}

int SPSPPS_WriteSetup()
{
    // Writes all four entries at once.
    if (INI_ParamSetsWrite(sSPSPPS, sizeof sSPSPPS) != 0)
    {
        std::printf("SPSPPS_WriteSetup :: fopen error\n");
        return -1;
    }
    return 0;
}

// Finds the first NAL unit of the given type (7 for SPS, 8 for PPS) after a four-byte start code
// 00 00 00 01; three-byte start codes are not matched. For 00 00 00 01 67 x y 00 00 00 01 68, type
// 7 gives start 4 and len 3. The len runs to the next four-byte start code, or to the buffer end
// if there is none.
int SPSPPS_FindNal(const char *buf, int size, int type, int *start, int *len)
{
    if (!buf || size <= 5)
        return 0;
    const auto *b = reinterpret_cast<const uint8_t *>(buf);
    // Stopping at size - 5 keeps b[p + 4] inside the buffer.
    for (int p = 0; p < size - 5; p++)
    {
        if (b[p] != 0 || b[p + 1] != 0 || b[p + 2] != 0 || b[p + 3] != 1 || (b[p + 4] & 0x1f) != type)
            continue;
        int s = p + 4;
        int end = size;
        for (int q = s; q + 3 < size; q++)
            if (b[q] == 0 && b[q + 1] == 0 && b[q + 2] == 0 && b[q + 3] == 1)
            {
                end = q;
                break;
            }
        if (start)
            *start = s;
        if (len)
            *len = end - s;
        return 1;
    }
    return 0;
}

// Returns 0 when stored, -1 for a bad stream or a missing or short SPS, and -2 for an SPS too long
// for the store.
int SPSPPS_Update(const char *frame, int size, int stream)
{
    if (stream < 0 || stream > 3)
        return -1;
    int start = 0, len = 0;
    if (!SPSPPS_FindNal(frame, size, 7, &start, &len) || len < 4)
        return -1;
    const auto *sps = reinterpret_cast<const uint8_t *>(frame + start);
    // Works on a copy and commits it only at the end, so the -2 path leaves the store untouched.
    SPSPPS_ENTRY e = sSPSPPS[stream];
    char sps_text[256];
    int needed = 0;
    if (encode64(sps, static_cast<unsigned>(len), sps_text, sizeof sps_text, &needed) != 0 ||
        needed >= static_cast<int>(sizeof sps_text))
    {
        // Too long for the store: the stored sets stay; the stream carries its
        // own parameter sets in front of every key frame.
        std::printf("SPSPPS_Update :: SPS of %d bytes does not fit the store\n", len);
        return -2;
    }
    // plid is SPS bytes 1 to 3 as hex, the H.264 profile-level-id: 0x42, 0xE0, 0x1E give "42E01E".
    std::snprintf(e.plid, sizeof e.plid, "%02X%02X%02X", sps[1], sps[2], sps[3]);
    e.valid = 1;
    int pps_start = 0, pps_len = 0;
    char pps_text[256];
    // The PPS is added only when it is found, encodes, and the combined text fits; otherwise sprop
    // holds the SPS text alone.
    if (SPSPPS_FindNal(frame, size, 8, &pps_start, &pps_len) &&
        encode64(frame + pps_start, static_cast<unsigned>(pps_len), pps_text, sizeof pps_text, &needed) == 0 &&
        needed < static_cast<int>(sizeof pps_text) && std::strlen(sps_text) + 1 + std::strlen(pps_text) < sizeof e.sprop)
    {
        // Fits (checked above): SPS text, comma, PPS text and the NUL.
        size_t a = std::strlen(sps_text), b = std::strlen(pps_text);
        std::memcpy(e.sprop, sps_text, a);
        e.sprop[a] = ',';
        std::memcpy(e.sprop + a + 1, pps_text, b + 1);
    }
    else
        std::snprintf(e.sprop, sizeof e.sprop, "%s", sps_text);
    sSPSPPS[stream] = e;
    // Each successful update is written to the file; a write error is only logged by
    // SPSPPS_WriteSetup.
    SPSPPS_WriteSetup();
    return 0;
}

// ------------------------------------------------------------------ utilities
int encode64(const void *in, unsigned len, char *out, unsigned out_size, int *needed)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each 3 input bytes give 4 characters, the last group padded with '=': 5 bytes need 8
    // characters. The NUL is written only when out_size exceeds that, which is why SPSPPS_Update
    // demands needed < size.
    unsigned need = 4 * ((len + 2) / 3);
    if (needed)
        *needed = static_cast<int>(need);
    if (out_size < need)
        return -2;
    const auto *p = static_cast<const uint8_t *>(in);
    unsigned o = 0;
    for (unsigned i = 0; i < len; i += 3)
    {
        unsigned v = static_cast<unsigned>(p[i]) << 16;
        if (i + 1 < len)
            v |= static_cast<unsigned>(p[i + 1]) << 8;
        if (i + 2 < len)
            v |= p[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = i + 1 < len ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? alphabet[v & 63] : '=';
    }
    if (need < out_size)
        out[need] = '\0';
    return 0;
}

// The first argument is ignored. Text with a colon is parsed as IPv6. Text with a letter is
// resolved to an IPv4 address and mapped. Anything else, or a failed lookup, gets "::ffff:" in
// front. It returns inet_pton's result: 1 on success, 0 on unusable text.
int inet_pton_kelto(int, const char *text, void *addr16)
{
    if (!text || !addr16)
        return 0;
    if (std::strchr(text, ':'))
        return inet_pton(AF_INET6, text, addr16);
    char mapped[128];
    bool letter = false;
    for (const char *p = text; *p; p++)
        if (std::isalpha(static_cast<unsigned char>(*p)))
            letter = true;
    bool resolved = false;
    if (letter)
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo *res = nullptr;
        if (getaddrinfo(text, nullptr, &hints, &res) == 0 && res)
        {
            const auto *a = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
            uint32_t ip = ntohl(a->sin_addr.s_addr);
            std::snprintf(mapped, sizeof mapped, "::ffff:%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff,
                          ip & 0xff);
            resolved = true;
        }
        if (res)
            freeaddrinfo(res);
    }
    if (!resolved)
    {
        // Longer text is refused, so the prefixed copy always fits the 128-byte buffer.
        if (std::strlen(text) > 64)
            return 0;
        std::snprintf(mapped, sizeof mapped, "::ffff:%s", text);
    }
    std::printf("ipv4toipv6 = %s\n", mapped);
    return inet_pton(AF_INET6, mapped, addr16);
}

int _isMulticast(const struct sockaddr *sa)
{
    if (!sa)
        return -1;
    if (sa->sa_family == AF_INET)
    {
        uint32_t a = ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr);
        return (a >> 28) == 0xE ? 1 : 0;
    }
    if (sa->sa_family == AF_INET6)
    {
        const uint8_t *b = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr;
        static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // Bytes 4 to 11 as the mapped form has them (bytes 0 to 3 are not looked at).
        if (std::memcmp(b + 4, mapped_prefix + 4, 8) == 0)
            return (b[12] >> 4) == 0xE ? 1 : 0;
        // A plain IPv6 address is multicast when its first byte is 0xff.
        return b[0] == 0xff ? 1 : 0;
    }
    std::printf("%s:%s:%d family 0x%x\n", __FILE__, __func__, __LINE__, sa->sa_family);
    return -1;
}
