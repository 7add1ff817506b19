// Thermal settings accessors (see thermal_api.h).
#include "thermal_api.h"

#include "qx_log.h"
#include "initval.h"
#include "resolution.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace
{
// The storage type of a settings field, derived from its declared type by kind_of;
// thermal_get_initial_param_integer switches on it to copy exactly that many bytes and widen them
// to int.
enum class Kind
{
    U8,
    U16,
    I16,
    I32,
    F64
};
// A rule takes effect only in the case of thermal_get_initial_param_integer that tests it: EvenUp
// for U16 fields, EvenTrunc for I16, Times1000 for U8 and ToKelvin100 for I32, while an F64 field
// is always converted to kelvin x 100 whatever its rule.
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

// Any 4-byte type reads as I32 and any 2-byte type other than int16_t as U16; every other
// non-double type reads as U8, so a table entry needs a 1-byte member to be read whole.
template <typename T> constexpr Kind kind_of()
{
    if constexpr (std::is_same_v<T, double>)
        return Kind::F64;
    else if constexpr (sizeof(T) == 4)
        return Kind::I32; // the two LDC ratios are kept unsigned and read as int32
    else if constexpr (std::is_same_v<T, int16_t>)
        return Kind::I16;
    else if constexpr (sizeof(T) == 2)
        return Kind::U16;
    else
        return Kind::U8;
}

// The offset and kind come from the member itself at compile time, so the table follows any change
// of INIT_VAL's layout or member types without edits here.
#define FIELD(name, rule)                                                                                    \
    Field                                                                                                    \
    {                                                                                                        \
        unsigned(offsetof(INIT_VAL, name)), kind_of<decltype(INIT_VAL::name)>(), Rule::rule                  \
    }

// Indexed by THERMAL_PARAM.
constexpr Field kIntegerFields[THERMAL_PARAM_COUNT] = {
    FIELD(NET_THERMAL_DISPLAY_MODE_PRIMARY, AsStored),   // 0
    FIELD(NET_THERMAL_DISPLAY_MODE_SECONDARY, AsStored), // 1
    FIELD(NET_THERMAL_OSD_ON, AsStored),                 // 2
    FIELD(NET_THERMAL_CMOS_MH, EvenUp),                  // 3
    FIELD(NET_THERMAL_CMOS_MV, EvenUp),                  // 4
    FIELD(NET_THERMAL_EVENT_RELAY, AsStored),            // 5
    FIELD(SER_RELAYTYPE, AsStored),                      // 6
    FIELD(VID_RESOLUTION, AsStored),                     // 7
    FIELD(VID_DUALRESOLUTION, AsStored),                 // 8
    FIELD(VID_TRIPLERESOLUTION1, AsStored),              // 9
    FIELD(VID_USEDUAL, AsStored),                        // 10
    FIELD(NET_THERMAL_WHITE_LED_BRIGHTNESS, AsStored),   // 11
    FIELD(NET_THERMAL_ALPHA_BLENDING, Times1000),        // 12
    FIELD(NET_THERMAL_LDC_RATIO_THERMAL, AsStored),      // 13
    FIELD(NET_THERMAL_LDC_RATIO_CMOS, AsStored),         // 14
    FIELD(NET_THERMAL_CAM_FLIP, AsStored),               // 15
    FIELD(NET_THERMAL_CAM_MIRROR, AsStored),             // 16
    FIELD(NET_THERMAL_CMOS_SCALEX, EvenTrunc),           // 17
    FIELD(NET_THERMAL_CMOS_SCALEY, EvenTrunc),           // 18
    FIELD(NET_THERMAL_OVERLAY_TEST_MODE, AsStored),      // 19
    FIELD(NET_THERMAL_EVENT_ON, AsStored),               // 20
    FIELD(NET_THERMAL_DUAL_MAX_KELVIN, ToKelvin100),     // 21
    FIELD(NET_THERMAL_DUAL_MIN_KELVIN, ToKelvin100),     // 22
    FIELD(NET_THERMAL_MODET, AsStored),                  // 23
    FIELD(NET_THERMAL_MH, EvenUp),                       // 24
    FIELD(NET_THERMAL_MV, EvenUp),                       // 25
    FIELD(NET_THERMAL_DRU, AsStored),                    // 26
    FIELD(NET_THERMAL_DRL, AsStored),                    // 27
    FIELD(NET_THERMAL_TMAX, ToKelvin100),                // 28
    FIELD(NET_THERMAL_TMIN, ToKelvin100),                // 29
    FIELD(NET_THERMAL_COLORBAR, AsStored),               // 30
    FIELD(NET_THERMAL_SYS_GAIN_MODE, AsStored),          // 31
    FIELD(NET_THERMAL_ALARM_LED_ONOFF, AsStored),        // 32
    FIELD(NET_THERMAL_REFERENCE_POINT, AsStored),        // 33
    FIELD(NET_THERMAL_ALARM_LOWER_RANGE, ToKelvin100),   // 34
    FIELD(NET_THERMAL_ALARM_UPPER_RANGE, ToKelvin100),   // 35
    FIELD(NET_THERMAL_ALARM_TIMEA, AsStored),            // 36
    FIELD(NET_THERMAL_ALARM_TIMEB, AsStored),            // 37
    FIELD(NET_THERMAL_SPOT_HOT, AsStored),               // 38
    FIELD(NET_THERMAL_SPOT_COLD, AsStored),              // 39
    FIELD(NET_THERMAL_SPOT_CENTER, AsStored),            // 40
    FIELD(NET_THERMAL_THERMAL_SCALEX, EvenTrunc),        // 41
    FIELD(NET_THERMAL_THERMAL_SCALEY, EvenTrunc),        // 42
    FIELD(NET_THERMAL_RAWDATA_FRAMERATE, AsStored),      // 43
    FIELD(NET_THERMAL_TLINEAR_ENABLE, AsStored),         // 44
    FIELD(NET_THERMAL_FLICKERLESS, AsStored),            // 45
};
#undef FIELD

// Indexed by THERMAL_PARAM_DOUBLE.
constexpr unsigned kDoubleOffsets[THERMAL_PARAM_D_COUNT] = {
    offsetof(INIT_VAL, NET_THERMAL_R),      offsetof(INIT_VAL, NET_THERMAL_B),
    offsetof(INIT_VAL, NET_THERMAL_F),      offsetof(INIT_VAL, NET_THERMAL_O),
    offsetof(INIT_VAL, NET_THERMAL_P1),     offsetof(INIT_VAL, NET_THERMAL_P2),
    offsetof(INIT_VAL, NET_THERMAL_OFFSET), offsetof(INIT_VAL, NET_THERMAL_TREFL),
    offsetof(INIT_VAL, NET_THERMAL_E),      offsetof(INIT_VAL, NET_THERMAL_TATM)};

// The settings are read without a lock while the configuration interfaces
// may change them: each field is copied out whole.
template <typename T> T read_field(unsigned offset)
{
    // Value-initialised, so an offset that would read past the record yields 0 instead of foreign
    // bytes.
    T v{};
    if (offset + sizeof(T) <= sizeof(INIT_VAL))
        std::memcpy(&v, reinterpret_cast<const uint8_t *>(&gInitVal) + offset, sizeof(T));
    return v;
}

// Converting an out-of-range double to int is undefined, hence the saturation; 12.7 gives 12 and
// -12.7 gives -12.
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
    // 36.5 degrees gives 3650 + 27315 = 30965; the sum is formed in long long because the clamped
    // product may already be INT_MAX.
    long long v = (long long)clamp_to_int(celsius * 100.0) + 27315;
    return v > INT_MAX ? INT_MAX : int(v);
}
} // namespace

