// /PSIA/Streaming: the two encoder streams as streaming channels 0 (primary)
// and 1 (secondary), and the live stream over HTTP as multipart content.
//
// The HTTP stream does not keep its request: the handler hands the reply to
// the web server's stream writer and returns. Frames reach the open streams
// from stream control's sender thread (a frame tap); each stream has a small
// thread of its own that ends it when the client has gone or when its encoder
// stream has delivered nothing for a while.
#include "psia.h"
#include "psia_values.h"

#include "httpd.h"
#include "initval.h"
#include "QX_VIO_Export.h"
#include "resolution.h"
#include "rtspman.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

// ---- documents ---------------------------------------------------------------------
struct ChannelInfo
{
    bool enabled;
    const char *codec;
    int width, height;
};

ChannelInfo channel_info(int ch)
{
    const INIT_VAL &v = gInitVal;
    ChannelInfo c{true, "H.264", 0, 0};
    int32_t w = 0, h = 0;
    if (ch == 0)
        util_get_width_height_from_resolution(&w, &h, v.VID_RESOLUTION);
    else
    {
        c.enabled = v.VID_USEDUAL != 0;
        c.codec = v.VID_DUALALGORITHM != 0 ? "MJPEG" : "H.264";
        util_get_width_height_from_resolution(&w, &h, v.VID_DUALRESOLUTION);
    }
    c.width = w;
    c.height = h;
    return c;
}

void write_transport(PSIA_REQUEST *rq, bool capabilities)
{
    xadd_stag(rq, "Transport");
    if (capabilities)
    {
        xadd_elem_attr(rq, "rtspPortNo", psia_param("NET_RTSPPORT").c_str(), "min=\"0\" max=\"65535\" def=\"554\"");
        xadd_elem_attr(rq, "maxPacketSize", "1400", "min=\"0\" max=\"1400\" def=\"1400\"");
    }
    else
    {
        xadd_elem(rq, "rtspPortNo", psia_param("NET_RTSPPORT").c_str());
        xadd_elem(rq, "maxPacketSize", "1400");
    }
    xadd_stag(rq, "ControlProtocolList");
    for (const char *t : {"HTTP", "RTSP"})
    {
        xadd_stag(rq, "ControlProtocol");
        if (capabilities)
            xadd_elem_attr(rq, "streamingTransport", t, "opt=\"HTTP,RTSP\"");
        else
            xadd_elem(rq, "streamingTransport", t);
        xadd_etag(rq, "ControlProtocol");
    }
    xadd_etag(rq, "ControlProtocolList");
    xadd_etag(rq, "Transport");
}

void write_channel(PSIA_REQUEST *rq, int ch)
{
    if (ch != 0 && ch != 1)
        return;
    ChannelInfo c = channel_info(ch);
    xadd_stag_attr(rq, "StreamingChannel", RootAttrStr);
    xadd_elem_int(rq, "id", ch);
    xadd_elem(rq, "channelName", ch == 0 ? "primary" : "secondary");
    xadd_elem(rq, "enabled", c.enabled ? "true" : "false");
    write_transport(rq, false);
    xadd_stag(rq, "Video");
    xadd_elem(rq, "enabled", c.enabled ? "true" : "false");
    xadd_elem(rq, "videoInputChannelID", "0");
    xadd_elem(rq, "videoCodecType", c.codec);
    xadd_elem_int(rq, "videoResolutionWidth", c.width);
    xadd_elem_int(rq, "videoResolutionHeight", c.height);
    xadd_elem(rq, "maxFrameRate", "3000");
    xadd_etag(rq, "Video");
    xadd_etag(rq, "StreamingChannel");
}

int retrieve_streaming_status(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_document(rq, "StreamingStatus", {{"totalStreamingSessions", "0"}});
}

int retrieve_streaming_channels(PSIA_REQUEST *rq, PSIA_NODE *)
{
    xadd_stag_attr(rq, "StreamingChannelList", RootAttrStr);
    rq->list_index = 0;
    write_channel(rq, 0);
    xadd_etag(rq, "StreamingChannelList");
    return PSIA_OK;
}

