// thermal_palettes: writes the colour and grey pictures of one synthetic
// thermal frame for every palette as PNG files, plus an overview of the
// palette ramps, so that the palettes can be looked at.
//
//   thermal_palettes [OUTDIR] [SECONDS]
//
// OUTDIR defaults to ./thermal_palettes; SECONDS is the scene time of the
// frame (default 2.0). Files: palette_NN_<name>_colour.png,
// palette_NN_<name>_grey.png and palettes.png (hottest entry at the top).
#include "platform/sensors/sim_thermal_scene.h"
#include "thermal/thermal_api.h"
#include "initval.h"
#include "thermal/thermal_image.h"
#include "crc32.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Each PNG chunk's CRC covers its four type bytes and its data, never the length field; chunk()
// passes exactly that span.
uint32_t crc32(const uint8_t *p, size_t n) { return CRC32_Update(p, n); }

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Chunk layout: big-endian data length, type, data, CRC. start is taken after the length is
// written, so the CRC excludes it; IEND with empty data gets length 0.
void chunk(std::vector<uint8_t> &png, const char *type, const std::vector<uint8_t> &data)
{
    put32(png, uint32_t(data.size()));
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, crc32(png.data() + start, png.size() - start));
}

// A zlib stream of stored (uncompressed) deflate blocks: every PNG reader
// takes it, and it needs no compression library.
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t> &raw)
{
    // 0x78 0x01 is a zlib header for deflate with a 32K window and no preset dictionary; 0x7801 =
    // 30721 = 31 x 991, which satisfies the header's divisible-by-31 check.
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t pos = 0;
    // do-while so that empty input still yields one final stored block of length 0. Each block is
    // a BFINAL byte (type 00), LEN little-endian, then its ones' complement NLEN. For example,
    // 150000 bytes become blocks of 65535, 65535 and 18930, and only the last has BFINAL set.
    do
    {
        size_t n = raw.size() - pos < 65535 ? raw.size() - pos : 65535;
        bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(uint8_t(n));
        z.push_back(uint8_t(n >> 8));
        z.push_back(uint8_t(~n));
        z.push_back(uint8_t(~n >> 8));
        z.insert(z.end(), raw.begin() + long(pos), raw.begin() + long(pos + n));
        pos += n;
    } while (pos < raw.size());
    // Adler-32 of the uncompressed bytes, modulo 65521, appended big-endian as the zlib trailer.
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw)
    {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);
    return z;
}

// channels 1 (grey) or 3 (RGB), rows of width x channels bytes.
bool write_png(const std::string &path, int width, int height, int channels,
               const std::vector<uint8_t> &pixels)
{
    std::vector<uint8_t> raw;
    // Each row gains one leading filter byte: a 256 x 192 RGB image needs 192 x (768 + 1) = 147648
    // bytes.
    raw.reserve(size_t(height) * (size_t(width) * channels + 1));
    for (int y = 0; y < height; ++y)
    {
        raw.push_back(0); // filter: none
        const uint8_t *row = pixels.data() + size_t(y) * width * channels;
        raw.insert(raw.end(), row, row + size_t(width) * channels);
    }
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    put32(ihdr, uint32_t(width));
    put32(ihdr, uint32_t(height));
    // Bit depth 8, colour type 2 (RGB) or 0 (grey), then compression, filter and interlace all 0.
    ihdr.insert(ihdr.end(), {8, uint8_t(channels == 3 ? 2 : 0), 0, 0, 0});
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", zlib_stored(raw));
    chunk(png, "IEND", {});
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // The fclose result is checked as well, so an error while flushing buffered data also reports
    // failure.
    return std::fclose(f) == 0 && ok;
}

uint8_t clamp8(double v)
{
    // Adding 0.5 before truncation rounds to the nearest integer; out-of-range values saturate at
    // 0 or 255.
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v + 0.5);
}

void yuv_to_rgb(int y, int u, int v, uint8_t *rgb)
{
    // BT.601 studio-range conversion: luma is offset by 16 and scaled by 1.164, chroma is centred
    // on 128.
    double c = 1.164 * (y - 16), d = u - 128, e = v - 128;
    rgb[0] = clamp8(c + 1.596 * e);
    rgb[1] = clamp8(c - 0.392 * d - 0.813 * e);
    rgb[2] = clamp8(c + 2.017 * d);
}

std::vector<uint8_t> nv21_to_rgb(const uint8_t *nv21, int w, int h)
{
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    // NV21 stores the full Y plane, then interleaved V,U pairs at half resolution, so each 2 x 2
    // block shares one pair. Pixel (5, 3) reads chroma row 1 at byte offset 4, with V at vu[0] and
    // U at vu[1].
    const uint8_t *chroma = nv21 + size_t(w) * h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            const uint8_t *vu = chroma + size_t(y / 2) * w + (x & ~1);
            yuv_to_rgb(nv21[size_t(y) * w + x], vu[1], vu[0], &rgb[(size_t(y) * w + x) * 3]);
        }
    return rgb;
}
} // namespace

