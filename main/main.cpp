// ipcam_app: the camera application's process entry.
#include "startup.h"

#include <cstdio>

int main(int argc, char **argv)
{
    // Whole lines in order, also when the log is a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    return ipcam_main(argc, argv);
}
