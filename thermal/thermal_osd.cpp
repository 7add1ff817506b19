// On-screen display of the thermal pictures (see thermal_osd.h).
#include "thermal_osd.h"

#include "devroot.h"
#include "hi3516av300_thermal.h"
#include "model_property.h"
#include "qx_log.h"
#include "thermal_api.h"
#include "thermal_device.h"
#include "thermal_image.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Ten seconds of pictures between two of the same line.
#define OSD_LOG_LIMITED(fmt, ...) THERMAL_LOG_EVERY(300, LOG_WARN, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace
{
// ---------------------------------------------------------------- glyph store
constexpr int kSets = 4;                                                // single, dual, big, big4
// Glyph cells in pixels (width, height) for sets 0-3. Font kinds 0-3 begin with these same two
// values.
constexpr int kSetCell[kSets][2] = {{12, 20}, {8, 15}, {16, 30}, {32, 60}}; // kinds 0-3
// Cells of the MAX/MIN word glyphs: index 0 for kind 4, index 1 for kind 5.
constexpr int kWordCell[2][2] = {{32, 15}, {64, 30}};                       // kinds 4, 5
// Upper bound for the logo and icon buffers, whatever size the file claims.
constexpr int kMaxLogoW = 1920, kMaxLogoH = 1080;

// A glyph's own storage.
struct GlyphBuf
{
    // Both vectors hold width x height bytes. Chroma row r / 2 is addressed with the full width as
    // its stride.
    std::vector<uint8_t> luma, chroma;
    THERMAL_GLYPH g{nullptr, nullptr, 0, 0};

    void alloc(int w, int h)
    {
        luma.assign(size_t(w) * size_t(h), 0);
        chroma.assign(size_t(w) * size_t(h), 0);
        // The glyph points into the vectors. The store is built once and never resized, so the
        // pointers stay valid.
        g = THERMAL_GLYPH{luma.data(), chroma.data(), w, h};
    }
};

struct GlyphStore
{
    // Indexed [set][slot]; the slot is a character's index in THERMAL_OSD_CHARSET.
    GlyphBuf set[kSets][THERMAL_OSD_GLYPH_SLOTS];
    GlyphBuf word[2][2]; // [dual, big][MAX, MIN]
    GlyphBuf logo;
    GlyphBuf icon[3];
};
// Null until thermal_osd_init has run. Every glyph accessor and icon or logo drawer answers
// nullptr or -1 until then.
GlyphStore *g_store = nullptr; // made once by thermal_osd_init, read-only afterwards
std::once_flag g_store_once;

// Symbol files of slots 10-29, per set ("" = the file of the slot before).
const char *const kSymbolFiles[kSets][20] = {
    {"big_dot", "big_temp", "big_c", "big_f", "big_k", "big_plus", "big_minus", "big_minus", "big_minus", "big_minus",
     "big_minus", "big_minus", "big_minus", "big_minus", "big_minus", "big_minus", "big_dot", "big_dot", "big_dot",
     "big_dot"},
    {"w_period", "w_period", "w_c", "w_f", "w_k", "w_plus", "w_minus", "w_colon", "w_a", "w_m", "w_x", "w_n", "w_i",
     "w_v", "w_l", "w_r", "w_period", "w_period", "w_period", "w_period"},
    {"o_period_big", "o_period_big", "o_c_big", "o_f_big", "o_k_big", "", "o_minus_big", "o_colon_big",
     "o_colon_big", "o_colon_big", "o_colon_big", "o_colon_big", "o_colon_big", "", "o_colon_big", "o_colon_big",
     "o_colon_big", "o_colon_big", "o_colon_big", "o_colon_big"},
    {"o_period_big4", "o_period_big4", "o_c_big4", "o_f_big4", "o_k_big4", "", "o_minus_big4", "o_colon_big4",
     "o_colon_big4", "o_colon_big4", "o_colon_big4", "o_colon_big4", "o_colon_big4", "", "o_colon_big4",
     "o_colon_big4", "o_colon_big4", "o_colon_big4", "o_colon_big4", "o_colon_big4"},
};
const char *const kSetFolder[kSets] = {"single", "dual", "big", "big4"};
// printf patterns for digit slots 0-9 of each set.
const char *const kDigitFile[kSets] = {"big_%d", "o_%d", "o_%d_big", "o_%d_big4"};

std::string assets()
{
    return DEV_Path(THERMAL_OSD_ASSETS);
}

// Slots 0-9 are digit files. Higher slots take names from kSymbolFiles, stepping back over empty
// names. Worked: set 2, slot 15 → index 5 is empty → index 4, giving bmp_font/big/o_k_big.bmp.
std::string glyph_path(int set, int slot)
{
    char name[64];
    if (slot < 10)
        std::snprintf(name, sizeof name, kDigitFile[set], slot);
    else
    {
        int i = slot - 10;
        while (i > 0 && kSymbolFiles[set][i][0] == '\0')
            --i;
        std::snprintf(name, sizeof name, "%s", kSymbolFiles[set][i]);
    }
    return assets() + "/bmp_font/" + kSetFolder[set] + "/" + name + ".bmp";
}

// Reads the first bytes of a BMP: width, signed height, bit count, data
// offset and compression. False (logged) when the file cannot be read.
struct BmpHeader
{
    // A negative height means the rows are stored top-down.
    int32_t width, height;
    uint16_t bits;
    uint32_t data_offset;
    uint32_t compression;
};

uint32_t le32(const uint8_t *p)
{
    // BMP fields are little-endian.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool read_header(FILE *f, const char *path, uint8_t (&h)[54], bool full)
{
    // get_bmp_width_height uses only width and height from the short read. load_bmp takes the full
    // 54-byte header.
    size_t want = full ? sizeof h : 32;
    if (std::fread(h, 1, want, f) != want)
    {
        perror(path);
        LOG_ERR("%s read error", path);
        return false;
    }
    return true;
}

BmpHeader parse_header(const uint8_t *h)
{
    BmpHeader b;
    // Standard BMP header offsets: data offset 10, width 18, height 22, bit count 28, compression
    // 30.
    b.data_offset = le32(h + 10);
    b.width = int32_t(le32(h + 18));
    b.height = int32_t(le32(h + 22));
    b.bits = uint16_t(h[28] | h[29] << 8);
    b.compression = le32(h + 30);
    return b;
}

uint8_t to_byte(double v)
{
    if (v <= 0.0)
        return 0;
    if (v >= 255.0)
        return 255;
    // Clamping before the cast keeps out-of-range colour results from wrapping.
    return uint8_t(v); // truncated
}

// Loads a file into a glyph buffer sized from the file (logo, icons): width
// raised to a multiple of 4, height to an even number, both capped.
void load_sized(GlyphBuf &buf, const std::string &path)
{
    int w = 0, h = 0;
    if (get_bmp_width_height(path.c_str(), &w, &h) != 0 || w <= 0 || h <= 0)
    {
        LOG_ERR("Failed to load bmp file (%s) ", path.c_str());
        return;
    }
    // Worked: a 101 x 51 file gets a 104 x 52 buffer; a 2000-wide file is cut to 1920.
    w = std::min((w + 3) / 4 * 4, kMaxLogoW);
    h = std::min((h + 1) / 2 * 2, kMaxLogoH);
    buf.alloc(w, h);
    // On a failed load the buffer stays zero, because load_bmp writes only after reading every
    // row. draw_bitmap treats zero luma as transparent, so nothing is drawn.
    if (load_bmp(buf.luma.data(), buf.chroma.data(), w, h, path.c_str()) != 0)
        LOG_ERR("Failed to load bmp file (%s) ", path.c_str());
}

void make_store()
{
    // Never deleted; the glyph pointers handed out stay valid for the life of the process.
    auto *s = new GlyphStore;
    LOG_INFO("Initialization for Bitmap Font !!!!!!");
    for (int set = 0; set < kSets; ++set)
        for (int slot = 0; slot < THERMAL_OSD_GLYPH_SLOTS; ++slot)
        {
            // Cells get their fixed size before loading, so larger files are cut to the cell. A
            // missing file leaves an all-zero glyph, which thermal_osd_draw_bmp_char skips pixel
            // by pixel.
            s->set[set][slot].alloc(kSetCell[set][0], kSetCell[set][1]);
            std::string p = glyph_path(set, slot);
            if (letpon_osd_make_bitmap_font(&s->set[set][slot].g, p.c_str()) != 0)
                LOG_ERR(" Can't load %s ", p.c_str());
        }
    const char *const words[2][2] = {{"dual/max.bmp", "dual/min.bmp"}, {"big/max_big.bmp", "big/min_big.bmp"}};
    for (int size = 0; size < 2; ++size)
        for (int w = 0; w < 2; ++w)
        {
            s->word[size][w].alloc(kWordCell[size][0], kWordCell[size][1]);
            std::string p = assets() + "/bmp_font/" + words[size][w];
            if (letpon_osd_make_bitmap_font(&s->word[size][w].g, p.c_str()) != 0)
                LOG_ERR(" Can't load %s ", p.c_str());
        }
    LOG_INFO("Initialization for Bitmap Logo !!!!!!");
    load_sized(s->logo, assets() + "/logo/zvr_logo.bmp");
    LOG_INFO("Initialization for Bitmap Icon !!!!!!");
    for (int i = 0; i < 3; ++i)
        load_sized(s->icon[i], assets() + "/logo/human_icon" + std::to_string(i) + ".bmp");
    // Assigned only after every glyph is loaded, so g_store never points at a half-built store.
    g_store = s; // kept for the life of the process
}

// ---------------------------------------------------------------- colour bars
constexpr int kBarW = 32, kBarH = 352;
// 32 x 352 luma plus half as much chroma: 11264 + 5632 = 16896 bytes.
constexpr HI_U32 kBarBytes = 0x4200;
struct ColorBar
{
    VIDEO_FRAME_INFO_S frame{};
    // false when the bar's chip memory could not be had; such a stream never gets a bar.
    bool present = false;
    // -1 means nothing has been drawn yet, so the first make_colorbar_image call always draws.
    int code = -1;
};
ColorBar g_bar[2];
std::once_flag g_bar_once;

uint8_t *ptr(HI_U64 v)
{
    // The platform keeps virtual addresses as 64-bit integers; this turns one back into a byte
    // pointer.
    return reinterpret_cast<uint8_t *>(uintptr_t(v));
}

struct Plane
{
    uint8_t *luma, *chroma;
    int stride, width, height;
};

Plane plane_of(const VIDEO_FRAME_INFO_S *f)
{
    const VIDEO_FRAME_S &v = f->stVFrame;
    return Plane{ptr(v.u64VirAddr[0]), ptr(v.u64VirAddr[1]), int(v.u32Stride[0]), int(v.u32Width),
                 int(v.u32Height)};
}

int even_up(int v)
{
    // Rounds up to an even value: 7 → 8, 8 → 8, -3 → -2.
    return (v + 1) & ~1;
}

int param(unsigned i)
{
    return thermal_get_initial_param_integer(i);
}

// Temperature text of a value in kelvin x unit; false for a unit code
// without a format.
bool format_temperature(char *out, size_t n, double kelvin_unit, int modet, bool two_decimals, bool padded)
{
    double unit = thermal_image_get_thermal_multiply_unit();
    const char *fmt;
    double v;
    switch (modet)
    {
    case 1:
        v = thermal_util_convert_to_celsius(kelvin_unit);
        // Padding keeps the value six characters wide so the MAX/MIN column lines up. Worked: 36.5
        // gives " 36.50C".
        fmt = padded ? "%6.2fC" : two_decimals ? "%.2fC" : "%.1fC";
        break;
    case 2:
        v = thermal_util_convert_to_fahrenheit(kelvin_unit);
        fmt = padded ? "%6.2fF" : two_decimals ? "%.2fF" : "%.1fF";
        break;
    case 0:
        // The kelvin case divides by the unit itself; the Celsius and Fahrenheit helpers divide
        // internally.
        v = kelvin_unit / unit;
        fmt = padded ? "%6.2fK" : two_decimals ? "%.2fK" : "%.1fK";
        break;
    default:
        return false;
    }
    std::snprintf(out, n, fmt, v);
    return true;
}

// Frame position of a sensor pixel.
void to_frame(int x, int y, int w, int h, int W, int H, int *X, int *Y)
{
    *X = int(long(W) * x / w + (W / w) / 2);
    *Y = int(long(H) * y / h + (H / h) / 2);
}

void draw_text(const VIDEO_FRAME_INFO_S *frame, int x, int y, const char *text, int colour, int kind)
{
    Plane p = plane_of(frame);
    // Coordinates are in frame pixels; text that would not fit whole is refused by the string
    // drawer and not drawn.
    thermal_osd_draw_bitmap_string(p.luma, p.chroma, x, y, p.stride, p.width, p.height, text, colour, kind);
}
} // namespace

THERMAL_FONT_KIND thermal_osd_font_kind(int kind)
{
    // Kinds 0-3 begin with the cell sizes of the four glyph sets, and kinds 4 and 5 with the word
    // cells. Unknown kinds get kind 1's values and a rate-limited warning.
    switch (kind)
    {
    case 0:
        return {12, 20, 14, 88, 187, 114};
    case 1:
        return {8, 15, 8, 40, 239, 239};
    case 2:
        return {16, 30, 16, 40, 239, 239};
    case 3:
        return {32, 60, 32, 40, 239, 239};
    case 4:
        return {32, 15, 32, 40, 239, 239};
    case 5:
        return {64, 30, 64, 40, 239, 239};
    case 6:
        return {128, 60, 128, 40, 239, 239};
    default:
        OSD_LOG_LIMITED("Invalid Font Type (%d) ", kind);
        return {8, 15, 8, 40, 239, 239};
    }
}

int thermal_osd_init()
{
    // Concurrent first callers wait until the store is built; later calls do nothing.
    std::call_once(g_store_once, make_store);
    return 0;
}

const THERMAL_GLYPH *thermal_osd_glyph(int set, int slot)
{
    // Null before init, and for any set or slot outside the store.
    if (!g_store || set < 0 || set >= kSets || slot < 0 || slot >= THERMAL_OSD_GLYPH_SLOTS)
        return nullptr;
    return &g_store->set[set][slot].g;
}

const THERMAL_GLYPH *thermal_osd_word_glyph(int size, int word)
{
    if (!g_store || size < 0 || size > 1 || word < 0 || word > 1)
        return nullptr;
    return &g_store->word[size][word].g;
}

int get_bmp_width_height(const char *path, int *width, int *height)
{
    if (!path)
        return -1;
    // Only the header is used: the 'BM' signature and bit count are not checked here, only in
    // load_bmp.
    FILE *f = std::fopen(path, "rb");
    if (!f)
    {
        perror(path);
        LOG_ERR("%s open error", path);
        return -1;
    }
    uint8_t h[54];
    bool ok = read_header(f, path, h, false);
    std::fclose(f);
    if (!ok)
        return -1;
    BmpHeader b = parse_header(h);
    if (width)
        *width = b.width;
    if (height)
        *height = b.height == INT32_MIN ? INT32_MAX : std::abs(b.height);
    return 0;
}

int load_bmp(uint8_t *luma, uint8_t *chroma, int width, int height, const char *path)
{
    if (!luma || !chroma || !path || width <= 0 || height <= 0)
        return -1;
    // The unique_ptr closes the file on every return path.
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path, "rb"), std::fclose);
    if (!f)
    {
        perror(path);
        LOG_ERR("%s open error", path);
        return -1;
    }
    uint8_t h[54];
    if (!read_header(f.get(), path, h, true))
        return -1;
    if (h[0] != 'B' || h[1] != 'M')
    {
        LOG_ERR("not a bitmap! (%c%c)", h[0], h[1]);
        return -1;
    }
    BmpHeader b = parse_header(h);
    if (b.bits != 24)
    {
        LOG_ERR("not 24bit bitmap");
        return -1;
    }
    // Sizes come from the file: anything a BMP of ours cannot be is refused
    // before a byte is written.
    if (b.compression != 0 || b.width <= 0 || b.width > 16384 || b.height == 0 || b.height < -16384 ||
        b.height > 16384)
    {
        LOG_ERR("%s: unsupported bitmap (%d x %d, compression %u)", path, b.width, b.height, b.compression);
        return -1;
    }
    // A top-down file stores the upright picture's first row first; a bottom-up file stores it
    // last.
    const bool top_down = b.height < 0;
    const int file_h = top_down ? -b.height : b.height;
    // BMP rows are padded to 4 bytes. Worked: width 10 gives 30 bytes, padded to 32.
    const size_t row_bytes = (size_t(b.width) * 3 + 3) / 4 * 4;
    // A larger file is cut to the buffer. A smaller one fills only its own rows and columns.
    const int cols = std::min(b.width, width);
    const int rows = std::min(file_h, height);
    std::vector<uint8_t> row;
    try
    {
        row.resize(row_bytes);
    }
    catch (const std::bad_alloc &)
    {
        LOG_ERR("%s memory allocate error", path);
        return -1;
    }
    // Rows are read first, then written: a short file leaves the buffers alone.
    std::vector<uint8_t> out_luma(size_t(width) * size_t(height)), out_chroma(size_t(width) * size_t(height));
    // The copies start from the current buffer contents, so pixels outside the file's area keep
    // their old values.
    std::memcpy(out_luma.data(), luma, out_luma.size());
    std::memcpy(out_chroma.data(), chroma, out_chroma.size());
    for (int r = 0; r < rows; ++r)
    {
        // Row r of the upright picture.
        size_t file_row = top_down ? size_t(r) : size_t(file_h - 1 - r);
        // Seeking per row honours any data offset and either row order.
        long off = long(b.data_offset) + long(file_row * row_bytes);
        if (std::fseek(f.get(), off, SEEK_SET) != 0)
        {
            LOG_ERR("%s fseek error", path);
            return -1;
        }
        if (std::fread(row.data(), 1, row_bytes, f.get()) != row_bytes)
        {
            LOG_ERR("%s read error", path);
            return -1;
        }
        for (int c = 0; c < cols; ++c)
        {
            const double B = row[size_t(c) * 3], G = row[size_t(c) * 3 + 1], R = row[size_t(c) * 3 + 2];
            // Chroma comes from the top-left pixel of each 2 x 2 block. c + 1 < width keeps the
            // V,U pair inside the row.
            const bool chroma_here = !(r & 1) && !(c & 1) && c + 1 < width;
            uint8_t *cp = &out_chroma[size_t(r / 2) * size_t(width) + size_t(c)];
            // Pure black stays 0 in luma and chroma, not the 16 the formula would give; the
            // drawers treat 0 as transparent.
            if (B == 0 && G == 0 && R == 0)
            {
                out_luma[size_t(r) * size_t(width) + size_t(c)] = 0;
                if (chroma_here)
                    cp[0] = cp[1] = 0;
                continue;
            }
            // BT.601 video range. Worked: white (255, 255, 255) gives 0.859 x 255 + 16 = 235.
            out_luma[size_t(r) * size_t(width) + size_t(c)] = to_byte(0.257 * R + 0.504 * G + 0.098 * B + 16);
            if (chroma_here)
            {
                // cp[0] is V and cp[1] is U, the NV21 order.
                cp[0] = to_byte(0.439 * R - 0.368 * G - 0.071 * B + 128);
                cp[1] = to_byte(-0.148 * R - 0.291 * G + 0.439 * B + 128);
            }
        }
    }
    // The caller's buffers change only here, after every row was read.
    std::memcpy(luma, out_luma.data(), out_luma.size());
    std::memcpy(chroma, out_chroma.data(), out_chroma.size());
    return 0;
}

