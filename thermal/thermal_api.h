// Thermal settings accessors: every thermal module reads the thermal page of
// the settings record through these, per frame or per loop, so that a change
// of the page takes effect without any further call.
#pragma once

// Index space of thermal_get_initial_param_integer().
enum THERMAL_PARAM : unsigned
{
    THERMAL_PARAM_DISPLAY_MODE_PRIMARY = 0,
    THERMAL_PARAM_DISPLAY_MODE_SECONDARY = 1,
    THERMAL_PARAM_OSD_ON = 2,
    THERMAL_PARAM_CMOS_MH = 3,
    THERMAL_PARAM_CMOS_MV = 4,
    THERMAL_PARAM_EVENT_RELAY = 5,
    THERMAL_PARAM_RELAY_TYPE = 6,
    THERMAL_PARAM_RESOLUTION = 7,
    THERMAL_PARAM_DUAL_RESOLUTION = 8,
    THERMAL_PARAM_TRIPLE_RESOLUTION1 = 9,
    THERMAL_PARAM_USE_DUAL = 10,
    THERMAL_PARAM_WHITE_LED_BRIGHTNESS = 11,
    THERMAL_PARAM_ALPHA_BLENDING = 12,
    THERMAL_PARAM_LDC_RATIO_THERMAL = 13,
    THERMAL_PARAM_LDC_RATIO_CMOS = 14,
    THERMAL_PARAM_CAM_FLIP = 15,
    THERMAL_PARAM_CAM_MIRROR = 16,
    THERMAL_PARAM_CMOS_SCALEX = 17,
    THERMAL_PARAM_CMOS_SCALEY = 18,
    THERMAL_PARAM_OVERLAY_TEST_MODE = 19,
    THERMAL_PARAM_EVENT_ON = 20,
    THERMAL_PARAM_DUAL_MAX_KELVIN = 21,
    THERMAL_PARAM_DUAL_MIN_KELVIN = 22,
    THERMAL_PARAM_MODET = 23,
    THERMAL_PARAM_MH = 24,
    THERMAL_PARAM_MV = 25,
    THERMAL_PARAM_DRU = 26,
    THERMAL_PARAM_DRL = 27,
    THERMAL_PARAM_TMAX = 28,
    THERMAL_PARAM_TMIN = 29,
    THERMAL_PARAM_COLORBAR = 30,
    THERMAL_PARAM_SYS_GAIN_MODE = 31,
    THERMAL_PARAM_ALARM_LED_ONOFF = 32,
    THERMAL_PARAM_REFERENCE_POINT = 33,
    THERMAL_PARAM_ALARM_LOWER_RANGE = 34,
    THERMAL_PARAM_ALARM_UPPER_RANGE = 35,
    THERMAL_PARAM_ALARM_TIMEA = 36,
    THERMAL_PARAM_ALARM_TIMEB = 37,
    THERMAL_PARAM_SPOT_HOT = 38,
    THERMAL_PARAM_SPOT_COLD = 39,
    THERMAL_PARAM_SPOT_CENTER = 40,
    THERMAL_PARAM_THERMAL_SCALEX = 41,
    THERMAL_PARAM_THERMAL_SCALEY = 42,
    THERMAL_PARAM_RAWDATA_FRAMERATE = 43,
    THERMAL_PARAM_TLINEAR_ENABLE = 44,
    THERMAL_PARAM_FLICKERLESS = 45,
    THERMAL_PARAM_COUNT = 46
};

// Index space of thermal_get_initial_param_double().
enum THERMAL_PARAM_DOUBLE : unsigned
{
    THERMAL_PARAM_D_R = 0,
    THERMAL_PARAM_D_B = 1,
    THERMAL_PARAM_D_F = 2,
    THERMAL_PARAM_D_O = 3,
    THERMAL_PARAM_D_P1 = 4,
    THERMAL_PARAM_D_P2 = 5,
    THERMAL_PARAM_D_OFFSET = 6,
    THERMAL_PARAM_D_TREFL = 7,
    THERMAL_PARAM_D_EMISSIVITY = 8,
    THERMAL_PARAM_D_TATM = 9,
    THERMAL_PARAM_D_COUNT = 10
};

constexpr int THERMAL_REFERENCE_POINT_COUNT = 10;

int thermal_get_initial_param_integer(unsigned index);
double thermal_get_initial_param_double(unsigned index);
// Stored x and y of reference point n (0-9); returns its enabled byte. A
// point outside 0-9 writes 0, 0 and answers 0 (not enabled).
int thermal_get_10point_position(int n, int *x, int *y);
// Picture size of encoder channel 0 or 1; returns the height written.
int thermal_get_enc_width_height(int channel, int *width, int *height);
