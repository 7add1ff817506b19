// check_fast_mode until the control threads' module defines it: the summed pixel
// rate of the enabled streams, logged; never a fast mode.
#include "avman_deps.h"
#include "initval.h"
#include "qx_log.h"
#include "resolution.h"

namespace
{
int PixelRate(int resolution, int fps_code)
{
    int32_t w = 0, h = 0;
    int crop = util_get_width_height_from_resolution(&w, &h, resolution);
    return (int)util_get_real_fps_from_fps(fps_code) * w * (h - (crop > 0 ? crop : 0));
}
} // namespace

__attribute__((weak)) int check_fast_mode()
{
    const INIT_VAL &v = gInitVal;
    int total = PixelRate(v.VID_RESOLUTION, v.VID_FRAMERATE);
    LOG_INFO("total_fps %d", total);
    if (v.VID_USEDUAL == 1) {
        total += PixelRate(v.VID_DUALRESOLUTION, v.VID_DUALFRAMERATE);
        LOG_INFO("total_fps %d", total);
    }
    if (v.VID_USETRIPLE1 == 1) {
        total += PixelRate(v.VID_TRIPLERESOLUTION1, v.VID_TRIPLEFRAMERATE1);
        LOG_INFO("total_fps %d", total);
    }
    if (v.VID_USETRIPLE2 == 1) {
        total += PixelRate(v.VID_TRIPLERESOLUTION2, v.VID_TRIPLEFRAMERATE2);
        LOG_INFO("total_fps %d", total);
    }
    return 0;
}
