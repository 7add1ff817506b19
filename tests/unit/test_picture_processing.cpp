// Set-up of the picture-processing library: geometry, mapping limits,
// filter weight tables and work slots.
#include "thermal/simple_picture_processing.h"

#include <gtest/gtest.h>

#include "thermal/thermal_image.h"

#include <algorithm>
#include <cstring>

// The kmodule set-up: 256 x 192 with 100, 0.5, 0.1, 0.1, 1.0, 3.5.
TEST(PictureProcessing, SetUpOfTheKmodule)
{
    // Init fills the global gSppState that s refers to, so it must run before any field is read;
    // Total is Width times Height, 256 × 192 = 49152.
    SimplePictureProcessingInit(256, 192);
    const SPP_STATE &s = gSppState;
    EXPECT_EQ(s.Width, 256);
    EXPECT_EQ(s.Height, 192);
    EXPECT_EQ(s.Total, 49152);
    // HP starts at 0 and only takes a value once SetParameter runs below.
    EXPECT_EQ(s.HP, 0);
    EXPECT_TRUE(
        std::all_of(s.UserPalette, s.UserPalette + SPP_PALETTE_BYTES, [](uint8_t b) { return b == 0; }));
    // The built-in palettes run from one end to the other.
    EXPECT_EQ(s.palettes[0][0], 0);
    // Palettes are flat RGB arrays of three bytes per level, so byte 765 = 3 × 255 is the first
    // byte of the last level.
    EXPECT_EQ(s.palettes[0][765], 255);
    EXPECT_EQ(s.palettes[1][0], 255);
    EXPECT_EQ(s.palettes[2][765], 255);

    SetParameter(100.0f, 0.5f, 0.1f, 0.1f, 1.0f, 3.5f);
    // 49149 equals Total minus the LP of 3 checked on the next line.
    EXPECT_EQ(s.HP, 49149); // p1 and p2 have no effect
    EXPECT_EQ(s.LP, 3);
    // 49.152 is 0.1 per cent of Total (49152 × 0.1 / 100), matching the 0.1 passed for both
    // thresholds.
    EXPECT_NEAR(s.HT, 49.152, 1e-3);
    EXPECT_NEAR(s.LT, 49.152, 1e-3);
    // trunc(511 exp(-j / 2)) and trunc(511 exp(-j^2 / 24.5))
    const int spatial[SPP_SPATIAL_WEIGHTS] = {511, 309, 187, 114, 69, 41, 25, 15, 9};
    // The divisor 24.5 is 2 × 3.5², the last parameter; for j = 1 the spatial entry is trunc(511 ×
    // 0.6065) = 309 and the range entry trunc(511 × 0.9600) = 490.
    const int range[SPP_RANGE_WEIGHTS] = {511, 490, 434, 353, 265, 184, 117, 69, 37, 18, 8, 3, 1, 0};
    // The spatial index is the squared distance dx² + dy², so nine entries cover a 5 × 5 window
    // (up to 2² + 2² = 8); the range table covers count differences 0 to 13.
    for (int j = 0; j < SPP_SPATIAL_WEIGHTS; ++j)
        EXPECT_EQ(s.spatial_weight[j], spatial[j]) << j;
    for (int j = 0; j < SPP_RANGE_WEIGHTS; ++j)
        EXPECT_EQ(s.range_weight[j], range[j]) << j;

    // A zero sigma gives no weight instead of a division by zero.
    SetParameter(0, 0, 0, 0, 0.0f, 0.0f);
    // Only index 1 is checked after the zero-sigma call.
    EXPECT_EQ(s.spatial_weight[1], 0);
    EXPECT_EQ(s.range_weight[1], 0);

    // Four work slots, zeroed, released again.
    SPP_MID_VAR slots[4];
    for (SPP_MID_VAR &m : slots)
    {
        // InitMidVar returns 0 on success and hands back zeroed buffers sized to the picture, so
        // 49151 is the last pixel of 256 × 192.
        ASSERT_EQ(SimplePictureProcessingInitMidVar(&m), 0);
        EXPECT_EQ(m.filtered[49151], 0);
        EXPECT_EQ(m.level_map[SPP_COUNT_LEVELS - 1], 0);
    }
    for (SPP_MID_VAR &m : slots)
    {
        // Deinit leaves filtered as nullptr, which the next check relies on.
        SimplePictureProcessingDeinitMidVar(&m);
        EXPECT_EQ(m.filtered, nullptr);
    }
    // A null slot is refused with -1 rather than written to.
    EXPECT_EQ(SimplePictureProcessingInitMidVar(nullptr), -1);
    // The slots are released before the library itself is torn down.
    SimplePictureProcessingDeinit();
}

