// Thermal settings accessors (see thermal_api.h).
#include "thermal_api.h"

#include "qx_log.h"
#include "thermal_glue.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace
{
enum class Kind
{
    U8,
    U16,
    I16,
    I32,
    F64
};
enum class Rule
{
    AsStored,
    EvenUp,    // (v + 1) with bit 0 cleared
    EvenTrunc, // (v + 1) / 2 x 2, truncating toward zero
    Times1000,
    ToKelvin100, // Celsius v -> v x 100 + 27315
};
struct Field
{
    unsigned offset;
    Kind kind;
    Rule rule;
};

// Indexed by THERMAL_PARAM.
constexpr Field kIntegerFields[THERMAL_PARAM_COUNT] = {
    {37169, Kind::U8, Rule::AsStored},     // 0 display mode primary
    {37170, Kind::U8, Rule::AsStored},     // 1 display mode secondary
    {37168, Kind::U8, Rule::AsStored},     // 2 OSD on
    {37096, Kind::U16, Rule::EvenUp},      // 3 CMOS MH
    {37092, Kind::U16, Rule::EvenUp},      // 4 CMOS MV
    {37166, Kind::U8, Rule::AsStored},     // 5 event relay
    {1803, Kind::U8, Rule::AsStored},      // 6 relay type (serial page)
    {313, Kind::U8, Rule::AsStored},       // 7 stream 0 resolution
    {397, Kind::U8, Rule::AsStored},       // 8 stream 1 resolution
    {461, Kind::U8, Rule::AsStored},       // 9 triple resolution 1
    {394, Kind::U8, Rule::AsStored},       // 10 use dual
    {37171, Kind::U8, Rule::AsStored},     // 11 white LED brightness
    {37174, Kind::U8, Rule::Times1000},    // 12 alpha blending
    {37176, Kind::I32, Rule::AsStored},    // 13 LDC ratio thermal
    {37180, Kind::I32, Rule::AsStored},    // 14 LDC ratio CMOS
    {37184, Kind::U8, Rule::AsStored},     // 15 flip
    {37185, Kind::U8, Rule::AsStored},     // 16 mirror
    {37190, Kind::I16, Rule::EvenTrunc},   // 17 CMOS scale x
    {37192, Kind::I16, Rule::EvenTrunc},   // 18 CMOS scale y
    {37202, Kind::U8, Rule::AsStored},     // 19 overlay test mode
    {37120, Kind::U8, Rule::AsStored},     // 20 event on
    {37128, Kind::F64, Rule::ToKelvin100}, // 21 dual max
    {37136, Kind::F64, Rule::ToKelvin100}, // 22 dual min
    {37162, Kind::U8, Rule::AsStored},     // 23 display unit
    {37098, Kind::U16, Rule::EvenUp},      // 24 MH
    {37094, Kind::U16, Rule::EvenUp},      // 25 MV
    {37100, Kind::U8, Rule::AsStored},     // 26 DRU
    {37101, Kind::U8, Rule::AsStored},     // 27 DRL
    {37104, Kind::I32, Rule::ToKelvin100}, // 28 TMAX
    {37108, Kind::I32, Rule::ToKelvin100}, // 29 TMIN
    {37163, Kind::U8, Rule::AsStored},     // 30 palette code
    {37165, Kind::U8, Rule::AsStored},     // 31 gain mode
    {37172, Kind::U8, Rule::AsStored},     // 32 alarm LED
    {37173, Kind::U8, Rule::AsStored},     // 33 reference point
    {37144, Kind::F64, Rule::ToKelvin100}, // 34 alarm lower range
    {37152, Kind::F64, Rule::ToKelvin100}, // 35 alarm upper range
    {37160, Kind::U8, Rule::AsStored},     // 36 alarm time A
    {37161, Kind::U8, Rule::AsStored},     // 37 alarm time B
    {37186, Kind::U8, Rule::AsStored},     // 38 spot hot
    {37187, Kind::U8, Rule::AsStored},     // 39 spot cold
    {37188, Kind::U8, Rule::AsStored},     // 40 spot centre
    {37194, Kind::I16, Rule::EvenTrunc},   // 41 thermal scale x
    {37196, Kind::I16, Rule::EvenTrunc},   // 42 thermal scale y
    {37198, Kind::U16, Rule::AsStored},    // 43 raw data frame rate
    {36961, Kind::U8, Rule::AsStored},     // 44 TLinear enable
    {37167, Kind::U8, Rule::AsStored},     // 45 flickerless
};

// Indexed by THERMAL_PARAM_DOUBLE.
constexpr unsigned kDoubleOffsets[THERMAL_PARAM_D_COUNT] = {36888, 36896, 36904, 36912, 36944,
                                                           36952, 37112, 36992, 36920, 36936};

template <typename T> T read_field(unsigned offset)
{
    T v{};
    if (offset + sizeof(T) <= THERMAL_SETTINGS_RECORD_SIZE)
        std::memcpy(&v, thermal_glue_settings() + offset, sizeof(T));
    return v;
}

int clamp_to_int(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= double(INT_MAX))
        return INT_MAX;
    if (v <= double(INT_MIN))
        return INT_MIN;
    return int(v); // truncates toward zero
}

