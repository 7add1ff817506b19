// Stand-ins for the parts of the thermal path that are not linked in yet:
// the composite and OSD threads with their VPSS channels, the colour-bar
// pictures and glyphs. They are weak, so
// each module's own definition replaces them when it is linked; until then
// the thermal start-up runs through them and does nothing more.
#include "hi3516av300_thermal.h"
#include "thermal_osd.h"

#define THERMAL_STANDIN __attribute__((weak))

THERMAL_STANDIN int HI3516AV300_Thermal_InitVideo()
{
    return 0;
}

THERMAL_STANDIN int HI3516AV300_Thermal_StartVideo()
{
    return 0;
}

THERMAL_STANDIN int HI3516AV300_Thermal_StopVideo()
{
    return 0;
}

THERMAL_STANDIN int thermal_osd_init()
{
    return 0;
}

THERMAL_STANDIN int HI3516AV300_Thermal_Init(int, int)
{
    return 0;
}
