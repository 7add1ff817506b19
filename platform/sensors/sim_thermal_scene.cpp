// Simulated thermal scene (see sim_thermal_scene.h).
#include "sim_thermal_scene.h"

#include <chrono>
#include <cmath>
#include <mutex>

namespace
{
// Guards g_scene. Get and Set copy the whole struct under it, so a reader never sees half of an
// update.
std::mutex g_scene_lock;
// In field order: 22 C background, 4 C gradient, 34 C body, 6 C cold patch, 85 C hot peak, a
// radius of 0.06 of the height, and an 8 s period.
constexpr SIMTHERM_SCENE kDefaultScene{22.0, 4.0, 34.0, 6.0, 85.0, 0.06, 8.0};
SIMTHERM_SCENE g_scene = kDefaultScene; // constant-initialised: safe before main()

// Scene parameters read once per frame, not per pixel.
struct Snapshot
{
    SIMTHERM_SCENE s;
    double hx, hy, r2; // hot-spot centre and squared radius in pixels
};

// Reads the shared scene and the hot-spot centre once per frame, with a radius of at least one
// pixel. Example: radius 0.06 at height 120 gives r 7.2 and r2 51.84.
Snapshot take(double t, int width, int height)
{
    Snapshot sn;
    sn.s = SIMTHERM_GetScene();
    int hx = 0, hy = 0;
    SIMTHERM_HotSpotCenter(t, width, height, &hx, &hy);
    sn.hx = hx;
    sn.hy = hy;
    double r = sn.s.hot_radius * height;
    if (r < 1.0)
        r = 1.0;
    sn.r2 = r * r;
    return sn;
}

double at(const Snapshot &sn, int width, int height, int x, int y)
{
    const SIMTHERM_SCENE &s = sn.s;
    // Positions become fractions 0..1 of the picture, so every size shows the same layout; a
    // one-pixel dimension maps to 0.
    double fx = width > 1 ? double(x) / (width - 1) : 0.0;
    double fy = height > 1 ? double(y) / (height - 1) : 0.0;
    double v = s.background_c + s.gradient_c * (fx - 0.5) + 0.4 * std::sin(fy * 6.0);
    // Warm body: an upright ellipse in the left third.
    double bx = (fx - 0.25) / 0.08, by = (fy - 0.55) / 0.30;
    // The body replaces the background and is 1.5 C cooler at its rim than at its centre.
    if (bx * bx + by * by <= 1.0)
        v = s.body_c - 1.5 * (bx * bx + by * by);
    // Cold patch: a rectangle in the upper right.
    if (fx >= 0.72 && fx <= 0.92 && fy >= 0.10 && fy <= 0.35)
        v = s.cold_c;
    // Moving hot spot: a Gaussian bump that dominates whatever lies beneath.
    double dx = x - sn.hx, dy = y - sn.hy;
    double d2 = dx * dx + dy * dy;
    // Only within three radii; beyond that, exp(-9) would add almost nothing.
    if (d2 < 9.0 * sn.r2)
    {
        double hot = v + (s.hot_peak_c - v) * std::exp(-d2 / sn.r2);
        // The bump only raises: where hot_peak_c is below the ground beneath it, the ground stays.
        if (hot > v)
            v = hot;
    }
    return v;
}
} // namespace

SIMTHERM_SCENE SIMTHERM_DefaultScene()
{
    return kDefaultScene;
}

void SIMTHERM_SetScene(const SIMTHERM_SCENE &scene)
{
    std::lock_guard<std::mutex> lk(g_scene_lock);
    g_scene = scene;
}

SIMTHERM_SCENE SIMTHERM_GetScene()
{
    std::lock_guard<std::mutex> lk(g_scene_lock);
    return g_scene;
}

double SIMTHERM_Now()
{
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void SIMTHERM_HotSpotCenter(double t, int width, int height, int *x, int *y)
{
    // The period is read again here; values at or below 0.1 s, and NaN, become 0.1.
    double period = SIMTHERM_GetScene().period_s;
    if (!(period > 0.1))
        period = 0.1;
    const double two_pi = 6.283185307179586;
    // The phase wraps every three periods, which keeps the sine's argument small. Both sines
    // repeat every 2π of phase, so the path repeats each period.
    double phase = std::fmod(t, 3.0 * period) / period * two_pi;
    // Lissajous 1:2 path kept inside the middle 80 % of the picture.
    double fx = 0.5 + 0.4 * std::sin(phase);
    double fy = 0.5 + 0.35 * std::sin(2.0 * phase + 0.7);
    if (x)
        *x = int(std::lround(fx * (width - 1)));
    if (y)
        *y = int(std::lround(fy * (height - 1)));
}

double SIMTHERM_CelsiusAt(double t, int width, int height, int x, int y)
{
    return at(take(t, width, height), width, height, x, y);
}

void SIMTHERM_RenderCelsius(double t, int width, int height, float *out)
{
    if (!out || width <= 0 || height <= 0)
        return;
    Snapshot sn = take(t, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out[size_t(y) * width + x] = float(at(sn, width, height, x, y));
}

void SIMTHERM_RenderKelvinScaled(double t, int width, int height, int scale, uint16_t *out)
{
    if (!out || width <= 0 || height <= 0 || scale <= 0)
        return;
    Snapshot sn = take(t, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            // Example: 22 C at scale 100 gives 29515.
            double k = (at(sn, width, height, x, y) + 273.15) * scale;
            long v = std::lround(k);
            out[size_t(y) * width + x] = uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
        }
}
