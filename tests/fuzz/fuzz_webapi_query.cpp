// libFuzzer target: the parameter API's query splitter and %XX decoder, the
// number parsers of the key families and the reply buffer's line limit.
#include "webapi.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string q(reinterpret_cast<const char *>(data), size);
    q = q.c_str(); // the web server hands the query over as a C string
    const bool escaped = q.find('%') != std::string::npos; // (the split decodes q in place)
    static WEB_API_PAIR pairs[WEB_API_MAX_PAIRS];
    int n = WEBAPI_SplitQuery(q.data(), pairs, WEB_API_MAX_PAIRS);
    if (n < -1 || n > WEB_API_MAX_PAIRS)
        std::abort();
    // -1: a value decodes to a NUL and the whole query is refused; only an escape can do that.
    if (n < 0 && !escaped)
        std::abort();
    std::vector<char> buf(512);
    WEBAPI_Reply reply(buf.data(), buf.size());
    for (int i = 0; i < n; ++i)
    {
        std::string_view name(pairs[i].name);
        long k = WEBAPI_KeyNumber(name);
        int c = WEBAPI_CtecirIndex(name);
        if (k < 0 || k > 1000000 || c < -1 || c >= 7 * 32)
            std::abort();
        reply.AddKey(name, pairs[i].value);
        if (reply.Length() >= buf.size() || std::strlen(buf.data()) != reply.Length())
            std::abort();
    }
    return 0;
}