int retrieve_streaming_channels_id(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    write_channel(rq, psia_node_number(node));
    return PSIA_OK;
}

int retrieve_streaming_channels_id_capabilities(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    if (rq->method != PSIA_M_GET)
        return 405;
    int ch = psia_node_number(node->parent);
    if (ch != 0 && ch != 1)
    {
        rq->status = PSIA_OK;
        return 200;
    }
    ChannelInfo c = channel_info(ch);
    xadd_stag_attr(rq, "StreamingChannel", RootAttrStr);
    if (ch == 0)
    {
        const char *onoff = "opt=\"TRUE,FALSE\" def=\"TRUE\"";
        xadd_elem_attr(rq, "id", "0", "opt=\"0,1\"");
        xadd_elem_attr(rq, "channelName", "primary", "opt=\"primary,secondary\"");
        xadd_elem_attr(rq, "enabled", "TRUE", onoff);
        write_transport(rq, true);
        xadd_stag(rq, "Video");
        xadd_elem_attr(rq, "enabled", "TRUE", onoff);
        xadd_elem_attr(rq, "videoCodecType", "H.264", "opt=\"H.264\"");
        xadd_elem_attr(rq, "videoResolutionWidth", std::to_string(c.width).c_str(),
                       "min=\"352\" max=\"1920\" def=\"720\"");
        xadd_elem_attr(rq, "videoResolutionHeight", std::to_string(c.height).c_str(),
                       "min=\"240\" max=\"1080\" def=\"480\"");
        xadd_elem_attr(rq, "maxFrameRate", "3000", "min=\"100\" max=\"3000\" def=\"3000\"");
    }
    else
    {
        xadd_elem(rq, "id", "1");
        xadd_elem(rq, "channelName", "secondary");
        xadd_elem(rq, "enabled", c.enabled ? "TRUE" : "FALSE");
        write_transport(rq, false);
        xadd_stag(rq, "Video");
        xadd_elem(rq, "enabled", c.enabled ? "TRUE" : "FALSE");
        xadd_elem(rq, "videoCodecType", c.codec);
        xadd_elem_int(rq, "videoResolutionWidth", c.width);
        xadd_elem_int(rq, "videoResolutionHeight", c.height);
        xadd_elem(rq, "maxFrameRate", "3000");
    }
    xadd_etag(rq, "Video");
    xadd_etag(rq, "StreamingChannel");
    rq->status = PSIA_OK;
    return 200;
}

int retrieve_streaming_channels_id_status(PSIA_REQUEST *rq, PSIA_NODE *)
{
    xadd_stag_attr(rq, "StreamingSessionStatusList", RootAttrStr);
    xadd_stag_attr(rq, "StreamingSessionStatus", RootAttrStr);
    xadd_stag(rq, "clientAddress");
    xadd_elem(rq, "ipAddress", "");
    xadd_etag(rq, "clientAddress");
    for (const char *e : {"clientUserName", "startDateTime", "elapsedTime", "bandwidth"})
        xadd_elem(rq, e, "");
    xadd_etag(rq, "StreamingSessionStatus");
    xadd_etag(rq, "StreamingSessionStatusList");
    return PSIA_OK;
}

int retrieve_streaming_channels_id_http_capabilities(PSIA_REQUEST *rq, PSIA_NODE *)
{
    if (rq->method != PSIA_M_GET)
        return 405;
    rq->status = PSIA_OK;
    return 200;
}

int update_streaming_channels_id(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_write(rq, "StreamingChannel");
}

int update_streaming_channels(PSIA_REQUEST *rq, PSIA_NODE *)
{
    return psia_unsupported_write(rq, "StreamingChannelList");
}

int delete_streaming_channels_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

// ---- the live stream over HTTP ---------------------------------------------------------
constexpr int kSlots = 64;
constexpr auto kFedWithin = std::chrono::seconds(3);   // a stream counts as fed with a frame this recent
constexpr auto kStalledAfter = std::chrono::seconds(5); // an open stream without frames this long ends
constexpr int kStreams = 4;