// ---------------------------------------------------------------- operations
// Fixtures are small pictures; every reference below is computed here with
// plain loops of its own (direct two-dimensional sums, std::nth_element,
// std::sort), independent of the library's code.

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace
{
// All fixtures hold kN = 384 counts, the size SetUp passes to Init; a mismatch would make the
// library read past them.
constexpr int kW = 24, kH = 16, kN = kW * kH;
using Picture = std::vector<uint16_t>;

// Reflection without repeating the edge, written as the definition says.
int reflect(int i, int n)
{
    // Repeats because one reflection can still land outside, e.g. i = -9, n = 5 goes to 9, then 2
    // × 4 − 9 = -1, then 1; with n of 1 the loop never leaves the range test, so it is only called
    // for n > 1.
    while (i < 0 || i >= n)
        i = i < 0 ? -i : 2 * (n - 1) - i;
    return i;
}

// Counts rise by step per column and 11 per row; the defaults span 4000 to 4000 + 37 × 23 + 11 ×
// 15 = 5016.
Picture gradient(int base = 4000, int step = 37)
{
    Picture p(kN);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            p[y * kW + x] = uint16_t(base + step * x + 11 * y);
    return p;
}

// Columns 0 to 11 hold low and columns 12 to 23 hold high, so the edge lies between columns 11 and
// 12.
Picture step_picture(int low = 5000, int high = 9000)
{
    Picture p(kN);
    for (int i = 0; i < kN; ++i)
        p[i] = uint16_t(i % kW < kW / 2 ? low : high);
    return p;
}

// Uniform integer noise in [base − amplitude, base + amplitude]; a fixed seed makes each fixture
// the same on every run.
Picture noisy(int base, int amplitude, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    Picture p(kN);
    for (auto &v : p)
        v = uint16_t(base + d(rng));
    return p;
}

// Allocates a work slot in the constructor and releases it in the destructor, so it must be
// created inside a test body, after SetUp's Init and ending before TearDown's Deinit.
struct Slot
{
    SPP_MID_VAR m{};
    Slot() { EXPECT_EQ(SimplePictureProcessingInitMidVar(&m), 0); }
    ~Slot() { SimplePictureProcessingDeinitMidVar(&m); }
};

class PictureOps : public ::testing::Test
{
  protected:
    // Each test starts from a fresh state at kW × kH with the same parameters as the set-up test,
    // so the weight tables checked there also hold here.
    void SetUp() override
    {
        SimplePictureProcessingInit(kW, kH);
        SetParameter(100.0f, 0.5f, 0.1f, 0.1f, 1.0f, 3.5f);
    }
    void TearDown() override { SimplePictureProcessingDeinit(); }
};
} // namespace

TEST_F(PictureOps, ParameterSetters)
{
    // The expected values show HT and LT taken as passed, while HP, brightness and contrast come
    // out different from the arguments.
    SetMethodTwoParameter(5000.0f, 4.0f, 12.5f, 7.5f, 60.0f, 75.0f);
    const SPP_STATE &s = gSppState;
    EXPECT_EQ(s.HP, kN / 2);
    EXPECT_EQ(s.LP, 4);
    EXPECT_FLOAT_EQ(s.HT, 12.5f);
    EXPECT_FLOAT_EQ(s.LT, 7.5f);
    EXPECT_FLOAT_EQ(s.brightness, 10.0f);
    EXPECT_FLOAT_EQ(s.contrast, 1.5f);

    SetDivTemp(6000.0f, 8000.0f);
    EXPECT_FLOAT_EQ(s.divTmpNuc1, 6000.0f);
    EXPECT_FLOAT_EQ(s.divTmpNuc2, 8000.0f);

    uint8_t user[SPP_PALETTE_BYTES];
    for (int i = 0; i < SPP_PALETTE_BYTES; ++i)
        user[i] = uint8_t(i * 7);
    // The palette is copied into the state; the null call after it must leave that copy untouched.
    SetUserPalette(user);
    EXPECT_EQ(0, std::memcmp(s.UserPalette, user, sizeof user));
    SetUserPalette(nullptr); // ignored
    EXPECT_EQ(0, std::memcmp(s.UserPalette, user, sizeof user));
}

