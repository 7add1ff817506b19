// Test assets of the on-screen display: the glyph, logo and icon BMP files
// that a device carries under /home/zvr/assets, drawn from a built-in 5 x 7
// pixel font (white strokes on black, which the OSD treats as transparent).
// Used by the thermal_osd_assets tool and by the tests.
#pragma once
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace osd_assets
{
// One byte per channel; write_bmp stores the channels in the file as b, g, r.
struct Rgb
{
    uint8_t r, g, b;
};

// A picture of width x height, row 0 at the top.
struct Picture
{
    int width, height;
    // Row-major with width * height entries, all black at first.
    std::vector<Rgb> px;
    Picture(int w, int h) : width(w), height(h), px(size_t(w) * size_t(h), Rgb{0, 0, 0}) {}
    // There is no range check, so callers must keep x in [0, width) and y in [0, height).
    Rgb &at(int x, int y) { return px[size_t(y) * size_t(width) + size_t(x)]; }
};

// Writes a 24-bit uncompressed BMP, bottom-up (the usual form) or top-down
// (negative height). True on success.
inline bool write_bmp(const std::string &path, const Picture &p, bool top_down = false)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // Each BMP row is padded to a multiple of 4 bytes. Width 5 gives 15 bytes, and (15 + 3) / 4 *
    // 4 = 16.
    const uint32_t row = (uint32_t(p.width) * 3 + 3) / 4 * 4;
    const uint32_t data = row * uint32_t(p.height);
    // The 54 bytes are a 14-byte file header followed by a 40-byte info header. Fields not set
    // below stay zero, which means no compression.
    uint8_t h[54] = {'B', 'M'};
    auto put32 = [&h](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            h[at + i] = uint8_t(v >> (8 * i));
    };
    // The offsets are 2 for the file size, 10 for the pixel data offset, 14 for the info header
    // size, 18 and 22 for width and height, 26 for planes, 28 for bits per pixel and 34 for the
    // image size.
    put32(2, 54 + data);
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(p.width));
    // A top-down file stores the height negated in two's complement, so a height of 20 is written
    // as 0xFFFFFFEC.
    put32(22, top_down ? uint32_t(-p.height) : uint32_t(p.height));
    h[26] = 1;
    h[28] = 24;
    put32(34, data);
    bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h;
    std::vector<uint8_t> line(row, 0);
    for (int i = 0; ok && i < p.height; ++i)
    {
        // A bottom-up file is written last picture row first.
        int y = top_down ? i : p.height - 1 - i;
        for (int x = 0; x < p.width; ++x)
        {
            const Rgb &c = p.px[size_t(y) * size_t(p.width) + size_t(x)];
            line[size_t(x) * 3] = c.b;
            line[size_t(x) * 3 + 1] = c.g;
            line[size_t(x) * 3 + 2] = c.r;
        }
        // The padding bytes past width * 3 are never overwritten, so they stay zero in every row.
        ok = std::fwrite(line.data(), 1, row, f) == row;
    }
    // The file is closed even after a failed write, and the result is true only if both the writes
    // and the close succeed.
    return std::fclose(f) == 0 && ok;
}