int letpon_osd_make_bitmap_font(THERMAL_GLYPH *glyph, const char *path)
{
    if (!glyph || !glyph->luma || !glyph->chroma)
        return -1;
    // The cell keeps its own size: a larger file is cut to it.
    return load_bmp(glyph->luma, glyph->chroma, glyph->width, glyph->height, path);
}

void thermal_osd_draw_bmp_char(uint8_t *luma, uint8_t *chroma, int x, int y, int stride, int width, int height,
                               const THERMAL_GLYPH *glyph, int colour, const THERMAL_FONT_KIND &kind)
{
    if (!glyph || !glyph->luma || !glyph->chroma || !luma || !chroma)
        return;
    // colour packs Y in bits 16-23, U in bits 8-15 and V in bits 0-7.
    const uint8_t Y = uint8_t(colour >> 16), U = uint8_t(colour >> 8), V = uint8_t(colour);
    for (int r = 0; r < glyph->height; ++r)
    {
        int fy = y + r;
        if (fy < 0 || fy >= height)
            continue;
        for (int c = 0; c < glyph->width; ++c)
        {
            int fx = x + c;
            if (fx < 0 || fx >= width)
                continue;
            uint8_t g = glyph->luma[size_t(r) * size_t(glyph->width) + size_t(c)];
            // A glyph pixel is ink unless it is 0 (black in the file) or the kind's background
            // luma.
            if (g != 0 && g != kind.bg_luma)
                luma[size_t(fy) * size_t(stride) + size_t(fx)] = Y;
            // Chroma is taken only at even glyph rows and columns, one pair per 2 x 2 block.
            if ((r & 1) || (c & 1) || c + 1 >= glyph->width)
                continue;
            const uint8_t *gc = &glyph->chroma[size_t(r / 2) * size_t(glyph->width) + size_t(c)];
            // Frame chroma pairs start at even columns, so an odd x writes the pair one column to
            // the left.
            int cx = fx & ~1;
            if (cx + 1 >= width)
                continue;
            uint8_t *fc = &chroma[size_t(fy / 2) * size_t(stride) + size_t(cx)];
            if (gc[0] != 0 && gc[0] != kind.bg_chroma0)
                fc[0] = V;
            if (gc[1] != 0 && gc[1] != kind.bg_chroma1)
                fc[1] = U;
        }
    }
}

