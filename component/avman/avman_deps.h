// What encoder configuration calls in other modules: the thermal video path,
// the system state of start-up, and the clock. Until those modules are part of
// the build, avman_deps.cpp gives weak stand-ins with their specified results;
// the real definitions replace them at link time.
#pragma once
#include <cstdint>

// Thermal imaging: 0, or -1 when there is no thermal core or the set-up failed.
int QX_THERMAL_InitVideo();
int QX_THERMAL_StartVideo();
int QX_THERMAL_StopVideo();

// Start-up's system state: byte 0 of running tells the data threads that the encoders run.
struct SYSTEM_STATUS
{
    uint8_t running[4]; // encoder-running flags; [0] set by AVMAN_Start, cleared by AVMAN_Stop
    uint8_t status255;  // 255 at start
    uint8_t status0;    // 0 at start
    int16_t value1;     // -1 at start
    int16_t value2;     // -1 at start
    uint8_t startTime[8]; // RTC_TIME of the start
};
static_assert(sizeof(SYSTEM_STATUS) == 18);
extern SYSTEM_STATUS gsSystemStatus;
// Wakes the data threads after a change of the encoder-running flags.
void SYS_NotifyEncoderState();
// Logs the summed pixel rate of the enabled streams; 0.
int check_fast_mode();

// The board's clock (local time).
struct RTC_TIME
{
    uint8_t second;
    uint8_t minute;
    uint8_t hour;
    uint8_t weekday; // 0 = Sunday
    uint8_t day;     // 1-31
    uint8_t month;   // 0-11
    uint8_t year;    // year modulo 100
    uint8_t century;
};
static_assert(sizeof(RTC_TIME) == 8);
int QX_ETC_RTC_GetTime(RTC_TIME *t);