// An out-of-range index logs and answers 0, which is also a legal setting value, so callers cannot
// tell the two apart.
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
    case Kind::I32:
    {
        int32_t v = read_field<int32_t>(f.offset);
        if (f.rule == Rule::ToKelvin100)
            return to_kelvin100(double(v));
        return v;
    }
    case Kind::I16:
    {
        int v = read_field<int16_t>(f.offset);
        // (5 + 1) / 2 x 2 = 6 and (6 + 1) / 2 x 2 = 6: odd values round up to the next even
        // number.
        return f.rule == Rule::EvenTrunc ? (v + 1) / 2 * 2 : v;
    }
    case Kind::U16:
    {
        int v = read_field<uint16_t>(f.offset);
        // (5 + 1) & ~1 = 6 and (6 + 1) & ~1 = 6, the same rounding done by clearing bit 0.
        return f.rule == Rule::EvenUp ? (v + 1) & ~1 : v;
    }
    case Kind::U8:
    {
        int v = read_field<uint8_t>(f.offset);
        // A stored alpha of 3 reads as 3000.
        return f.rule == Rule::Times1000 ? v * 1000 : v;
    }
    }
    // Keeps a return on every path; each of the five kinds returns inside the switch.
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
    // 0.95 reads as 121.6; NaN fails both comparisons and so reads as 128.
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

// Outputs are written only through non-null pointers, and the enabled byte is returned as stored,
// so any non-zero value means enabled.
int thermal_get_10point_position(int n, int *x, int *y)
{
    int px = 0, py = 0, enabled = 0;
    if (n >= 0 && n < THERMAL_REFERENCE_POINT_COUNT)
    {
        const INI_TEMP_POINT &p = gInitVal.NET_THERMAL_TEMP[n];
        px = p.X;
        py = p.Y;
        enabled = p.COL;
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
        // An unknown channel writes nothing and echoes the value already in *height, or 0 without
        // a pointer.
        return height ? *height : 0;
    }
    int32_t w = 0, coded = 0;
    // The helper gives the width and the coded height for the configured resolution and returns
    // the rows to crop; a coded 1088 with a crop of 8 would report 1080.
    int crop = util_get_width_height_from_resolution(&w, &coded, thermal_get_initial_param_integer(index));
    if (width)
        *width = w;
    if (height)
        *height = coded - crop;
    return coded - crop;
}
