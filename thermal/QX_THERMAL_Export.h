// The thermal subsystem as the rest of the camera application sees it:
// start-up, encoder configuration, start and stop, and the alarm callback.
#pragma once

// Called with 1 when an over-temperature alarm starts and 0 when it ends.
typedef void (*THERMAL_EVENT_CALLBACK)(int active);

extern THERMAL_EVENT_CALLBACK qx_thermal_event_callback_fn;

int QX_THERMAL_Initialize();
int QX_THERMAL_InitVideo();
int QX_THERMAL_StartVideo();
int QX_THERMAL_StopVideo();
int QX_THERMAL_RestartVideo();
int QX_THERMAL_Apply_Changes(int changed);
int QX_THERMAL_RegisterEventCallback(THERMAL_EVENT_CALLBACK fn);
// 1 once QX_THERMAL_Initialize has succeeded.
int QX_THERMAL_IsInitialized();
