// Stand-ins for the parts of the thermal path that are not linked in yet:
// the composite thread and VPSS feed, the on-screen display and the
// temperature-frame server. Each is replaced, function by function, by its
// own module; until then the thermal start-up runs through them and the
// video-send thread's pictures go to a sink that drops them.
#include "hi3516av300_thermal.h"
#include "thermal_osd.h"
#include "thermal_vms_server.h"

int HI3516AV300_Thermal_InitVideo()
{
    return 0;
}

int HI3516AV300_Thermal_StartVideo()
{
    return 0;
}

int HI3516AV300_Thermal_StopVideo()
{
    return 0;
}

int HI3516AV300_Thermal_Send_Video_toVPSS(int, int, int, int, const uint8_t *)
{
    return 0;
}

int thermal_osd_init()
{
    return 0;
}

int HI3516AV300_Thermal_Init(int, int)
{
    return 0;
}

void *thermal_vms_server_threadFunc(void *)
{
    return nullptr;
}
