// Functions and globals of other subsystems that the user manager, the event
// manager, the e-mail notifier and the event recorder call. Until each owner
// lands its own header, they are declared here; evt_external_fallback.cpp holds
// weak stand-ins so that the build links (a real definition replaces them).
#pragma once
#include <cstdint>

// Clock record of the board support: one unsigned byte each.
struct RTC_TIME
{
    unsigned char second;
    unsigned char minute;
    unsigned char hour;
    unsigned char weekday; // 0 = Sunday
    unsigned char day;     // 1-31
    unsigned char month;   // 0-11
    unsigned char year;    // modulo 100
    unsigned char century;
};
static_assert(sizeof(RTC_TIME) == 8);

// Board support.
int QX_ETC_RTC_GetTime(RTC_TIME *out);
int QX_ETC_INFO_Set_Alarm(int ignored, int on);

// Stream control: ONVIF metadata on RTSP and the ONVIF event service.
int RTSPMAN_SendEvent(int kind, unsigned index, unsigned state);
int encode64(const void *in, unsigned len, char *out, unsigned out_size, int *needed);

// Video interface.
int QX_VIO_SnapShot(int index, int frames, int quality, int interval);
int QX_VIO_OutputStart(void);
int QX_VIO_OutputStop(void);

// Thermal imaging.
int QX_THERMAL_RegisterEventCallback(void (*callback)(int));

// Message queues of the control threads.
// The type field is a long, as msgsnd requires; 12 payload bytes follow it.
struct ITM_MSG
{
    long mtype;
    uint16_t type;
    uint16_t value;
    uint8_t reserved[8];
};
constexpr uint16_t MSGTYPE_MOT = 4;
extern int MsgQ_id_ItM;
int MsgQ_send(int id, const void *msg, int payload = 12);

// Process-wide state of the start-up and control threads.
extern unsigned char goSystemMode;
extern uint32_t dwCurrentRuntimeError;
extern unsigned char goEventChangeStateForEVTman;
