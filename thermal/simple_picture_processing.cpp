// Picture-processing library (see simple_picture_processing.h). Where the
// library's operations are named only by their purpose, they are built with
// the standard method for it; the parameters marked "our choice" are ours.
#include "simple_picture_processing.h"
#include "thermal_image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// ---------------------------------------------------------------- set-up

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
    gSppState.gauss_sum = 0.0f;
}

// ---------------------------------------------------------------- parameters and palettes

void SetMethodTwoParameter(float v1, float v2, float v3, float v4, float v5, float v6)
{
    SPP_STATE &s = gSppState;
    s.HP = int(v1 / 10000.0f * float(s.Total));
    s.LP = int(v2);
    s.HT = v3;
    s.LT = v4;
    s.brightness = v5 - 50.0f;
    s.contrast = v6 / 50.0f;
}

void SetUserPalette(const uint8_t *palette)
{
    if (palette)
        std::memcpy(gSppState.UserPalette, palette, SPP_PALETTE_BYTES);
}

void SetDivTemp(float divTmpNuc1, float divTmpNuc2)
{
    gSppState.divTmpNuc1 = divTmpNuc1;
    gSppState.divTmpNuc2 = divTmpNuc2;
}

namespace
{
uint8_t clip8(double v)
{
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v + 0.5);
}

struct RgbPalettes
{
    uint8_t p[SPP_PALETTE_KINDS][SPP_PALETTE_BYTES];
};

// The camera's thermal palettes are {Y, U, V} with the hottest entry first;
// the library's palettes are {R, G, B} with level 0 the coldest.
RgbPalettes make_rgb_palettes()
{
    RgbPalettes r{};
    for (int k = 0; k < SPP_PALETTE_KINDS; ++k)
        for (int level = 0; level < 256; ++level)
        {
            const uint8_t *yuv = gThermalColorBarTable[k][255 - level];
            const double y = 1.164 * (yuv[0] - 16), u = yuv[1] - 128.0, v = yuv[2] - 128.0;
            uint8_t *rgb = r.p[k] + 3 * level;
            rgb[0] = clip8(y + 1.596 * v);
            rgb[1] = clip8(y - 0.813 * v - 0.391 * u);
            rgb[2] = clip8(y + 2.018 * u);
        }
    return r;
}
} // namespace

const uint8_t *getPalette(int kind)
{
    static const RgbPalettes palettes = make_rgb_palettes();
    if (kind < 0 || kind >= SPP_PALETTE_KINDS)
        return nullptr;
    return palettes.p[kind];
}

// ---------------------------------------------------------------- filters

int EG(int i, int n)
{
    if (n <= 1)
        return 0;
    const int period = 2 * (n - 1);
    i %= period;
    if (i < 0)
        i += period;
    return i < n ? i : period - i;
}

void QS(uint16_t *a, int left, int right)
{
    // Recurses into the smaller part only, so the depth stays logarithmic.
    while (a && left < right)
    {
        const uint16_t pivot = a[left + (right - left) / 2];
        int i = left, j = right;
        while (i <= j)
        {
            while (a[i] < pivot)
                ++i;
            while (a[j] > pivot)
                --j;
            if (i <= j)
                std::swap(a[i++], a[j--]);
        }
        if (j - left < right - i)
        {
            QS(a, left, j);
            left = i;
        }
        else
        {
            QS(a, i, right);
            right = j;
        }
    }
}

namespace
{
bool geometry_ok()
{
    return gSppState.Width > 0 && gSppState.Height > 0;
}

uint16_t count_of(uint16_t v)
{
    return v > SPP_COUNT_MAX ? uint16_t(SPP_COUNT_MAX) : v;
}

// Copies the outer `border` rows and columns of out from their inner neighbours.
void copy_border_from_inner(uint16_t *out, int border)
{
    const int W = gSppState.Width, H = gSppState.Height;
    for (int y = border; y < H - border; ++y)
        for (int x = 0; x < border; ++x)
        {
            out[y * W + x] = out[y * W + border];
            out[y * W + W - 1 - x] = out[y * W + W - 1 - border];
        }
    for (int y = 0; y < border; ++y)
    {
        std::memcpy(out + y * W, out + border * W, size_t(W) * 2);
        std::memcpy(out + (H - 1 - y) * W, out + (H - 1 - border) * W, size_t(W) * 2);
    }
}
} // namespace

