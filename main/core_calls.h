// What start-up and the control threads call in the other modules of the
// system core and the media pipeline.
#pragma once
#include "config_model.h"
#include "ini_file.h"
#include "initval.h"
#include "model_table.h"
#include "qx_log.h"
#include "services/neighbour_services.h"

#include <cstdint>

// Board support and clock
struct RTC_TIME
{
    uint8_t second, minute, hour, weekday, day, month, year, century;
};
int QX_ETC_Initialization(void (*callback)(int, int, int));
int QX_ETC_RTC_GetTime(RTC_TIME *t);
int QX_ETC_RTC_ChangeTimeZone(int zone, int dst);
int QX_ETC_RTC_CheckDST();
int QX_ETC_INFO_Get_Keypad();
int QX_ETC_INFO_Get_FactoryReset_Switch();
int QX_ETC_INFO_Reset();
int QX_ETC_INFO_Front_LED(int ignored, int mode);
int QX_ETC_INFO_Set_Alarm(int ignored, int on);

// Network interface
int QX_NET_SetIPAddress(int mode, uint32_t ip, uint32_t gateway, uint32_t netmask, int a, int b, int c, int d,
                        uint32_t dns1, uint32_t dns2, int e);
uint32_t GetMyIPAddress(int selector);
int GetMyMACAddress(uint8_t *mac);
uint32_t GetAutoIP();
int QX_NET_Start_SSH(int port);


// Users and events
int USERMAN_Init();
int USERMAN_Tick();
int USERMAN_DeleteAll();
int EVTMAN_InitEvent();
int EVTMAN_LastFrameInit();
int EVTMAN_Tick();
int EVTMAN_LocalEvent(int kind, int number, int value);
int init_event_callback();

// Media pipeline and stream control
int QX_VIO_Initialization();
int QX_VIO_EncGetData(int channel, char **data, int *not_key, uint32_t *ts90k);
int QX_VIO_Tick();
int QX_VIO_Set_Audio_Loopback(int on);
int AVMAN_Set();
int AVMAN_Start();
int AVMAN_EncBurnInMenuUpdate();
int AVMAN_EncBurnInTimeStampUpdate();
int RTSPMAN_Init();
int RTSPMAN_Send(int stream, int media, const void *data, int size, uint32_t ts90k, int bitrate, int key);
int init_ctrl_if();

// Settings applier
int Camera_ModeChange(int force);
void ReadModelName();

// IPv4 set-up with the stored network settings, as start-up does it.
int SYS_SetIPAddressFromSettings();