// 5 x 7 glyphs of the OSD's characters ('*' is the degree sign).
inline const char *const *font5x7(char c)
{
    // Each row is a string of five '0' or '1' characters, with the leftmost character being the
    // leftmost pixel.
    struct Entry
    {
        char c;
        const char *rows[7];
    };
    static const Entry kFont[] = {
        {'0', {"01110", "10001", "10011", "10101", "11001", "10001", "01110"}},
        {'1', {"00100", "01100", "00100", "00100", "00100", "00100", "01110"}},
        {'2', {"01110", "10001", "00001", "00010", "00100", "01000", "11111"}},
        {'3', {"11111", "00010", "00100", "00010", "00001", "10001", "01110"}},
        {'4', {"00010", "00110", "01010", "10010", "11111", "00010", "00010"}},
        {'5', {"11111", "10000", "11110", "00001", "00001", "10001", "01110"}},
        {'6', {"00110", "01000", "10000", "11110", "10001", "10001", "01110"}},
        {'7', {"11111", "00001", "00010", "00100", "01000", "01000", "01000"}},
        {'8', {"01110", "10001", "10001", "01110", "10001", "10001", "01110"}},
        {'9', {"01110", "10001", "10001", "01111", "00001", "00010", "01100"}},
        {'.', {"00000", "00000", "00000", "00000", "00000", "01100", "01100"}},
        {'*', {"01100", "10010", "10010", "01100", "00000", "00000", "00000"}},
        {'C', {"01110", "10001", "10000", "10000", "10000", "10001", "01110"}},
        {'F', {"11111", "10000", "10000", "11110", "10000", "10000", "10000"}},
        {'K', {"10001", "10010", "10100", "11000", "10100", "10010", "10001"}},
        {'+', {"00000", "00100", "00100", "11111", "00100", "00100", "00000"}},
        {'-', {"00000", "00000", "00000", "11111", "00000", "00000", "00000"}},
        {':', {"00000", "01100", "01100", "00000", "01100", "01100", "00000"}},
        {'A', {"01110", "10001", "10001", "11111", "10001", "10001", "10001"}},
        {'M', {"10001", "11011", "10101", "10101", "10001", "10001", "10001"}},
        {'X', {"10001", "10001", "01010", "00100", "01010", "10001", "10001"}},
        {'N', {"10001", "10001", "11001", "10101", "10011", "10001", "10001"}},
        {'I', {"01110", "00100", "00100", "00100", "00100", "00100", "01110"}},
        {'V', {"10001", "10001", "10001", "10001", "10001", "01010", "00100"}},
        {'L', {"10000", "10000", "10000", "10000", "10000", "10000", "11111"}},
        {'R', {"11110", "10001", "10001", "11110", "10100", "10010", "10001"}},
        {'Z', {"11111", "00001", "00010", "00100", "01000", "10000", "11111"}},
    };
    // A linear, case-sensitive search. Characters not in the table, lowercase letters included,
    // give nullptr.
    for (const auto &e : kFont)
        if (e.c == c)
            return e.rows;
    return nullptr;
}

// A text drawn into a cell of width x height, each font pixel sx x sy,
// centred; characters one font column apart.
inline Picture render(const std::string &text, int width, int height, Rgb ink = {255, 255, 255})
{
    Picture p(width, height);
    const int n = int(text.size());
    // Counts the font columns, including the one-column gaps. For "12", that is 2 * 5 + 1 = 11;
    // empty text gives -1, the scale clamps to 1 and nothing is drawn.
    const int cols = n * 5 + (n - 1);
    // For a digit in a 12 x 20 cell, sx = (12 - 2) / 5 = 2 and sy = (20 - 1) / 7 = 2, which leaves
    // x0 = 1 and y0 = 3. When the cell is too small, the scale clamps to 1 and the text is clipped
    // by the bounds test below.
    int sx = (width - 2) / cols, sy = (height - 1) / 7;
    if (sx < 1)
        sx = 1;
    if (sy < 1)
        sy = 1;
    const int x0 = (width - cols * sx) / 2, y0 = (height - 7 * sy) / 2;
    for (int i = 0; i < n; ++i)
    {
        const char *const *rows = font5x7(text[size_t(i)]);
        // An unknown character draws nothing but still takes up its six columns.
        if (!rows)
            continue;
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c)
                if (rows[r][c] == '1')
                    for (int dy = 0; dy < sy; ++dy)
                        for (int dx = 0; dx < sx; ++dx)
                        {
                            // Each character advances 6 font columns: 5 for the glyph and 1 for
                            // the gap.
                            int x = x0 + (i * 6 + c) * sx + dx, y = y0 + r * sy + dy;
                            if (x >= 0 && x < width && y >= 0 && y < height)
                                p.at(x, y) = ink;
                        }
    }
    return p;
}

// A standing figure: round head and body in orange.
inline Picture human_icon(int width, int height)
{
    Picture p(width, height);
    const Rgb ink{255, 128, 0};
    // The head radius is a quarter of the width, with its centre one pixel below a radius from the
    // top. Width 16 gives hr 4 and hy 5.
    const double cx = width / 2.0, hr = width / 4.0, hy = hr + 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            // Each pixel is tested at its centre, hence the + 0.5.
            double dx = x + 0.5 - cx, dy = y + 0.5 - hy;
            bool head = dx * dx + dy * dy <= hr * hr;
            // The body starts more than one pixel below the head, stops before the last row, and
            // is narrower than two thirds of the width.
            bool body = y > hy + hr + 1 && y < height - 1 && std::abs(dx) < width / 3.0;
            if (head || body)
                p.at(x, y) = ink;
        }
    return p;
}