void MF(const uint16_t *in, uint16_t *out)
{
    const int W = gSppState.Width, H = gSppState.Height;
    if (!in || !out || !geometry_ok())
        return;
    if (W < 3 || H < 3)
    {
        std::memmove(out, in, size_t(W) * H * 2);
        return;
    }
    std::vector<uint16_t> res(size_t(W) * H);
    for (int y = 1; y < H - 1; ++y)
        for (int x = 1; x < W - 1; ++x)
        {
            uint16_t win[9];
            int n = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    win[n++] = in[(y + dy) * W + x + dx];
            QS(win, 0, 8);
            res[size_t(y) * W + x] = win[4];
        }
    copy_border_from_inner(res.data(), 1);
    std::memcpy(out, res.data(), res.size() * 2);
}

int IGFP(float sigma)
{
    SPP_STATE &s = gSppState;
    if (!(sigma > 0.0f))
        sigma = 0.0f;
    sigma = std::min(sigma, SPP_SIGMA_MAX);
    const int half = int(std::ceil(3.0f * sigma));
    auto *k = static_cast<float *>(std::malloc(sizeof(float) * size_t(2 * half + 1)));
    if (!k)
        return -1;
    std::free(s.gauss_kernel);
    s.gauss_kernel = k;
    s.gauss_size = 2 * half + 1;
    s.gauss_centre = half;
    s.gauss_sum = 0.0f;
    for (int i = 0; i < s.gauss_size; ++i)
    {
        const float d = float(i - half);
        k[i] = half ? std::exp(-d * d / (2.0f * sigma * sigma)) : 1.0f;
        s.gauss_sum += k[i];
    }
    return 0;
}

