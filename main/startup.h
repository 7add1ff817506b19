// Start-up and the supervisor loop of ipcam_app, with the threads that only
// start-up runs.
#pragma once
#include "system_state.h"

// Counts the factory-reset button's hold down once a second; at zero the
// factory reset runs.
int factory_reset_timer_handler();
void *NetwatchThreadFunction(void *);

// The whole start-up and supervisor loop of ipcam_app.
int ipcam_main(int argc, char **argv);
