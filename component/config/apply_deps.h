// The modules the settings applier calls: the encoder configuration, stream
// control and the video interface, with the board, network and start-up state
// it needs.
#pragma once
#include "AVman.h"          // AVMAN_Set, AVMAN_Start, AVMAN_Stop, AVMAN_EncBurnInMenuUpdate
#include "QX_VIO_Export.h"  // QX_VIO_Config_Change, QX_VIO_CompositeSetBCS, QX_VIO_SetMotionDetection, ...
#include "etc/qx_etc.h"     // QX_ETC_DelayedReset, QX_ETC_INFO_*, QX_ETC_RTC_ChangeTimeZone
#include "event/evtman.h"   // EVTMAN_Update*Setup
#include "net/QX_NET_Export.h"     // QX_NET_Start_SSH, QX_NET_Stop_SSH
#include "rtspman.h"        // RTSPMAN_Clear
#include "system_state.h"   // oBootProgress, goSystemMode, goApplyInitvalFlag, check_fast_mode, CheckVideo, ...
