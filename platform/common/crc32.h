// CRC-32 (the IEEE polynomial, as zlib and PNG compute it), shared by the
// settings journal and the PNG writer of the tools.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// The CRC of n bytes at p, continuing from crc (0 to start).
inline uint32_t CRC32_Update(const uint8_t *p, size_t n, uint32_t crc = 0)
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < n; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
