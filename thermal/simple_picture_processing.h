// Picture-processing library of the kmodule path: turns raw 14-bit thermal
// counts into 8-bit pictures (noise filters, histogram mappings, palettes).
// The kmodule set-up runs only the initialisation; the camera takes its
// thermal pictures from the temperature path, so the mapping, filter and
// palette operations have no caller in the camera and are tested directly.
// Every operation works on the geometry of SimplePictureProcessingInit
// (Width x Height, Total pixels, row-major).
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
    float *gauss_kernel; // made by IGFP; none at set-up
    float gauss_sum;     // sum of the kernel's taps
};
extern SPP_STATE gSppState;

// A work slot ("mid-variables", one per frame buffer): filtered picture,
// detail layer and weight layer of Total values, and histogram, cumulative
// histogram and two mapping tables of 16,384 entries (the last one maps
// counts to 8-bit levels). In the library's own numbering these are
// midVar[0] .. midVar[6]. The detail layer holds signed values (-30..30)
// stored as their 16-bit two's complement; the weight layer 4..7.
struct SPP_MID_VAR
{
    uint16_t *filtered, *detail, *weight;
    int32_t *histogram, *cumulative, *mapping, *level_map;
};

constexpr int SPP_COUNT_MAX = SPP_COUNT_LEVELS - 1;
constexpr int SPP_PALETTE_KINDS = 7;     // getPalette kinds 0..6
constexpr int SPP_USER_PALETTE_KIND = 7; // our choice: Compute's kind for UserPalette
constexpr int SPP_MAX_BAD_PIX = 64;
constexpr int SPP_DETAIL_LIMIT = 30;               // detail layer -30..30
constexpr int SPP_WEIGHT_MIN = 4, SPP_WEIGHT_MAX = 7; // weight layer
constexpr float SPP_SIGMA_MAX = 50.0f; // our bound for IGFP: at most 301 taps

// One zero-valued pixel found by findBadPix and its eight neighbours
// (row above left to right, left, right, row below; mirrored at the border).
struct SPP_BAD_PIX
{
    int index;
    int neighbour[8];
};

void SimplePictureProcessingInit(int width, int height);
void SetParameter(float p1, float p2, float p3, float p4, float p5, float p6);
// Allocates the slot's arrays, zeroed; on a failure prints the library's
// message and leaves the slot without arrays. 0 or -1.
int SimplePictureProcessingInitMidVar(SPP_MID_VAR *slot);
void SimplePictureProcessingDeinitMidVar(SPP_MID_VAR *slot);
void SimplePictureProcessingDeinit();

// Parameters of the second mapping method: HP = v1 / 10000 x Total; LP, HT
// and LT = v2, v3, v4; brightness = v5 - 50; contrast = v6 / 50.
void SetMethodTwoParameter(float v1, float v2, float v3, float v4, float v5, float v6);
// Copies 768 bytes (256 {R, G, B} entries) into UserPalette; null is ignored.
void SetUserPalette(const uint8_t *palette);
// The two division temperatures of the split mappings, given in counts (the
// caller converts its temperatures; our choice: the library has no conversion).
void SetDivTemp(float divTmpNuc1, float divTmpNuc2);
// 768 bytes ({R, G, B}, level 0 the coldest) of palette kind 0..6: the
// camera's first seven thermal palettes (white-hot, black-hot, ...) in RGB;
// nullptr for another kind.
const uint8_t *getPalette(int kind);

// Mirrors index i into 0..n-1 at the picture border (-1 -> 1, n -> n - 2).
int EG(int i, int n);
// 3 x 3 median of the inner picture; the border rows and columns are copied
// from their inner neighbours. QS sorts a[left..right] ascending.
void MF(const uint16_t *in, uint16_t *out);
void QS(uint16_t *a, int left, int right);
// Builds the Gaussian kernel of 2 x ceil(3 sigma) + 1 taps and its sum
// (sigma up to SPP_SIGMA_MAX; 0 or less gives one tap). 0, or -1 on no memory.
int IGFP(float sigma);
// Separable Gaussian filter with the kernel of IGFP (mirrored borders),
// negative results clipped to 0. -1 without a kernel.
int GFG1D(const uint16_t *in, uint16_t *out);
// Fixed 5 x 5 Gaussian-like smoothing of the inner picture (centre weight
// 40); the two-pixel border is copied.
void GFG(const uint16_t *in, uint16_t *out);
// 5 x 5 bilateral filter with the weight tables of SetParameter into the
// slot's filtered picture, its detail layer (input - filtered, -30..30) and
// weight layer (4..7).
void BFG(const uint16_t *in, SPP_MID_VAR *slot);
// Per-pixel gain and offset: (count x (k - b)) / 16384 + 6000, kept to 0..16383.
void kbAdjust(const uint16_t *in, const uint16_t *k, const uint16_t *b, uint16_t *out);
// First-order recursive filter: prev holds the last result and receives the
// new one: prev += (in - prev) x w / 256, w from a table by |in - prev|.
void temporalFilter(const uint16_t *in, uint16_t *prev);
// Lists the pixels whose value is 0 (at most SPP_MAX_BAD_PIX, a warning when
// there are more) with their neighbours; returns how many were listed.
int findBadPix(const uint16_t *in, SPP_BAD_PIX *list);
// Estimates column stripes and subtracts them, in place.
void remove_stripe(uint16_t *img);

// Histogram mappings: fill the slot's count-to-level map (level_map) from the
// counts (clipped to 16383). CH2 weights each pixel by the slot's weight layer
// (run BFG first); the others count each pixel once.
void CH(const uint16_t *in, SPP_MID_VAR *slot);
void CH2(const uint16_t *in, SPP_MID_VAR *slot);
void CHMethodTwo(const uint16_t *in, SPP_MID_VAR *slot);
void CHDivTemp(const uint16_t *in, SPP_MID_VAR *slot);
void CHDivTempType2(const uint16_t *in, SPP_MID_VAR *slot);

// Bilateral filter and mapping, then one output pixel per count: kinds 0
// (white-hot) and 1 (black-hot) one grey byte a pixel, kinds 2..6 the
// palette of getPalette and kind 7 UserPalette three bytes {R, G, B} a pixel.
// Any other kind gives white-hot grey. flag non-zero maps with the weighted
// histogram (as CH2), 0 with the plain one (our choice). The variants map with
// CHMethodTwo, CHDivTemp and CHDivTempType2.
void Compute(const uint16_t *in, uint8_t *out, int kind, SPP_MID_VAR *slot, int flag);
void ComputeMethodTwo(const uint16_t *in, uint8_t *out, int kind, SPP_MID_VAR *slot, int flag);
void ComputeDivTemp(const uint16_t *in, uint8_t *out, int kind, SPP_MID_VAR *slot, int flag);
void ComputeDivTempType2(const uint16_t *in, uint8_t *out, int kind, SPP_MID_VAR *slot, int flag);
