// The process-wide state of start-up, the supervisor loop and the control
// threads, and the wait of the data threads for the encoder-running flags.
#include "system_state.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#ifndef IPCAM_FIRMWARE_VERSION
#define IPCAM_FIRMWARE_VERSION "V1.3.0.240109"
#endif

volatile uint8_t oBootProgress = 1;
volatile uint8_t goSystemMode = 0;
int32_t goMainBoardID = 0;
std::atomic<uint32_t> dwErrorState{0};
std::atomic<uint32_t> dwCurrentRuntimeError{0};
volatile int32_t nEtherNetInit = 0;
volatile int32_t gnWebInitFlag = 0;
std::atomic<uint8_t> goApplyInitvalFlag{0};
volatile int32_t nFlagRebootRequired = 0;
SYSTEM_STATUS gsSystemStatus;
// The version text comes from the build's IPCAM_FIRMWARE_VERSION. More than 15 characters would
// not compile into this 16-byte array.
char gaoVersion[16] = IPCAM_FIRMWARE_VERSION;

volatile int16_t bICTRunning = 0;
volatile uint8_t oCurrentButton = 0;
volatile uint8_t oCurrentLoss = 0;
volatile uint8_t aoCurrentSensor[8] = {};
volatile uint8_t goMotionState = 0;
volatile uint8_t goLossState = 0;
std::atomic<uint8_t> goEventChangeState{0};
std::atomic<uint8_t> goEventChangeStateForEVTman{0};

namespace
{
std::mutex g_encoder_state_lock;
std::condition_variable g_encoder_state_cv;
} // namespace

void SYS_WaitEncoderState(int timeout_ms)
{
    std::unique_lock lk(g_encoder_state_lock);
    // wait_for has no predicate, so it returns on a notification, on the timeout or spuriously.
    // The caller reads the encoder-running flags again itself.
    g_encoder_state_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms));
}

void SYS_NotifyEncoderState()
{
    // With the lock held here, any waiter that held it has already entered its wait before this
    // notification.
    std::lock_guard lk(g_encoder_state_lock);
    g_encoder_state_cv.notify_all();
}