TEST_F(PictureOps, PalettesAreTheCamerasInRgbColdFirst)
{
    // Valid kinds are 0 to SPP_PALETTE_KINDS − 1; both ends outside that range give null.
    for (int kind = 0; kind < SPP_PALETTE_KINDS; ++kind)
        ASSERT_NE(getPalette(kind), nullptr) << kind;
    EXPECT_EQ(getPalette(-1), nullptr);
    EXPECT_EQ(getPalette(SPP_PALETTE_KINDS), nullptr);
    // White-hot: a grey ramp from black (cold) to white (hot); black-hot the reverse.
    const uint8_t *white = getPalette(0), *black = getPalette(1);
    EXPECT_EQ(white[0], 0);
    EXPECT_EQ(white[765], 255);
    EXPECT_EQ(black[0], 255);
    EXPECT_EQ(black[765], 0);
    // Each grey level must be no darker than the one before, and its three components may differ
    // by at most 1.
    for (int level = 1; level < 256; ++level)
    {
        EXPECT_GE(white[3 * level], white[3 * level - 3]) << level;
        EXPECT_NEAR(white[3 * level], white[3 * level + 1], 1) << "grey";
        EXPECT_NEAR(white[3 * level], white[3 * level + 2], 1) << "grey";
    }
    // Each entry is the camera's palette entry of the same temperature in RGB
    // (reference: BT.601 video range to full-range RGB, computed here).
    for (int kind = 0; kind < SPP_PALETTE_KINDS; ++kind)
        for (int level : {0, 64, 128, 200, 255})
        {
            // The camera table runs the other way, so palette level L is compared with table entry
            // 255 − L.
            const uint8_t *yuv = gThermalColorBarTable[kind][255 - level];
            // Video-range Y from 16 to 235 is stretched to 0 to 255, and chroma centred on 128 is
            // scaled by 255 / 224.
            const double y = (yuv[0] - 16) * 255.0 / 219.0, cb = (yuv[1] - 128) * 255.0 / 224.0,
                         cr = (yuv[2] - 128) * 255.0 / 224.0;
            // Full-range YCbCr to RGB; the result is clamped because some entries fall outside 0
            // to 255, and a tolerance of 2 allows for rounding.
            const double ref[3] = {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb};
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(getPalette(kind)[3 * level + c], std::clamp(ref[c], 0.0, 255.0), 2.0)
                    << "kind " << kind << " level " << level << " component " << c;
        }
}

TEST_F(PictureOps, MirroredIndex)
{
    // The cases include offsets beyond a single reflection (-9, 13) and the degenerate sizes 1 and
    // 2.
    const struct
    {
        int i, n, want;
    } cases[] = {{0, 5, 0}, {4, 5, 4}, {-1, 5, 1}, {-2, 5, 2}, {5, 5, 3}, {6, 5, 2}, {-9, 5, 1},
                 {13, 5, 3}, {0, 1, 0},  {7, 1, 0},  {-1, 2, 1}, {2, 2, 0}};
    for (const auto &c : cases)
    {
        // EG must match both the table and the local reflect, except that for n of 1 every index
        // maps to 0.
        EXPECT_EQ(EG(c.i, c.n), c.want) << c.i << " in " << c.n;
        EXPECT_EQ(EG(c.i, c.n), c.n > 1 ? reflect(c.i, c.n) : 0);
    }
}

// The four kinds are many duplicates (values below 50), ascending, descending and all equal, each
// sorted with inclusive bounds 0 to n − 1.
TEST_F(PictureOps, QuickSortSortsLikeTheStandardLibrary)
{
    std::mt19937 rng(7);
    for (int n : {1, 2, 3, 9, 100, 1000})
        for (int kind = 0; kind < 4; ++kind)
        {
            std::vector<uint16_t> a(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i)
                a[size_t(i)] = kind == 0 ? uint16_t(rng() % 50) : kind == 1 ? uint16_t(i) : kind == 2 ? uint16_t(n - i) : 7;
            std::vector<uint16_t> want = a;
            std::sort(want.begin(), want.end());
            QS(a.data(), 0, n - 1);
            EXPECT_EQ(a, want) << n << " kind " << kind;
        }
}

// The planted pixels are isolated, so no 3 × 3 window holds more than one of them and the median
// always rejects it.
TEST_F(PictureOps, MedianFilterRemovesDeadPixels)
{
    Picture in = gradient();
    for (int idx : {3 * kW + 5, 8 * kW + 12, 12 * kW + 20})
        in[size_t(idx)] = 0;
    in[size_t(10 * kW + 9)] = 16383; // a hot one as well
    Picture out(kN);
    MF(in.data(), out.data());
    Picture ref(kN);
    // The reference is built for inner pixels only; the clamp below compares each border pixel
    // with the nearest inner one, e.g. (0, 0) with (1, 1).
    for (int y = 1; y < kH - 1; ++y)
        for (int x = 1; x < kW - 1; ++x)
        {
            std::vector<uint16_t> w;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    w.push_back(in[size_t((y + dy) * kW + x + dx)]);
            // With nine values, element 4 after nth_element is the median.
            std::nth_element(w.begin(), w.begin() + 4, w.end());
            ref[size_t(y * kW + x)] = w[4];
        }
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
        {
            const int ry = std::clamp(y, 1, kH - 2), rx = std::clamp(x, 1, kW - 2);
            EXPECT_EQ(out[size_t(y * kW + x)], ref[size_t(ry * kW + rx)]) << x << "," << y;
        }
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), 16383), 0);
}

