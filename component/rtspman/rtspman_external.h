// What stream control calls in the video interface and encoder configuration.
// rtspman_pending.cpp holds weak stand-ins for as long as the video interface
// is not part of the build; its own definitions replace them.
#pragma once

int QX_VIO_ForceI(int device, int stream);
int QX_VIO_Get_Audio_Sample_Rate(int channel);
int QX_VIO_GetEncVideoBitRate(int channel);
int GetResWidth(int resolution);
int GetResHeight(int resolution);
