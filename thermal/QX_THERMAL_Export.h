// The thermal subsystem as the rest of the camera application sees it:
// start-up, encoder configuration, start and stop, and the alarm callback.
#pragma once

// QX_THERMAL_Initialize, _InitVideo, _StartVideo, _StopVideo, _Apply_Changes,
// _RegisterEventCallback and THERMAL_EVENT_CALLBACK: the core calls them.
#include "services/neighbour_services.h"

extern THERMAL_EVENT_CALLBACK qx_thermal_event_callback_fn;

int QX_THERMAL_RestartVideo();
// 1 once QX_THERMAL_Initialize has succeeded.
int QX_THERMAL_IsInitialized();
