// Entry points of the encoder, stream-control and video-interface modules
// that the settings applier calls, with the board, network and start-up
// headers it needs. Until a module is part of the build, pending_applier.cpp
// (and main/pending_core.cpp for what start-up calls too) supply weak stand-ins
// that log the call and answer what the callers expect.
#pragma once
#include "event/evtman.h" // EVTMAN_Update*Setup
#include "etc/qx_etc.h"   // QX_ETC_DelayedReset, QX_ETC_INFO_*, QX_ETC_RTC_ChangeTimeZone
#include "net/qx_net.h"   // QX_NET_Start_SSH, QX_NET_Stop_SSH
#include "system_state.h" // oBootProgress, goSystemMode, dwCurrentRuntimeError, goApplyInitvalFlag
#include "threads.h"      // check_fast_mode, CheckVideo, get_md_jpeg_fps

#include <cstdint>

// ---- encoder configuration
int AVMAN_Set();
int AVMAN_Start();
int AVMAN_Stop();
int AVMAN_EncBurnInMenuUpdate();

// ---- stream control
int RTSPMAN_Clear();

// ---- video interface
int QX_VIO_Config_Change(int which, int ch, int id, int param);
int QX_VIO_CompositeSetBCS(int ch, int index, int value);
int QX_VIO_SetMotionDetection(int ch, int resolution, int threshold, const uint8_t *area, int enable,
                              int preference, int bandwidth, int adaptive_min_band, const uint8_t *regions,
                              uint8_t jpeg_fps, int jpeg_frame, int force_duration);
int QX_VIO_Set_Audio_Loopback(int on);
int QX_VIO_BurnInOSDErase(int stream, int region);
int QX_VIO_Reset();
int QX_VIO_SetManualExposure(int enable, int value);