// Creates every prefix that ends before a '/' and then the full path. Starting at 1 skips the
// empty prefix of an absolute path, and an existing directory (EEXIST) is accepted.
inline bool make_dirs(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
        {
            std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    return true;
}

// Writes every file the OSD loads into `dir` (the assets folder). Returns the
// number of files written, -1 on the first failure.
inline int write_all(const std::string &dir, bool top_down = false)
{
    int count = 0;
    auto put = [&](const std::string &rel, const Picture &p) {
        std::string path = dir + "/" + rel;
        // The path always contains the '/' added above, so rfind finds one and the parent folder
        // is created before the file is written.
        if (!make_dirs(path.substr(0, path.rfind('/'))) || !write_bmp(path, p, top_down))
            return false;
        ++count;
        return true;
    };
    struct Set
    {
        const char *folder, *digit, *suffix;
        int w, h;
        // Each set gives its folder, the digit prefix, the name suffix and the cell size. For
        // example, big4 digit 7 becomes bmp_font/big4/o_7_big4.bmp at 32 x 60.
        bool words; // the dual set has all letters
    };
    const Set sets[] = {{"single", "big_", "", 12, 20, false},
                        {"dual", "o_", "", 8, 15, true},
                        {"big", "o_", "_big", 16, 30, false},
                        {"big4", "o_", "_big4", 32, 60, false}};
    for (const Set &s : sets)
    {
        for (int d = 0; d < 10; ++d)
            if (!put(std::string("bmp_font/") + s.folder + "/" + s.digit + std::to_string(d) + s.suffix + ".bmp",
                     render(std::to_string(d), s.w, s.h)))
                return -1;
        std::vector<std::pair<std::string, std::string>> symbols;
        // The single set uses big_ names, the dual set adds letters and the colon, and big and
        // big4 share the six o_ symbols.
        if (std::string(s.folder) == "single")
            symbols = {{"big_dot", "."}, {"big_temp", "*"}, {"big_c", "C"},    {"big_f", "F"},
                       {"big_k", "K"},   {"big_plus", "+"}, {"big_minus", "-"}};
        else if (s.words)
            symbols = {{"w_period", "."}, {"w_c", "C"}, {"w_f", "F"}, {"w_k", "K"}, {"w_plus", "+"},
                       {"w_minus", "-"},  {"w_colon", ":"}, {"w_a", "A"}, {"w_m", "M"}, {"w_x", "X"},
                       {"w_n", "N"},      {"w_i", "I"}, {"w_v", "V"}, {"w_l", "L"}, {"w_r", "R"}};
        else
            symbols = {{"o_period", "."}, {"o_c", "C"}, {"o_f", "F"}, {"o_k", "K"}, {"o_minus", "-"}, {"o_colon", ":"}};
        for (const auto &[name, ch] : symbols)
            if (!put(std::string("bmp_font/") + s.folder + "/" + name + s.suffix + ".bmp", render(ch, s.w, s.h)))
                return -1;
    }
    // The MAX and MIN labels get cells wide enough for three glyphs.
    if (!put("bmp_font/dual/max.bmp", render("MAX", 32, 15)) || !put("bmp_font/dual/min.bmp", render("MIN", 32, 15)) ||
        !put("bmp_font/big/max_big.bmp", render("MAX", 64, 30)) ||
        !put("bmp_font/big/min_big.bmp", render("MIN", 64, 30)))
        return -1;
    if (!put("logo/zvr_logo.bmp", render("ZVR", 64, 24, Rgb{255, 160, 0})))
        return -1;
    const int icon[3][2] = {{16, 32}, {24, 48}, {32, 64}};
    for (int i = 0; i < 3; ++i)
        if (!put("logo/human_icon" + std::to_string(i) + ".bmp", human_icon(icon[i][0], icon[i][1])))
            return -1;
    // On full success, this returns 82: 17 + 25 + 16 + 16 from the four sets, 4 labels, 1 logo and
    // 3 icons.
    return count;
}
} // namespace osd_assets
