// Posts one command to the lens-command queue of the application that runs in
// the current folder (the queues are keyed on the working folder), as the web
// and ONVIF handlers do:
//   ctrl_if_post DEV TYPE CMD [VALUE]      e.g. ctrl_if_post video0 cmd zoom_abs_move 50
#include "ctrl_if.h"
#include "msgq.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5)
    {
        std::fprintf(stderr, "usage: ctrl_if_post DEV TYPE CMD [VALUE]\n");
        return 2;
    }
    if (MsgQ_Init() != 0)
        return 1;
    return ctrl_if_post(MsgQ_id_CtrlIf, argv[1], argv[2], argv[3], argc == 5 ? argv[4] : nullptr) == 0 ? 0
                                                                                                       : 1;
}
