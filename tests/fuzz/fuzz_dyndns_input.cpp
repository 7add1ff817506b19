// libFuzzer target: the DynDNS client's input files (words, comments,
// escapes, line length) and the option parser that takes the words. Input
// files named inside are left out: the target reads no files. The help and
// version pages go to /dev/null (stdout); libFuzzer reports on stderr.
#include "dyndns.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words;
    int rc = dyn_dns_split_input(reinterpret_cast<const char *>(data), size, &words);
    if (rc != 0 && rc != RC_FILE_IO_OUT_OF_BUFFER)
        std::abort();
    if (rc)
        return 0;
    std::vector<char *> argv;
    static char program[] = "dyndns_client";
    argv.push_back(program);
    for (size_t i = 0; i < words.size(); ++i)
    {
        if (words[i].empty() || words[i].size() > DYNDNS_INPUT_LINE_MAX + 2)
            std::abort(); // a word is never empty nor longer than its line (with "--")
        if (words[i] == "--input_file")
        {
            ++i;
            continue;
        }
        argv.push_back(words[i].data());
    }
    DYNDNS_CONTEXT *ctx = nullptr;
    if (dyn_dns_construct(&ctx) || get_default_config_data(ctx))
        std::abort();
    get_cmd_parse_data(ctx, static_cast<int>(argv.size()), argv.data());
    if (ctx->alias_count > DYNDNS_MAX_ALIAS || std::strlen(ctx->username) > 50 || std::strlen(ctx->password) > 50 ||
        ctx->update_period_sec < 30 || ctx->update_period_sec > 864000)
        std::abort();
    dyn_dns_destruct(ctx);
    return 0;
}