int thermal_osd_draw_bitmap_string(uint8_t *luma, uint8_t *chroma, int x, int y, int stride, int width, int height,
                                   const char *text, int colour, int kind)
{
    // stride < width would make rows overlap.
    if (!luma || !chroma || !text || stride < width)
        return -1;
    if (x < 0 || y < 0)
    {
        OSD_LOG_LIMITED("  Out of Range offset_x( %d ) offset_y( %d )  ", x, y);
        return -1;
    }
    const THERMAL_FONT_KIND k = thermal_osd_font_kind(kind);
    const bool word = kind >= 4 && kind <= 6;
    const size_t len = std::strlen(text);
    // The whole text is checked before drawing, so a string that would pass an edge draws nothing.
    // Word kinds occupy one cell whatever the text.
    const long drawn = word ? k.cell_w : long(len) * k.advance;
    if (long(x) + drawn > width || long(y) + k.cell_h > height)
    {
        OSD_LOG_LIMITED("  Out of Range width(%d < %ld) height(%d < %d) ", width, long(x) + drawn, height,
                        y + k.cell_h);
        return -1;
    }
    if (word)
    {
        // MAX selects word glyph 0 and MIN glyph 1; any other text is refused.
        int w = std::strcmp(text, "MAX") == 0 ? 0 : std::strcmp(text, "MIN") == 0 ? 1 : -1;
        if (w < 0)
        {
            OSD_LOG_LIMITED("Invalid String !!!!!  ");
            return -1;
        }
        // Kind 6 has no glyphs loaded: nothing is drawn.
        if (kind != 6)
            thermal_osd_draw_bmp_char(luma, chroma, x, y, stride, width, height, thermal_osd_word_glyph(kind - 4, w),
                                      colour, k);
        return 0;
    }
    // Kinds outside 0-3 that are not words draw with set 1, the same fallback
    // thermal_osd_font_kind uses.
    const int set = (kind >= 0 && kind <= 3) ? kind : 1;
    for (size_t j = 0; j < len; ++j)
    {
        const char *hit = std::strchr(THERMAL_OSD_CHARSET, text[j]);
        if (!hit || text[j] == '\0')
            continue; // takes its place, draws nothing
        // The slot is the character's index in THERMAL_OSD_CHARSET, the same index make_store
        // loaded.
        int slot = int(hit - THERMAL_OSD_CHARSET);
        thermal_osd_draw_bmp_char(luma, chroma, x + int(j) * k.advance, y, stride, width, height,
                                  thermal_osd_glyph(set, slot), colour, k);
    }
    return 0;
}

