/*
 * Creates the five queues and wraps msgsnd and msgrcv with argument checks. MsgQ_Init must run
 * first: until then each id is -1, and send and receive refuse it. Sends retry when a signal
 * interrupts them, and receives block until a message arrives.
 */
#include "msgq.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

int MsgQ_id_ItM = -1;
int MsgQ_id_MtI = -1;
int MsgQ_id_DtM = -1;
int MsgQ_id_MtD = -1;
int MsgQ_id_CtrlIf = -1;

int MsgQ_Init()
{
    struct Q
    {
        int *id;
        int letter;
    };
    const Q queues[] = {{&MsgQ_id_ItM, 'a'}, {&MsgQ_id_MtI, 'b'}, {&MsgQ_id_DtM, 'c'}, {&MsgQ_id_MtD, 'd'},
                        {&MsgQ_id_CtrlIf, 'e'}};
    for (const Q &q : queues)
    {
        // ftok builds the key from the current directory at the time of the call. The first
        // failure stops initialisation and leaves the later ids at -1.
        key_t key = ftok(".", q.letter);
        int id = key == -1 ? -1 : msgget(key, IPC_CREAT | 0660);
        if (id < 0)
        {
            std::printf("MsgQ_Init :: msgget error\n");
            return -1;
        }
        *q.id = id;
    }
    return 0;
}

int MsgQ_send(int id, const void *msg, int payload)
{
    if (id < 0 || !msg || payload < 0 || payload > MSGQ_RECV_MAX)
    {
        std::printf("MsgQ_send :: msgsnd error %d\n", id);
        return -1;
    }
    int rc;
    do
        rc = msgsnd(id, msg, static_cast<size_t>(payload), 0);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
    {
        std::printf("MsgQ_send :: msgsnd error %d\n", id);
        return -1;
    }
    return 1;
}

int MsgQ_recv(int id, void *buffer, long type)
{
    if (id < 0 || !buffer)
        return -1;
    // MSG_NOERROR cuts a longer message to 80 payload bytes instead of failing. The count returned
    // leaves out the long type.
    ssize_t n = msgrcv(id, buffer, MSGQ_RECV_MAX, type, MSG_NOERROR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int MsgQ_post_itm(uint16_t type, uint16_t value)
{
    ITM_MSG m;
    std::memset(&m, 0, sizeof m);
    m.mtype = ITM_MSG_MTYPE;
    m.type = type;
    m.value = value;
    return MsgQ_send(MsgQ_id_ItM, &m, MSGQ_PAYLOAD);
}
