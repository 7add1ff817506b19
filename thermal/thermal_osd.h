// On-screen display of the thermal pictures: glyphs, logo and icons loaded
// from BMP files, the two colour-bar pictures, the overlay drawn on the
// composite's outputs, the OSD threads and the over-temperature alarm step.
#pragma once
#include "platform/mpp/hi_mpp.h"

#include <atomic>
#include <cstdint>
#include <string>

// A log line that can come with every frame: the first one and then one in
// every `n` are printed (`level` is LOG_INFO, LOG_WARN or LOG_ERR).
#define THERMAL_LOG_EVERY(n, level, fmt, ...)                                                                \
    do                                                                                                       \
    {                                                                                                        \
        static std::atomic<unsigned> thermal_log_count{0};                                                   \
        if (thermal_log_count.fetch_add(1) % (n) == 0)                                                       \
            level(fmt __VA_OPT__(, ) __VA_ARGS__);                                                           \
    } while (0)

// Colour words: 0xYYUUVV.
constexpr int THERMAL_OSD_RED = 0x525AF0;
constexpr int THERMAL_OSD_WHITE_CROSS = 0xEB8080;
constexpr int THERMAL_OSD_BLACK = 0x008080;
constexpr int THERMAL_OSD_WHITE = 0xFF8080;

// Glyph characters: character i of this text uses glyph slot i of a set.
constexpr const char *THERMAL_OSD_CHARSET = "0123456789.*CFK+-:AMXNIVLR";
constexpr int THERMAL_OSD_GLYPH_SLOTS = 30;

// Folder of the glyph, logo and icon files on the device.
constexpr const char *THERMAL_OSD_ASSETS = "/home/zvr/assets";

// One glyph cell (or the logo, an icon): a luma plane of width x height and a
// chroma buffer of width x height bytes (one V,U pair per 2 x 2 block, rows
// of width bytes). The buffers are allocated for the cell's size once; a
// file is loaded into them cut to that size.
struct THERMAL_GLYPH
{
    uint8_t *luma;
    uint8_t *chroma;
    int width;
    int height;
};

struct THERMAL_FONT_KIND
{
    int cell_w, cell_h, advance;
    int bg_luma, bg_chroma0, bg_chroma1;
};
// Cell size, advance and background values of a font kind (0-6); another
// kind is logged and answered as kind 1.
THERMAL_FONT_KIND thermal_osd_font_kind(int kind);

int thermal_osd_init();
int HI3516AV300_Thermal_Init(int width, int height);

// Width and height of a BMP file (either pointer may be null); a top-down
// file answers its height as a positive number. 0 or -1.
int get_bmp_width_height(const char *path, int *width, int *height);
// Loads a 24-bit BMP (bottom-up or top-down) into a luma plane and a chroma
// buffer of width x height: min(file, buffer) columns and rows, upright.
// 0 or -1 (the buffers are left as they were).
int load_bmp(uint8_t *luma, uint8_t *chroma, int width, int height, const char *path);
// Loads one glyph file into its cell (never beyond the cell).
int letpon_osd_make_bitmap_font(THERMAL_GLYPH *glyph, const char *path);
// The loaded glyph of a set (0 single, 1 dual, 2 big, 3 big4) and slot, or
// of a word (size 0 dual, 1 big; word 0 "MAX", 1 "MIN"); null outside.
const THERMAL_GLYPH *thermal_osd_glyph(int set, int slot);
const THERMAL_GLYPH *thermal_osd_word_glyph(int size, int word);

// Draws a text of glyphs at (x, y) of a picture of width x height whose rows
// are stride bytes apart (chroma rows too). A text that does not fit is not
// drawn at all. 0 drawn, -1 refused.
int thermal_osd_draw_bitmap_string(uint8_t *luma, uint8_t *chroma, int x, int y, int stride, int width, int height,
                                   const char *text, int colour, int kind);
// Draws one glyph cell; pixels outside the picture are skipped.
void thermal_osd_draw_bmp_char(uint8_t *luma, uint8_t *chroma, int x, int y, int stride, int width, int height,
                               const THERMAL_GLYPH *glyph, int colour, const THERMAL_FONT_KIND &kind);

// Vertical (x0 = x1, y1 >= y0) or horizontal (y0 = y1, x1 >= x0) line of an
// even width 2-8, clamped into the frame. 0 or -1.
int HI3516AV300_Thermal_draw_line(VIDEO_FRAME_INFO_S *frame, int x0, int y0, int x1, int y1, int width, int colour);
int HI3516AV300_Thermal_draw_cross(VIDEO_FRAME_INFO_S *frame, int x, int y, int half_w, int half_h, int colour);

// Colour-bar picture of a stream (0 primary, 1 secondary): 32 x 352 NV21;
// null when its memory could not be had.
VIDEO_FRAME_INFO_S *HI3516AV300_Thermal_colorbar(int stream);
// The palette code the stream's bar was last drawn for (-1 at start).
int HI3516AV300_Thermal_colorbar_code(int stream);
// Redraws the stream's bar when code differs from the one it holds.
int HI3516AV300_Thermal_make_colorbar_image(VIDEO_FRAME_INFO_S *bar, int stream, int code);

int HI3516AV300_Thermal_display_osd(VIDEO_FRAME_INFO_S *frame, int stream);
// One over-temperature alarm step on an OSD frame (stream 0 primary, 1
// secondary). The steps of the two OSD threads are serialised, so every
// alarm start and end is acted on by exactly one of them.
void HI3516AV300_Thermal_display_alarm(VIDEO_FRAME_INFO_S *frame, int stream);
// 1 while the over-temperature alarm is on.
int HI3516AV300_Thermal_alarm_active();
// Clears the alarm state (ring, condition, blink counter, active) as at
// start-up; for tests.
void HI3516AV300_Thermal_alarm_reset();

void *HI3516AV300_Thermal_OSD_thread_function_primary(void *arg);
void *HI3516AV300_Thermal_OSD_thread_function_secondary(void *arg);

// Not called by the system: a human icon (chosen by frame width) or the
// logo drawn at (x, y), cut to the frame. 0 or -1.
int thermal_osd_draw_icon(VIDEO_FRAME_INFO_S *frame, int x, int y);
int thermal_osd_draw_logo(VIDEO_FRAME_INFO_S *frame, int x, int y);
