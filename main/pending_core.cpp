// Stand-ins for the core and media functions that start-up calls, for as long
// as the module behind one is not part of the build. Each logs its call and
// returns its "nothing done" result; they are weak, so the module's own
// definition replaces them.
#include "core_calls.h"

#include "cmdrun.h"
#include "sysclock.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

#define PENDING __attribute__((weak))

PENDING int QX_ETC_Initialization(void (*)(int, int, int))
{
    LOG_WARN("QX_ETC_Initialization: board support not built");
    return 0;
}
PENDING int QX_ETC_RTC_GetTime(RTC_TIME *t)
{
    time_t now = CLK_Time();
    struct tm tm;
    gmtime_r(&now, &tm);
    t->second = static_cast<uint8_t>(tm.tm_sec);
    t->minute = static_cast<uint8_t>(tm.tm_min);
    t->hour = static_cast<uint8_t>(tm.tm_hour);
    t->weekday = static_cast<uint8_t>(tm.tm_wday);
    t->day = static_cast<uint8_t>(tm.tm_mday);
    t->month = static_cast<uint8_t>(tm.tm_mon);
    t->year = static_cast<uint8_t>(tm.tm_year % 100);
    t->century = static_cast<uint8_t>(19 + tm.tm_year / 100);
    return 0;
}
PENDING int QX_ETC_RTC_ChangeTimeZone(int, int) { return 0; }
PENDING int QX_ETC_RTC_CheckDST() { return 0; }
PENDING int QX_ETC_INFO_Get_Keypad() { return 255; }
PENDING int QX_ETC_INFO_Get_FactoryReset_Switch() { return 1; }
PENDING int QX_ETC_INFO_Reset()
{
    LOG_INFO("Reset the board");
    return CMD_Run({"/sbin/reboot"});
}
PENDING int QX_ETC_INFO_Front_LED(int, int) { return 0; }
PENDING int QX_ETC_INFO_Set_Alarm(int, int) { return 0; }

PENDING int QX_NET_SetIPAddress(int, uint32_t, uint32_t, uint32_t, int, int, int, int, uint32_t, uint32_t, int)
{
    LOG_WARN("QX_NET_SetIPAddress: network configuration not built");
    return 1;
}
PENDING uint32_t GetMyIPAddress(int) { return 0x7F000001u; }
PENDING int GetMyMACAddress(uint8_t *mac)
{
    std::memset(mac, 0, 6);
    return -1;
}
PENDING uint32_t GetAutoIP() { return 0; }
PENDING int QX_NET_Start_SSH(int) { return -1; }


PENDING int USERMAN_Init() { return 1; }
PENDING int USERMAN_Tick() { return 0; }
PENDING int USERMAN_DeleteAll() { return 1; }
PENDING int EVTMAN_InitEvent() { return 1; }
PENDING int EVTMAN_LastFrameInit() { return 1; }
PENDING int EVTMAN_Tick() { return 0; }
PENDING int EVTMAN_LocalEvent(int kind, int number, int value)
{
    LOG_INFO("EVTMAN_LocalEvent(%d, %d, %d): event manager not built", kind, number, value);
    return 1;
}
PENDING int init_event_callback() { return 0; }

PENDING int QX_VIO_Initialization()
{
    LOG_WARN("QX_VIO_Initialization: media pipeline not built");
    return 2;
}
PENDING int QX_VIO_EncGetData(int, char **, int *, uint32_t *)
{
    usleep(100000);
    return 0;
}
PENDING int QX_VIO_Tick() { return 0; }
PENDING int QX_VIO_Set_Audio_Loopback(int) { return 0; }
PENDING int AVMAN_Set() { return -1; }
PENDING int AVMAN_Start() { return -1; }
PENDING int AVMAN_EncBurnInMenuUpdate() { return 0; }
PENDING int AVMAN_EncBurnInTimeStampUpdate() { return 0; }
PENDING int init_ctrl_if()
{
    LOG_WARN("init_ctrl_if: lens control not built");
    return 0;
}
PENDING int Camera_ModeChange(int) { return 0; }
PENDING void ReadModelName() {}
