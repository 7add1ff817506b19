// Shared between the board-support source files only.
#pragma once
#include <cstdint>

// Calls the registered main callback (event, 0, 0).
void ETC_RaiseEvent(int32_t event);
