// The input, main control and data threads, and the board event callback.
#pragma once
#include "system_state.h" // the state these threads share with the modules
#include <atomic>
#include <cstdint>

void *ICTmainThreadFunction(void *);
void *MCTmainThreadFunction(void *);
void *DCTmainThreadFunction(void *channel); // points to an int 0 or 1
void ETCMainCallback(int event, int index, int level);

// One message of the main control thread (exposed for tests).
void MCT_Dispatch(uint16_t type, uint16_t value);
