// Small helpers over the settings record for the event side.
#pragma once
#include "initval.h"

#include <cstddef>
#include <cstring>
#include <string>

// A text field of the record; the copy stops at the terminator or the field's end.
template <size_t N> inline std::string FieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// Action bits of sensor i (0-7) of a peer: the bytes from EVT_REMOTESENSOR_1 on
// (keys exist for sensors 1-4; sensors 5-8 use the four bytes after them).
inline uint8_t RemoteSensorActions(int i)
{
    static_assert(offsetof(INIT_VAL, EVT_REMOTESENSOR) == 3368);
    if (i < 0 || i > 7)
        return 0;
    return reinterpret_cast<const uint8_t *>(&gInitVal)[offsetof(INIT_VAL, EVT_REMOTESENSOR) + (size_t)i];
}
