// The three settings records and their static factory defaults.
#include "initval.h"

#include "initval_fields.h"

#include <array>
#include <cstring>

INIT_VAL gInitVal;
INIT_VAL gDefaultVal;
INIT_VAL gSetupVal;

namespace
{
// Runs during static initialization: fills gDefaultVal first, because gInitVal and gSetupVal are
// both copied from it.
struct DefaultsAtStart
{
    DefaultsAtStart()
    {
        INI_BuildStaticDefaults(&gDefaultVal);
        std::memcpy(&gInitVal, &gDefaultVal, sizeof gInitVal);
        std::memcpy(&gSetupVal, &gDefaultVal, sizeof gSetupVal);
    }
} defaults_at_start;

// The set indices are record offsets, and the block starts at 4808. For example, set(4824, 128)
// writes b[16], which is cam_saturation. Bytes that are never set stay 0.
std::array<uint8_t, INI_IMAGE_SETTINGS_SIZE> build_image_defaults()
{
    std::array<uint8_t, INI_IMAGE_SETTINGS_SIZE> b{};
    auto set = [&b](int off, uint8_t v) { b[off - 4808] = v; };
    set(4813, 30);
    set(4814, 7);
    set(4820, 1);
    for (int o = 4824; o <= 4827; ++o)
        set(o, 128);
    set(4836, 60);
    set(4840, 30);
    set(4925, 105);
    set(4928, 11);
    set(4929, 5);
    set(4934, 1);
    set(4935, 1);
    set(4937, 4);
    set(4938, 3);
    set(4950, 50);
    set(5060, 1);
    set(5065, 7);
    set(5066, 40);
    set(5067, 5);
    set(5068, 4);
    set(5069, 8);
    set(5072, 4);
    set(5073, 8);
    set(5076, 4);
    set(5077, 8);
    set(5080, 4);
    set(5081, 8);
    set(5084, 15);
    set(5088, 15);
    set(5092, 15);
    set(5096, 15);
    // Sets the first four bytes of each 8-byte cam_exposure row to 128. The last write is 5100 +
    // 24 + 3 = 5127, which is b[319].
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            set(5100 + 8 * j + i, 128);
    return b;
}
} // namespace

const uint8_t *INI_ImageSettingsDefaults()
{
    // Built once, on the first call; the returned pointer stays valid for the rest of the program.
    static const std::array<uint8_t, INI_IMAGE_SETTINGS_SIZE> block = build_image_defaults();
    return block.data();
}

// Pages sit back to back in offset order, and the record page (10) lies before the camera page
// (8): 3968 + 832 = 4800.
INI_PAGE_AREA INI_PageArea(int page)
{
    switch (page)
    {
    case INI_PAGE_HEADER: return {0, 4};
    case INI_PAGE_SYSTEM: return {4, 276};
    case INI_PAGE_VIDEO: return {280, 200};
    case INI_PAGE_AUDIO: return {480, 40};
    case INI_PAGE_NETWORK: return {520, 1260};
    case INI_PAGE_SERIAL: return {1780, 1072};
    case INI_EVENT: return {2852, 1076};
    case INI_PAGE_DISPLAY: return {3928, 40};
    case INI_PAGE_RECORD: return {3968, 832};
    case INI_PAGE_CAMERA: return {4800, 1024};
    case INI_PTZ: return {5824, 20500};
    case INI_PAGE_ETC: return {26324, 10564};
    case INI_THERMAL: return {36888, 320};
    default: return {0, 0};
    }
}

void INI_BuildStaticDefaults(INIT_VAL *rec)
{
    // Zeroing first leaves gaps and fields with no default at 0, and ends every text with a NUL.
    std::memset(rec, 0, sizeof *rec);
    auto *base = reinterpret_cast<uint8_t *>(rec);
    for (const INI_FIELD &f : INI_Fields())
    {
        uint8_t *p = base + f.offset;
        switch (f.kind)
        {
        case INI_K_DOUBLE: std::memcpy(p, &f.def_dbl, sizeof f.def_dbl); break;
        case INI_K_TEXT:
        case INI_K_BYTES:
        case INI_K_DIGITS:
        case INI_K_MAC:
            if (f.def_bytes.empty())
                break;
            // A text copies at most size - 1 bytes, so its last byte stays NUL. Other kinds repeat
            // the pattern across the field: a 2-byte default in a 6-byte field gives b0 b1 b0 b1
            // b0 b1.
            if (f.kind == INI_K_TEXT)
                std::memcpy(p, f.def_bytes.data(), std::min<size_t>(f.def_bytes.size(), f.size - 1));
            else
                for (uint32_t i = 0; i < f.size; ++i)
                    p[i] = static_cast<uint8_t>(f.def_bytes[i % f.def_bytes.size()]);
            break;
        // Every other kind is stored through INI_SetInt with def_int.
        default: INI_SetInt(rec, f, f.def_int); break;
        }
    }
}