TEST_F(PictureOps, GaussianKernelAndSeparableFilter)
{
    Picture in = step_picture(), out(kN);
    // Until IGFP has built a kernel, GFG1D refuses with -1.
    EXPECT_EQ(GFG1D(in.data(), out.data()), -1) << "no kernel yet";
    const struct
    {
        float sigma;
        int taps;
    } cases[] = {{1.0f, 7}, {0.5f, 5}, {0.0f, 1}, {-3.0f, 1}, {2.2f, 15}, {1000.0f, 301}};
    for (const auto &c : cases)
    {
        ASSERT_EQ(IGFP(c.sigma), 0);
        EXPECT_EQ(gSppState.gauss_size, c.taps) << c.sigma;
        EXPECT_EQ(gSppState.gauss_centre, c.taps / 2);
        float sum = 0;
        for (int i = 0; i < c.taps; ++i)
            sum += gSppState.gauss_kernel[i];
        // gauss_sum must be the sum of the taps, the divisor that normalises the kernel.
        EXPECT_NEAR(gSppState.gauss_sum, sum, 1e-4);
    }
    // Reference: the two-dimensional Gaussian sum taken directly.
    for (float sigma : {0.8f, 1.5f})
    {
        ASSERT_EQ(IGFP(sigma), 0);
        for (const Picture &pic : {step_picture(), gradient(), noisy(8000, 300, 3)})
        {
            // Two one-dimensional passes equal the direct two-dimensional sum because the Gaussian
            // weight exp(−(dx² + dy²)/2σ²) is a product of one per axis; both mirror the edges.
            ASSERT_EQ(GFG1D(pic.data(), out.data()), 0);
            // Same radius as the kernel: 0.8 gives 3 and 1.5 gives 5.
            const int r = int(std::ceil(3 * sigma));
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x)
                {
                    double acc = 0, wsum = 0;
                    for (int dy = -r; dy <= r; ++dy)
                        for (int dx = -r; dx <= r; ++dx)
                        {
                            const double w = std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma));
                            acc += w * pic[size_t(reflect(y + dy, kH) * kW + reflect(x + dx, kW))];
                            wsum += w;
                        }
                    EXPECT_NEAR(out[size_t(y * kW + x)], acc / wsum, 1.0) << sigma << " " << x << "," << y;
                }
        }
    }
}

TEST_F(PictureOps, FixedGaussianSmoothsTheInnerPicture)
{
    const Picture in = noisy(6000, 200, 11);
    Picture out(kN);
    // GFG uses a fixed 5 × 5 window and copies the two outer rows and columns unchanged.
    GFG(in.data(), out.data());
    double inner_in = 0, inner_out = 0;
    int n = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
        {
            const size_t i = size_t(y * kW + x);
            if (y < 2 || x < 2 || y >= kH - 2 || x >= kW - 2)
            {
                EXPECT_EQ(out[i], in[i]) << "border copied";
                continue;
            }
            // Reference: weights round(40 exp(-d^2 / 2)) over the 5 x 5 window.
            double acc = 0, wsum = 0;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                {
                    // The weights are 40 at the centre, 24 at d² = 1, 15 at 2, 5 at 4, 3 at 5 and
                    // 1 at 8, 244 in all; a tolerance of 0.5 allows for the rounding of the
                    // integer division.
                    const double w = std::round(40 * std::exp(-(dx * dx + dy * dy) / 2.0));
                    acc += w * in[i + size_t(dy * kW + dx)];
                    wsum += w;
                }
            EXPECT_NEAR(out[i], acc / wsum, 0.5 + 1e-9) << x << "," << y;
            inner_in += (in[i] - 6000.0) * (in[i] - 6000.0);
            inner_out += (out[i] - 6000.0) * (out[i] - 6000.0);
            ++n;
        }
    // Squared deviation from 6000 over the inner pixels must fall by more than a factor of 4.
    EXPECT_LT(inner_out, inner_in / 4) << "noise power falls";
}

