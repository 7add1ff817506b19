// Inside stream flow control: the rate statistics, the frame buffers and the
// client table (see QX_FLO_Export.h). Exposed for the module's own tests.
#pragma once
#include "QX_FLO_Export.h"

#include <cstdint>
#include <memory>

constexpr int BAND_SAMPLES = 50;
constexpr int BAND_RECENT = 10;

// One-second rate samples in kbit/s.
struct BAND_RECORD
{
    int samples[BAND_SAMPLES] = {};
    int next = 0;
    int count = 0;
    int all = 0;    // average of every sample in the ring
    int recent = 0; // average of the newest ten (or fewer)
    int last = 0;
    int64_t sum = 0;      // bytes since the newest sample
    int64_t since_us = 0; // time of the newest sample
};

void BAND_Init(BAND_RECORD *b);
void BAND_Reset(BAND_RECORD *b);
// Adds bytes now; BAND_AddAt takes the moment (microseconds, monotonic).
void BAND_Add(BAND_RECORD *b, int bytes);
void BAND_AddAt(BAND_RECORD *b, int bytes, int64_t now_us);
int BAND_GetAll(const BAND_RECORD *b);
int BAND_GetRecent(const BAND_RECORD *b);
int BAND_GetLast(const BAND_RECORD *b);
int64_t BAND_NowUs();

// A stored frame; its block is freed when the last holder lets go.
struct FLO_FRAME
{
    char *data = nullptr;
    int size = 0;
    ~FLO_FRAME();
};
using FLO_FRAME_REF = std::shared_ptr<const FLO_FRAME>;

// Frame buffers (av_type, channel). Results as the client operations: -1 for
// a channel outside video 0-8 / audio 0 or a reader that is not in use.
int BUF_Create(int av_type, int channel, int capacity, int full_mode);
int BUF_Destory(int av_type, int channel);
// 1 stored, -2 dropped (and freed), -1 refused (the caller keeps the data).
int BUF_PutData(int av_type, int channel, char *data, int size, int key, int info1, int info2);
// The frame at the reader's position: its size, or -1.
int BUF_GetData(int av_type, int channel, int reader, FLO_FRAME_REF *frame, int *key, int *info1, int *info2);
int BUF_FreeData(int av_type, int channel, int reader, int mode);
int BUF_AddClient(int av_type, int channel);
int BUF_DelClient(int av_type, int channel, int reader);
int BUF_SetMode(int av_type, int channel, int full_mode);
int BUF_ClearInfo(int av_type, int channel);
int BUF_GetRecentBand(int av_type, int channel);
int BUF_GetLastBand(int av_type, int channel);
// The reader's position (a slot, -1 waiting for a key frame, -2 caught up).
int BUF_GetPosition(int av_type, int channel, int reader);
int BUF_GetCount(int av_type, int channel);
// Test seam: the buffer's statistics record, to set the encoder's rate.
BAND_RECORD *BUF_Stats(int av_type, int channel);

// Client operations on slots 0-255.
int CLI_GetState(int client);
int CLI_GetClientMode(int client, int av_type, int channel);
int CLI_SetClientMode(int client, int av_type, int channel, int mode);
int CLI_SetAllClientModeVideo(int mode);
int CLI_GetBandwidth(int client, int av_type, int channel);
int CLI_ClearBandwidth(int client, int av_type, int channel);
int CLI_GetCapBand(int client, int av_type, int channel);
int CLI_SetCapBand(int client, int av_type, int channel, int kbps);
int CLI_GetCapMode(int client, int av_type, int channel);
int CLI_GetLastBand(int client, int av_type, int channel);
// Test seam: the statistics record of a subscription, to set a client's rate.
BAND_RECORD *CLI_Stats(int client, int av_type, int channel);
// The channel's user and current bit rates (kbit/s).
int FLO_GetUserBand(int channel);
int FLO_GetCurrBand(int channel);
