#include "board_reset.h"

#include "qx_log.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

void PLAT_BoardReset(const char *why)
{
    LOG_WARN("board reset: %s", why ? why : "");
    std::fflush(stdout);
    std::fflush(stderr);
    ::sync();
    std::_Exit(IPCAM_EXIT_BOARD_RESET);
}