TEST_F(PictureOps, BilateralFilterAgainstDirectSums)
{
    // BFG writes filtered, detail and weight into this slot.
    Slot slot;
    // 0 and 1: flat with noise of +-5 counts and the step (edges far above 13
    // counts are kept); 2: the gradient.
    const Picture fixtures[] = {noisy(7000, 5, 5), step_picture(7000, 7100), gradient(3000, 3)};
    for (const Picture &in : fixtures)
    {
        // BFG uses the weight tables that SetUp's SetParameter built, the same trunc(511 exp(...))
        // values recomputed below.
        BFG(in.data(), &slot.m);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
            {
                const int c = in[size_t(y * kW + x)];
                double acc = 0, wsum = 0;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx)
                    {
                        const int v = in[size_t(reflect(y + dy, kH) * kW + reflect(x + dx, kW))];
                        // Neighbours more than 13 counts away get no weight, matching the 14-entry
                        // range table; the centre itself always counts, so wsum is never zero.
                        if (std::abs(v - c) > 13)
                            continue;
                        const double ws = std::trunc(511 * std::exp(-(dx * dx + dy * dy) / 2.0));
                        const double wr = std::trunc(511 * std::exp(-(v - c) * (v - c) / 24.5));
                        acc += ws * wr * v;
                        wsum += ws * wr;
                    }
                const size_t i = size_t(y * kW + x);
                const double f = acc / wsum;
                EXPECT_NEAR(slot.m.filtered[i], f, 0.5 + 1e-9) << x << "," << y;
                // detail is read back through int16_t so negative values keep their sign; it is
                // the centre minus filtered, limited to ±30.
                const int detail = int16_t(slot.m.detail[i]);
                EXPECT_EQ(detail, std::clamp(c - int(slot.m.filtered[i]), -30, 30));
                // For these fixtures the weight stays between 4 and 7.
                EXPECT_GE(slot.m.weight[i], 4);
                EXPECT_LE(slot.m.weight[i], 7);
            }
    }
    // The step stays a step.
    BFG(fixtures[1].data(), &slot.m);
    // The two sides differ by 100 counts, far beyond 13, so columns 11 and 12 keep exactly 7000
    // and 7100.
    EXPECT_EQ(slot.m.filtered[kW / 2 - 1], 7000);
    EXPECT_EQ(slot.m.filtered[kW / 2], 7100);
    // A large detail (a lone hot pixel) is clipped to 30 and weighs most.
    Picture hot(kN, 5000);
    hot[size_t(5 * kW + 5)] = 5100;
    BFG(hot.data(), &slot.m);
    // At 100 counts above the background no neighbour passes the 13-count test, so filtered equals
    // the pixel and detail is 0.
    EXPECT_EQ(int16_t(slot.m.detail[5 * kW + 5]), 0) << "no neighbour within 13 counts: kept as it is";
    // At 10 counts above, the neighbours pass the test and pull filtered below 5010, so detail
    // becomes positive.
    hot[size_t(5 * kW + 5)] = 5010;
    BFG(hot.data(), &slot.m);
    EXPECT_GT(int16_t(slot.m.detail[5 * kW + 5]), 0);
}

TEST_F(PictureOps, GainAndOffset)
{
    const struct
    {
        uint16_t count, k, b, want;
    } cases[] = {
        {8192, 16384, 0, 14192}, {1000, 16384, 0, 7000},
        {1000, 8192, 0, 6500},    {1000, 0, 16384, 5000}, {16383, 0, 65535, 0},
        {20000, 16384, 0, 16383}, {0, 30000, 100, 6000},  {4096, 20480, 4096, 10096},
    };
    Picture in(kN), k(kN), b(kN), out(kN);
    for (const auto &c : cases)
    {
        std::fill(in.begin(), in.end(), c.count);
        std::fill(k.begin(), k.end(), c.k);
        std::fill(b.begin(), b.end(), c.b);
        kbAdjust(in.data(), k.data(), b.data(), out.data());
        // Counts are capped at 16383, scaled by (k − b) / 16384, raised by 6000 and clamped to 0
        // to 16383; e.g. 1000 × 8192 / 16384 + 6000 = 6500, and 16383 with b = 65535 falls below 0
        // and clamps to 0.
        const int64_t ref = std::clamp<int64_t>(int64_t(std::min<int>(c.count, 16383)) * (c.k - c.b) / 16384 + 6000, 0, 16383);
        // Every pixel of a case is the same, so any index, here 7, stands for all.
        EXPECT_EQ(out[7], ref) << c.count << " " << c.k << " " << c.b;
        EXPECT_EQ(out[7], c.want) << c.count << " " << c.k << " " << c.b;
    }
}

