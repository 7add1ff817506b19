// Thermal frame store: two slots of temperatures and pictures, filled by the
// back-end's capture thread and read without a lock by everybody else.
//
// Publish rule: the writer fills the slot that is not published (slot 1 when
// slot 0 is published, else slot 0), then publishes it with
// thermal_image_set_frame_buf_id(). A reader reads the published id once and
// uses that slot; the writer leaves it alone for one frame period.
//
// Temperatures are unsigned 16-bit kelvin x multiply unit (100 normally, 10
// while the core runs in its wide range).
#pragma once
#include <cstdint>

// What the accessors answer before the first frame (303.15 K at unit 100).
constexpr int THERMAL_NO_READING = 30315;
constexpr int THERMAL_NO_READING_POS = 100;
constexpr double THERMAL_NO_READING_POINT = 30.0;

constexpr int THERMAL_PALETTE_COUNT = 12;
constexpr int THERMAL_PALETTE_ENTRIES = 256;

// One slot's temperatures.
struct THERMAL_FRAME
{
    uint16_t *temperature; // width x height values, row by row
    uint64_t phys_addr;    // chip-memory address of the same buffer
    int32_t width;
    int32_t height;
    uint16_t hottest;
    uint16_t coldest;
    int32_t hottest_x, hottest_y; // first pixel in row order holding `hottest`
    int32_t coldest_x, coldest_y; // first pixel in row order holding `coldest`
    int32_t filled;               // 1 once a frame was converted into this record
};

// One NV21 picture: width x height luma, then width x height / 2 bytes of
// interleaved chroma, V first, one pair per 2 x 2 block.
struct THERMAL_IMAGE
{
    uint8_t *data;
    uint64_t phys_addr;
    int32_t width;
    int32_t height;
};

// Palettes: 12 x 256 entries of {Y, U, V} (video-range BT.601). Entry 0 is
// the hottest end, entry 255 the coldest.
extern const uint8_t (&gThermalColorBarTable)[THERMAL_PALETTE_COUNT][THERMAL_PALETTE_ENTRIES][3];
// Palette names by code ("WhiteHot", ...); nullptr outside 0..11.
const char *thermal_image_color_bar_name(int code);

// Allocates the raw buffer and both slots for a width x height sensor (both
// even, at least 2). 0 on success; negative when any buffer cannot be had
// (nothing of the store is usable then and every accessor answers as before
// the first frame).
int thermal_image_buffer_init(int width, int height);
void thermal_image_uninit();

int thermal_image_get_frame_buf_id();
// Publishes id % 2; a negative id unpublishes (-1). A slot whose buffers are
// missing is never published. Returns the published id.
int thermal_image_set_frame_buf_id(int id);

// Slot 0 or 1 only (anything else is refused with a log line and nullptr).
THERMAL_FRAME *thermal_image_get_frame(int id);
// kind non-zero: colour picture, 0: grey picture.
THERMAL_IMAGE *thermal_image_get_image(int id, int kind);
uint16_t *thermal_image_get_temperature_buffer(int id);
// width x height x 2 + 8 bytes for one raw frame and its time stamp.
uint8_t *thermal_image_get_raw_buffer();

// 768 bytes of palette `code`; nullptr (logged) for a code outside 0..11.
const uint8_t *thermal_image_get_color_bar(int code);

// Hottest / coldest of the published slot (value, position); before the
// first frame 30315 at (100, 100).
int thermal_image_get_max_position(int *x, int *y);
int thermal_image_get_min_position(int *x, int *y);
// Temperature of pixel (x, y) of the published slot: kind 0 kelvin, 1
// Celsius, 2 Fahrenheit, other kinds 0.0. Before the first frame, and for a
// point outside the frame, 30.0 (no reading).
double thermal_image_get_temperature(int x, int y, int kind);
// Centre pixel as kelvin x 100 whatever the multiply unit; before the first
// frame 30315 at (100, 100).
int thermal_image_get_center_position(int *x, int *y);
// Layout of the OSD's reference-point table for a picture width.
int thermal_image_get_ref_xpos_10point(int frame_width, int *step);

// Converts one raw frame (signed 16-bit values through the back-end's
// raw-to-absolute conversion) into a slot: temperatures, the palette-coloured
// picture, the grey picture, hottest and coldest. 0, or -1 when a record or
// buffer is missing or the sizes disagree.
int thermal_image_convert_raw2temperature2yuv(const int16_t *raw, THERMAL_FRAME *frame, THERMAL_IMAGE *colour,
                                              THERMAL_IMAGE *grey);
// The same for Celsius values as float.
int thermal_image_convert_raw2temperature2yuv_kmodule(const float *celsius, THERMAL_FRAME *frame,
                                                      THERMAL_IMAGE *colour, THERMAL_IMAGE *grey);
// The raw value the float variant hands to the back-end for a Celsius value:
// Celsius x 100 truncated toward zero, saturated at +-10,000,000 (NaN reads
// as 0). It is not cut to 16 bits: the wide range goes beyond 327.67 C.
int32_t thermal_image_celsius_to_raw100(float celsius);

int thermal_image_set_thermal_multiply_unit(int unit);
int thermal_image_get_thermal_multiply_unit();

double thermal_util_convert_to_celsius(double v);
double thermal_util_convert_to_fahrenheit(double v);
int thermal_util_convert_YUYV422_to_YUV420NV12();

// Scales a whole NV21 picture (libswscale, fast bilinear). 0, or -1 when the
// sizes are unusable or no scaler can be made.
int sw_scaling_nv21(const uint8_t *src, int src_width, int src_height, uint8_t *dst, int dst_width,
                    int dst_height);
