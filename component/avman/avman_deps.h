// What encoder configuration calls in other modules: the thermal video path,
// start-up's system state and pixel-rate check, and the clock.
#pragma once
#include "etc/qx_etc.h"        // RTC_TIME, QX_ETC_RTC_GetTime
#include "system_state.h"      // gsSystemStatus, SYS_NotifyEncoderState, check_fast_mode
#include "services/neighbour_services.h" // QX_THERMAL_InitVideo, StartVideo, StopVideo
