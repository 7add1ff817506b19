// Thermal pictures through the VPSS: channel set-up, the composite thread and
// the thermal feed into groups 1 and 2.
//
// Picture path (group/channel): the visible sensor feeds group 0 (0/3 full
// picture, 0/4 scaled); the video-send thread feeds the thermal colour
// picture into group 1 and the grey one into group 2; the composite thread
// combines 0/4, 0/3, 1/3 and 2/3 into groups 3 (primary) and 4 (secondary);
// the OSD threads draw on 3/3 and 4/4 and send the results to groups 5 and 6,
// from which encoders 0 and 1 take their pictures.
#pragma once
#include "platform/mpp/hi_mpp.h"

#include <atomic>
#include <cstdint>

int HI3516AV300_Thermal_InitVideo();
// Starts the composite and the two OSD threads (stopping running ones first).
int HI3516AV300_Thermal_StartVideo();
// Asks the three threads to stop and waits until each has ended. Safe at any
// time: a thread that was never started, or could not be, counts as ended.
int HI3516AV300_Thermal_StopVideo();
int HI3516AV300_Thermal_SetSyncTime();
// Sends one NV21 picture of width x height into VPSS group `group`, stamped
// with its capture time pts_us (microseconds of the monotonic clock, on the
// video-send thread's frame grid); 0 or the platform's error.
int HI3516AV300_Thermal_Send_Video_toVPSS(int group, int width, int height, int stride, const uint8_t *nv21,
                                          uint64_t pts_us);

// A model without a thermal core (or whose thermal start-up failed): the
// visible picture (group 0 channel 0) is bound straight to groups 5 and 6 so
// that the encoders are fed. Start binds, stop unbinds; both are idempotent.
int HI3516AV300_Thermal_StartVisibleOnly();
int HI3516AV300_Thermal_StopVisibleOnly();
// 1 while the visible-only binding stands.
int HI3516AV300_Thermal_VisibleOnlyBound();

// Stop words of the three threads: 0 run, 1 stop requested, 2 stopped.
extern std::atomic<int> gThermalCompositeThreadStop;
extern std::atomic<int> gPrimaryOSDThreadStop;
extern std::atomic<int> gSecondaryOSDThreadStop;

// Frames of VPSS channels: taken with a 1,000 ms time-out and mapped;
// released (unmapped and returned); sent to a group.
int HI3516AV300_Thermal_GetFrame_from_VPSS(int group, int channel, VIDEO_FRAME_INFO_S *frame);
int HI3516AV300_Thermal_ReleaseFrame(int group, int channel, VIDEO_FRAME_INFO_S *frame);
int HI3516AV300_Thermal_SendFrame_to_VPSS(int group, VIDEO_FRAME_INFO_S *frame);

// Describes a mapped frame as an IVE picture: plane 0 the luma, plane 1 the
// interleaved chroma (V first), both with the frame's strides.
int HI3516AV300_Thermal_make_image_from_VideoFrame(IVE_IMAGE_S *image, const VIDEO_FRAME_INFO_S *frame);

// Copies a rectangle between two IVE pictures with the IVE DMA engine.
// Mode 0 the luma rectangle, 2 the chroma rows y/2 .. y/2 + h/2, 1 the whole
// picture (luma and chroma). The rectangle is cut to what lies inside both
// pictures (even positions and sizes), so nothing is ever written outside
// the destination; an empty rectangle copies nothing. 0, the mode for an
// unknown mode, or the engine's error.
int HI3516AV300_Thermal_IVE_DMA_Copy(const IVE_IMAGE_S *src, int src_x, int src_y, int src_w, int src_h,
                                     const IVE_IMAGE_S *dst, int dst_x, int dst_y, int dst_w, int dst_h, int mode);

// Blends the luma of the w x h rectangle of `visible` at (vx, vy) with the
// luma of `thermal` at (0, 0) into `visible` in place:
// (X x visible + Y x thermal) / 65536, cut to both pictures like the copy.
int HI3516AV300_Thermal_IVE_Blend(const IVE_IMAGE_S *visible, int vx, int vy, int w, int h,
                                  const IVE_IMAGE_S *thermal, uint16_t weight_x, uint16_t weight_y);

// Blend weights of an ALPHA_BLENDING setting already multiplied by 1000
// (THERMAL_PARAM 12). The setting takes 0..65 (X = setting x 1000 for the
// visible picture, Y = 65536 - X for the thermal one, Y = 65535 at 0);
// larger values read as 65 and negative ones as 0, so neither weight wraps.
void HI3516AV300_Thermal_blend_weights(int alpha_x1000, uint16_t *weight_x, uint16_t *weight_y);

// Sets an enabled crop of the group in absolute coordinates (negative x or y
// raised to 0); a rectangle equal to the current one is not written again.
int HI3516AV300_VPSS_set_crop(int group, int x, int y, int w, int h);

// One composite step, split out for tests: the composite thread runs it until
// it is asked to stop. Returns 0, or -1 when the thread must end.
int HI3516AV300_Thermal_composite_step();
// Resets the composite thread's caches (as at a thread start).
void HI3516AV300_Thermal_composite_reset();
