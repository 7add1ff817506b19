#include "board_reset.h"

#include "qx_log.h"

#include <cstdio>
#include <cstdlib>

void PLAT_BoardReset(const char *why)
{
    LOG_WARN("board reset: %s", why ? why : "");
    std::fflush(stdout);
    std::fflush(stderr);
    // The stand-in's reset ends the process: the files stay in the page
    // cache and the settings saves fsync their own. Flushing every file of
    // the host here took minutes on a busy machine.
    std::_Exit(IPCAM_EXIT_BOARD_RESET);
}
