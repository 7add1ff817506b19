// Subscription filters as a client sends them: any filter element text is
// stored or refused, and a stored one is evaluated for every event word
// (kinds 0-3, sources 0-3, both states) without reading outside its text.
#include "onvif/onvif_event_filter.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    TES_FILTERS f{};
    tes_FilterAdd(f, text.c_str());
    tes_FilterAdd(f, text.c_str());
    for (unsigned kind = 0; kind < 4; ++kind)
        for (unsigned source = 0; source < 4; ++source)
            for (unsigned state = 0; state < 2; ++state)
            {
                unsigned word = kind << 16 | source << 8 | state;
                tes_FilterCheck(f, word);
                tes_ParseMCF_Expression(text.c_str(), word);
                tes_ParseTEF_Expression(text.c_str(), word);
            }
    return 0;
}