int GFG1D(const uint16_t *in, uint16_t *out)
{
    const SPP_STATE &s = gSppState;
    const int W = s.Width, H = s.Height;
    if (!in || !out || !geometry_ok() || !s.gauss_kernel || !(s.gauss_sum > 0.0f))
        return -1;
    std::vector<float> rows(size_t(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
        {
            float acc = 0;
            for (int i = 0; i < s.gauss_size; ++i)
                acc += s.gauss_kernel[i] * in[y * W + EG(x + i - s.gauss_centre, W)];
            rows[size_t(y) * W + x] = acc / s.gauss_sum;
        }
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
        {
            float acc = 0;
            for (int i = 0; i < s.gauss_size; ++i)
                acc += s.gauss_kernel[i] * rows[size_t(EG(y + i - s.gauss_centre, H)) * W + x];
            const float v = acc / s.gauss_sum;
            out[y * W + x] = uint16_t(v <= 0.0f ? 0 : v >= 65535.0f ? 65535 : v + 0.5f);
        }
    return 0;
}

namespace
{
// GFG's kernel (our choice): round(40 x exp(-d^2 / 2)) by squared distance
// d^2 = 0, 1, 2, 4, 5, 8 from the centre; 244 in all.
constexpr int kGfgWeight[9] = {40, 24, 15, 0, 5, 3, 0, 0, 1};
constexpr int kGfgSum = 244;
} // namespace

void GFG(const uint16_t *in, uint16_t *out)
{
    const int W = gSppState.Width, H = gSppState.Height;
    if (!in || !out || !geometry_ok())
        return;
    std::vector<uint16_t> res(in, in + size_t(W) * H);
    for (int y = 2; y < H - 2; ++y)
        for (int x = 2; x < W - 2; ++x)
        {
            int acc = 0;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    acc += kGfgWeight[dx * dx + dy * dy] * in[(y + dy) * W + x + dx];
            res[size_t(y) * W + x] = uint16_t((acc + kGfgSum / 2) / kGfgSum);
        }
    std::memcpy(out, res.data(), res.size() * 2);
}

void BFG(const uint16_t *in, SPP_MID_VAR *slot)
{
    const SPP_STATE &s = gSppState;
    const int W = s.Width, H = s.Height;
    if (!in || !slot || !slot->filtered || !slot->detail || !slot->weight || !geometry_ok())
        return;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
        {
            const int c = count_of(in[y * W + x]);
            int64_t acc = 0, wsum = 0;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                {
                    const int v = count_of(in[EG(y + dy, H) * W + EG(x + dx, W)]);
                    const int diff = std::abs(v - c);
                    if (diff >= SPP_RANGE_WEIGHTS)
                        continue; // more than 13 counts apart: weight 0
                    const int64_t w = int64_t(s.spatial_weight[dx * dx + dy * dy]) * s.range_weight[diff];
                    acc += w * v;
                    wsum += w;
                }
            const int f = wsum ? int((acc + wsum / 2) / wsum) : c;
            const int d = std::clamp(c - f, -SPP_DETAIL_LIMIT, SPP_DETAIL_LIMIT);
            slot->filtered[y * W + x] = uint16_t(f);
            slot->detail[y * W + x] = uint16_t(int16_t(d));
            // Our choice: the weight grows with the detail, 4 + |detail| / 8.
            slot->weight[y * W + x] = uint16_t(std::clamp(SPP_WEIGHT_MIN + std::abs(d) / 8, SPP_WEIGHT_MIN, SPP_WEIGHT_MAX));
        }
}

void kbAdjust(const uint16_t *in, const uint16_t *k, const uint16_t *b, uint16_t *out)
{
    if (!in || !k || !b || !out)
        return;
    for (int i = 0; i < gSppState.Total; ++i)
    {
        const int64_t v = int64_t(count_of(in[i])) * (int64_t(k[i]) - int64_t(b[i])) / 16384 + 6000;
        out[i] = uint16_t(std::clamp<int64_t>(v, 0, SPP_COUNT_MAX));
    }
}

namespace
{
// temporalFilter's blend weights (our choice): 32/256 for equal values
// rising linearly to 256/256 (the new value alone) from a difference of 32
// counts on, so that motion is not smeared.
constexpr int kTemporalThreshold = 32;
int temporal_weight(int diff)
{
    return diff >= kTemporalThreshold ? 256 : 32 + diff * 224 / kTemporalThreshold;
}
} // namespace

void temporalFilter(const uint16_t *in, uint16_t *prev)
{
    if (!in || !prev)
        return;
    for (int i = 0; i < gSppState.Total; ++i)
    {
        const int d = int(in[i]) - int(prev[i]);
        const int step = d * temporal_weight(std::abs(d));
        prev[i] = uint16_t(int(prev[i]) + (step >= 0 ? step + 128 : step - 128) / 256);
    }
}

int findBadPix(const uint16_t *in, SPP_BAD_PIX *list)
{
    const int W = gSppState.Width, H = gSppState.Height;
    if (!in || !list || !geometry_ok())
        return 0;
    int found = 0, listed = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
        {
            if (in[y * W + x] != 0)
                continue;
            if (++found > SPP_MAX_BAD_PIX)
                continue;
            SPP_BAD_PIX &p = list[listed++];
            p.index = y * W + x;
            int n = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (dx || dy)
                        p.neighbour[n++] = EG(y + dy, H) * W + EG(x + dx, W);
        }
    if (found > SPP_MAX_BAD_PIX)
        std::printf("WARN: The number of bad pixel is more than 64\n");
    return listed;
}

void remove_stripe(uint16_t *img)
{
    const int W = gSppState.Width, H = gSppState.Height;
    if (!img || !geometry_ok() || W < 2)
        return;
    // Column-to-column steps summed over the rows, each clipped to -8..8 so
    // that the edges of objects count little; their running sum across the
    // columns is the column profile, and what departs from its local mean
    // (nine columns, our choice; fewer at the borders so that a ramp stays)
    // is the stripe of the column.
    constexpr int kStepLimit = 8, kRadius = 4;
    std::vector<double> profile(size_t(W), 0.0);
    for (int x = 1; x < W; ++x)
    {
        long sum = 0;
        for (int y = 0; y < H; ++y)
            sum += std::clamp(int(img[y * W + x]) - int(img[y * W + x - 1]), -kStepLimit, kStepLimit);
        profile[size_t(x)] = profile[size_t(x) - 1] + double(sum) / H;
    }
    std::vector<int> stripe(static_cast<size_t>(W));
    for (int x = 0; x < W; ++x)
    {
        const int r = std::min({kRadius, x, W - 1 - x});
        double mean = 0;
        for (int i = x - r; i <= x + r; ++i)
            mean += profile[size_t(i)];
        stripe[size_t(x)] = int(std::lround(profile[size_t(x)] - mean / (2 * r + 1)));
    }
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            img[y * W + x] = uint16_t(std::clamp(int(img[y * W + x]) - stripe[size_t(x)], 0, 65535));
}

// ---------------------------------------------------------------- histogram mappings

namespace
{
// Histogram of the clipped counts (each pixel once, or by its weight), then
// the plateau: bins above HP are cut to HP and occupied bins below LP raised
// to LP (an unset limit, 0 or less, leaves the bins), then accumulated.
// Returns the clipped histogram's total.
int64_t build_histogram(const uint16_t *in, SPP_MID_VAR &m, bool weighted)
{
    const SPP_STATE &s = gSppState;
    std::fill(m.histogram, m.histogram + SPP_COUNT_LEVELS, 0);
    for (int i = 0; i < s.Total; ++i)
        m.histogram[count_of(in[i])] += weighted && m.weight ? m.weight[i] : 1;
    int64_t total = 0;
    for (int c = 0; c < SPP_COUNT_LEVELS; ++c)
    {
        int32_t &h = m.histogram[c];
        if (s.HP > 0 && h > s.HP)
            h = s.HP;
        if (s.LP > 0 && h > 0 && h < s.LP)
            h = s.LP;
        total += h;
        m.cumulative[c] = int32_t(std::min<int64_t>(total, INT32_MAX));
    }
    return total;
}

// Equalises the counts c0..c1 onto the levels l0..l1 of the level map: the
// lowTail and highTail weight at either end go to l0 and l1, the counts in
// between follow the cumulative histogram.
void equalise(SPP_MID_VAR &m, int c0, int c1, int l0, int l1, double lowTail, double highTail)
{
    const auto cum = [&](int c) { return c < 0 ? int64_t(0) : int64_t(m.cumulative[c]); };
    const int64_t base = cum(c0 - 1), top = cum(c1);
    int lo = c1, hi = c0;
    for (int c = c0; c <= c1; ++c)
        if (double(cum(c) - base) > lowTail)
        {
            lo = c;
            break;
        }
    for (int c = c1; c >= c0; --c)
        if (double(top - cum(c - 1)) > highTail)
        {
            hi = c;
            break;
        }
    if (hi < lo)
        hi = lo;
    const int64_t span = cum(hi) - cum(lo);
    for (int c = c0; c <= c1; ++c)
    {
        int level;
        if (c < lo)
            level = l0;
        else if (c >= hi)
            level = span ? l1 : (l0 + l1 + 1) / 2; // one occupied count: the middle
        else
            level = l0 + int(((cum(c) - cum(lo)) * (l1 - l0) + span / 2) / span);
        m.level_map[c] = level;
    }
}

bool slot_ok(const SPP_MID_VAR *m)
{
    return m && m->histogram && m->cumulative && m->mapping && m->level_map;
}

void map_plateau(const uint16_t *in, SPP_MID_VAR *slot, bool weighted)
{
    if (!in || !slot_ok(slot))
        return;
    const int64_t total = build_histogram(in, *slot, weighted);
    // Tails of 1 % below and 2 % above.
    equalise(*slot, 0, SPP_COUNT_MAX, 0, 255, double(total) * 0.01, double(total) * 0.02);
}

void map_method_two(const uint16_t *in, SPP_MID_VAR *slot, bool weighted)
{
    if (!in || !slot_ok(slot))
        return;
    const SPP_STATE &s = gSppState;
    build_histogram(in, *slot, weighted);
    equalise(*slot, 0, SPP_COUNT_MAX, 0, 255, s.LT, s.HT);
    // Brightness and contrast about the middle level; the equalised map is
    // kept in the slot's other mapping table. A contrast of 0 or less (not
    // set) counts as 1, so the map never turns flat or inverted (our choice).
    const float contrast = s.contrast > 0.0f ? s.contrast : 1.0f;
    for (int c = 0; c < SPP_COUNT_LEVELS; ++c)
    {
        slot->mapping[c] = slot->level_map[c];
        const float v = (float(slot->level_map[c]) - 128.0f) * contrast + 128.0f + s.brightness;
        slot->level_map[c] = int(v <= 0.0f ? 0 : v >= 255.0f ? 255 : v + 0.5f);
    }
}

int division_count(float t)
{
    return !(t > 0.0f) ? 0 : t >= float(SPP_COUNT_MAX) ? SPP_COUNT_MAX : int(t);
}

// Splits the counts at the division counts (ascending) and equalises each
// part onto an equal share of the levels, tails of 1 % and 2 % of each part.
void map_divided(const uint16_t *in, SPP_MID_VAR *slot, bool weighted, std::vector<int> cuts)
{
    if (!in || !slot_ok(slot))
        return;
    build_histogram(in, *slot, weighted);
    std::sort(cuts.begin(), cuts.end());
    const int parts = int(cuts.size()) + 1;
    int c0 = 0;
    for (int p = 0; p < parts; ++p)
    {
        const int c1 = p < parts - 1 ? std::max(cuts[size_t(p)], c0) : SPP_COUNT_MAX;
        const int l0 = 256 * p / parts, l1 = 256 * (p + 1) / parts - 1;
        const double part = double(slot->cumulative[c1]) - (c0 ? double(slot->cumulative[c0 - 1]) : 0.0);
        if (c0 <= c1)
            equalise(*slot, c0, c1, l0, l1, part * 0.01, part * 0.02);
        c0 = c1 + 1;
        if (c0 > SPP_COUNT_MAX)
            break;
    }
}
} // namespace

void CH(const uint16_t *in, SPP_MID_VAR *slot)
{
    map_plateau(in, slot, false);
}

void CH2(const uint16_t *in, SPP_MID_VAR *slot)
{
    map_plateau(in, slot, true);
}

void CHMethodTwo(const uint16_t *in, SPP_MID_VAR *slot)
{
    map_method_two(in, slot, false);
}

// One division temperature: counts up to it take levels 0..127, the rest 128..255.
void CHDivTemp(const uint16_t *in, SPP_MID_VAR *slot)
{
    map_divided(in, slot, false, {division_count(gSppState.divTmpNuc1)});
}

// Both division temperatures: three parts of about 85 levels each (our choice).
void CHDivTempType2(const uint16_t *in, SPP_MID_VAR *slot)
{
    map_divided(in, slot, false, {division_count(gSppState.divTmpNuc1), division_count(gSppState.divTmpNuc2)});
}

// ---------------------------------------------------------------- whole pictures

namespace
{
enum class Mapping
{
    plateau,
    method_two,
    div_temp,
    div_temp_type2
};

void compute_with(Mapping how, const uint16_t *in, uint8_t *out, int kind, SPP_MID_VAR *slot, int flag)
{
    if (!in)
    {
        std::printf("input ptr is NULL\n");
        return;
    }
    if (!out)
    {
        std::printf("output ptr is NULL\n");
        return;
    }
    if (!slot || !slot->level_map)
    {
        std::printf("midVar[6] ptr is NULL\n");
        return;
    }
    if (!slot->detail)
    {
        std::printf("midVar[1] ptr is NULL\n");
        return;
    }
    if (!slot->filtered || !slot->weight || !slot_ok(slot) || !geometry_ok())
        return;
    BFG(in, slot);
    const bool weighted = flag != 0;
    const SPP_STATE &s = gSppState;
    switch (how)
    {
    case Mapping::plateau:
        map_plateau(slot->filtered, slot, weighted);
        break;
    case Mapping::method_two:
        map_method_two(slot->filtered, slot, weighted);
        break;
    case Mapping::div_temp:
        map_divided(slot->filtered, slot, weighted, {division_count(s.divTmpNuc1)});
        break;
    case Mapping::div_temp_type2:
        map_divided(slot->filtered, slot, weighted, {division_count(s.divTmpNuc1), division_count(s.divTmpNuc2)});
        break;
    }
    const uint8_t *palette = kind == SPP_USER_PALETTE_KIND ? s.UserPalette : kind >= 2 ? getPalette(kind) : nullptr;
    for (int i = 0; i < s.Total; ++i)
    {
        const int level = slot->level_map[count_of(slot->filtered[i])];
        if (palette)
            std::memcpy(out + 3 * i, palette + 3 * level, 3);
        else
            out[i] = uint8_t(kind == 1 ? 255 - level : level);
    }
}
} // namespace

void Compute(const uint16_t *in, uint8_t *out, int kind, SPP_MID_VAR *slot, int flag)
{
    compute_with(Mapping::plateau, in, out, kind, slot, flag);
}

void ComputeMethodTwo(const uint16_t *in, uint8_t *out, int kind, SPP_MID_VAR *slot, int flag)
{
    compute_with(Mapping::method_two, in, out, kind, slot, flag);
}

void ComputeDivTemp(const uint16_t *in, uint8_t *out, int kind, SPP_MID_VAR *slot, int flag)
{
    compute_with(Mapping::div_temp, in, out, kind, slot, flag);
}

void ComputeDivTempType2(const uint16_t *in, uint8_t *out, int kind, SPP_MID_VAR *slot, int flag)
{
    compute_with(Mapping::div_temp_type2, in, out, kind, slot, flag);
}
