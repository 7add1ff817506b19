// libFuzzer target for the reply parsers of the serial camera modules (VISCA
// block camera and HVR ICD thermal core): any byte string is parsed as one
// reply of each protocol, and as the stream of packets a transport would cut.
#include "ctrl_reply.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VISCA_REPLY v;
    if (VISCA_parse_reply(data, size, &v) == 0)
    {
        // The data must lie inside the packet, before its terminator.
        if (v.data < data || v.data + v.data_len > data + size - 1)
            __builtin_trap();
        if (v.data_len >= 4)
            (void)VISCA_nibbles_to_u16(v.data);
    }
    HVR_ICD_REPLY h;
    if (HVR_ICD_parse_reply(data, size, &h) == 0 && HVR_ICD_checksum(data) != data[12])
        __builtin_trap();
    // Packets as the transports cut them: VISCA at each 0xFF, HVR ICD where a reply ends.
    size_t start = 0;
    for (size_t i = 0; i < size; ++i)
    {
        if (data[i] == 0xFF)
        {
            (void)VISCA_parse_reply(data + start, i + 1 - start, &v);
            start = i + 1;
        }
    }
    start = 0;
    for (size_t i = 0; i < size; ++i)
        if (HVR_ICD_reply_ends(data + start, i + 1 - start))
        {
            (void)HVR_ICD_parse_reply(data + start, i + 1 - start, &h);
            start = i + 1;
        }
    return 0;
}