int HI3516AV300_Thermal_draw_line(VIDEO_FRAME_INFO_S *frame, int x0, int y0, int x1, int y1, int width, int colour)
{
    if (!frame)
        return -1;
    // An even width keeps the line aligned to whole 2 x 2 chroma blocks.
    if ((width & 1) || width < 2 || width > 8)
    {
        OSD_LOG_LIMITED("  line width must be 2-pixel-aligned and range [2, 8] (%d)", width);
        return -1;
    }
    // Only a vertical line (x0 == x1, y1 >= y0) or a horizontal one (y0 == y1, x1 >= x0) is
    // accepted; reversed end points are refused.
    const bool vertical = x0 == x1 && y1 >= y0;
    const bool horizontal = y0 == y1 && x1 >= x0;
    if (!vertical && !horizontal)
    {
        OSD_LOG_LIMITED("  This is NOT allowed !!! (%d %d) - (%d %d)", x0, y0, x1, y1);
        return -1;
    }
    Plane p = plane_of(frame);
    // The frame must exceed the line width by at least 2, so the clamp below never yields a
    // negative coordinate.
    if (!p.luma || !p.chroma || p.width < width + 2 || p.height < width + 2)
        return -1;
    // Worked for width 2 on a 640-wide frame: 700 → 636, 637 stays 637, -5 → 0.
    auto clamp_to = [width](int v, int limit) {
        if (v < 0)
            return 0;
        if (v >= limit - width)
            return limit - width - 2;
        return v;
    };
    x0 = clamp_to(x0, p.width);
    x1 = clamp_to(x1, p.width);
    y0 = clamp_to(y0, p.height);
    y1 = clamp_to(y1, p.height);
    int cx0, cx1, cy0, cy1; // covered columns and rows, end exclusive
    if (vertical)
    {
        cx0 = x0, cx1 = x0 + width, cy0 = y0, cy1 = y1;
    }
    else
    {
        cx0 = x0, cx1 = x1, cy0 = y0, cy1 = y0 + width;
    }
    const uint8_t Y = uint8_t(colour >> 16), U = uint8_t(colour >> 8), V = uint8_t(colour);
    for (int r = cy0; r < cy1; ++r)
        for (int c = cx0; c < cx1; ++c)
        {
            p.luma[size_t(r) * size_t(p.stride) + size_t(c)] = Y;
            // Each even-row, even-column pixel writes one V,U pair for its 2 x 2 block.
            if (!(r & 1) && !(c & 1))
            {
                uint8_t *fc = &p.chroma[size_t(r / 2) * size_t(p.stride) + size_t(c)];
                fc[0] = V;
                fc[1] = U;
            }
        }
    return 0;
}

