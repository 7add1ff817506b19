// A board reset ends the process with a distinct exit code; scripts/run starts
// the application again, as the device would after a reset.
#pragma once

constexpr int IPCAM_EXIT_BOARD_RESET = 42;

[[noreturn]] void PLAT_BoardReset(const char *why);