// Celsius -> kelvin x 100: the product is truncated toward zero, then
// 27315 added; NaN reads as 0 degrees and the result saturates at the int
// range (the settings are outside input).
int to_kelvin100(double celsius)
{
    if (std::isnan(celsius))
        celsius = 0.0;
    long long v = (long long)clamp_to_int(celsius * 100.0) + 27315;
    return v > INT_MAX ? INT_MAX : int(v);
}
} // namespace

int thermal_get_initial_param_integer(unsigned index)
{
    if (index >= THERMAL_PARAM_COUNT)
    {
        LOG_ERR("NOT Supported Parameter (%u) ", index);
        return 0;
    }
    const Field &f = kIntegerFields[index];
    switch (f.kind)
    {
    case Kind::F64:
        return to_kelvin100(read_field<double>(f.offset));
    case Kind::I32: {
        int32_t v = read_field<int32_t>(f.offset);
        if (f.rule == Rule::ToKelvin100)
            return to_kelvin100(double(v));
        return v;
    }
    case Kind::I16: {
        int v = read_field<int16_t>(f.offset);
        return f.rule == Rule::EvenTrunc ? (v + 1) / 2 * 2 : v;
    }
    case Kind::U16: {
        int v = read_field<uint16_t>(f.offset);
        return f.rule == Rule::EvenUp ? (v + 1) & ~1 : v;
    }
    case Kind::U8: {
        int v = read_field<uint8_t>(f.offset);
        return f.rule == Rule::Times1000 ? v * 1000 : v;
    }
    }
    return 0;
}

double thermal_get_initial_param_double(unsigned index)
{
    if (index >= THERMAL_PARAM_D_COUNT)
    {
        LOG_ERR("NOT Supported Parameter (%u) ", index);
        return 0.0;
    }
    double v = read_field<double>(kDoubleOffsets[index]);
    if (index == THERMAL_PARAM_D_EMISSIVITY)
    {
        // Emissivity as a fraction of 128; anything outside 0..1 (or not a
        // number) counts as a black body.
        if (!(v >= 0.0 && v <= 1.0))
            return 128.0;
        return v * 128.0;
    }
    return v;
}

int thermal_get_10point_position(int n, int *x, int *y)
{
    int px = 0, py = 0, enabled = 0;
    if (n >= 0 && n < THERMAL_REFERENCE_POINT_COUNT)
    {
        unsigned base = THERMAL_OFS_REFERENCE_POINTS + 6u * unsigned(n);
        px = read_field<uint16_t>(base);
        py = read_field<uint16_t>(base + 2);
        enabled = read_field<uint8_t>(base + 5);
    }
    else
        LOG_WARN("Invalid reference point (%d)", n);
    if (x)
        *x = px;
    if (y)
        *y = py;
    return enabled;
}

int thermal_get_enc_width_height(int channel, int *width, int *height)
{
    unsigned index;
    if (channel == 0)
        index = THERMAL_PARAM_RESOLUTION;
    else if (channel == 1)
        index = THERMAL_PARAM_DUAL_RESOLUTION;
    else
    {
        LOG_ERR("Not Supported Encoder Channel (%d)", channel);
        return height ? *height : 0;
    }
    int w = 0, coded = 0;
    int crop = thermal_glue_resolution_size(thermal_get_initial_param_integer(index), &w, &coded);
    if (width)
        *width = w;
    if (height)
        *height = coded - crop;
    return coded - crop;
}
