// settings_tool: prints a settings file as NAME=value lines and sets fields by name.
//
//   settings_tool [--secrets] FILE                  print the record stored in FILE
//   settings_tool FILE NAME=value ...               set fields of the record in FILE
//   settings_tool --root DIR [options] [NAME=value ...]
//       load the settings of device root DIR as the application does at start
//       (model by the boot environment's ethaddr, model-information file,
//       INI_Init, INI_ValidCheck and the first save); a first start creates the
//       file, resets it to the factory defaults and exits with status 0. Then
//       set the fields in the live record and save the changed blocks.
//       --print            print the live record after loading (and setting)
//       --factory-reset M  run the factory reset of mode M after loading
//       --count-writes     report the blocks the last save wrote ("blocks=N offsets=...")
//       --no-pause         no pause between block writes (for tests)
//       --pause-ms N       pause N ms before each block write (stretches a save, for tests)
//       --setparam QUERY   run the parameter API's SetParam with QUERY as the
//                          administrator (the applier's side effects other than
//                          saves are left out) and print its answer
//       --restore FILE     restore the configuration image FILE as the upload
//                          page does and print the outcome
#include "config_model.h"
#include "devroot.h"
#include "ini_file.h"
#include "system_state.h"
#include "initval.h"
#include "initval_fields.h"
#include "model_property.h"
#include "modifysetup.h"
#include "userman.h"
#include "webapi.h"
#include "webman.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <optional>
#include <semaphore.h>
#include <unistd.h>
#include <vector>

namespace
{
std::vector<long> g_writes;

ssize_t counting_writer(int fd, const void *buf, size_t len, off_t off)
{
    g_writes.push_back(static_cast<long>(off));
    return ::pwrite(fd, buf, len, off);
}

void usage()
{
    std::fprintf(stderr, "usage: settings_tool [--secrets] FILE [NAME=value ...]\n"
                         "       settings_tool --root DIR [--print] [--secrets] [--factory-reset MODE]"
                         " [--count-writes] [--no-pause | --pause-ms N] [--setparam QUERY | --restore FILE]"
                         " [NAME=value ...]\n");
}

void print_record(const INIT_VAL *rec, bool secrets)
{
    for (const INI_FIELD &f : INI_Fields())
        std::printf("%s=%s\n", f.name.c_str(), INI_FormatField(rec, f, secrets).c_str());
}

// Applies NAME=value assignments; false (and a message) on the first bad one.
bool assign(INIT_VAL *rec, const std::vector<std::string> &sets)
{
    for (const std::string &s : sets)
    {
        size_t eq = s.find('=');
        const INI_FIELD *f = eq == std::string::npos ? nullptr : INI_FindField(std::string_view(s).substr(0, eq));
        if (!f)
        {
            std::fprintf(stderr, "settings_tool: unknown field in '%s'\n", s.c_str());
            return false;
        }
        if (INI_ParseField(rec, *f, std::string_view(s).substr(eq + 1)) != 0)
        {
            std::fprintf(stderr, "settings_tool: invalid value for %s\n", f->name.c_str());
            return false;
        }
    }
    return true;
}

// The parameter API's SetParam on the loaded settings; 0 when it succeeded.
int run_setparam(const std::string &query)
{
    APPLY_SetCallHook([](const APPLY_CALL &c) -> std::optional<int>
                      { return c.name == "INI_WriteBlock" ? std::nullopt : std::optional<int>(0); });
    static WEB_API_PARAMS params;
    static char reply[WEB_API_REPLY_SIZE];
    std::string q = query;
    params.path = "httpapi/SetParam";
    params.count = WEBAPI_SplitQuery(q.data(), params.pairs, WEB_API_MAX_PAIRS);
    int rc = WEBMAN_ApiCallback(&params, reply, "admin");
    std::printf("setparam=%d\n%s", rc, reply);
    return rc < 0 ? 1 : 0;
}

// A configuration restore from the image file; 0 when it was taken.
int run_restore(const char *path)
{
    std::vector<unsigned char> image;
    FILE *f = std::fopen(path, "rb");
    if (!f)
    {
        std::perror(path);
        return 2;
    }
    unsigned char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && image.size() < (1u << 20))
        image.insert(image.end(), buf, buf + n);
    std::fclose(f);
    const char *why = nullptr;
    int rc = WEBAPI_RestoreConfigImage(image.data(), image.size(), &why);
    std::printf("restore=%d %s\n", rc, why ? why : "");
    return rc == 0 ? 0 : 1;
}

