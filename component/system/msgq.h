// SysV message queues between the application's threads.
#pragma once
#include <cstdint>

// Queue ids, keyed ftok(".", 'a'..'e').
extern int MsgQ_id_ItM;    // input and board events to the main control thread
extern int MsgQ_id_MtI;    // created, no traffic
extern int MsgQ_id_DtM;    // created, no traffic
extern int MsgQ_id_MtD;    // created, no traffic
extern int MsgQ_id_CtrlIf; // lens commands

enum
{
    MSGTYPE_KEY = 1,
    MSGTYPE_SENSOR = 2,
    MSGTYPE_RTC = 3,
    MSGTYPE_MOT = 4,
    MSGTYPE_LOS = 5,
    MSGTYPE_TIMECHANGED = 11,
    MSGTYPE_LNK = 12,
};

constexpr long ITM_MSG_MTYPE = 1;
constexpr int MSGQ_PAYLOAD = 12;  // bytes sent behind the message type
constexpr int MSGQ_RECV_MAX = 80; // payload bytes a receive buffer holds

// A message of the ItM queue. The type field is a long, as msgsnd requires.
struct ITM_MSG
{
    long mtype;
    uint16_t type;
    uint16_t value;
    uint8_t reserved[8];
};
static_assert(sizeof(ITM_MSG) - sizeof(long) >= MSGQ_PAYLOAD);

// Receive buffer: the type and up to 80 payload bytes.
struct MSGQ_BUF
{
    long mtype;
    uint8_t data[MSGQ_RECV_MAX];
};

int MsgQ_Init();
// Sends a message of `payload` bytes behind its long type (12 for ITM_MSG). 1 or -1.
int MsgQ_send(int id, const void *msg, int payload = MSGQ_PAYLOAD);
// Blocks for a message of the given type; returns the payload byte count or -1.
int MsgQ_recv(int id, void *buffer, long type);
// Posts an ITM_MSG to the ItM queue; 1 or -1.
int MsgQ_post_itm(uint16_t type, uint16_t value);
