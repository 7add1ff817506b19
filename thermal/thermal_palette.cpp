// The twelve thermal palettes. Each is a 256-entry {Y, U, V} ramp from the
// hottest colour (entry 0) to the coldest (entry 255), interpolated linearly
// between key colours; entries 0, 128 and 255 are fixed values, the key
// colours in between give each ramp the hues its name promises.
#include "thermal_image.h"

#include <array>

namespace
{
struct Key
{
    int pos;
    int y, u, v;
};

// Video-range BT.601 from RGB, rounded to nearest.
constexpr int round_pos(double x)
{
    return x < 0 ? -int(-x + 0.5) : int(x + 0.5);
}
constexpr Key rgb(int pos, int r, int g, int b)
{
    return Key{pos, round_pos(16 + 0.257 * r + 0.504 * g + 0.098 * b),
               round_pos(128 - 0.148 * r - 0.291 * g + 0.439 * b),
               round_pos(128 + 0.439 * r - 0.368 * g - 0.071 * b)};
}
constexpr Key yuv(int pos, int y, int u, int v)
{
    return Key{pos, y, u, v};
}

constexpr int kMaxKeys = 6;
struct Palette
{
    const char *name;
    int count;
    Key keys[kMaxKeys];
};

constexpr Palette kPalettes[THERMAL_PALETTE_COUNT] = {
    {"WhiteHot", 3, {yuv(0, 235, 128, 128), yuv(128, 124, 128, 128), yuv(255, 16, 128, 128)}},
    {"BlackHot", 3, {yuv(0, 16, 128, 128), yuv(128, 125, 128, 128), yuv(255, 235, 128, 128)}},
    // white, red, yellow, green-cyan, blue, purple
    {"WhiteRainbow",
     6,
     {yuv(0, 235, 128, 128), rgb(40, 255, 40, 0), rgb(80, 255, 230, 0), yuv(128, 158, 116, 24),
      rgb(192, 0, 70, 255), yuv(255, 53, 155, 159)}},
    // white, yellow, green, cyan, blue, black
    {"RainBlack",
     6,
     {yuv(0, 225, 126, 135), rgb(40, 255, 240, 0), rgb(85, 40, 255, 40), yuv(128, 168, 161, 17),
      rgb(192, 0, 40, 230), yuv(255, 16, 128, 128)}},
    // white, yellow, green, blue, black
    {"BlueRainbow",
     5,
     {yuv(0, 235, 128, 128), rgb(56, 255, 220, 0), yuv(128, 123, 96, 50), rgb(200, 0, 40, 200),
      yuv(255, 16, 128, 128)}},
    // white, lavender purple, blue violet, navy
    {"BluePurple",
     4,
     {yuv(0, 235, 128, 128), rgb(64, 190, 110, 230), yuv(128, 90, 186, 106), yuv(255, 21, 150, 124)}},
    // red, yellow, green, blue, purple
    {"Rainbow",
     5,
     {yuv(0, 82, 90, 240), rgb(64, 255, 255, 0), yuv(128, 124, 96, 53), rgb(192, 0, 0, 255),
      yuv(255, 53, 155, 161)}},
    // white, red, blue, navy
    {"RedSky",
     4,
     {yuv(0, 235, 128, 128), rgb(64, 220, 30, 30), yuv(128, 76, 194, 121), yuv(255, 21, 150, 124)}},
    // white, pink, orange, blue, near black
    {"BlueRainPink",
     5,
     {yuv(0, 235, 127, 128), rgb(48, 255, 150, 200), yuv(128, 142, 79, 158), rgb(200, 30, 60, 160),
      yuv(255, 21, 139, 130)}},
    // pale white, orange, crimson, purple, dusk
    {"SunsetGlow",
     5,
     {yuv(0, 233, 121, 129), rgb(64, 255, 140, 0), yuv(128, 81, 126, 223), rgb(192, 110, 20, 110),
      yuv(255, 38, 150, 128)}},
    // pale yellow, yellow, green, aqua, navy
    {"YellowAqua",
     5,
     {yuv(0, 218, 102, 133), rgb(64, 240, 220, 40), yuv(128, 117, 70, 110), rgb(192, 0, 170, 170),
      yuv(255, 54, 173, 124)}},
    // yellow, orange, brick, purple, navy
    {"OrangeNavy",
     5,
     {yuv(0, 196, 24, 153), rgb(64, 240, 140, 20), yuv(128, 94, 116, 180), rgb(192, 90, 40, 100),
      yuv(255, 48, 167, 105)}},
};

// a + (b - a) x num / den, rounded to nearest.
constexpr int lerp(int a, int b, int num, int den)
{
    int n = (b - a) * num;
    int q = n >= 0 ? (2 * n + den) / (2 * den) : -((-2 * n + den) / (2 * den));
    return a + q;
}

constexpr uint8_t clamp8(int v)
{
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

struct Table
{
    uint8_t t[THERMAL_PALETTE_COUNT][THERMAL_PALETTE_ENTRIES][3];
};

constexpr Table make_table()
{
    Table tab{};
    for (int p = 0; p < THERMAL_PALETTE_COUNT; ++p)
    {
        const Palette &pal = kPalettes[p];
        int k = 0;
        for (int i = 0; i < THERMAL_PALETTE_ENTRIES; ++i)
        {
            while (k + 2 < pal.count && i > pal.keys[k + 1].pos)
                ++k;
            const Key &a = pal.keys[k];
            const Key &b = pal.keys[k + 1];
            int num = i - a.pos, den = b.pos - a.pos;
            tab.t[p][i][0] = clamp8(lerp(a.y, b.y, num, den));
            tab.t[p][i][1] = clamp8(lerp(a.u, b.u, num, den));
            tab.t[p][i][2] = clamp8(lerp(a.v, b.v, num, den));
        }
    }
    return tab;
}

constexpr Table kTable = make_table();

} // namespace

// Constant-initialised, so it is usable from any static initialiser.
constinit const uint8_t (&gThermalColorBarTable)[THERMAL_PALETTE_COUNT][THERMAL_PALETTE_ENTRIES][3] =
    kTable.t;

const char *thermal_image_color_bar_name(int code)
{
    if (code < 0 || code >= THERMAL_PALETTE_COUNT)
        return nullptr;
    return kPalettes[code].name;
}
