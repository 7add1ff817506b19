// Encoder configuration: turns the video page of the settings record into the
// settings of the two encoder streams (0 primary, always H.264; 1 secondary,
// H.264 or MJPEG), starts and stops the encoders together with the thermal
// video path, and keeps the burn-in texts.
#pragma once
#include "QX_VIO_Export.h"

#include <cstddef>
#include <cstdint>

int AVMAN_Set();
int AVMAN_Start();
int AVMAN_Stop();
int AVMAN_EncBurnInMenuUpdate();
int AVMAN_EncBurnInTimeStampUpdate();
int AVMAN_EncBurnInPTZStatusUpdate(const char *text);
int AVMAN_EncBurnInPTZStatusErase();
int GetResWidth(int resolution);
int GetResHeight(int resolution);

// The encoder settings record of a stream as AVMAN_Set builds it from gInitVal.
void AVMAN_BuildStreamSettings(int stream, QX_VIO_ENC_SETTINGS *out);
// The burn-in date-and-time text for SYS_TIMEFORMAT (month counted from 0 as the clock keeps it).
void AVMAN_FormatDateTime(int time_format, int century, int year, int month0, int day, int hour, int minute,
                          int second, char *out, size_t len);

// Module state, for diagnostics and tests.
int AVMAN_GetSetError();
int AVMAN_GetRunning();
