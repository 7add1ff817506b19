/*
 * Maps absolute device paths onto a root folder and creates folders beneath it. The root is
 * decided once: cleared in a device build, otherwise taken from IPCAM_ROOT or "./devroot". A later
 * DEV_SetRoot call replaces it. Every other function goes through DEV_Path, so all of them see the
 * same root.
 */
#include "devroot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::mutex g_root_lock;
std::string g_root;
bool g_root_set = false;

// For example, "./devroot//" becomes "./devroot", and "/" becomes "", so joined paths never start
// with "//".
std::string normalise(std::string_view root)
{
    std::string r(root);
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    if (r == "/")
        r.clear();
    return r;
}

void ensure_root()
{
    // Once the root is set, IPCAM_ROOT is no longer read, so an earlier DEV_SetRoot takes
    // precedence.
    if (g_root_set)
        return;
#ifdef IPCAM_DEVICE_BUILD
    g_root.clear();
#else
    const char *env = std::getenv("IPCAM_ROOT");
    if (env && *env)
        g_root = normalise(env);
    else
        g_root = normalise("./devroot");
#endif
    g_root_set = true;
}
} // namespace

const std::string &DEV_Root()
{
    std::lock_guard lk(g_root_lock);
    ensure_root();
    return g_root;
}

void DEV_SetRoot(std::string_view root)
{
    {
        std::lock_guard lk(g_root_lock);
        g_root = normalise(root);
        g_root_set = true;
    }
    // With an empty root, "/" is the real root, so nothing is created. With root "/tmp/r", it
    // makes /tmp and /tmp/r.
    if (!g_root.empty())
        DEV_MakeDirs("/");
}

std::string DEV_Path(std::string_view p)
{
    // Relative and empty paths are returned unchanged, without the root.
    if (p.empty() || p.front() != '/')
        return std::string(p);
    const std::string &root = DEV_Root();
    std::string out;
    out.reserve(root.size() + p.size());
    out += root;
    out += p;
    return out;
}

int DEV_PathBuf(char *out, size_t outlen, const char *device_path)
{
    if (!out || outlen == 0 || !device_path)
        return -1;
    std::string p = DEV_Path(device_path);
    // A 10-character result needs outlen of at least 11 to fit the terminating NUL.
    if (p.size() + 1 > outlen)
    {
        out[0] = '\0';
        return -1;
    }
    std::memcpy(out, p.c_str(), p.size() + 1);
    return 0;
}

FILE *DEV_fopen(const char *device_path, const char *mode)
{
    return std::fopen(DEV_Path(device_path).c_str(), mode);
}

int DEV_open(const char *device_path, int flags, int mode)
{
    return ::open(DEV_Path(device_path).c_str(), flags, mode);
}

int DEV_MakeDirs(std::string_view device_path)
{
    std::string full = DEV_Path(device_path);
    if (full.empty())
        return 0;
    // Each prefix that ends before a '/' is created in turn. Starting at 1 skips the empty prefix
    // of a leading '/'. An EEXIST error, for example on "." or on a repeated prefix from a
    // trailing '/', counts as success.
    for (size_t i = 1; i <= full.size(); ++i)
    {
        if (i == full.size() || full[i] == '/')
        {
            std::string part = full.substr(0, i);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return -1;
        }
    }
    return 0;
}

int DEV_PrepareRoot()
{
    static const char *const dirs[] = {"/config", "/tmp", "/data/upload", "/dev", "/var/web", "/home/zvr/www",
                                       "/home/zvr/misc", "/home/zvr/ko", "/home/Lang", "/sys/class/gpio",
                                       "/boot", "/var/log"};
    int rc = 0;
    // A failure does not stop the loop: the remaining folders are still attempted, and -1 reports
    // that at least one failed.
    for (const char *d : dirs)
        if (DEV_MakeDirs(d) != 0)
            rc = -1;
    return rc;
}
