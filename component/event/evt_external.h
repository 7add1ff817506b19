// The other modules that the user manager, the event manager, the e-mail
// notifier and the event recorder call, through their own headers.
#pragma once
#include <cstdint>

// Board support: alarm output and clock (QX_ETC_INFO_Set_Alarm, RTC_TIME, QX_ETC_RTC_GetTime).
#include "qx_etc.h"

// Stream control: ONVIF metadata on RTSP and the ONVIF event service (RTSPMAN_SendEvent, encode64).
#include "rtspman.h"

// Video interface (snapshots: QX_VIO_SnapShot; QX_VIO_OutputStart/Stop).
#include "QX_VIO_Export.h"

// Thermal imaging.
#include "services/neighbour_services.h"

// Message queues and process-wide state of the start-up and control threads.
#include "msgq.h"
#include "system_state.h"
