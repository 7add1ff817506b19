// libFuzzer target: the value parsers of SetParam. The first byte of the input
// picks a parser (and for plain fields a field of the record), the rest is the
// value text. A parser either refuses and leaves the record as it was, or
// changes the bytes of its own field only.
#include "ini_file.h"
#include "webapi_values.h"
#include "utf8_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

int checkNeedReinit() { return 0; } // the settings module links in with the field table
int SysFactoryReset(int mode) { return INI_FactoryReset(mode); } // start-up's reset, without a reboot

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static INIT_VAL rec, before, def;
    std::memset(&def, 0, sizeof def);
    std::string value(reinterpret_cast<const char *>(data + 2), size - 2);
    value = value.c_str(); // values reach the parsers as C strings
    const auto &fields = INI_Fields();
    switch (data[0] % 6)
    {
    case 0: {
        const INI_FIELD &f = fields[data[1] * 7 % fields.size()];
        std::memset(&rec, 0x5a, sizeof rec);
        before = rec;
        const char *why = nullptr;
        int rc = WEBAPI_ParseFieldValue(&rec, f, value.c_str(), &def, &why, 273.15);
        const uint8_t *a = reinterpret_cast<const uint8_t *>(&rec), *b = reinterpret_cast<const uint8_t *>(&before);
        for (size_t i = 0; i < sizeof rec; ++i)
            if (a[i] != b[i] && (rc != 0 || i < f.offset || i >= f.offset + f.size))
                std::abort();
        if (rc != 0 && !why)
            std::abort();
        if (rc == 0 && f.kind == INI_K_TEXT && a[f.offset + f.size - 1] != 0)
            std::abort(); // a stored text is always terminated
        break;
    }
    case 1: {
        uint8_t table[WEBAPI_FILTER_SIZE + 1];
        table[WEBAPI_FILTER_SIZE] = 0xee;
        WEBAPI_ParseFilterRules(value.c_str(), table);
        if (table[WEBAPI_FILTER_SIZE] != 0xee)
            std::abort();
        break;
    }
    case 2: {
        uint32_t t = 0, d = 0;
        if (WEBAPI_ParseClock(value.c_str(), data[1] % 3, &t, &d) && (((d >> 8) & 0xff) > 11 || (t >> 24) != 0))
            std::abort();
        break;
    }
    case 3: {
        char f[3][WEBAPI_USER_FIELD];
        if (WEBAPI_SplitUserFields(value.c_str(), 1 + data[1] % 3, f, data[1] & 0x80))
            for (int k = 0; k < 1 + data[1] % 3; ++k)
                if (std::strlen(f[k]) >= WEBAPI_USER_FIELD)
                    std::abort();
        if (WEBAPI_UserNameAllowed(value.c_str()) && (value.find(':') != std::string::npos || value.empty()))
            std::abort();
        // An allowed name is well-formed UTF-8 that no tool reads as an option.
        if (WEBAPI_UserNameAllowed(value.c_str()) && (value[0] == '-' || !UTF8_Valid(value)))
            std::abort();
        // Whatever the text, what an XML writer gets of it is well-formed UTF-8.
        if (!UTF8_Valid(UTF8_XmlText(value)))
            std::abort();
        break;
    }
    case 4:
        if (WEBAPI_MacAllowed(value.c_str()) && value.size() != 17)
            std::abort();
        break;
    default: {
        int i = WEBAPI_CtecirWriteIndex(value);
        int64_t v;
        if (i < -1 || i >= 96 || (WEBAPI_ParseInt(value.c_str(), -5, 5, &v) && (v < -5 || v > 5)))
            std::abort();
        double r;
        WEBAPI_ParseReal(value.c_str(), &r);
        break;
    }
    }
    return 0;
}
