// Frame-rate and video checks of the stored settings, shared by start-up, the
// encoder configuration and the settings applier.
#include "initval.h"
#include "model_property.h"
#include "qx_log.h"
#include "resolution.h"
#include "util_video.h"

namespace
{
int pixel_rate(int resolution, int fps_code)
{
    int32_t w = 0, h = 0;
    int crop = util_get_width_height_from_resolution(&w, &h, resolution);
    // The rate is real fps × width × (height − crop), with crop counted only when positive. For
    // example, with a real rate of 30, 1920×1080 and crop 8, it is 30 × 1920 × 1072 = 61,747,200.
    return static_cast<int>(util_get_real_fps_from_fps(fps_code)) * w * (h - (crop > 0 ? crop : 0));
}

// Lowers a frame-rate code above the model's maximum for the primary size.
void limit_fps(uint8_t &code, double max_fps)
{
    // The code is compared as a real rate and then replaced by the code of max_fps. A code at or
    // below the maximum is left alone.
    if (util_get_real_fps_from_fps(code) > max_fps)
        code = static_cast<uint8_t>(util_get_enum_fps_from_real_fps(max_fps));
}
} // namespace

int check_fast_mode()
{
    const INIT_VAL &v = gInitVal;
    // Each stream counts only when its switch is exactly 1, and the running total is logged after
    // each one. The result is 0 whatever the total.
    int total = pixel_rate(v.VID_RESOLUTION, v.VID_FRAMERATE);
    LOG_INFO("total_fps %d", total);
    if (v.VID_USEDUAL == 1)
    {
        total += pixel_rate(v.VID_DUALRESOLUTION, v.VID_DUALFRAMERATE);
        LOG_INFO("total_fps %d", total);
    }
    if (v.VID_USETRIPLE1 == 1)
    {
        total += pixel_rate(v.VID_TRIPLERESOLUTION1, v.VID_TRIPLEFRAMERATE1);
        LOG_INFO("total_fps %d", total);
    }
    if (v.VID_USETRIPLE2 == 1)
    {
        total += pixel_rate(v.VID_TRIPLERESOLUTION2, v.VID_TRIPLEFRAMERATE2);
        LOG_INFO("total_fps %d", total);
    }
    return 0; // no fast mode
}

int CheckVideo()
{
    INIT_VAL &v = gInitVal;
    // Each stored resolution is passed by address, so check_model_resolution can change it. 0
    // marks the primary stream and 1 the others.
    check_model_resolution(v.VID_INPUTFORMAT, &v.VID_RESOLUTION, 0);
    check_model_resolution(v.VID_INPUTFORMAT, &v.VID_DUALRESOLUTION, 1);
    check_model_resolution(v.VID_INPUTFORMAT, &v.VID_TRIPLERESOLUTION1, 1);
    check_model_resolution(v.VID_INPUTFORMAT, &v.VID_TRIPLERESOLUTION2, 1);
    double max_fps = get_model_max_fps();
    limit_fps(v.VID_FRAMERATE, max_fps);
    limit_fps(v.VID_DUALFRAMERATE, max_fps);
    limit_fps(v.VID_TRIPLEFRAMERATE1, max_fps);
    limit_fps(v.VID_TRIPLEFRAMERATE2, max_fps);
    return 0;
}

int get_md_jpeg_fps()
{
    // There is a rate only while bit 0x10 of EVT_LOCALMOTION is set and the upload mode is 2. The
    // rate is then the stored JPEG interval.
    if (!(gInitVal.EVT_LOCALMOTION & 0x10))
        return 0;
    return gInitVal.EVT_FTPUPLOADVIDEO == 2 ? gInitVal.EVT_FTPJPEGINTERVAL : 0;
}