struct PSIA_STREAM_SLOT
{
    bool in_use = false;
    bool done = false;    // set by whoever ends the stream
    bool keyed = false;   // the first key frame has been written
    int stream = 0;       // encoder stream
    MaStream *out = nullptr;
    Clock::time_point last_frame{};
};

// Never destroyed: stream threads may still wait on them while the process exits.
std::mutex &gMu = *new std::mutex;
std::condition_variable &gCv = *new std::condition_variable;
PSIA_STREAM_SLOT asPSIA_Stream[kSlots];
std::atomic<int> gOpen{0};
std::atomic<int64_t> gLastFrame[kStreams]; // steady-clock ticks of each stream's last video frame

int64_t now_ticks()
{
    return Clock::now().time_since_epoch().count();
}

bool stream_fed(int stream)
{
    int64_t last = gLastFrame[stream].load();
    return last != 0 && Clock::now() - Clock::time_point(Clock::duration(last)) < kFedWithin;
}

bool jpeg_stream(int stream)
{
    return stream == 1 && gInitVal.VID_DUALALGORITHM != 0;
}

std::string part_header(int stream, int size)
{
    bool jpeg = jpeg_stream(stream);
    char h[160];
    std::snprintf(h, sizeof h, "--frameboundary\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n",
                  jpeg ? "image/jpeg" : "video/h264", size);
    return h;
}

// Stream control's sender thread: one frame of an encoder stream.
void frame_tap(int stream, int media, const void *data, int size, int key)
{
    if (media != 1 || stream < 0 || stream >= kStreams)
        return;
    gLastFrame[stream] = now_ticks();
    if (gOpen.load() == 0)
        return;
    bool picture = key || jpeg_stream(stream); // every picture of a JPEG stream stands alone
    std::string part;
    std::lock_guard<std::mutex> lk(gMu);
    for (PSIA_STREAM_SLOT &s : asPSIA_Stream)
    {
        if (!s.in_use || !s.out || s.done || s.stream != stream)
            continue;
        s.last_frame = Clock::now();
        if (!s.keyed && !picture)
            continue; // a client starts at a key frame
        // One piece per part, so a part is queued whole or skipped whole;
        // maStreamWrite only queues: no socket I/O happens under the lock.
        if (part.empty())
        {
            part = part_header(stream, size);
            part.append(static_cast<const char *>(data), static_cast<size_t>(size));
            part.append("\r\n");
        }
        int r = maStreamWrite(s.out, part.data(), part.size());
        if (r == 0)
        {
            s.keyed = false; // the client is slow: it goes on at the next key frame
            continue;
        }
        if (r < 0)
        {
            s.done = true;
            gCv.notify_all();
            continue;
        }
        s.keyed = true;
    }
}

const bool gTapInstalled = []
{
    RTSPMAN_SetFrameTap(frame_tap);
    return true;
}();

// Ends the stream of slot i when it is done or stalled, then frees the slot.
void stream_watch(int i)
{
    std::unique_lock<std::mutex> lk(gMu);
    PSIA_STREAM_SLOT &s = asPSIA_Stream[i];
    while (!s.done)
    {
        gCv.wait_for(lk, std::chrono::milliseconds(500));
        if (Clock::now() - s.last_frame > kStalledAfter)
        {
            std::printf("psia stream %d: no frames, ended\n", i);
            s.done = true;
        }
    }
    MaStream *out = s.out;
    s = PSIA_STREAM_SLOT{};
    --gOpen;
    lk.unlock();
    maStreamClose(out);
}

