// Outside control of the simulated thermal scene (see sim_thermal_scene.h):
// a text file of "name=value" lines under the device root, read again
// whenever it changes, so that a test or a developer can heat or cool the
// scene of a running application.
#include "sim_thermal_scene.h"

#include "devroot.h"
#include "qx_log.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace
{
std::mutex g_poll_lock;
std::chrono::steady_clock::time_point g_next_poll{};
struct timespec g_seen_mtime{};
off_t g_seen_size = -1;
bool g_seen = false;
bool g_exiting = false; // set at exit: the device root may be gone then

void stop_polling()
{
    std::lock_guard<std::mutex> lk(g_poll_lock);
    g_exiting = true;
}

// Applies one "name=value" line; false for an unknown name or a bad value.
bool apply_line(SIMTHERM_SCENE &s, const char *line)
{
    char name[32];
    double v;
    if (std::sscanf(line, " %31[a-z_] = %lf", name, &v) != 2 || !std::isfinite(v))
        return false;
    struct Field
    {
        const char *name;
        double SIMTHERM_SCENE::*member;
        double lo, hi;
    };
    static const Field kFields[] = {
        {"background_c", &SIMTHERM_SCENE::background_c, -40, 400}, {"gradient_c", &SIMTHERM_SCENE::gradient_c, -100, 100},
        {"body_c", &SIMTHERM_SCENE::body_c, -40, 400},             {"cold_c", &SIMTHERM_SCENE::cold_c, -40, 400},
        {"hot_peak_c", &SIMTHERM_SCENE::hot_peak_c, -40, 600},     {"hot_radius", &SIMTHERM_SCENE::hot_radius, 0.001, 1},
        {"period_s", &SIMTHERM_SCENE::period_s, 0.1, 1e9},
    };
    for (const Field &f : kFields)
        if (std::strcmp(name, f.name) == 0)
        {
            if (v < f.lo || v > f.hi)
                return false;
            s.*f.member = v;
            return true;
        }
    return false;
}
} // namespace

int SIMTHERM_LoadControlFile(const char *path)
{
    FILE *f = std::fopen(path, "r");
    if (!f)
        return -1;
    SIMTHERM_SCENE s = SIMTHERM_DefaultScene();
    char line[128];
    int n = 0;
    while (std::fgets(line, sizeof line, f))
    {
        if (line[0] == '#' || line[0] == '\n')
            continue;
        if (apply_line(s, line))
            ++n;
        else
            LOG_WARN("simulated scene: line ignored: %.60s", line);
    }
    std::fclose(f);
    SIMTHERM_SetScene(s);
    return n;
}

void SIMTHERM_PollControlFile()
{
    std::lock_guard<std::mutex> lk(g_poll_lock);
    // Renderers keep running while the process exits; registered from the
    // first call (inside main), this runs before any static object goes.
    static const bool registered = std::atexit(stop_polling) == 0;
    if (g_exiting || !registered)
        return;
    auto now = std::chrono::steady_clock::now();
    if (now < g_next_poll)
        return;
    g_next_poll = now + std::chrono::milliseconds(200);
    std::string path = DEV_Path(SIMTHERM_CONTROL_FILE);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
    {
        if (g_seen)
        {
            // The file was removed: back to the default scene.
            g_seen = false;
            SIMTHERM_SetScene(SIMTHERM_DefaultScene());
        }
        return;
    }
    if (g_seen && st.st_mtim.tv_sec == g_seen_mtime.tv_sec && st.st_mtim.tv_nsec == g_seen_mtime.tv_nsec &&
        st.st_size == g_seen_size)
        return;
    g_seen = true;
    g_seen_mtime = st.st_mtim;
    g_seen_size = st.st_size;
    int n = SIMTHERM_LoadControlFile(path.c_str());
    LOG_INFO("simulated scene: %d settings from %s", n, path.c_str());
}
