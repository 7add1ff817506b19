// Entry points of the encoder, stream-control, board, network-configuration
// and event modules that the settings applier calls beyond those start-up
// already uses (core_calls.h). Until a module is part of the build,
// pending_applier.cpp (and main/pending_core.cpp for the others) supply weak
// stand-ins that log the call and answer what the callers expect.
#pragma once
#include "core_calls.h"   // board, clock, SSH start, AVMAN_Set/Start, audio loop-back
#include "system_state.h" // oBootProgress, goSystemMode, dwCurrentRuntimeError, goApplyInitvalFlag
#include "threads.h"      // check_fast_mode, CheckVideo, get_md_jpeg_fps

#include <cstdint>

// ---- control threads: check_fast_mode, CheckVideo, get_md_jpeg_fps (declared in threads.h)

// ---- encoder configuration
int AVMAN_Stop();

// ---- stream control
int RTSPMAN_Clear();

// ---- video interface
int QX_VIO_Config_Change(int which, int ch, int id, int param);
int QX_VIO_CompositeSetBCS(int ch, int index, int value);
int QX_VIO_SetMotionDetection(int ch, int resolution, int threshold, const uint8_t *area, int enable,
                              int preference, int bandwidth, int adaptive_min_band, const uint8_t *regions,
                              uint8_t jpeg_fps, int jpeg_frame, int force_duration);
int QX_VIO_BurnInOSDErase(int stream, int region);
int QX_VIO_Reset();
int QX_VIO_SetManualExposure(int enable, int value);

// ---- board support
int QX_ETC_DelayedReset(int seconds);

// ---- network-interface configuration
int QX_NET_Stop_SSH();

// ---- event manager
int EVTMAN_UpdateEventSetup(void);
int EVTMAN_UpdateVideoSetup(void);
int EVTMAN_UpdateDisplaySetup(void);