int file_mode(const char *path, bool secrets, const std::vector<std::string> &sets)
{
    FILE *f = std::fopen(path, sets.empty() ? "rb" : "r+b");
    if (!f)
    {
        std::perror(path);
        return 2;
    }
    static INIT_VAL rec;
    if (std::fseek(f, INI_RECORD_OFFSET, SEEK_SET) != 0 || std::fread(&rec, 1, sizeof rec, f) != sizeof rec)
    {
        std::fprintf(stderr, "settings_tool: %s holds no complete settings record\n", path);
        std::fclose(f);
        return 2;
    }
    if (sets.empty())
    {
        std::fclose(f);
        print_record(&rec, secrets);
        return 0;
    }
    if (!assign(&rec, sets))
    {
        std::fclose(f);
        return 2;
    }
    bool ok = std::fseek(f, INI_RECORD_OFFSET, SEEK_SET) == 0 && std::fwrite(&rec, 1, sizeof rec, f) == sizeof rec;
    ok = std::fclose(f) == 0 && ok;
    if (!ok)
    {
        std::fprintf(stderr, "settings_tool: cannot write %s\n", path);
        return 2;
    }
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    bool secrets = false, print = false, count = false;
    const char *root = nullptr;
    int reset_mode = -1;
    const char *setparam = nullptr, *restore = nullptr;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        if (a == "--secrets")
            secrets = true;
        else if (a == "--print")
            print = true;
        else if (a == "--count-writes")
            count = true;
        else if (a == "--no-pause")
            INI_SetWritePause(0);
        else if (a == "--pause-ms" && i + 1 < argc)
            INI_SetWritePause(std::atoi(argv[++i]));
        else if (a == "--root" && i + 1 < argc)
            root = argv[++i];
        else if (a == "--setparam" && i + 1 < argc)
            setparam = argv[++i];
        else if (a == "--restore" && i + 1 < argc)
            restore = argv[++i];
        else if (a == "--factory-reset" && i + 1 < argc)
            reset_mode = std::atoi(argv[++i]);
        else if (a == "-h" || a == "--help")
        {
            usage();
            return 0;
        }
        else
            positional.push_back(a);
    }
    if (!root)
    {
        if (positional.empty())
        {
            usage();
            return 2;
        }
        std::string file = positional.front();
        positional.erase(positional.begin());
        return file_mode(file.c_str(), secrets, positional);
    }

    DEV_SetRoot(root);
    detect_model_by_mac();
    configModel_read();
    int rc = INI_Init(); // a first start ends the process here
    std::printf("INI_Init=%d\n", rc);
    INI_ValidCheck();
    INI_WriteBlock();
    if (count)
        INI_SetBlockWriter(counting_writer);
    if (reset_mode >= 0)
        SysFactoryReset(reset_mode);
    if (!positional.empty())
    {
        if (!assign(&gInitVal, positional))
            return 2;
        g_writes.clear();
        std::printf("saved=%d\n", INI_WriteBlock());
    }
    if (setparam || restore)
    {
        USERMAN_Init();
        sem_init(&semaWebManPost, 0, 1);
        int done = setparam ? run_setparam(setparam) : run_restore(restore);
        if (done != 0)
            return done;
    }
    if (count)
    {
        std::printf("blocks=%zu offsets=", g_writes.size());
        for (size_t i = 0; i < g_writes.size(); ++i)
            std::printf("%s0x%lx", i ? "," : "", g_writes[i]);
        std::printf("\n");
    }
    if (print)
        print_record(&gInitVal, secrets);
    return rc == 1 ? 0 : 1;
}
