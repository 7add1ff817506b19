// Functions and globals of other subsystems that the user manager, the event
// manager, the e-mail notifier and the event recorder call. Until each owner
// lands its own header, they are declared here; evt_external_fallback.cpp holds
// weak stand-ins so that the build links (a real definition replaces them).
// Board support has landed and is used through its own header.
#pragma once
#include <cstdint>

// Board support: alarm output and clock (QX_ETC_INFO_Set_Alarm, RTC_TIME, QX_ETC_RTC_GetTime).
#include "qx_etc.h"

// Stream control: ONVIF metadata on RTSP and the ONVIF event service.
int RTSPMAN_SendEvent(int kind, unsigned index, unsigned state);
int encode64(const void *in, unsigned len, char *out, unsigned out_size, int *needed);

// Video interface (snapshots: QX_VIO_SnapShot).
#include "QX_VIO_Export.h"
int QX_VIO_OutputStart(void);
int QX_VIO_OutputStop(void);

// Thermal imaging.
#include "services/neighbour_services.h"

// Message queues and process-wide state of the start-up and control threads.
#include "msgq.h"
#include "system_state.h"
#include "threads.h"
