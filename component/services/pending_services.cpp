// Stand-ins for the entry points of subsystems that are not part of this build
// yet. Each logs its call and returns the result its callers expect; they are
// weak, so the subsystem's own definition replaces them when it is linked.
#include "neighbour_services.h"

#include "devroot.h"
#include "qx_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#define PENDING __attribute__((weak))

namespace
{
void (*g_thermal_event_cb)(int) = nullptr;
}

PENDING int QX_THERMAL_Initialize()
{
    LOG_WARN("QX_THERMAL_Initialize: thermal subsystem not built");
    return -1;
}
PENDING int QX_THERMAL_InitVideo()
{
    std::printf("Enter %s\n", __func__);
    return -1;
}
PENDING int QX_THERMAL_StartVideo()
{
    LOG_WARN("QX_THERMAL_StartVideo: thermal subsystem not built");
    return -1;
}
PENDING int QX_THERMAL_StopVideo()
{
    LOG_WARN("QX_THERMAL_StopVideo: thermal subsystem not built");
    return -1;
}
PENDING int QX_THERMAL_Apply_Changes(int) { return 0; }
PENDING int QX_THERMAL_RegisterEventCallback(void (*callback)(int))
{
    g_thermal_event_cb = callback;
    return 0;
}

PENDING int WEBMAN_Initialization()
{
    LOG_WARN("WEBMAN_Initialization: web server not built");
    return 1;
}
PENDING int WEBMAN_Termination() { return 1; }
PENDING int appwebRestart()
{
    LOG_INFO("appwebRestart");
    return 0;
}

