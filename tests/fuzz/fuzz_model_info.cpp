// libFuzzer target: the model-information file parser (/config/configModel.bin,
// or the temporary file of an interrupted write). Whatever the file holds, the
// read ends and leaves the model row with a terminated name.
#include "ini_file.h"
#include "config_model.h"
#include "devroot.h"
#include "fuzz_devroot.h"
#include "model_property.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int checkNeedReinit() { return 0; } // the settings module links in with the model table
int SysFactoryReset(int mode) { return INI_FactoryReset(mode); } // start-up's reset, without a reboot

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FUZZ_DeviceRoot("fuzz-modelinfo");
    if (size < 1)
        return 0;
    // The first byte picks the file: the model file itself or the temporary file.
    const char *name = (data[0] & 1) ? "/config/configModelTemp.bin" : "/config/configModel.bin";
    unlink(DEV_Path("/config/configModel.bin").c_str());
    unlink(DEV_Path("/config/configModelTemp.bin").c_str());
    FILE *f = DEV_fopen(name, "wb");
    if (!f)
        std::abort();
    if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1)
        std::abort();
    std::fclose(f);
    MODEL_ResetTable();
    detect_model_by_mac();
    configModel_read(); // a rejected file leaves the model as the table has it
    const char *model = get_model_name();
    if (!model || std::strlen(model) > 255)
        std::abort();
    return 0;
}
