// Stand-in services for the thermal subsystem until the system core's
// settings record, model table and chip-memory allocator are linked in (see
// thermal_glue.h). Each function is the single place to switch.
#include "thermal_glue.h"

#include "qx_log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{
// The settings record (zeroed until the settings module provides the real one).
alignas(8) uint8_t g_settings[THERMAL_SETTINGS_RECORD_SIZE];

constexpr THERMAL_SENSOR_INFO kSensors[] = {
    {THERMAL_SENSOR_LEPTON_20_25, "lepton 2.0/2.5", 80, 60, 1.0},
    {THERMAL_SENSOR_LEPTON_30_35, "lepton 3.0/3.5", 160, 120, 2.0},
    {THERMAL_SENSOR_KMODULE_S0, "kmodule-s0", 256, 192, 3.0},
    {THERMAL_SENSOR_KMODULE_T3, "kmodule-t3", 384, 288, 3.0},
    {THERMAL_SENSOR_KMODULE_T6, "kmodule-t6", 640, 512, 3.0},
    {THERMAL_SENSOR_TINY1_C, "tiny1-c", 256, 192, 3.0},
};

std::atomic<int> g_sensor_code{THERMAL_SENSOR_NONE};

std::mutex g_alloc_lock;
int g_fail_after = -1;
uint32_t g_next_phys = 0x90000000u;
} // namespace

const uint8_t *thermal_glue_settings()
{
    return g_settings;
}

int thermal_glue_settings_write(size_t offset, const void *data, size_t len)
{
    if (!data || offset > sizeof(g_settings) || len > sizeof(g_settings) - offset)
        return -1;
    std::memcpy(g_settings + offset, data, len);
    return 0;
}

int thermal_glue_sensor_code()
{
    return g_sensor_code.load();
}

const THERMAL_SENSOR_INFO *thermal_glue_sensor_property()
{
    int code = g_sensor_code.load();
    for (const auto &s : kSensors)
        if (s.code == code)
            return &s;
    return nullptr;
}

void thermal_glue_select_sensor(int code)
{
    g_sensor_code.store(code);
}

int thermal_glue_resolution_size(int code, int *width, int *coded_height)
{
    struct Res
    {
        int code, w, h, crop;
    };
    static constexpr Res kRes[] = {
        {17, 1920, 1088, 8}, {16, 1280, 720, 0}, {8, 640, 480, 0}, {7, 320, 240, 0},
    };
    int w = 1280, h = 720, crop = 0;
    for (const auto &r : kRes)
        if (r.code == code)
        {
            w = r.w;
            h = r.h;
            crop = r.crop;
        }
    if (width)
        *width = w;
    if (coded_height)
        *coded_height = h;
    return crop;
}

int thermal_glue_mmz_alloc(uint32_t *phys, void **virt, uint32_t size)
{
    if (!phys || !virt || size == 0)
        return -1;
    std::lock_guard<std::mutex> lk(g_alloc_lock);
    if (g_fail_after == 0)
    {
        g_fail_after = -1;
        LOG_ERR("chip memory allocation of %u bytes failed", size);
        return -1;
    }
    if (g_fail_after > 0)
        --g_fail_after;
    void *p = std::calloc(1, size);
    if (!p)
        return -1;
    *virt = p;
    *phys = g_next_phys;
    g_next_phys += (size + 4095u) & ~4095u;
    return 0;
}

void thermal_glue_mmz_free(uint32_t, void *virt)
{
    std::free(virt);
}

void thermal_glue_fail_alloc_after(int n)
{
    std::lock_guard<std::mutex> lk(g_alloc_lock);
    g_fail_after = n;
}
