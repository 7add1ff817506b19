// Picture-processing library of the kmodule path: turns raw 14-bit thermal
// counts into 8-bit pictures. The camera takes its thermal pictures from the
// temperature path instead, so only the set-up is built here: the library's
// global state (geometry, mapping limits, palettes, filter weights) and its
// work slots. The mapping, filter and palette operations have no caller.
#pragma once
#include <cstdint>

constexpr int SPP_COUNT_LEVELS = 16384; // 14-bit counts
constexpr int SPP_PALETTE_BYTES = 768;  // 256 entries of three bytes
constexpr int SPP_BUILTIN_PALETTES = 3;
constexpr int SPP_SPATIAL_WEIGHTS = 9; // squared distances 0..8
constexpr int SPP_RANGE_WEIGHTS = 14;  // count differences 0..13

// The library's global state (one per process).
struct SPP_STATE
{
    int Width, Height, Total;
    int HP, LP;   // histogram clip levels
    float HT, LT; // tail sizes in pixels
    float brightness, contrast;
    float divTmpNuc1, divTmpNuc2;
    uint8_t UserPalette[SPP_PALETTE_BYTES];
    uint8_t palettes[SPP_BUILTIN_PALETTES][SPP_PALETTE_BYTES];
    int spatial_weight[SPP_SPATIAL_WEIGHTS];
    int range_weight[SPP_RANGE_WEIGHTS];
    int gauss_size, gauss_centre;
    float *gauss_kernel; // made by the one-dimensional Gaussian filter; none at set-up
};
extern SPP_STATE gSppState;

// A work slot ("mid-variables", one per frame buffer): filtered picture,
// detail layer and weight layer of Total values, and histogram, cumulative
// histogram and two mapping tables of 16,384 entries (the last one maps
// counts to 8-bit levels).
struct SPP_MID_VAR
{
    uint16_t *filtered, *detail, *weight;
    int32_t *histogram, *cumulative, *mapping, *level_map;
};

void SimplePictureProcessingInit(int width, int height);
void SetParameter(float p1, float p2, float p3, float p4, float p5, float p6);
// Allocates the slot's arrays, zeroed; on a failure prints the library's
// message and leaves the slot without arrays. 0 or -1.
int SimplePictureProcessingInitMidVar(SPP_MID_VAR *slot);
void SimplePictureProcessingDeinitMidVar(SPP_MID_VAR *slot);
void SimplePictureProcessingDeinit();
