// Stand-ins for the video-interface calls of stream control, for builds without
// the video interface. They are weak: the video interface's own definitions
// replace them.
#include "resolution.h"
#include "rtspman_external.h"

#define PENDING __attribute__((weak))

PENDING int QX_VIO_ForceI(int, int) { return 0; }
PENDING int QX_VIO_Get_Audio_Sample_Rate(int) { return 0; }
PENDING int QX_VIO_GetEncVideoBitRate(int) { return 0; }
PENDING int GetResWidth(int resolution)
{
    int32_t w = 0;
    util_get_width_height_from_resolution(&w, nullptr, resolution);
    return w;
}
PENDING int GetResHeight(int resolution)
{
    int32_t h = 0;
    util_get_width_height_from_resolution(nullptr, &h, resolution);
    return h;
}
