// Stream flow control: hands the encoded frames of up to nine video channels
// and one audio channel to up to 256 network clients, each served by a sender
// thread of its own. A producer puts every frame into its channel's frame
// buffer (the buffer takes the heap block over; nothing is copied); every
// client reads each subscribed channel at its own position, starting at a key
// frame, interleaves audio and video by time stamp and hands each frame to the
// send callback. Three controllers lower or raise each video channel's encoder
// bit rate from the rates measured at the encoder and at the clients.
//
// Result codes: 0 success, 1 already initialised, 2 not initialised,
// 3 channel out of range, 5 frame refused (the producer keeps the data).
#pragma once
#include <cstdint>

constexpr int FLO_MAX_VIDEO = 9;
constexpr int FLO_MAX_AUDIO = 1;
constexpr int FLO_MAX_CLIENTS = 256;
constexpr int FLO_MAX_SLOTS = 96;

constexpr int FLO_OK = 0;
constexpr int FLO_ALREADY = 1;
constexpr int FLO_NOT_INIT = 2;
constexpr int FLO_BAD_CHANNEL = 3;
constexpr int FLO_REFUSED = 5;

constexpr int FLO_AUDIO = 0;
constexpr int FLO_VIDEO = 1;

using FLO_BANDWIDTH_CALLBACK = void (*)(int channel, int kbps);
using FLO_IINTERVAL_CALLBACK = void (*)(int channel, int interval);
// The frame stays valid for the duration of the call only. It runs on the
// client's own sender thread, without any lock of the module held.
using FLO_SENDFRAME_CALLBACK = void (*)(int net_id, const char *data, int size, int av_type, int channel,
                                        int key, int info1, int info2, int client);

int QX_FLO_Initialization(FLO_BANDWIDTH_CALLBACK bandwidth, FLO_IINTERVAL_CALLBACK iinterval,
                          FLO_SENDFRAME_CALLBACK send, int trans_mode, int video_channels, int audio_channels,
                          int video_capacity, int audio_capacity);
int QX_FLO_Termination();
int QX_FLO_ResetTransMode(int trans_mode);
int QX_FLO_SetVideoCurrent(int channel, int kbps, int iinterval);
// data: a malloc'd block whose bytes 8-11 hold the frame's time stamp; taken
// over unless the result is FLO_REFUSED (or 2 or 3).
int QX_FLO_PutData(int av_type, int channel, char *data, int size, int key, int info1, int info2);
int QX_FLO_AddClient(int network_id);
int QX_FLO_DelClient(int client);
int QX_FLO_SetClient(int client, int av_type, int channel, int subscribe);
int QX_FLO_GetClientState(int client);
int QX_FLO_GetClientBandwidth(int client, int av_type, int channel);
int QX_FLO_GetEncodeBandwidth(int av_type, int channel);
int QX_FLO_TickFunction();

// Bandwidth controllers: one step over the video channels each; they and
// QX_FLO_SetVideoCurrent must be called from one thread.
int CON_TickForMin();
int CON_TickForMax();
int CON_TickForAdj();
int CON_TickForNone();
void CON_Clear(int channel);

void dump_memory(const void *data, int length);
void PutButtonFLO();
