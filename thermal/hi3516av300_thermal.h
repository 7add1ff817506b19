// Thermal pictures through the VPSS: channel set-up, the composite thread and
// the thermal feed into groups 1 and 2.
#pragma once
#include <cstdint>

int HI3516AV300_Thermal_InitVideo();
int HI3516AV300_Thermal_StartVideo();
int HI3516AV300_Thermal_StopVideo();
// Sends one NV21 picture of width x height into VPSS group `group`; 0 or the
// platform's error.
int HI3516AV300_Thermal_Send_Video_toVPSS(int group, int width, int height, int stride, const uint8_t *nv21);
