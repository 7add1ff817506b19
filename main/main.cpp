// ipcam_app: the camera application's process entry.
#include "system_state.h"

int main(int argc, char **argv) { return ipcam_main(argc, argv); }