int HI3516AV300_Thermal_draw_cross(VIDEO_FRAME_INFO_S *frame, int x, int y, int half_w, int half_h, int colour)
{
    // Even centres make both bars start on chroma block boundaries.
    x = even_up(x);
    y = even_up(y);
    // End points are exclusive. Worked: centre (100, 50) with half_h 10 covers rows 40 to 61, two
    // columns wide.
    int a = HI3516AV300_Thermal_draw_line(frame, x, y - half_h, x, y + half_h + 2, 2, colour);
    int b = HI3516AV300_Thermal_draw_line(frame, x - half_w, y, x + half_w + 2, y, 2, colour);
    return a == 0 && b == 0 ? 0 : -1;
}

VIDEO_FRAME_INFO_S *HI3516AV300_Thermal_colorbar(int stream)
{
    // present only for a stream whose chip memory was allocated in HI3516AV300_Thermal_Init.
    if (stream < 0 || stream > 1 || !g_bar[stream].present)
        return nullptr;
    return &g_bar[stream].frame;
}

int HI3516AV300_Thermal_colorbar_code(int stream)
{
    return stream < 0 || stream > 1 ? -1 : g_bar[stream].code;
}

int HI3516AV300_Thermal_make_colorbar_image(VIDEO_FRAME_INFO_S *bar, int stream, int code)
{
    if (!bar || stream < 0 || stream > 1 || bar != HI3516AV300_Thermal_colorbar(stream))
        return -1;
    ColorBar &b = g_bar[stream];
    // An unchanged code does no work, so the bar is redrawn only when the palette changes.
    if (b.code == code)
        return 0;
    LOG_INFO("  Color bar is about to be changed from %d  to %d ", b.code, code);
    b.code = code;
    const uint8_t *pal = nullptr;
    // Code 255 draws a grey ramp instead of a palette.
    if (code != 255)
    {
        // Unknown codes draw palette 0, as the frame store does.
        pal = (code >= 0 && code < THERMAL_PALETTE_COUNT) ? thermal_image_get_color_bar(code) : nullptr;
        if (!pal)
            pal = thermal_image_get_color_bar(0); // drawn as the frame store draws an unknown code
    }
    Plane p = plane_of(bar);
    for (int j = 0; j < kBarH; ++j)
    {
        // Row j shows entry j x 256 / 352: row 0 is entry 0 (hottest, at the top) and row 351 is
        // entry 255.
        int e = j * 256 / kBarH;
        // The grey ramp runs from 255 at the top to 0 at the bottom, matching the grey picture.
        uint8_t Y = pal ? pal[e * 3] : uint8_t(255 - e);
        uint8_t U = pal ? pal[e * 3 + 1] : 128, V = pal ? pal[e * 3 + 2] : 128;
        std::memset(p.luma + size_t(j) * size_t(p.stride), Y, kBarW);
        if (j & 1)
            continue;
        uint8_t *c = p.chroma + size_t(j / 2) * size_t(p.stride);
        for (int x = 0; x < kBarW; x += 2)
        {
            c[x] = V;
            c[x + 1] = U;
        }
    }
    return 0;
}

