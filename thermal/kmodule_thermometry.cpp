// Thermometry of the USB thermal module (see kmodule_thermometry.h).
//
// Single precision throughout, as the module maker's formulas are defined;
// square roots, exponentials and powers in double precision.
#include "kmodule_thermometry.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace
{
constexpr float kKelvin = 273.15f;

float pow_f(double x, double e) { return float(std::pow(x, e)); }
float sqrt_f(double x) { return float(std::sqrt(x)); }
float exp_f(double x) { return float(std::exp(x)); }

// Distance factor of the lens for a distance d.
double distance_factor(double d, int lens)
{
    // The factor rises by 0.85 per distance unit and then stays flat, meeting its cap exactly at
    // the bend: for lens 68, 0.85 × 60 + 1.125 = 52.125, and for other lenses, 0.85 × 20 − 1.125 =
    // 15.875. For example, d = 10 with another lens gives 7.375.
    if (lens == 68)
        return d < 60 ? 0.85 * d + 1.125 : 52.125;
    return d < 20 ? 0.85 * d - 1.125 : 15.875;
}

// The count at word `off` of the lines is inside the table.
bool in_table(const uint16_t *lines, int off) { return lines[off] < KMOD_TABLE_SIZE; }

// No bounds check is done here. Every caller first runs header_counts_in_table on the same lines.
float table_at(const float *table, const uint16_t *lines, int off, float correction)
{
    return table[lines[off]] + correction;
}
} // namespace

// Gives the word offset of the calibration block within the four parameter lines. For 240 and 256
// it is the second line, for 384 and 640 the fourth (640 gives 1920). An unknown width gets 0, the
// first line.
int kmodule_calib_offset(int width)
{
    switch (width)
    {
    case 240:
    case 256:
        return width;
    case 384:
    case 640:
        return 3 * width;
    default:
        return 0;
    }
}

