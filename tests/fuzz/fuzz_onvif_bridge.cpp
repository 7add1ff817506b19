// libFuzzer target: a SOAP request body through the ONVIF bridge
// (QX_ONVIF_process): envelope, header, WS-Security token, gate, dispatcher
// and the device service's handlers. The settings record, the user table and
// the clock are small stand-ins of this harness.
#include "onvif/onvif_bridge.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
size_t g_written = 0;
void sink(void *, const char *, int length, ONVIF_REQUEST_CONTEXT *)
{
    g_written += static_cast<size_t>(length);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = (QX_ONVIF_Init(), true);
    (void)init;
    std::string body(reinterpret_cast<const char *>(data), size);
    QX_ONVIF_process("/onvif/device_service", "", body.data(), static_cast<int>(body.size()), sink, nullptr,
                     size % 2 ? "127.0.0.1:8080" : nullptr);
    return 0;
}
