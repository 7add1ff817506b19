// libFuzzer target: the settings-file loader. The input is a settings file and
// the journal of an interrupted save beside it; loading must complete or
// discard the journal, take the record (defaults for what a short file lacks),
// pass the load check and leave service ports that differ from each other.
//
// Input: a one-byte selector, then (selector bit 0) a journal of up to 64 KB
// whose length is the next two bytes, then the settings file. Selector bit 1
// puts the current layout key into the record so that the loader gets past the
// key check to the load checks; bit 2 asks for a factory reset after the load.
#include "devroot.h"
#include "fuzz_devroot.h"
#include "ini_file.h"
#include "initval.h"
#include "initval_fields.h"
#include "model_property.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int checkNeedReinit() { return 0; }
int SysFactoryReset(int mode) { return INI_FactoryReset(mode); } // start-up's reset, without a reboot

namespace
{
void put_file(const char *device_path, const uint8_t *p, size_t n)
{
    FILE *f = DEV_fopen(device_path, "wb");
    if (!f)
        std::abort();
    if (n && std::fwrite(p, 1, n, f) != n)
        std::abort();
    std::fclose(f);
}

void setup_once()
{
    if (!FUZZ_DeviceRoot("fuzz-settings"))
        return;
    INI_SetWritePause(0);
    detect_model_by_mac();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    ++data, --size;
    if (sel & 1)
    {
        if (size < 2)
            return 0;
        size_t jn = std::min<size_t>(size - 2, static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8);
        put_file("/config/config.journal", data + 2, jn);
        data += 2 + jn, size -= 2 + jn;
    }
    else
        unlink(DEV_Path("/config/config.journal").c_str());
    std::string file(reinterpret_cast<const char *>(data), std::min<size_t>(size, INI_FILE_SIZE));
    if ((sel & 2) && file.size() >= static_cast<size_t>(INI_RECORD_OFFSET + 4))
    {
        uint8_t key[2];
        INI_CurrentLayoutKey(key);
        file[INI_RECORD_OFFSET + 2] = static_cast<char>(key[0]);
        file[INI_RECORD_OFFSET + 3] = static_cast<char>(key[1]);
    }
    put_file("/config/config.cfg", reinterpret_cast<const uint8_t *>(file.data()), file.size());

    INI_ResetState();
    int reset_mode = -1;
    int rc = INI_Load(&reset_mode);
    if (rc != 1)
        std::abort(); // the folder is writable: a load always succeeds
    if (reset_mode >= 0 || (sel & 4))
        INI_FactoryReset(reset_mode >= 0 ? reset_mode : 1);
    INI_ValidCheck();
    for (int s = 0; s < INI_SVC_COUNT; ++s)
    {
        auto svc = static_cast<INI_SERVICE>(s);
        if (!INI_ServicePortFree(&gInitVal, svc, static_cast<uint32_t>(INI_GetInt(&gInitVal, INI_ServicePortField(svc)))))
            std::abort();
    }
    if (gInitVal.NET_LOCALIPMODE > 1 || gInitVal.NET_MTUSIZE < 576 || gInitVal.NET_MTUSIZE > 9000)
        std::abort();
    if (access(DEV_Path("/config/config.journal").c_str(), F_OK) == 0)
        std::abort(); // a load leaves no journal behind
    return 0;
}
