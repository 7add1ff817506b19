// libFuzzer target: the check of a stored user table (a configuration backup's,
// 1,024 bytes). A table the check accepts must hold what the account operations
// guarantee, and after it is stored the user manager loads it unchanged: slot 0
// the administrator, every other used slot a unique allowed name with priority
// 1-3, names and passwords ending within their fields.
#include "fuzz_devroot.h"
#include "ini_file.h"
#include "model_property.h"
#include "userman.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int checkNeedReinit() { return 0; }
int SysFactoryReset(int mode) { return INI_FactoryReset(mode); } // start-up's reset, without a reboot

namespace
{
void setup_once()
{
    if (!FUZZ_DeviceRoot("fuzz-users"))
        return;
    INI_SetWritePause(0);
    FILE *f = DEV_fopen(get_model_eeprom(), "wb");
    if (!f)
        std::abort();
    std::vector<uint8_t> zeros(INI_FILE_SIZE);
    if (std::fwrite(zeros.data(), 1, zeros.size(), f) != zeros.size())
        std::abort();
    std::fclose(f);
    if (INI_UserSignatureWrite(INI_USER_SIGNATURE) != 1)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    unsigned char table[1024] = {};
    std::memcpy(table, data, size < sizeof table ? size : sizeof table);
    const char *why = nullptr;
    if (USERMAN_CheckTable(table, &why) < 0)
    {
        if (!why || !*why)
            std::abort(); // a refusal says why
        return 0;
    }
    USER_INFO u[USERMAN_MAX_USER];
    std::memcpy(u, table, sizeof u);
    if (u[0].used != 1 || u[0].priority != 0 || std::strcmp(u[0].name, "admin") != 0)
        std::abort();
    for (int i = 1; i < USERMAN_MAX_USER; ++i)
    {
        if (u[i].used != 1)
            continue;
        if (!std::memchr(u[i].name, 0, 16) || !std::memchr(u[i].password, 0, 16) || u[i].priority < 1 ||
            u[i].priority > 3 || !u[i].name[0] || std::strchr(u[i].name, ':'))
            std::abort();
        for (int j = 0; j < i; ++j)
            if (u[j].used == 1 && std::strcmp(u[j].name, u[i].name) == 0)
                std::abort();
    }
    // Stored and loaded again, every account is there as it was.
    if (USERMAN_Restore(table) != 1 || USERMAN_Init() != 1)
        std::abort();
    for (int i = 0; i < USERMAN_MAX_USER; ++i)
    {
        if (u[i].used != 1)
            continue;
        char name[16], pass[16];
        USERMAN_GetUserID(i, name);
        USERMAN_GetUserPass(i, pass);
        if (std::strcmp(name, u[i].name) != 0 || std::strcmp(pass, u[i].password) != 0 ||
            USERMAN_GetUserPriority(i) != u[i].priority)
            std::abort();
    }
    return 0;
}
