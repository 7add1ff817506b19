// Stand-ins for the core and media functions that start-up calls, for as long
// as the module behind one is not part of the build. Each logs its call and
// returns its "nothing done" result; they are weak, so the module's own
// definition replaces them.
#include "core_calls.h"

#include "cmdrun.h"


#include <cstring>
#include <ctime>
#include <unistd.h>

#define PENDING __attribute__((weak))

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
