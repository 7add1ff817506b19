// Stream control: the application's side of the RTSP server library. It
// describes the 18 RTSP channels to the library, starts and restarts it, and
// carries every encoded frame from the data threads through one send queue and
// the "RTSPWrite" thread to the library. It also holds the callbacks the library
// calls and sends ONVIF metadata events on the channels' metadata tracks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

constexpr int RTSPMAN_CHANNELS = 18;

// Starts (or, after RTSPMAN_Clear, restarts) the RTSP server library; the send
// queue and the sender thread are created on the first call. 0, or -1 when the
// library refused to start.
int RTSPMAN_Init();
// Stops the library (open sessions get up to 10 s) and starts it again; every
// channel is described again on the next key frame of its stream. Returns 0.
int RTSPMAN_Clear();
// Queues one encoded frame of encoder stream 0-3 (media 1 video, 0 audio). The
// caller keeps its buffer. Returns size when the frame was queued, 0 when it was
// not wanted (library stopped, or the stream waits for its next key frame) and
// -1 when the queue refused it (the stream then waits for its next key frame).
int RTSPMAN_Send(int stream, int media, const void *data, int size, uint32_t ts90k, int bitrate, int key);
// Sends one frame directly, bypassing the queue, while the library runs and
// RTSP is enabled; else 0.
int RTSPMAN_Send2(int stream, int media, char *data, int size, uint32_t ts90k, int bitrate, int key);
// Hands one frame to the library for every channel that carries its stream;
// the result of the last send, 0 when nothing was sent. Runs on the sender thread.
int RTSPMAN_WriteFrame(int stream, int media, char *data, int size, uint32_t ts90k, int bitrate, int key);
// Points *out at the SDP text of the preconfigured multicast session and
// returns 1, or sets it to null and returns 0 when no session runs.
int RTSPMAN_get_sdp(void *ignored, char **out);
// 1 when any channel has RTP sessions.
int RTSPMAN_isConnectionExist();

// ONVIF metadata: kind 0 digital input, 1 video signal loss, 2 motion, 3 (or 10)
// radiometry alarm; index 0-3, state 0/1. Always tells the ONVIF event service
// first. Result of the last metadata send, 0 when none.
int RTSPMAN_SendEvent(int kind, unsigned index, unsigned state);
// Sends a ready metadata document (shorter than 4,096 bytes) like RTSPMAN_SendEvent; -1 when too long.
int RTSPMAN_SendObject(const void *text, int len);

// ---- The send queue (16 queues, only queue 0 is used)
constexpr int RTSPMAN_QUEUE_COUNT = 16;
constexpr int RTSPMAN_QUEUE_SLOTS = 128;                // at most 127 frames at once
constexpr int RTSPMAN_QUEUE_MAX_BYTES = 0x1FFFFF;       // 2,097,151 bytes at once
// 1, or -1 for q above 15. Frees any frame still queued.
int VideoReadQueueInit(unsigned q);
// Copies the frame into the queue: 1, or -1 when refused (full, no memory, bad queue or frame).
int VideoReadQueuePut(unsigned q, int stream, int media, const void *data, int size, int ts, int bitrate, int key);
// Takes the oldest frame (the caller owns *data, free()): its size, 0 when empty, -1 for q above 15.
int VideoReadQueueGet(unsigned q, int *stream, int *media, void **data, int *size, int *ts, int *bitrate, int *key);
// Waits up to timeout_ms for a frame: 1 when one is queued, 0 on time-out, -1 for q above 15.
int VideoReadQueueWait(unsigned q, int timeout_ms);
// Frames and bytes queued now (for diagnostics and tests).
int VideoReadQueueCount(unsigned q, int *bytes);

// ---- H.264 parameter-set store (0x2800 of the settings file)
struct SPSPPS_ENTRY
{
    int32_t valid;      // 1 when filled from a real key frame
    char plid[8];       // profile-level-id, six upper-case hex digits
    char sprop[256];    // Base64 SPS "," Base64 PPS
};
static_assert(sizeof(SPSPPS_ENTRY) == 268);
extern SPSPPS_ENTRY sSPSPPS[4];
int SPSPPS_ReadSetup();
int SPSPPS_WriteSetup();
int SPSPPS_Update(const char *frame, int size, int stream);
int SPSPPS_FindNal(const char *buf, int size, int type, int *start, int *len);

// Base64 of len bytes: needed = 4 * ceil(len / 3); -2 when out_size < needed;
// NUL-terminated only when needed < out_size. 0 on success.
int encode64(const void *in, unsigned len, char *out, unsigned out_size, int *needed);
// Text (IPv6, IPv4 or a host name) to a 16-byte IPv6 address (IPv4 as ::ffff:a.b.c.d); inet_pton's result.
int inet_pton_kelto(int ignored, const char *text, void *addr16);
// 1 multicast, 0 not, -1 another family.
int _isMulticast(const struct sockaddr *sa);

// ---- Callbacks installed into the RTSP server library
int RTSPMAN_Callback_url_params(int *ch, const char *query);
int RTSPMAN_Callback_authenticate(int ch, const char *user, const char *pass);
int RTSPMAN_Callback_digest_authenticate(int ch, const char *user, char *pass);
void RTSPMAN_Callback_session_list_changed(const int ch, int n_session, void *ctx);
int RTSPMAN_Callback_get_bitrate(const int ch);
int RTSPMAN_Callback_set_bitrate(const int ch, int bitrate);
int rtsp_get_aac_sample_rate(void);
int RTSPMAN_Callback_get_parameter(int ch, const char *line, char *resp, std::size_t *size);
int RTSPMAN_Callback_set_parameter(int ch, const char *line);

// ---- Pieces exposed for tests
// The metadata document of an event (kind after the 10 -> 3 mapping) at the
// given UTC time text; its length, 0 for a kind without a document or when it
// does not fit len bytes.
int RTSPMAN_BuildEventDocument(int kind, unsigned index, unsigned state, int onvif_event_index, const char *utc,
                               char *out, int len);
// "YYYY-MM-DDTHH:MM:SS.0" of a UTC time.
void RTSPMAN_FormatUtc(long long utc_seconds, char *out, int len);
// 1 when the channel is described with current parameters and fed.
int RTSPMAN_ChannelReady(int ch);
// The encoder stream of a channel (0-3), from the channel table.
int RTSPMAN_ChannelStream(int ch);
// The PSIA query check of the URL callback on a writable copy: 0, 451 or 501.
int RTSPMAN_CheckPsiaQuery(char *query);
// Called with the arguments of every RTSPMAN_SendEvent before anything else
// (null: none). Lets tests of the event side see what is sent.
using RTSPMAN_EventTap = void (*)(int kind, unsigned index, unsigned state);
void RTSPMAN_SetEventTap(RTSPMAN_EventTap tap);
// Called on the "RTSPWrite" thread with every frame taken from the send queue,
// before the library gets it (null: none). The tap must not block: it runs
// for every frame of every stream.
using RTSPMAN_FrameTap = void (*)(int stream, int media, const void *data, int size, int key);
void RTSPMAN_SetFrameTap(RTSPMAN_FrameTap tap);
