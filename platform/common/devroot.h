// The device root: every absolute device path (/config, /tmp, /data, /dev/...)
// goes through DEV_Path, which puts the root in front of it. The root is "/" in a
// device build and the folder named by IPCAM_ROOT on a development machine.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

// The root folder without a trailing '/', "" when it is the real "/".
const std::string &DEV_Root();
// Tests and tools may point the root elsewhere (also creates it).
void DEV_SetRoot(std::string_view root);
// "/config/config.cfg" -> "<root>/config/config.cfg". Relative paths are left alone.
std::string DEV_Path(std::string_view device_path);
// Bounded C form; returns 0, or -1 when the result does not fit.
int DEV_PathBuf(char *out, size_t outlen, const char *device_path);
// Convenience wrappers that map the path first.
FILE *DEV_fopen(const char *device_path, const char *mode);
int DEV_open(const char *device_path, int flags, int mode = 0644);
// mkdir -p of a device folder; returns 0 or -1.
int DEV_MakeDirs(std::string_view device_path);
// Lays out the folders a fresh device root needs (/config, /tmp, /data, /dev, ...).
int DEV_PrepareRoot();