TEST_F(PictureOps, TemporalFilterFollowsMotionAndDampsNoise)
{
    Picture prev(kN, 8000);
    const Picture still(kN, 8000);
    // temporalFilter updates prev in place with the new frame.
    temporalFilter(still.data(), prev.data());
    EXPECT_EQ(prev, still) << "a still picture stays";
    Picture jump(kN, 9000);
    temporalFilter(jump.data(), prev.data());
    // A 1000-count jump replaces the stored frame at once instead of being blended.
    EXPECT_EQ(prev, jump) << "a change beyond the threshold is taken at once";
    // Noise of a few counts: the output varies less than the input does.
    Picture state(kN, 8000);
    double in_var = 0, out_var = 0;
    for (int t = 0; t < 50; ++t)
    {
        // A new seed per frame gives fresh noise of ±12 counts around the same level.
        const Picture in = noisy(8000, 12, unsigned(100 + t));
        temporalFilter(in.data(), state.data());
        for (int i = 0; i < kN; ++i)
        {
            in_var += (in[size_t(i)] - 8000.0) * (in[size_t(i)] - 8000.0);
            out_var += (state[size_t(i)] - 8000.0) * (state[size_t(i)] - 8000.0);
        }
    }
    EXPECT_LT(out_var, in_var / 2);
}

TEST_F(PictureOps, FindBadPixelsFindsThePlantedOnes)
{
    Picture in = gradient();
    const int planted[] = {0, kW - 1, 5 * kW + 7, 9 * kW + 13, kN - 1};
    for (int idx : planted)
        in[size_t(idx)] = 0;
    SPP_BAD_PIX list[SPP_MAX_BAD_PIX];
    // The planted indices are listed in ascending order, which is the order findBadPix reports
    // them.
    ASSERT_EQ(findBadPix(in.data(), list), 5);
    for (int k = 0; k < 5; ++k)
    {
        EXPECT_EQ(list[k].index, planted[k]);
        const int y = planted[k] / kW, x = planted[k] % kW;
        // The eight neighbours run row by row, skipping the centre, with mirrored edges; for index
        // 0 the left and upper neighbours reflect to column 1 and row 1.
        std::vector<int> want, got(list[k].neighbour, list[k].neighbour + 8);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dx || dy)
                    want.push_back(reflect(y + dy, kH) * kW + reflect(x + dx, kW));
        EXPECT_EQ(got, want) << planted[k];
    }
    // More than 64: the first 64 and a warning.
    Picture many(kN, 100);
    // 70 isolated zeros on a background of 100, every third pixel, so the 64th lies at index 63 ×
    // 3 = 189.
    for (int i = 0; i < 70; ++i)
        many[size_t(i * 3)] = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(findBadPix(many.data(), list), 64);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("WARN: The number of bad pixel is more than 64"),
              std::string::npos);
    EXPECT_EQ(list[63].index, 63 * 3);
}

namespace
{
// Variance of the column means after taking away a least-squares line across
// the columns (what is left is the stripes).
double column_variance(const Picture &p)
{
    // Mean of each column over all rows.
    std::vector<double> m(kW, 0.0);
    for (int x = 0; x < kW; ++x)
    {
        for (int y = 0; y < kH; ++y)
            m[size_t(x)] += p[size_t(y * kW + x)];
        m[size_t(x)] /= kH;
    }
    // xm is the mean column position, 11.5; the fitted slope sxy / sxx is taken away so a ramp
    // across the columns does not count as stripes.
    const double xm = (kW - 1) / 2.0, ym = std::accumulate(m.begin(), m.end(), 0.0) / kW;
    double sxy = 0, sxx = 0;
    for (int x = 0; x < kW; ++x)
    {
        sxy += (x - xm) * (m[size_t(x)] - ym);
        sxx += (x - xm) * (x - xm);
    }
    double var = 0;
    for (int x = 0; x < kW; ++x)
    {
        const double r = m[size_t(x)] - ym - sxy / sxx * (x - xm);
        var += r * r;
    }
    return var / kW;
}
} // namespace

TEST_F(PictureOps, StripeRemovalLowersTheColumnVariance)
{
    // Fixed column offsets of at most ±7 counts, added to every row.
    const int stripes[kW] = {0, 4, -3, 6, 0, -5, 2, 0, 7, -2, 0, 3, -6, 1, 0, 5, -4, 0, 2, -7, 3, 0, -1, 4};
    for (const Picture &base : {Picture(kN, 6000), gradient(6000, 5), noisy(6000, 2, 9)})
    {
        Picture striped = base;
        for (int i = 0; i < kN; ++i)
            striped[size_t(i)] = uint16_t(striped[size_t(i)] + stripes[i % kW]);
        const double before = column_variance(striped);
        remove_stripe(striped.data());
        const double after = column_variance(striped);
        // The stripes must first be measurable (variance above 10) for the drop by a factor of 4
        // to mean anything.
        EXPECT_GT(before, 10.0);
        EXPECT_LT(after, before / 4) << before << " -> " << after;
    }
    // A picture without stripes keeps its ramp.
    Picture ramp = gradient(6000, 5);
    const Picture orig = ramp;
    // A linear ramp across the columns must stay within one count, so only deviations from the
    // ramp are removed.
    remove_stripe(ramp.data());
    for (int i = 0; i < kN; ++i)
        EXPECT_NEAR(ramp[size_t(i)], orig[size_t(i)], 1) << i;
}