// Joins two words, low word first, into a float bit pattern. For example, p[0] = 0x0000 and p[1] =
// 0x3F80 give 1.0f.
float kmodule_word_float(const uint16_t *p)
{
    uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Each supported width maps the count linearly onto Celsius. For width 384, a count of 7800 gives
// 20 °C and 7836 gives 19 °C. An unsupported width returns false and leaves *fpa untouched.
bool kmodule_fpa_celsius(int width, uint16_t count, float *fpa)
{
    const float f = float(count);
    switch (width)
    {
    case 240:
    case 384:
        *fpa = 20.0f - (f - 7800.0f) / 36.0f;
        return true;
    case 256:
        *fpa = 20.0f - (f - 8617.0f) / 37.682f;
        return true;
    case 640:
        *fpa = 20.0f - (f - 6867.0f) / 33.8f;
        return true;
    default:
        return false;
    }
}

// Gives no shift outside the normal range and a fixed 170 for width 256. Otherwise the shift falls
// with the FPA temperature and never goes below 0. For example, fpa 20 gives 390 − 141 = 249, and
// fpa 60 gives −33, which becomes 0.
int16_t GetFix(float fpa, int rangeMode, int width)
{
    if (rangeMode != 120)
        return 0;
    if (width == 256)
        return 170;
    float v = 390.0f - 7.05f * fpa;
    // Truncated to a 16-bit signed value; the range check keeps the
    // conversion defined for absurd FPA readings.
    int16_t fix = !(v > -32768.0f && v < 32768.0f) ? int16_t(0) : int16_t(int(v));
    return fix < 0 ? int16_t(0) : fix;
}

// a and b complete the square of c0·t² + c1·t, so that (t + a)² = y/c0 + b. The table loop inverts
// the curve with this.
void InitTempParam(float *a, float *b, float c0, float c1)
{
    *a = c1 / (c0 + c0);
    *b = (c1 * c1) / (4.0f * c0 * c0);
}

// The water content grows with humidity and air temperature. tau falls with the square roots of
// distance and water. w collects the reflected and air radiation that reach the sensor, weighted
// by (1 − emissivity)·tau and (1 − tau). k undoes the remaining tau·emissivity scaling.
void CalcFixRaw(float *water, float *tau, float *k, float air, float humidity, float distance, float emissivity,
                float reflected, float *w)
{
    const float ta = air;
    *water = humidity * exp_f(1.5587 + 0.06939 * ta - 0.00027816 * ta * ta + 0.00000068455 * ta * ta * ta);
    const double sd = std::sqrt(double(distance));
    const double sh = std::sqrt(double(*water));
    *tau = float(1.9 * std::exp(-sd * (0.006569 - 0.002276 * sh)) - 0.9 * std::exp(-sd * (0.01262 - 0.00667 * sh)));
    *k = 1.0f / (*tau * emissivity);
    *w = pow_f(reflected + kKelvin, 4) * (1.0f - emissivity) * *tau + pow_f(air + kKelvin, 4) * (1.0f - *tau);
}

// Removes w from the measured fourth power and scales by k, leaving the object's own fourth power.
// The result is then turned back into Celsius.
float GetTempEvn(float t, float w, float k)
{
    return pow_f((pow_f(t + kKelvin, 4) - w) * k, 0.25) - kKelvin;
}

// Adds factor-percent of the object–air difference. For example, t = 40, air = 20, distance 10
// with another lens gives 40 + 7.375 × 20 / 100 = 41.475.
double distanceFix(double t, double distance, double air, int lens)
{
    return t + distance_factor(distance, lens) * (t - air) / 100.0;
}

void thermFix(const float *in, int n, float *out, float air, float reflected, float emissivity, float tau)
{
    for (int i = 0; i < n; ++i)
    {
        float bracket = (pow_f(in[i] + kKelvin, 4) - (1.0f - emissivity) * tau * pow_f(reflected + kKelvin, 4) -
                         (1.0f - tau) * pow_f(air + kKelvin, 4)) /
                        (emissivity * tau);
        // A negative bracket has no real fourth root, so the pixel gets −273.
        out[i] = bracket < 0 ? -273.0f : pow_f(bracket, 0.25) - kKelvin;
    }
}

void thermometryT4Line(int width, int, float *table, const uint16_t *lines, float *fpa, float *correction,
                       float *reflected, float *air, float *humidity, float *emissivity, float *distance, int lens,
                       float shutterFix, int rangeMode)
{
    // 1. FPA temperature; an unknown width keeps the caller's value and has
    // its calibration block at L.
    kmodule_fpa_celsius(width, lines[KMOD_L_FPA], fpa);
    // The block holds the shutter count, the shutter temperature, the coefficients and the
    // environment. Step 1 and the table read it for the same width.
    const uint16_t *c = lines + kmodule_calib_offset(width);

    // 2. Shutter and calibration coefficients.
    const uint16_t rs = c[KMOD_C_SHUTTER_RAW];
    // The shutter temperature is stored in tenths of a kelvin. For example, 2981 gives 298.1 K,
    // which is 24.95 °C.
    const float ts = float(c[KMOD_C_SHUTTER_TEMP]) / 10.0f - kKelvin;
    // Only the 640-wide module in the wide range reads a second coefficient set.
    const int coef = (width == 640 && rangeMode == 400) ? KMOD_C_COEF_WIDE640 : KMOD_C_COEF;
    const float c0 = kmodule_word_float(c + coef), c1 = kmodule_word_float(c + coef + 2),
                c2 = kmodule_word_float(c + coef + 4), c3 = kmodule_word_float(c + coef + 6),
                c4 = kmodule_word_float(c + coef + 8);

    // 3. Environment, written back to the caller.
    *correction = kmodule_word_float(c + KMOD_C_CORRECTION);
    *reflected = kmodule_word_float(c + KMOD_C_REFLECTED);
    *air = kmodule_word_float(c + KMOD_C_AIR);
    *humidity = kmodule_word_float(c + KMOD_C_HUMIDITY);
    *emissivity = kmodule_word_float(c + KMOD_C_EMISSIVITY);
    // For lens 68, the stored distance is multiplied by three before use.
    const uint16_t dist = c[KMOD_C_DISTANCE];
    *distance = lens == 68 ? 3.0f * float(dist) : float(dist);

    // 4., 5. Curve and atmosphere.
    float a, b;
    InitTempParam(&a, &b, c0, c1);
    float water, tau, k, w;
    CalcFixRaw(&water, &tau, &k, *air, *humidity, *distance, *emissivity, *reflected, &w);

    // 6., 7. Shutter reference.
    const float ts2 = ts + shutterFix;
    const int16_t fix = GetFix(*fpa, rangeMode, width);
    // The reference count is lowered by the range fix. The uint16_t cast wraps if fix exceeds rs.
    const uint16_t rs2 = uint16_t(rs - fix);
    // p is the curve value at the corrected shutter temperature. kk is the FPA-dependent slope per
    // count, so counts are measured relative to the shutter reference rs2.
    const float p = c0 * ts2 * ts2 + c1 * ts2;
    const float kk = c2 * *fpa * *fpa + c3 * *fpa + c4;
    const double f = distance_factor(*distance, lens);

    // 8. One temperature per count.
    for (int i = 0; i < KMOD_TABLE_SIZE; ++i)
    {
        // The count offset times the slope, plus p, gives c0·t² + c1·t. Dividing by c0 and adding
        // b turns that into (t + a)². A negative value has no real root and becomes −273.
        float y = float(i - int(rs2)) * kk + p;
        y = y / c0 + b;
        if (y < 0)
        {
            table[i] = -273.0f;
            continue;
        }
        float t = sqrt_f(y) - a;
        t = GetTempEvn(t, w, k);
        // Lens 68 applies the distance step in double, as distanceFix does. Other lenses stay in
        // float.
        if (lens == 68)
            table[i] = float(double(t) + f * (double(t) - double(*air)) / 100.0);
        else
            table[i] = t + float(f) * (t - *air) / 100.0f;
    }
}

void thermometryT(int width, int height, float *table, const uint16_t *frame, float *fpa, float *correction,
                  float *reflected, float *air, float *humidity, float *emissivity, float *distance, int lens,
                  float shutterFix, int rangeMode)
{
    // The last four rows of the frame are the parameter lines. For a 256×196 frame they start at
    // word 192 × 256.
    thermometryT4Line(width, height, table, frame + size_t(height - 4) * size_t(width), fpa, correction, reflected,
                      air, humidity, emissivity, distance, lens, shutterFix, rangeMode);
}

namespace
{
// The counts of the reported points all lie in the table.
bool header_counts_in_table(const uint16_t *lines)
{
    // All six point counts must index the table before fill_header reads it.
    for (int off : {KMOD_L_POINT1_RAW, KMOD_L_POINT2_RAW, KMOD_L_POINT4_RAW, KMOD_L_POINT5_RAW, KMOD_L_POINT6_RAW,
                    KMOD_L_POINT3_RAW})
        if (!in_table(lines, off))
            return false;
    return true;
}

// The 10 header values of a conversion (counts checked).
void fill_header(const float *table, const uint16_t *lines, float correction, float *out)
{
    // out[0..2] hold point 1 (temperature, x, y), out[3..5] point 2, and out[6..9] the
    // temperatures of points 3 to 6. Each temperature adds the frame's correction.
    out[0] = table_at(table, lines, KMOD_L_POINT1_RAW, correction);
    out[1] = float(lines[KMOD_L_POINT1_X]);
    out[2] = float(lines[KMOD_L_POINT1_Y]);
    out[3] = table_at(table, lines, KMOD_L_POINT2_RAW, correction);
    out[4] = float(lines[KMOD_L_POINT2_X]);
    out[5] = float(lines[KMOD_L_POINT2_Y]);
    out[6] = table_at(table, lines, KMOD_L_POINT3_RAW, correction);
    out[7] = table_at(table, lines, KMOD_L_POINT4_RAW, correction);
    out[8] = table_at(table, lines, KMOD_L_POINT5_RAW, correction);
    out[9] = table_at(table, lines, KMOD_L_POINT6_RAW, correction);
}
} // namespace

int thermometrySearch(int width, int height, const float *table, const uint16_t *frame, float *out, int,
                      int outputType)
{
    const size_t pixels = size_t(height - 4) * size_t(width);
    const uint16_t *lines = frame + pixels;
    const uint16_t *c = lines + kmodule_calib_offset(width);
    // The correction comes from this frame's calibration block, not from the one read when the
    // table was built.
    const float correction = kmodule_word_float(c + KMOD_C_CORRECTION);

    if (!header_counts_in_table(lines))
    {
        std::printf("thermometrySearch err data\n");
        return -1;
    }
    fill_header(table, lines, correction, out);
    // Only output type 4 adds per-pixel temperatures, after the KMOD_HEADER_VALUES header entries.
    if (outputType != 4)
        return 0;

    float *px = out + KMOD_HEADER_VALUES;
    for (size_t i = 0; i < pixels; ++i)
    {
        const uint16_t count = frame[i];
        // The first out-of-table pixel ends the pass with −1. Pixels before it are already
        // written.
        if (count >= KMOD_TABLE_SIZE)
        {
            std::printf("thermometrySearch err : 16383\n");
            return -1;
        }
        px[i] = table[count] + correction;
    }
    return 0;
}

int thermometrySearchSingle(int width, int, const float *table, const uint16_t *lines, int n, const uint16_t *counts,
                            float *out)
{
    // Here lines points directly at the parameter lines, not at the whole frame.
    const float correction = kmodule_word_float(lines + kmodule_calib_offset(width) + KMOD_C_CORRECTION);
    for (int i = 0; i < n; ++i)
    {
        if (counts[i] >= KMOD_TABLE_SIZE)
        {
            std::printf("thermometrySearch err : 16383\n");
            return -1;
        }
        out[i] = table[counts[i]] + correction;
    }
    return 0;
}

int thermometrySearchCMM(int width, int, const float *table, const uint16_t *lines, KMOD_CMM_RECORD *record)
{
    // A null pointer returns −1 before anything is read.
    if (!table || !lines || !record)
        return -1;
    if (!header_counts_in_table(lines))
    {
        std::printf("thermometrySearch err : 16383\n");
        return -1;
    }
    const float correction = kmodule_word_float(lines + kmodule_calib_offset(width) + KMOD_C_CORRECTION);
    float h[KMOD_HEADER_VALUES];
    fill_header(table, lines, correction, h);
    record->point1_temp = h[0];
    record->point1_x = lines[KMOD_L_POINT1_X];
    record->point1_y = lines[KMOD_L_POINT1_Y];
    record->point2_temp = h[3];
    record->point2_x = lines[KMOD_L_POINT2_X];
    record->point2_y = lines[KMOD_L_POINT2_Y];
    record->point3_temp = h[6];
    record->point4_temp = h[7];
    record->point5_temp = h[8];
    record->point6_temp = h[9];
    return 0;
}
