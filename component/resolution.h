// Picture sizes, frame rates and external video-input types (module util_video).
//
// Every picture size of the system is a small integer, the resolution code
// (17 = 1920x1080, 16 = 1280x720, ...). Each code has an encoder size (the
// height padded to what the encoder needs) and a number of lines to crop; the
// visible height is the encoder height minus those lines. All tables here are
// constant and every function may be called from any thread.
#pragma once
#include <cstdint>

// Resolution codes used by name elsewhere.
enum
{
    RES_720x480 = 0,
    RES_720x576 = 4,
    RES_640x480 = 8,
    RES_800x600 = 9,
    RES_1024x768 = 10,
    RES_1280x960 = 11,
    RES_1280x1024 = 12,
    RES_1280x720 = 16,
    RES_1920x1080 = 17,
    RES_320x240 = 22,
    RES_2592x1944 = 62,
    RES_640x512 = 63,
    RES_NONE = 64,
};

// One row of the resolution-name table.
struct RESOLUTION_NAME
{
    int32_t code;
    char size_text[16];   // "1920x1080"
    char system_text[16]; // "HD 1080"
    char class_text[16];  // "2 M"
};
static_assert(sizeof(RESOLUTION_NAME) == 52);

constexpr int RESOLUTION_NAME_ROWS = 64;
extern const RESOLUTION_NAME resolution_name_table[RESOLUTION_NAME_ROWS];

// Per-model resolution lists: each list holds codes in the order in which they
// are offered, ended by -1; the slots behind the end mark are 0.
constexpr int RESOLUTION_LIST_COUNT = 98;
constexpr int RESOLUTION_LIST_SLOTS = 65;
extern const int32_t resolution_list[RESOLUTION_LIST_COUNT][RESOLUTION_LIST_SLOTS];

// Writes width and encoder height of a code and returns the lines to crop. A
// code without a size entry gives 1280x720 and 0 (logged). Null outputs are
// skipped.
int util_get_width_height_from_resolution(int32_t *width, int32_t *height, int32_t code);

// Size text of the first name row with that code ("1920x1080"), or null.
const char *get_resolution_name(int32_t code);

// Frame-rate codes: 0 to 11 stand for 30, 25, 20, 15, 10, 8, 6, 5, 4, 3, 2, 1
// frames per second; 100 to 185 for code - 100. Other codes give 30.0 (logged).
double util_get_real_fps_from_fps(int32_t fps_code);
// The first code 0..11 whose rate equals fps exactly, else fps + 100 truncated.
int32_t util_get_enum_fps_from_real_fps(double fps);

// The smallest code whose size band holds width x height (bands of inclusive
// upper bounds); sizes wider than 4096 give 0 (logged).
int32_t util_get_resolution_index_by_width_height(int32_t width, int32_t height);

// External video-input signals: composite (256 PAL, 257 NTSC), SDI (512..529,
// 608..614) and HDMI (768..817).
enum
{
    VIDEO_INPUT_KIND_COMPOSITE = 1,
    VIDEO_INPUT_KIND_HDMI = 2,
    VIDEO_INPUT_KIND_SDI = 3,
};
// Classifies a signal. kind 1: width/height of the picture; kind 2: also the
// pixel clock (MHz and kHz below the MHz) and the total size; kind 3: width
// carries the SDI status (mode in bits 8..13), height the flags (bit 12 signal
// present, bit 13 1/1.001 rate) and the line count (bits 0..10). Writes the
// resolution code into *res and the type's name into name (at least 64 bytes).
// Returns the input type, or 0.
int32_t util_get_video_input(int32_t kind, int32_t width, int32_t height, int32_t clock_mhz,
                             int32_t clock_khz, int32_t total_width, int32_t total_height, int32_t interlaced,
                             uint8_t *res, char *name);
// Encoder size, mode (mode may be null), picture offset and source size of an
// input type; returns its resolution code, or -1 when width or height is null.
// Other null outputs are skipped.
int32_t util_get_width_height_from_input_type(int32_t *width, int32_t *height, int32_t *mode, int32_t type,
                                              int32_t *x_offset, int32_t *y_offset, int32_t *src_width,
                                              int32_t *src_height);
// The code when the type can be scaled to it, else the type's fall-back code.
int32_t util_check_resolution_from_input_format(int32_t type, int32_t code);
double util_get_max_fps_from_input(int32_t type);
int32_t util_get_is_interlaced(int32_t type);