namespace
{
using Mapper = void (*)(const uint16_t *, SPP_MID_VAR *);
struct MapperCase
{
    const char *name;
    Mapper fn;
    bool split; // at the division temperatures
};
} // namespace

TEST_F(PictureOps, MappingsAreMonotonicAndFillTheOutputRange)
{
    SetMethodTwoParameter(5000.0f, 3.0f, 4.0f, 4.0f, 50.0f, 50.0f);
    const MapperCase mappers[] = {{"CH", CH, false},
                                  {"CH2",
                                   [](const uint16_t *in, SPP_MID_VAR *m) {
                                       BFG(in, m);
                                       CH2(in, m);
                                   },
                                   false},
                                  {"CHMethodTwo", CHMethodTwo, false},
                                  {"CHDivTemp", CHDivTemp, true},
                                  {"CHDivTempType2", CHDivTempType2, true}};
    Slot slot;
    const Picture fixtures[] = {gradient(), step_picture(), noisy(7000, 800, 4), gradient(16000, 200)};
    for (const Picture &in : fixtures)
    {
        // The step has one count on either side of the divisions: each part
        // holds a single count, which takes the middle of its levels.
        const bool two_counts = &in == &fixtures[1];
        // gradient(16000, 200) goes above 16383, so the extremes are capped there, matching the
        // map's range.
        const auto [lo, hi] = std::minmax_element(in.begin(), in.end());
        const int cmin = std::min<int>(*lo, 16383), cmax = std::min<int>(*hi, 16383);
        // The divisions lie at the midpoint and three quarters of the way; for the step picture,
        // 5000 and 9000, they are 7000 and 8000.
        SetDivTemp(float((cmin + cmax) / 2), float((cmin + 3 * cmax) / 4));
        for (const MapperCase &mc : mappers)
        {
            // Filling with -1 makes any entry a mapper leaves unwritten break the order or the end
            // checks.
            std::fill(slot.m.level_map, slot.m.level_map + SPP_COUNT_LEVELS, -1);
            mc.fn(in.data(), &slot.m);
            for (int c = 1; c < SPP_COUNT_LEVELS; ++c)
                ASSERT_GE(slot.m.level_map[c], slot.m.level_map[c - 1]) << mc.name << " count " << c;
            if (two_counts && mc.split)
            {
                EXPECT_EQ(slot.m.level_map[cmin], mc.fn == CHDivTemp ? 64 : 42) << mc.name;
                continue;
            }
            // Every mapper must use the full output range, and the coldest and hottest counts
            // present take levels 0 and 255.
            EXPECT_EQ(slot.m.level_map[0], 0) << mc.name;
            EXPECT_EQ(slot.m.level_map[SPP_COUNT_LEVELS - 1], 255) << mc.name;
            EXPECT_EQ(slot.m.level_map[cmin], 0) << mc.name << " the coldest pixel is level 0";
            EXPECT_EQ(slot.m.level_map[cmax], 255) << mc.name << " the hottest pixel is level 255";
        }
    }
    // Equalisation: on the flat histogram of the gradient the map is a straight
    // line between the tails (reference: the rank of each count).
    const Picture g = gradient(1000, 1);
    CH(g.data(), &slot.m);
    std::vector<uint16_t> sorted(g.begin(), g.end());
    std::sort(sorted.begin(), sorted.end());
    for (int r : {kN / 4, kN / 2, 3 * kN / 4})
    {
        const int count = sorted[size_t(r)];
        const double rank = double(std::upper_bound(sorted.begin(), sorted.end(), count) - sorted.begin());
        // The reference drops a 1 % low tail and a 2 % high tail: a rank of 0.01 × 384 = 3.84 maps
        // to 0 and a rank of 0.98 × 384 = 376.32 maps to 255.
        const double want = 255.0 * (rank - 0.01 * kN) / (kN - 0.03 * kN);
        EXPECT_NEAR(slot.m.level_map[count], want, 6.0) << count;
    }
    // The plateau: a background of one count between two small objects takes
    // no more levels than HP allows, so the colder object keeps its share.
    Picture bg(kN, 3000);
    for (int i = 0; i < 24; ++i)
    {
        bg[size_t(i)] = uint16_t(2000 + i);
        bg[size_t(kN - 1 - i)] = uint16_t(4000 + i);
    }
    SetMethodTwoParameter(100.0f, 0.0f, 0.0f, 0.0f, 50.0f, 50.0f); // HP = 1 % of the pixels
    CHMethodTwo(bg.data(), &slot.m);
    // With the background count capped, the cold object keeps its share, so its top count 2023
    // gets a level above 100.
    EXPECT_GT(slot.m.level_map[2023], 100) << "with the plateau";
    SetMethodTwoParameter(10000.0f, 0.0f, 0.0f, 0.0f, 50.0f, 50.0f); // no clipping
    CHMethodTwo(bg.data(), &slot.m);
    // Without the cap the 336 background pixels take most of the levels, so the cold object is
    // squeezed below 30.
    EXPECT_LT(slot.m.level_map[2023], 30) << "without it the background takes the levels";
}