int HI3516AV300_Thermal_Init(int, int)
{
    // Allocation happens once per process. A stream whose allocation failed stays without a bar
    // even if Init is called again.
    std::call_once(g_bar_once, [] {
        for (int s = 0; s < 2; ++s)
        {
            HI_U64 phys = 0;
            HI_VOID *virt = nullptr;
            HI_S32 ret = HI_MPI_SYS_MmzAlloc(&phys, &virt, nullptr, nullptr, kBarBytes);
            if (ret != HI_SUCCESS || !virt)
            {
                LOG_ERR("HI_MPI_SYS_MmzAlloc failed (0x%x)", unsigned(ret));
                continue;
            }
            // Zeroed so the bar is defined before its first draw.
            std::memset(virt, 0, kBarBytes);
            VIDEO_FRAME_S &v = g_bar[s].frame.stVFrame;
            v.u32Width = kBarW;
            v.u32Height = kBarH;
            // NV21: 32 x 352 luma with stride 32, then the interleaved V,U plane.
            v.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
            v.u32Stride[0] = v.u32Stride[1] = v.u32Stride[2] = kBarW;
            v.u64PhyAddr[0] = phys;
            v.u64VirAddr[0] = HI_U64(uintptr_t(virt));
            // The chroma plane starts right after the 11264 luma bytes.
            v.u64PhyAddr[1] = phys + kBarW * kBarH;
            v.u64VirAddr[1] = v.u64VirAddr[0] + kBarW * kBarH;
            g_bar[s].present = true;
            g_bar[s].code = -1;
        }
    });
    for (int s = 0; s < 2; ++s)
        HI3516AV300_Thermal_make_colorbar_image(HI3516AV300_Thermal_colorbar(s), s, param(THERMAL_PARAM_COLORBAR));
    return 0;
}

