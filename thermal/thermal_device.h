// Thermal back-end dispatcher: one operation set per back-end, selected by
// the model's thermal sensor code, plus the video-send thread that pushes
// the published thermal pictures into VPSS groups 1 and 2.
#pragma once
#include <cstdint>

int thermal_device_init(int width, int height);
int thermal_device_open();
int thermal_device_capture_start();
// Absolute temperature of one raw value in kelvin x unit (unit 100 or 10),
// the temperature offset setting included; saturates at 0 and 65535.
int thermal_device_raw2absolute100(int raw, int unit);
int thermal_device_working();
// Starts fn(nullptr) on a detached thread; 0, or -1 after a log line.
int thermal_device_start_detached(void *(*fn)(void *));
int thermal_device_get_width();
int thermal_device_get_height();
int thermal_device_set_event_status(int status);
int thermal_device_get_event_status();

// Video-send thread: 30 times a second, on a frame grid, one colour picture
// to VPSS group 1 and one grey picture to group 2 (a neutral grey picture of
// its own while no slot is published; 80 x 60 pictures are scaled to 160 x 120
// first), both stamped with the frame's time on the grid. When the thread
// falls behind, the frames whose time has passed are left out: the time
// stamps of the thermal streams differ by whole frame periods, as those of
// the visible picture do.
void *thermal_device_video_send_threadFunc(void *arg);
// Starts the thread (detached); 0 or -1.
int thermal_device_video_send_start();
// Asks the thread to end and waits up to two seconds; 0 when it has ended.
int thermal_device_video_send_stop();
// 0 running, 1 stop requested, 2 stopped.
int thermal_device_video_send_state();

// The video-send thread's frame rate.
constexpr int THERMAL_VIDEO_SEND_FPS = 30;

// Where the video-send thread hands its pictures (group, width, height,
// stride, NV21 data, capture time in microseconds of the monotonic clock).
// By default HI3516AV300_Thermal_Send_Video_toVPSS; returns the sink it
// replaces.
using THERMAL_VIDEO_SINK = int (*)(int group, int width, int height, int stride, const uint8_t *nv21,
                                   uint64_t pts_us);
THERMAL_VIDEO_SINK thermal_device_set_video_sink(THERMAL_VIDEO_SINK sink);
