// libFuzzer target for the USB thermal module's frame conversion: the bytes
// are one frame as the module's driver hands it over (picture rows, then the
// four parameter lines with the calibration block), for each module width and
// both measuring ranges; the table build and the conversion must stay inside
// their buffers and report counts outside the table.
#include "kmodule_thermometry.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const int widths[] = {256, 384, 640, 240, 100};
    const int width = widths[data[0] % 5];
    const int range = (data[0] & 0x80) ? 400 : 120;
    const int height = 4 + 4; // four picture rows, four parameter lines
    std::vector<uint16_t> frame(size_t(width) * height, 0);
    std::memcpy(frame.data(), data + 1, std::min(size - 1, frame.size() * 2));
    std::vector<float> table(KMOD_TABLE_SIZE);
    float fpa = 20.0f, corr = 0, refl = 0, air = 0, hum = 0, emis = 0, dist = 0;
    const uint16_t *lines = frame.data() + size_t(width) * (height - 4);
    thermometryT4Line(width, height, table.data(), lines, &fpa, &corr, &refl, &air, &hum, &emis, &dist,
                      KMOD_LENS_CODE, 0.0f, range);
    std::vector<float> out(KMOD_HEADER_VALUES + size_t(width) * (height - 4));
    int rc = thermometrySearch(width, height, table.data(), frame.data(), out.data(), range, 4);
    bool outside = false;
    for (size_t i = 0; i < size_t(width) * (height - 4); ++i)
        outside |= frame[i] >= KMOD_TABLE_SIZE;
    for (int off : {KMOD_L_POINT1_RAW, KMOD_L_POINT2_RAW, KMOD_L_POINT3_RAW, KMOD_L_POINT4_RAW, KMOD_L_POINT5_RAW,
                    KMOD_L_POINT6_RAW})
        outside |= lines[off] >= KMOD_TABLE_SIZE;
    if ((rc != 0) != outside)
        __builtin_trap();
    // The record of the reported points: refused exactly when a point's count is outside the table.
    bool point_outside = false;
    for (int off : {KMOD_L_POINT1_RAW, KMOD_L_POINT2_RAW, KMOD_L_POINT3_RAW, KMOD_L_POINT4_RAW, KMOD_L_POINT5_RAW,
                    KMOD_L_POINT6_RAW})
        point_outside |= lines[off] >= KMOD_TABLE_SIZE;
    KMOD_CMM_RECORD rec{};
    if ((thermometrySearchCMM(width, height, table.data(), lines, &rec) != 0) != point_outside)
        __builtin_trap();
    return 0;
}
