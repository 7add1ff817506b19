// Picture-processing library set-up (see simple_picture_processing.h).
#include "simple_picture_processing.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

SPP_STATE gSppState{};

namespace
{
// The built-in palettes: white-hot grey, black-hot grey and an iron ramp
// (black through red and yellow to white), as {R, G, B} entries.
void make_palettes(SPP_STATE &s)
{
    for (int i = 0; i < 256; ++i)
    {
        uint8_t *white = s.palettes[0] + 3 * i, *black = s.palettes[1] + 3 * i, *iron = s.palettes[2] + 3 * i;
        white[0] = white[1] = white[2] = uint8_t(i);
        black[0] = black[1] = black[2] = uint8_t(255 - i);
        iron[0] = uint8_t(i < 128 ? i * 2 : 255);
        iron[1] = uint8_t(i < 96 ? 0 : i < 224 ? (i - 96) * 2 : 255);
        iron[2] = uint8_t(i < 64 ? i * 2 : i < 128 ? 255 - (i - 64) * 4 : i < 224 ? 0 : (i - 224) * 8);
    }
}

template <typename T> T *zeroed(size_t n)
{
    return static_cast<T *>(std::calloc(n, sizeof(T)));
}
} // namespace

void SimplePictureProcessingInit(int width, int height)
{
    SPP_STATE &s = gSppState;
    std::free(s.gauss_kernel);
    s = SPP_STATE{};
    s.Width = width > 0 ? width : 0;
    s.Height = height > 0 ? height : 0;
    s.Total = s.Width * s.Height;
    make_palettes(s);
}

void SetParameter(float, float, float p3, float p4, float p5, float p6)
{
    SPP_STATE &s = gSppState;
    s.HP = s.Total - 3;
    s.LP = 3;
    s.HT = float(s.Total) * p3 / 100.0f;
    s.LT = float(s.Total) * p4 / 100.0f;
    // A sigma of zero (or none at all) gives no weights.
    const double ds = 2.0 * double(p5) * double(p5), dr = 2.0 * double(p6) * double(p6);
    for (int j = 0; j < SPP_SPATIAL_WEIGHTS; ++j)
    {
        double w = ds > 0 ? 511.0 * std::exp(-double(j) / ds) : 0.0;
        s.spatial_weight[j] = std::isfinite(w) ? int(w) : 0;
    }
    for (int j = 0; j < SPP_RANGE_WEIGHTS; ++j)
    {
        double w = dr > 0 ? 511.0 * std::exp(-double(j) * j / dr) : 0.0;
        s.range_weight[j] = std::isfinite(w) ? int(w) : 0;
    }
}

int SimplePictureProcessingInitMidVar(SPP_MID_VAR *slot)
{
    if (!slot)
        return -1;
    const size_t total = size_t(gSppState.Total);
    *slot = SPP_MID_VAR{zeroed<uint16_t>(total ? total : 1), zeroed<uint16_t>(total ? total : 1),
                        zeroed<uint16_t>(total ? total : 1), zeroed<int32_t>(SPP_COUNT_LEVELS),
                        zeroed<int32_t>(SPP_COUNT_LEVELS),   zeroed<int32_t>(SPP_COUNT_LEVELS),
                        zeroed<int32_t>(SPP_COUNT_LEVELS)};
    if (slot->filtered && slot->detail && slot->weight && slot->histogram && slot->cumulative &&
        slot->mapping && slot->level_map)
        return 0;
    std::printf("SimplePictureProcessingInitMidVar no enough memory!\n ");
    SimplePictureProcessingDeinitMidVar(slot);
    return -1;
}

void SimplePictureProcessingDeinitMidVar(SPP_MID_VAR *slot)
{
    if (!slot)
        return;
    std::free(slot->filtered);
    std::free(slot->detail);
    std::free(slot->weight);
    std::free(slot->histogram);
    std::free(slot->cumulative);
    std::free(slot->mapping);
    std::free(slot->level_map);
    *slot = SPP_MID_VAR{};
}

void SimplePictureProcessingDeinit()
{
    std::free(gSppState.gauss_kernel);
    gSppState.gauss_kernel = nullptr;
    gSppState.gauss_size = gSppState.gauss_centre = 0;
}
