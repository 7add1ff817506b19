// Event recorder: up to four recordings (ids 1-4) of encoded video with
// optional audio into AVI clips held in memory; every finished clip goes to
// the recording's done callback, which takes the malloc'd buffer over.
#pragma once
#include <cstdint>

// (record id, clip buffer, clip length, event code, event time as two 32-bit words)
typedef int (*ERM_DONE_CALLBACK)(int rec_id, unsigned char *clip, int size, int event_code, int time0, int time1);

enum
{
    QX_ERM_Return_OK = 0,
    QX_ERM_Return_NotInit = 2,
    QX_ERM_Return_BadState = 3,
};

int QX_ERM_Initialization(int ignored);
int QX_ERM_Termination(void);
int QX_ERM_Create(ERM_DONE_CALLBACK done);
int QX_ERM_Destroy(int id);
int QX_ERM_StartRec(int id, int ignored, int width, int height, int timing_a, int timing_b, int audio_channels,
                    int event_code, int time0, int time1, int mjpeg, int aac, int aac_rate_flag);
// kind 1 H.264 video, 2 MJPEG video, any other audio; timestamp in 90 kHz units.
int QX_ERM_PutData(int id, int kind, const unsigned char *data, int len, int keyframe, int aac, int aac_rate_flag,
                   uint32_t timestamp);
int QX_ERM_StopRec(int id);