int main(int argc, char **argv)
{
    std::string outdir = argc > 1 ? argv[1] : "thermal_palettes";
    double t = argc > 2 ? std::atof(argv[2]) : 2.0;
    if (mkdir(outdir.c_str(), 0755) != 0 && errno != EEXIST)
    {
        std::perror(outdir.c_str());
        return 1;
    }

    // A 256 x 192 frame of the simulated scene as the default model's core
    // delivers it with TLinear output on: linear raw values, kelvin x 100.
    gInitVal.NET_THERMAL_TLINEAR_ENABLE = 1;
    const int w = 256, h = 192;
    std::vector<uint16_t> raw(size_t(w) * h);
    SIMTHERM_RenderKelvinScaled(t, w, h, 100, raw.data());

    std::vector<uint16_t> temp(size_t(w) * h);
    // NV21 buffers: 256 x 192 = 49152 luma bytes plus 24576 chroma bytes, 73728 in all.
    std::vector<uint8_t> colour(size_t(w) * h * 3 / 2), grey(size_t(w) * h * 3 / 2);
    int failures = 0;
    for (int code = 0; code < THERMAL_PALETTE_COUNT; ++code)
    {
        // The palette is chosen by setting the global record's colour bar field before each
        // conversion.
        gInitVal.NET_THERMAL_COLORBAR = uint8_t(code);
        THERMAL_FRAME frame{};
        frame.temperature = temp.data();
        frame.width = w;
        frame.height = h;
        THERMAL_IMAGE ci{colour.data(), 0, w, h}, gi{grey.data(), 0, w, h};
        if (thermal_image_convert_raw2temperature2yuv(reinterpret_cast<const int16_t *>(raw.data()), &frame,
                                                      &ci, &gi) != 0)
        {
            std::fprintf(stderr, "conversion failed for palette %d\n", code);
            return 1;
        }
        char base[128];
        std::snprintf(base, sizeof base, "%s/palette_%02d_%s", outdir.c_str(), code,
                      thermal_image_color_bar_name(code));
        std::string cpath = std::string(base) + "_colour.png", gpath = std::string(base) + "_grey.png";
        // The grey picture is written from the luma plane alone, the first w x h bytes of its NV21
        // buffer.
        std::vector<uint8_t> luma(grey.begin(), grey.begin() + long(w) * h);
        bool ok =
            write_png(cpath, w, h, 3, nv21_to_rgb(colour.data(), w, h)) && write_png(gpath, w, h, 1, luma);
        std::printf("%s\n%s\n", cpath.c_str(), gpath.c_str());
        // Every palette is converted from the same raw frame, so the extremes are printed once.
        if (code == 0)
            std::printf("frame: hottest %.2f C at (%d, %d), coldest %.2f C at (%d, %d)\n",
                        thermal_util_convert_to_celsius(frame.hottest), frame.hottest_x, frame.hottest_y,
                        thermal_util_convert_to_celsius(frame.coldest), frame.coldest_x, frame.coldest_y);
        // A failed write is counted, but the loop goes on so that the other palettes are still
        // written; the exit status becomes 1.
        if (!ok)
        {
            std::perror(base);
            ++failures;
        }
    }

    // Overview: one 24-pixel column per palette, entry 0 (hottest) on top.
    const int col = 24, gap = 4, ow = THERMAL_PALETTE_COUNT * (col + gap) - gap, oh = 256;
    // Starts all white, so the 4-pixel gaps stay white; the width is palette count x 28 - 4.
    std::vector<uint8_t> over(size_t(ow) * oh * 3, 255);
    for (int code = 0; code < THERMAL_PALETTE_COUNT; ++code)
        for (int i = 0; i < 256; ++i)
        {
            // Table entries are read in Y, U, V order, and entry i fills row i, so entry 0 is the
            // top row.
            const uint8_t *e = gThermalColorBarTable[code][i];
            uint8_t rgb[3];
            yuv_to_rgb(e[0], e[1], e[2], rgb);
            for (int x = 0; x < col; ++x)
                std::memcpy(&over[(size_t(i) * ow + code * (col + gap) + x) * 3], rgb, 3);
        }
    std::string opath = outdir + "/palettes.png";
    if (!write_png(opath, ow, oh, 3, over))
    {
        std::perror(opath.c_str());
        ++failures;
    }
    std::printf("%s\n", opath.c_str());
    return failures ? 1 : 0;
}
