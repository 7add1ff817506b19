// A device root of its own for a fuzz target, made at its first input.
#pragma once
#include "devroot.h"

#include <cstdlib>
#include <filesystem>
#include <string>

// Points the device root at a fresh folder /tmp/<prefix>-XXXXXX with the folders
// the settings modules write to; once per process (the folder goes when the
// process ends). Returns true on the first call.
inline bool FUZZ_DeviceRoot(const char *prefix)
{
    static bool done = false;
    if (done)
        return false;
    done = true;
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        std::abort();
    DEV_SetRoot(tmpl);
    static std::string made;
    made = tmpl;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    DEV_MakeDirs("/config");
    DEV_MakeDirs("/boot");
    DEV_MakeDirs("/var/log");
    return true;
}