int retrieve_streaming_channels_id_http(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    std::printf("retrieve_streaming_channels_id_http :: check1\n");
    (void)gTapInstalled;
    int ch = psia_node_number(node->parent);
    int stream = ch == 1 ? 1 : 0;
    if (!stream_fed(stream))
    {
        std::printf("psia stream: encoder stream %d delivers nothing\n", stream);
        return PSIA_DEVICE_BUSY;
    }
    std::unique_lock<std::mutex> lk(gMu);
    int i = 0;
    while (i < kSlots && asPSIA_Stream[i].in_use)
        ++i;
    if (i == kSlots)
        return PSIA_DEVICE_BUSY;
    PSIA_STREAM_SLOT &s = asPSIA_Stream[i];
    s = PSIA_STREAM_SLOT{};
    s.in_use = true; // reserved; the tap writes nothing before out is set
    s.stream = stream;
    lk.unlock();
    maSetHeader(rq->request, "Content-Type: multipart/x-mixed-replace;boundary=frameboundary", 0);
    MaStream *out = maStartStream(rq->request);
    lk.lock();
    if (!out)
    {
        s = PSIA_STREAM_SLOT{};
        return PSIA_DEVICE_ERROR;
    }
    s.out = out;
    s.last_frame = Clock::now();
    ++gOpen;
    rq->answered = 1;
    lk.unlock();
    QX_VIO_ForceI(0, stream); // a key frame for the new client
    try
    {
        std::thread(stream_watch, i).detach();
    }
    catch (const std::system_error &)
    {
        std::printf("psia stream %d: no thread, ended\n", i);
        lk.lock();
        s = PSIA_STREAM_SLOT{};
        --gOpen;
        lk.unlock();
        maStreamClose(out);
    }
    return PSIA_OK;
}

// The HTTP stream is a GET that writes its own reply; its other methods answer 405.
// Live video is for users (or anyone while login skipping grants a user's priority).
int http_node(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    if (rq->method != PSIA_M_GET)
        return 405;
    if (!RIGHTS_Allows(rq->requester_priority, RIGHTS_VIEW))
    {
        std::printf("psia :: %s refused: priority %d\n", rq->path, rq->requester_priority);
        return 401;
    }
    rq->status = retrieve_streaming_channels_id_http(rq, node);
    if (rq->answered)
        return 200;
    if (rq->status == PSIA_OK)
        return 200;
    add_response_status(rq);
    return get_http_status(rq);
}

int streaming_build_tree(PSIA_NODE *node)
{
    static const PSIA_METHODS kStatus{retrieve_streaming_status};
    static const PSIA_METHODS kChannels{retrieve_streaming_channels, update_streaming_channels};
    static const PSIA_METHODS kChannel{retrieve_streaming_channels_id, update_streaming_channels_id, nullptr,
                                       delete_streaming_channels_id};
    static const PSIA_METHODS kChannelStatus{retrieve_streaming_channels_id_status};
    add_std_id(add_node(node, "/status", PSIA_RESOURCE,
                        [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kStatus); }));
    PSIA_NODE *channels = add_node(node, "/channels", PSIA_RESOURCE,
                                   [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kChannels); });
    add_std_ird(channels);
    for (int i = 0; i < 2; ++i)
    {
        char seg[16];
        get_channel_url(seg, sizeof seg, i);
        PSIA_NODE *ch = add_node(channels, seg, PSIA_RESOURCE,
                                 [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kChannel); });
        add_std_resources(ch, true, true, true, retrieve_streaming_channels_id_capabilities);
        add_std_id(add_node(ch, "/status", PSIA_RESOURCE,
                            [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kChannelStatus); }));
        PSIA_NODE *http = add_node(ch, "/http", PSIA_RESOURCE, http_node);
        add_std_resources(http, true, false, true, retrieve_streaming_channels_id_http_capabilities);
    }
    return psia_tree_failed() ? 503 : 200;
}
} // namespace

int create_streaming_channels(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

int delete_streaming_channels(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

// Pictures are served by /capture; these resources have no document.
int retrieve_streaming_channels_id_picture(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_OK;
}

int retrieve_streaming_channels_id_picture_capabilities(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_OK;
}

int process_streaming(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    if (streaming_build_tree(node) != 200)
        return 503;
    return process_branch(rq, node);
}