int HI3516AV300_Thermal_display_osd(VIDEO_FRAME_INFO_S *frame, int stream)
{
    if (!frame || stream < 0 || stream > 1)
        return -1;
    const Plane p = plane_of(frame);
    const int W = p.width, H = p.height;
    const int mode = param(stream == 0 ? THERMAL_PARAM_DISPLAY_MODE_PRIMARY : THERMAL_PARAM_DISPLAY_MODE_SECONDARY);
    // Except on model video type 4, the OSD is drawn only at overlay resolutions and with the
    // overlay test mode off.
    if (get_model_video_type() != 4 &&
        (!check_is_overlay_resolution(W, H) || param(THERMAL_PARAM_OVERLAY_TEST_MODE) != 0))
        return 0;
    // Modes 5 and 6 get no OSD. Mode 1 gets only the hottest marker, mode 2 a grey bar, and the
    // other modes a palette bar.
    if (mode == 5 || mode == 6)
        return 0;
    if (mode < 1 || mode > 6)
    {
        OSD_LOG_LIMITED("Invalid comp mode(%d)", mode);
        return 0;
    }
    if (param(THERMAL_PARAM_OSD_ON) == 0)
        return 0;
    const int w = thermal_device_get_width(), h = thermal_device_get_height();
    if (w <= 0 || h <= 0 || W <= 0 || H <= 0)
        return 0;
    const int modet = param(THERMAL_PARAM_MODET);
    char text[64];

    // Hottest spot.
    int hx = 0, hy = 0;
    const int hottest = thermal_image_get_max_position(&hx, &hy);
    int X, Y;
    to_frame(hx, hy, w, h, W, H, &X, &Y);
    HI3516AV300_Thermal_draw_cross(frame, X, Y, 8, 10, THERMAL_OSD_RED);
    if (format_temperature(text, sizeof text, hottest, modet, false, false))
    {
        int len = int(std::strlen(text));
        // The label sits right of the cross unless the hottest pixel lies in the rightmost tenth
        // of the sensor; then it goes to the left. Each character is taken as 16 pixels wide.
        int lx = hx <= w * 9 / 10 ? X + 4 : even_up(X - 4 - 16 * len);
        // A label that would reach past an edge is moved inside the frame.
        lx = std::max(0, std::min(lx, (W - 16 * len) & ~1));
        // H - 31 keeps the 30-pixel-high kind 2 text inside the frame.
        draw_text(frame, lx, std::min(Y, H - 31), text, THERMAL_OSD_BLACK, 2);
    }
    if (mode == 1)
        return 0;

    // Colour bar: grey for the grey picture, else the palette.
    const int code = mode == 2 ? 255 : param(THERMAL_PARAM_COLORBAR);
    if (VIDEO_FRAME_INFO_S *bar = HI3516AV300_Thermal_colorbar(stream))
    {
        HI3516AV300_Thermal_make_colorbar_image(bar, stream, code);
        IVE_IMAGE_S src, dst;
        if (HI3516AV300_Thermal_make_image_from_VideoFrame(&src, bar) == 0 &&
            HI3516AV300_Thermal_make_image_from_VideoFrame(&dst, frame) == 0)
        {
            // The bar lands at column W - 48, leaving 16 columns to the right edge, with rows 63
            // to 414.
            HI3516AV300_Thermal_IVE_DMA_Copy(&src, 0, 0, kBarW, kBarH, &dst, W - 48, 63, kBarW, kBarH, 0);
            HI3516AV300_Thermal_IVE_DMA_Copy(&src, 0, 0, kBarW, kBarH, &dst, W - 48, 63, kBarW, kBarH, 2);
        }
    }

    // Bar ends and the frame's hottest and coldest values.
    const int unit = thermal_image_get_thermal_multiply_unit();
    int cx = 0, cy = 0;
    const int coldest = thermal_image_get_min_position(&cx, &cy);
    // Fixed bounds are converted from kelvin x 100 settings to kelvin x unit, as in the frame
    // store. Otherwise the bar ends show this frame's hottest and coldest.
    const double hi = param(THERMAL_PARAM_DRU) ? double(param(THERMAL_PARAM_TMAX)) * unit / 100 : hottest;
    const double lo = param(THERMAL_PARAM_DRL) ? double(param(THERMAL_PARAM_TMIN)) * unit / 100 : coldest;
    // Word kind 4 draws the MAX and MIN glyphs in front of the value column at W - 64.
    draw_text(frame, W - 96, H - 38, "MAX", THERMAL_OSD_WHITE, 4);
    draw_text(frame, W - 96, H - 19, "MIN", THERMAL_OSD_WHITE, 4);
    if (format_temperature(text, sizeof text, hottest, modet, true, true))
        draw_text(frame, W - 64, H - 38, text, THERMAL_OSD_WHITE, 1);
    if (format_temperature(text, sizeof text, coldest, modet, true, true))
        draw_text(frame, W - 64, H - 19, text, THERMAL_OSD_WHITE, 1);
    // Upper-end label at row 47, above the bar's top at 63. The lower one at row 418 sits just
    // below the bar's end at 63 + 352 = 415.
    if (format_temperature(text, sizeof text, hi, modet, true, false))
        draw_text(frame, W - 16 - 8 * int(std::strlen(text)), 47, text, THERMAL_OSD_WHITE, 1);
    if (format_temperature(text, sizeof text, lo, modet, true, false))
        draw_text(frame, W - 16 - 8 * int(std::strlen(text)), 418, text, THERMAL_OSD_WHITE, 1);

    // Reference points with their table.
    int step = 0;
    // Origin and spacing of the reference table for this frame width.
    const int x0 = thermal_image_get_ref_xpos_10point(W, &step);
    for (int n = 0; n < THERMAL_REFERENCE_POINT_COUNT; ++n)
    {
        int px = 0, py = 0;
        // Points that are not set are skipped, along with their table entries.
        if (!thermal_get_10point_position(n, &px, &py))
            continue;
        int RX, RY;
        to_frame(px, py, w, h, W, H, &RX, &RY);
        HI3516AV300_Thermal_draw_cross(frame, RX, RY, 4, 4, THERMAL_OSD_WHITE_CROSS);
        std::snprintf(text, sizeof text, "%d", n);
        // The number goes right of the cross unless it would pass the right edge; then it goes to
        // the left.
        int nx = RX + 10 > W - 8 ? RX - 12 : RX + 10;
        int ny = RY - 6 < 0 ? 2 : RY - 6;
        draw_text(frame, nx, ny, text, THERMAL_OSD_WHITE, 1);
        // Unit codes outside 0-2 have no table text; the crosses and numbers are still drawn.
        if (modet < 0 || modet > 2)
            continue;
        std::snprintf(text, sizeof text, "%d:%6.2f", n, thermal_image_get_temperature(px, py, modet));
        // Five columns per row, step + 80 apart. Points 0-4 go on row H - 38 and later points on
        // row H - 19. Worked at width 640: point 7 is at 60 + 2 x 96 = 252.
        draw_text(frame, x0 + (n % 5) * (step + 80), n < 5 ? H - 38 : H - 19, text, THERMAL_OSD_WHITE, 1);
    }
    return 0;
}

