// Start-up and the supervisor loop of ipcam_app, with the threads that only
// start-up runs.
#pragma once
#include "system_state.h"

// One tick of the factory-reset button (every 100 ms): counts the ticks the
// switch reads pressed; after 25 the factory reset and a reboot run. A tick
// that starts while the previous one still reads the switch returns 0 at once
// without counting.
int factory_reset_timer_handler();
void *NetwatchThreadFunction(void *);

// The whole start-up and supervisor loop of ipcam_app.
int ipcam_main(int argc, char **argv);
