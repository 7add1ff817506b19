// libFuzzer target: what network peers answer to the SNTP and dynamic-DNS
// clients (SNTP datagrams, check-IP pages, KEY=value answers, domain names).
#include "netsvc_answers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint64_t origin = 0;
    if (size >= 32)
        for (int i = 0; i < 8; ++i)
            origin = origin << 8 | data[24 + i];
    uint32_t seconds = 0;
    if (SNTP_CheckAnswer(data, size, origin, &seconds) && (size < 48 || seconds == 0))
        std::abort();

    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // answers are handled as C strings
    char ip[16];
    std::memset(ip, 0x55, sizeof ip);
    if (dyndns_find_ip(text.c_str(), ip) && (std::strlen(ip) < 7 || std::strlen(ip) > 15))
        std::abort();
    char out[21];
    for (const char *key : {"Respond=", "DNAME=", "IP="})
    {
        int n = http_get(text.c_str(), key, out, 20);
        if (n < 0 || n > 20)
            std::abort();
    }
    if (DDNS_ValidDomain(text.c_str()) && (text.empty() || text.size() > 63))
        std::abort();
    return 0;
}
