// Posts one message to the input-to-main queue of the application that runs in
// the current folder (the queues are keyed on the working folder):
//   itm_post TYPE VALUE
//   itm_post --remove      removes the application's queues of this folder
#include "msgq.h"

#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--remove") == 0)
    {
        for (int letter = 'a'; letter <= 'e'; ++letter)
        {
            key_t key = ftok(".", letter);
            int id = key == -1 ? -1 : msgget(key, 0);
            if (id >= 0)
                msgctl(id, IPC_RMID, nullptr);
        }
        return 0;
    }
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: itm_post TYPE VALUE\n");
        return 2;
    }
    if (MsgQ_Init() != 0)
        return 1;
    long type = std::strtol(argv[1], nullptr, 0), value = std::strtol(argv[2], nullptr, 0);
    if (type < 0 || type > 0xFFFF || value < 0 || value > 0xFFFF)
    {
        std::fprintf(stderr, "itm_post: type and value are 16-bit numbers\n");
        return 2;
    }
    return MsgQ_post_itm(static_cast<uint16_t>(type), static_cast<uint16_t>(value)) == 1 ? 0 : 1;
}
