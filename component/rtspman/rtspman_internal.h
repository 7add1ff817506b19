// State shared by the parts of stream control (channel table, callbacks and
// event sender). Other modules use the functions of rtspman.h.
#pragma once
#include "rtspman.h"

#include <atomic>
#include <pthread.h>

struct RTSP_INFO
{
    char path[256];      // URL path, also the channel's name in the library
    int32_t port_offset; // added to the multicast base ports
    int32_t max_kbps;
    int32_t video_format; // 1 H.264, 0 none
    int32_t audio_format; // 2 AAC, 0 none
    int32_t event_format; // 1 ONVIF metadata, 0 none
    int32_t sps_len;      // last SPS seen on the channel's stream (full length)
    uint8_t sps[256];     // its first 256 bytes (NAL header included)
    int32_t stream;       // encoder stream 0-3
};
extern RTSP_INFO sRTSPInfo[RTSPMAN_CHANNELS];
extern std::atomic<int32_t> RTSPchInitFlag[RTSPMAN_CHANNELS];
extern std::atomic<int32_t> anCurrentRTSPConnection[RTSPMAN_CHANNELS];
extern std::atomic<int32_t> nRTPSessionStarted;
extern std::atomic<int32_t> nRTSPInit;
extern std::atomic<bool> bQueueStarted; // the send queue and its sender exist
extern volatile uint8_t goSystemMode;
// Starts following the user table (once): the open sessions of an account that
// is deleted or whose password changes end with the change.
void RTSPMAN_WatchUsers();

// Everything that hands data to the library holds this lock shared; starting
// and stopping the library holds it exclusively, so that the library's tables
// are never freed under a frame or a metadata document being sent.
class RtspLibraryLock
{
  public:
    static void LockShared();
    // Fails when a start or stop holds or waits for the lock: the caller is then
    // possibly one of the library's own threads, which the stop waits for.
    static bool TryLockShared();
    static void UnlockShared();
    static void Lock();
    static void Unlock();
};
struct RtspSharedGuard
{
    RtspSharedGuard() { RtspLibraryLock::LockShared(); }
    ~RtspSharedGuard() { RtspLibraryLock::UnlockShared(); }
    RtspSharedGuard(const RtspSharedGuard &) = delete;
    RtspSharedGuard &operator=(const RtspSharedGuard &) = delete;
};
