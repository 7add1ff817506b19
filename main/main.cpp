// ipcam_app: the camera application's entry point.
#include "board_reset.h"
#include "devroot.h"
#include "qx_log.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// Options from the string "bch": -b background, -c console print, -h help.
// Returns -1 to go on, or the exit status.
int parse_options(int argc, char **argv, bool &background, bool &console)
{
    int opt;
    opterr = 0;
    while ((opt = getopt(argc, argv, "bch")) != -1)
    {
        switch (opt)
        {
        case 'b': background = true; break;
        case 'c': console = true; break;
        case 'h': std::printf("-b : background\n-c : console print\n-h : help"); std::fflush(stdout); return 1;
        default: break; // other options are ignored
        }
    }
    return -1;
}

void daemonise(bool console)
{
    pid_t pid = fork();
    if (pid < 0)
        return; // stay in the foreground
    if (pid > 0)
        std::exit(0);
    if (setsid() >= 0 && !console)
    {
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0)
        {
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (fd > 2)
                close(fd);
        }
    }
}
} // namespace

int main(int argc, char **argv)
{
    LOG_INFO("main :: Thread process: %d", static_cast<int>(getpid()));
    bool background = false, console = false;
    int rc = parse_options(argc, argv, background, console);
    if (rc >= 0)
        return rc;
    if (background)
        daemonise(console);
    std::signal(SIGPIPE, SIG_IGN);
    DEV_PrepareRoot();
    LOG_INFO("device root: %s", DEV_Root().empty() ? "/" : DEV_Root().c_str());
    for (;;)
        pause();
}
