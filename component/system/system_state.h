// Process-wide state of start-up, the supervisor loop and the control
// threads, which the modules below start-up read and change; the system-wide
// procedures that start-up provides to them (SysReboot, SysFactoryReset,
// SysSavePending); and the checks of the stored video settings.
#pragma once
#include <atomic>
#include <cstdint>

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

extern volatile uint8_t oBootProgress;
extern volatile uint8_t goSystemMode;
extern int32_t goMainBoardID;
extern std::atomic<uint32_t> dwErrorState;
extern std::atomic<uint32_t> dwCurrentRuntimeError;
extern volatile int32_t nEtherNetInit;
extern volatile int32_t gnWebInitFlag;
extern std::atomic<uint8_t> goApplyInitvalFlag;
extern volatile int32_t nFlagRebootRequired;
extern SYSTEM_STATUS gsSystemStatus;
extern char gaoVersion[16];

// Input, sensor and event state of the control threads.
extern volatile int16_t bICTRunning;
extern volatile uint8_t oCurrentButton;
extern volatile uint8_t oCurrentLoss;
extern volatile uint8_t aoCurrentSensor[8];
extern volatile uint8_t goMotionState;
extern volatile uint8_t goLossState;
extern std::atomic<uint8_t> goEventChangeState;
extern std::atomic<uint8_t> goEventChangeStateForEVTman;

// Provided by start-up (main/startup.cpp).
[[noreturn]] void SysReboot();
// Tells the network that the device leaves it, before every planned reset or
// stop: a WS-Discovery Bye (waited for up to a second) and the withdrawal of
// the UPnP device and the multicast-DNS services. Once per process; a second
// caller returns when the first is done. Nothing announces the device again
// afterwards.
void SysLeaveNetwork();
int SysFactoryReset(int mode);

// Writes the settings when a save is pending (clears the request first, so a
// request raised during the write is kept for the next pass).
void SysSavePending();

// The data threads sleep here while the encoders are stopped; whoever changes
// the encoder-running flags of gsSystemStatus calls SYS_NotifyEncoderState.
// The wait also ends after timeout_ms, so a change without a notification is
// noticed late, never missed.
void SYS_WaitEncoderState(int timeout_ms);
void SYS_NotifyEncoderState();

// The checks of the stored video settings (check_fast_mode, CheckVideo, get_md_jpeg_fps).
#include "util_video.h"
