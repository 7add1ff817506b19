// The input, main control and data threads, and the board event callback.
#pragma once
#include <atomic>
#include <cstdint>

void *ICTmainThreadFunction(void *);
void *MCTmainThreadFunction(void *);
void *DCTmainThreadFunction(void *channel); // points to an int 0 or 1
void ETCMainCallback(int event, int index, int level);

extern volatile int16_t bICTRunning;
extern volatile uint8_t oCurrentButton;
extern volatile uint8_t oCurrentLoss;
extern volatile uint8_t aoCurrentSensor[8];
extern volatile uint8_t goMotionState;
extern volatile uint8_t goLossState;
extern std::atomic<uint8_t> goEventChangeState;
extern std::atomic<uint8_t> goEventChangeStateForEVTman;

// One message of the main control thread (exposed for tests).
void MCT_Dispatch(uint16_t type, uint16_t value);
// Frame-rate and video checks of the stored settings.
int check_fast_mode();
int CheckVideo();
int get_md_jpeg_fps();