namespace
{
void *osd_thread(int stream)
{
    // The flag stays 0 while running; any non-zero value asks the thread to end, and it answers by
    // storing 2.
    std::atomic<int> &stop = stream == 0 ? gPrimaryOSDThreadStop : gSecondaryOSDThreadStop;
    // Linux takes names of at most 15 characters.
    pthread_setname_np(pthread_self(), stream == 0 ? "thermalOsdPri" : "thermalOsdSec");
    // Each stream reads from its own VPSS group and channel (3 or 4) and sends to its own output
    // group (5 or 6).
    const int in_group = stream == 0 ? 3 : 4, in_chn = stream == 0 ? 3 : 4, out_group = stream == 0 ? 5 : 6;
    LOG_INFO("Entered !!! ");
    for (;;)
    {
        if (stop.load() != 0)
        {
            LOG_INFO("Exited !!! ");
            stop.store(2);
            return nullptr;
        }
        VIDEO_FRAME_INFO_S f;
        HI_S32 ret = HI3516AV300_Thermal_GetFrame_from_VPSS(in_group, in_chn, &f);
        if (ret != HI_SUCCESS)
        {
            if (stream == 0)
                OSD_LOG_LIMITED("Failed to obtain OSD Primary Frame (error code = 0x%x)", unsigned(ret));
            else
                OSD_LOG_LIMITED("Failed to obtain OSD Secondary Frame (error code = 0x%x)", unsigned(ret));
            // A 1 ms pause keeps a failing source from being polled in a tight loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // The OSD and alarm are drawn into the frame before it is sent on. The input frame is
        // released only after the send.
        HI3516AV300_Thermal_display_osd(&f, stream);
        HI3516AV300_Thermal_display_alarm(&f, stream);
        HI3516AV300_Thermal_SendFrame_to_VPSS(out_group, &f);
        HI3516AV300_Thermal_ReleaseFrame(in_group, in_chn, &f);
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
}

int draw_bitmap(VIDEO_FRAME_INFO_S *frame, const THERMAL_GLYPH &g, int x, int y)
{
    if (!frame || !g.luma || g.width <= 0)
        return -1;
    Plane p = plane_of(frame);
    // Even positions keep the bitmap aligned to chroma blocks.
    x &= ~1;
    y &= ~1;
    for (int r = 0; r < g.height; ++r)
    {
        int fy = y + r;
        if (fy < 0 || fy >= p.height)
            continue;
        for (int c = 0; c < g.width; ++c)
        {
            int fx = x + c;
            if (fx < 0 || fx >= p.width)
                continue;
            uint8_t l = g.luma[size_t(r) * size_t(g.width) + size_t(c)];
            // Zero luma, which load_bmp gives black pixels, is transparent.
            if (l == 0)
                continue; // transparent
            // Luma is capped at 235, the top of video range.
            p.luma[size_t(fy) * size_t(p.stride) + size_t(fx)] = std::min<uint8_t>(l, 235);
            if (!(r & 1) && !(c & 1) && fx + 1 < p.width)
            {
                const uint8_t *gc = &g.chroma[size_t(r / 2) * size_t(g.width) + size_t(c)];
                uint8_t *fc = &p.chroma[size_t(fy / 2) * size_t(p.stride) + size_t(fx)];
                // Zero chroma from black or unloaded pixels is replaced by neutral 128.
                fc[0] = gc[0] ? gc[0] : 128;
                fc[1] = gc[1] ? gc[1] : 128;
            }
        }
    }
    return 0;
}
} // namespace

void *HI3516AV300_Thermal_OSD_thread_function_primary(void *)
{
    return osd_thread(0);
}

void *HI3516AV300_Thermal_OSD_thread_function_secondary(void *)
{
    return osd_thread(1);
}

int thermal_osd_draw_icon(VIDEO_FRAME_INFO_S *frame, int x, int y)
{
    if (!frame || !g_store)
        return -1;
    int W = int(frame->stVFrame.u32Width);
    // Icon size follows the frame width: 640 or less uses icon 0, up to 1280 icon 1, wider frames
    // icon 2.
    int i = W <= 640 ? 0 : W <= 1280 ? 1 : 2;
    return draw_bitmap(frame, g_store->icon[i].g, x, y);
}

int thermal_osd_draw_logo(VIDEO_FRAME_INFO_S *frame, int x, int y)
{
    if (!frame || !g_store)
        return -1;
    return draw_bitmap(frame, g_store->logo.g, x, y);
}
