// Media bring-up: the camera's shape of the SoC pipeline (two video-buffer
// pools, the imx307 input on VI pipe 0 into VPSS group 0, seven VPSS groups,
// encoder channels 0 and 1 fed from VPSS groups 5 and 6) and the fetch of one
// encoded frame into one buffer.
#pragma once
#include <cstdint>

// Encoder parameter record of one encoder channel.
struct HI_VENC_PARAMS
{
    int32_t codec;     // 0 H.264, 1 MJPEG
    int32_t width;     // pixels
    int32_t height;    // lines
    int32_t rate_mode; // 0 constant, 1 variable bit rate
    int32_t profile;   // 0 Baseline, 1 Main, 2 High
    int32_t gop;       // I-frame interval in frames
    int32_t frame_rate;
    int32_t quality;   // quality index 0..4
    int32_t bitrate;   // kbit/s
};

constexpr int HI_VPSS_GROUPS = 7;
constexpr int HI_VENC_CHANNELS = 2;

int hi_sys_init();
int hi_vi_init();
int hi_vpss_init();
int hi_vi_bind_vpss();
int hi_video_encoder_params_set(int channel, const HI_VENC_PARAMS *params);
// The stored record (for diagnostics and tests); false for another channel.
bool hi_video_encoder_params_get(int channel, HI_VENC_PARAMS *params);
int hi_venc_start(int channel);
int hi_vpss_bind_venc(unsigned channel);
int hi_venc_stop(int channel);
int hi_vpss_unbind_venc(unsigned channel);
int hi_venc_get_fd(int channel);
// The channel's next picture is an IDR picture; -1 when the channel is not started.
int hi_venc_request_idr(int channel);
// One frame of every pack into one new buffer (*data, the caller frees it with
// free()); the byte count, 0 when the encoder had nothing, -1 on failure.
int hi_venc_get_stream(int channel, char **data, int *not_key, uint32_t *ts90k);
// One JPEG picture of what encoder channel `stream` (0 or 1) encodes now, at
// that encoder's picture size: a JPEG encoder channel (2 + stream) beside it
// takes the next picture of the same VPSS channel. Requests that arrive while
// a picture is being taken get the next one, shared. Waits at most wait_ms for
// the picture, twice that when another one is being taken. The byte count (*data set, the caller frees it with free()), 0
// when no picture came in time, -1 when the stream's encoder is not running
// or the picture could not be made.
int hi_venc_snapshot(int stream, int wait_ms, char **data);
int hi_get_sns_type();
int hi_sys_exit();
int hi_vpss_exit();
int hi_vi_unbind_vpss();
// The support layer's picture-size code of a size, -1 for a size not in its table.
int hi_pic_size_code(int width, int height);
