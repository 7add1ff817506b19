// libFuzzer target: the classifier and field splitter of the UDP discovery
// service. Whatever arrives, the request it yields has terminated fields, a
// kind that matches its magic and never more fields than the command takes;
// only a write or a model query names an instance, and only with its UUID.
#include "ipdiscovery.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > IPD_MAX_DATAGRAM)
        return 0;
    // An exact-size copy, so that a read past the datagram is caught.
    std::vector<uint8_t> copy(data, data + size);
    static IPD_REQUEST req;
    IPD_KIND kind = IPD_ParseDatagram(copy.data(), copy.size(), &req);
    if (kind != req.kind || req.fields < 0 || req.fields > IPD_MAX_FIELDS)
        std::abort();
    for (auto &f : req.field)
        if (strnlen(f, sizeof f) >= sizeof f)
            std::abort();
    if (strnlen(req.uuid, sizeof req.uuid) >= sizeof req.uuid)
        std::abort();
    if (kind != IPD_IGNORED && std::memcmp(copy.data(), "ZVR", 3) != 0 && std::memcmp(copy.data(), "IPD", 3) != 0)
        std::abort();
    if (kind == IPD_SET_NETWORK && req.fields != 5)
        std::abort();
    if (kind == IPD_SET_PRODUCTION && req.fields != 3)
        std::abort();
    if (kind == IPD_MALFORMED && !req.why)
        std::abort();
    static const char instance[] = "0A1B2C3D-0102-0304-0506-a1b2c3d4e5f6";
    if (IPD_NamesInstance(&req, instance))
    {
        const char *named = kind == IPD_SET_NETWORK || kind == IPD_SET_PRODUCTION ? req.field[0] : req.uuid;
        if ((!IPD_IsWrite(kind) && kind != IPD_MODEL_QUERY) || std::strcmp(named, instance) != 0)
            std::abort();
    }
    return 0;
}
