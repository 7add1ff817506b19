// Tiny1-C module kit layer (see tiny1c_kit.h).
#include "tiny1c_kit.h"

#include "qx_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace
{
// Indexed by TINYKIT_LIBRARY; indexes outside 0..3 never reach it.
constexpr const char *kVersions[TINYKIT_LIBRARY_COUNT] = {
    "libirprocess 1.0.0",
    "libirparse 1.0.0",
    "libirtemp 1.0.0",
    "libiruvc 1.0.0",
};
// All four libraries start at level 1; atomics let levels change while other threads read them.
std::atomic<int> g_level[TINYKIT_LIBRARY_COUNT] = {1, 1, 1, 1};
} // namespace

const char *TINYKIT_Version(int library)
{
    return library >= 0 && library < TINYKIT_LIBRARY_COUNT ? kVersions[library] : "";
}

void TINYKIT_RegisterLogLevel(int library, int level)
{
    if (library >= 0 && library < TINYKIT_LIBRARY_COUNT)
        g_level[library].store(level == 0 || level == 1 ? level : 2);
}

int TINYKIT_LogLevel(int library)
{
    // Unknown libraries read as 2 (none).
    return library >= 0 && library < TINYKIT_LIBRARY_COUNT ? g_level[library].load() : 2;
}

void TINYKIT_PrintError(const char *file, int line, const char *function, const char *fmt, ...)
{
    // Only the command library's level gates printing; levels 0 and 1 both print.
    if (g_level[TINYKIT_COMMAND].load() == 2)
        return;
    std::printf("libiruvc error [%s:%d/%s] ", qxlog::base_name(file), line, function);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\n");
    std::fflush(stdout);
}