TEST_F(PictureOps, ComputeWritesOnePixelPerCount)
{
    Slot slot;
    const Picture in = gradient();
    std::vector<uint8_t> white(kN), black(kN), colour(3 * kN);
    // Grey kinds 0 and 1 write one byte per pixel into a kN buffer; colour kinds write three bytes
    // per pixel.
    Compute(in.data(), white.data(), 0, &slot.m, 0);
    Compute(in.data(), black.data(), 1, &slot.m, 0);
    for (int i = 0; i < kN; ++i)
        EXPECT_EQ(black[size_t(i)], 255 - white[size_t(i)]);
    EXPECT_EQ(*std::min_element(white.begin(), white.end()), 0);
    EXPECT_EQ(*std::max_element(white.begin(), white.end()), 255);
    for (int kind = 2; kind < SPP_PALETTE_KINDS; ++kind)
    {
        Compute(in.data(), colour.data(), kind, &slot.m, 1);
        for (int i = 0; i < kN; i += 17)
        {
            // The colour is the palette entry at level_map of the filtered count, so Compute
            // leaves both in the slot; every 17th pixel is checked.
            const int level = slot.m.level_map[slot.m.filtered[i]];
            EXPECT_EQ(0, std::memcmp(colour.data() + 3 * i, getPalette(kind) + 3 * level, 3)) << kind << " " << i;
        }
    }
    uint8_t user[SPP_PALETTE_BYTES];
    for (int i = 0; i < SPP_PALETTE_BYTES; ++i)
        user[i] = uint8_t(255 - i / 3);
    SetUserPalette(user);
    Compute(in.data(), colour.data(), SPP_USER_PALETTE_KIND, &slot.m, 0);
    EXPECT_EQ(colour[0], 255 - slot.m.level_map[slot.m.filtered[0]]);
    // The variants map the same picture monotonically as well.
    SetMethodTwoParameter(5000.0f, 3.0f, 4.0f, 4.0f, 50.0f, 50.0f);
    SetDivTemp(4500.0f, 4800.0f);
    using Fn = void (*)(const uint16_t *, uint8_t *, int, SPP_MID_VAR *, int);
    // The three variants share Compute's signature and are checked along row 3, where the gradient
    // rises left to right.
    for (Fn fn : {ComputeMethodTwo, ComputeDivTemp, ComputeDivTempType2})
    {
        // A fill of 7 shows any pixel the call leaves unwritten.
        std::fill(white.begin(), white.end(), 7);
        fn(in.data(), white.data(), 0, &slot.m, 0);
        for (int x = 1; x < kW; ++x)
            EXPECT_GE(white[size_t(3 * kW + x)], white[size_t(3 * kW + x - 1)]) << x;
        EXPECT_EQ(*std::min_element(white.begin(), white.end()), 0);
        EXPECT_EQ(*std::max_element(white.begin(), white.end()), 255);
    }
    // Missing buffers: the library's messages, nothing written.
    SPP_MID_VAR no_map = slot.m;
    no_map.level_map = nullptr;
    SPP_MID_VAR no_detail = slot.m;
    no_detail.detail = nullptr;
    const struct
    {
        const uint16_t *in;
        uint8_t *out;
        SPP_MID_VAR *slot;
        const char *message;
    } missing[] = {{nullptr, white.data(), &slot.m, "input ptr is NULL"},
                   {in.data(), nullptr, &slot.m, "output ptr is NULL"},
                   {in.data(), white.data(), nullptr, "midVar[6] ptr is NULL"},
                   {in.data(), white.data(), &no_map, "midVar[6] ptr is NULL"},
                   {in.data(), white.data(), &no_detail, "midVar[1] ptr is NULL"}};
    for (const auto &m : missing)
    {
        std::fill(white.begin(), white.end(), 7);
        testing::internal::CaptureStdout();
        // For each missing buffer Compute prints a message naming it and writes nothing, so the
        // fill of 7 must survive.
        Compute(m.in, m.out, 0, m.slot, 0);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(m.message), std::string::npos) << m.message;
        EXPECT_EQ(std::count(white.begin(), white.end(), 7), kN) << m.message;
    }
}
