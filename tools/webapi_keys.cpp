// webapi_keys: lists the keys that SetParam writes, one a line:
//
//   NAME int OFFSET SIZE LOWEST HIGHEST   an integer field and the values it takes
//   NAME KIND OFFSET SIZE                 ipv4, real, text, bytes (hexadecimal) or digits
//   NAME command                          a key with a conversion or an action of its own
//
// OFFSET is the field's place in the settings record.
//
// LOWEST and HIGHEST are the limits of the field's width narrowed by its load
// check (with the factory defaults of the model of no MAC address).
#include "initval.h"
#include "initval_fields.h"
#include "webapi.h"
#include "webapi_write.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
bool IsCommand(const char *name)
{
    for (size_t i = 0; i < WEBAPI_CommandCount(); ++i)
        if (!std::strcmp(name, WEBAPI_CommandName(i)))
            return true;
    return false;
}

// Lowest and highest value of the field's width that its load check keeps.
void Limits(const INI_FIELD &f, int64_t *lo, int64_t *hi)
{
    int64_t wmin = 0, wmax = 0;
    switch (f.kind)
    {
    case INI_K_U8: wmax = 0xFF; break;
    case INI_K_U16: wmax = 0xFFFF; break;
    case INI_K_U32: wmax = 0xFFFFFFFFll; break;
    case INI_K_I16: wmin = -32768, wmax = 32767; break;
    default: wmin = INT32_MIN, wmax = INT32_MAX; break;
    }
    std::vector<int64_t> cand = {wmin, wmax, 0, 1, 1024, 1025};
    for (const INI_CHECK &c : f.check)
        for (int64_t x : {c.a, c.b, c.c})
            for (int64_t d : {-1, 0, 1})
                cand.push_back(x + d);
    *lo = wmax, *hi = wmin;
    for (int64_t v : cand)
        if (v >= wmin && v <= wmax && INI_CheckedValue(f, v, &gDefaultVal) == v)
            *lo = std::min(*lo, v), *hi = std::max(*hi, v);
}
} // namespace

int main()
{
    for (size_t i = 0; i < WEBAPI_KeyCount(); ++i)
    {
        const WEBAPI_KEY &k = WEBAPI_KeyAt(i);
        if (!k.write)
            continue;
        if (IsCommand(k.name))
        {
            std::printf("%s command\n", k.name);
            continue;
        }
        INI_FIELD f;
        const INI_FIELD *known = INI_FindField(k.name);
        if (known && static_cast<int32_t>(known->offset) == k.offset)
            f = *known;
        else
            f.offset = static_cast<uint32_t>(k.offset), f.size = k.size, f.kind = static_cast<INI_KIND>(k.kind);
        const char *kind = f.kind == INI_K_IPV4     ? "ipv4"
                           : f.kind == INI_K_DOUBLE ? "real"
                           : f.kind == INI_K_TEXT   ? "text"
                           : f.kind == INI_K_BYTES  ? "bytes"
                           : f.kind == INI_K_DIGITS ? "digits"
                                                    : "int";
        std::printf("%s %s %u %u", k.name, kind, f.offset, f.size);
        if (!std::strcmp(kind, "int"))
        {
            int64_t lo, hi;
            Limits(f, &lo, &hi);
            std::printf(" %lld %lld", static_cast<long long>(lo), static_cast<long long>(hi));
        }
        std::printf("\n");
    }
    return 0;
}
