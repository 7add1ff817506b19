// The video interface: the one entry point through which the application
// reaches the SoC media pipeline. It brings the pipeline up, takes the encoder
// settings, starts and stops encoder channels 0 and 1 and hands each encoded
// frame on as an ENCODED_FRAME. Control operations return 0 for success and 2
// for failure (also before initialisation).
#pragma once
#include <cstdint>

constexpr int QX_VIO_OK = 0;
constexpr int QX_VIO_FAIL = 2;
constexpr int QX_VIO_BAD_PROFILE = 768;

// The encoder settings record (13 bytes) that encoder configuration prepares.
struct __attribute__((packed)) QX_VIO_ENC_SETTINGS
{
    uint8_t codec;       // 0 H.264, any other value MJPEG
    uint8_t resolution;  // settings resolution code
    uint8_t quality;     // quality index 0..4
    uint8_t framerate;   // frame-rate code
    uint8_t iinterval;   // GOP length in frames
    uint8_t preference;  // rate control: 0 variable, other constant bit rate
    uint16_t bandwidth;  // kbit/s
    uint8_t preview;     // not used here
    uint8_t scale;       // not used here
    uint8_t profile;     // H.264: 0 High, 1 Baseline, 2 Main
    uint8_t deinterlace; // not used here
    uint8_t enable;      // 0: the stream is not used
};
static_assert(sizeof(QX_VIO_ENC_SETTINGS) == 13);

// One encoded frame, owned by the receiver (free(data) after use).
struct ENCODED_FRAME
{
    char *data;       // every pack of the frame; H.264 NAL units with 4-byte start codes, or one JPEG
    int32_t size;     // bytes of data
    int32_t not_key;  // 1: H.264 frame that is not an IDR frame
    uint32_t ts90k;   // presentation time, 90 kHz
};

int QX_VIO_Initialization();
int QX_VIO_Termination();
int QX_VIO_SetVideoEnc(int device, int channel, int video_source, const QX_VIO_ENC_SETTINGS *settings);
int QX_VIO_VideoEncStart(int device, int channel);
int QX_VIO_VideoEncStop(int device, int channel);
// Waits up to 100 ms for a frame of the channel: its byte count (data set,
// the caller frees it), 0 when none came, -1 on failure.
int QX_VIO_EncGetData(int channel, char **data, int *not_key, uint32_t *ts90k);
int QX_VIO_SetManualExposure(int enable, int value);
int QX_VIO_Config_Change(int which, int ch, int id, int param);
int QX_VIO_DetectVideo();

// Asks the encoder of the stream for an IDR picture next (a new client's first
// picture); QX_VIO_FAIL when that encoder is not running.
int QX_VIO_ForceI(int device, int stream);

// JPEG snapshots. A picture goes to the registered snapshot callback with the
// caller's index (the callback copies it; it must not block).
typedef int (*QX_VIO_SNAPSHOT_CALLBACK)(int index, const char *jpeg, int size);
int QX_VIO_RegistSnapShotCallback(QX_VIO_SNAPSHOT_CALLBACK callback);
// Pictures whose index lies in [first, first + count) go to `callback` instead
// (a requester with indexes of its own, e.g. the event manager); at most four
// ranges. A null callback removes the range that begins at `first`. 0, or
// QX_VIO_FAIL when the range is empty or no room is left.
int QX_VIO_RegistSnapShotRange(int first, int count, QX_VIO_SNAPSHOT_CALLBACK callback);
// Takes `frames` pictures (1-16) of encoder stream `stream` (0 primary, 1
// secondary) as it encodes now, at that stream's picture size, `interval` ms
// apart (0-10000), and hands each to the callback before it returns. A picture
// is taken after the call (requests made together share one); the wait for it
// is at most 2 s, or 4 s when a picture begun before the call is still being
// taken. 0 when every picture was delivered; QX_VIO_FAIL
// when the interface is not initialised, no callback is registered, the
// arguments name no such stream or count, the stream's encoder is not running,
// or a picture did not come in time. A caller without a callback for its
// index (neither a range nor the general one) is refused too.
int QX_VIO_SnapShot(int index, int frames, int stream, int interval);
// The same without an interval.
int QX_VIO_SnapShot2(int index, int frames, int stream);

// Operations for features this camera does not have: each answers 0 and does nothing.
int QX_VIO_Reset();
int QX_VIO_Tick();
int QX_VIO_Get_Audio_Sample_Rate(int channel);
int QX_VIO_SetAudioEnc(int device, int channel, const void *settings);
int QX_VIO_AudioEncStart(int device, int channel);
int QX_VIO_AudioEncStop(int device, int channel);
int QX_VIO_SetAudioGain(int device, int channel, int gain);
int QX_VIO_Set_Audio_Loopback(int on);
int QX_VIO_InputSource(int device, int source);
int QX_VIO_Get_Input_Width(int channel);
int QX_VIO_Get_Input_Height(int channel);
int QX_VIO_Get_Encode_Width(int channel);
int QX_VIO_Get_Encode_Height(int channel);
int QX_VIO_SetAVDec(int device, int channel, const void *settings);
int QX_VIO_AVDecStart(int device, int channel);
int QX_VIO_AVDecStop(int device, int channel);
int QX_VIO_DecPutData(int channel, const char *data, int size, int key, uint32_t ts90k);
int QX_VIO_SetOutput(int device, const void *settings);
int QX_VIO_OutputStart(int device);
int QX_VIO_OutputStop(int device);
int QX_VIO_GetEncVideoFrameCount(int channel);
int QX_VIO_GetEncVideoBitRate(int channel);
int QX_VIO_GetDecVideoFrameCount(int channel);
int QX_VIO_GetDecVideoBitRate(int channel);
int QX_VIO_GetEncAudioBitRate(int channel);
int QX_VIO_GetDecAudioBitRate(int channel);
int QX_VIO_GetDecAudioAlgorithm(int channel);
int QX_VIO_GetDecAudioSamplerate(int channel);
int QX_VIO_GetEncVideoMinFrameCount(int channel);
int QX_VIO_GetEncVideoMaxFrameCount(int channel);
int QX_VIO_GetEncVideoMinBitRate(int channel);
int QX_VIO_GetEncVideoMaxBitRate(int channel);
// Position 0 means there is no place for the text; first and second are set to 0.
int QX_VIO_GetBurnInOSDPosX(int stream, int item, int resolution, int position, int size, int *first, int *second);
int QX_VIO_GetBurnInOSDPosY(int stream, int item, int resolution, int position, int size, int *first, int *second);
int QX_VIO_BurnInOSDPut(int device, int stream, int item, int x, int y, const char *text, int size);
int QX_VIO_BurnInOSDErase(int device, int stream, int item);
// Composite picture setting `index` (0 brightness, 1 contrast, 2 hue, 3 saturation) of channel ch.
int QX_VIO_CompositeSetBCS(int ch, int index, int value);
int QX_VIO_SetMotionDetection(int ch, int resolution, int threshold, const uint8_t *area, int enable,
                              int preference, int bandwidth, int adaptive_min_band, const uint8_t *regions,
                              uint8_t jpeg_fps, int jpeg_frame, int force_duration);
int QX_VIO_RegistMotionCallback(void (*callback)(int channel, int state));
int QX_VIO_MotionCallback(int channel, int state);
int QX_VIO_set_privacy_mask_region(int channel, int index, int x, int y, int width, int height, int on);
int QX_VIO_RegistThermalCallback(void (*callback)(int state));
int QX_VIO_ThermalCallback(int state);
