// The exported life-cycle calls of the thermal subsystem (see QX_THERMAL_Export.h).
#include "QX_THERMAL_Export.h"

#include "hi3516av300_thermal.h"
#include "qx_log.h"
#include "thermal_device.h"
#include "model_property.h"
#include "thermal_osd.h"

#include <atomic>

// Null until QX_THERMAL_RegisterEventCallback stores a callback; it is written there without a
// lock.
THERMAL_EVENT_CALLBACK qx_thermal_event_callback_fn = nullptr;

namespace
{
// Becomes 1 only once both back-end initialisations have succeeded; while it is 0, every other
// call but registration returns -1. It is atomic so that other threads can read it.
std::atomic<int> g_initialized{0};
// Keeps thermal_osd_init to one call per process, even when a later step fails and Initialize is
// called again.
bool g_osd_loaded = false;
} // namespace

int QX_THERMAL_Initialize()
{
    const THERMAL_SENSOR_PROPERTY *p = get_thermal_sensor_property();
    if (!p)
    {
        LOG_ERR("Thermal sensor property not found");
        return -1;
    }
    LOG_INFO("Enter (%d  %d)", p->width, p->height);
    // The property lookup and log run first, so a repeated call still fails with -1 if the
    // property is gone.
    if (g_initialized.load())
        return 0; // the store and the back-end are live; never set them up twice
    if (!g_osd_loaded)
    {
        thermal_osd_init();
        g_osd_loaded = true;
    }
    if (HI3516AV300_Thermal_Init(p->width, p->height) != 0)
    {
        LOG_ERR("HI3516AV300_Thermal_Init error");
        return -1;
    }
    if (thermal_device_init(p->width, p->height) < 0)
    {
        LOG_ERR("tiny_device_init fail");
        return -1;
    }
    // Set last: if either initialisation fails, this stays 0 and the next call retries both of
    // them (but not the OSD set-up).
    g_initialized.store(1);
    return 0;
}

int QX_THERMAL_InitVideo()
{
    LOG_INFO("Enter %s", __func__);
    if (!g_initialized.load())
        return -1;
    if (HI3516AV300_Thermal_InitVideo() != 0)
    {
        LOG_ERR("HI3516AV300_Thermal_InitVideo error");
        return -1;
    }
    if (thermal_device_open() < 0)
    {
        LOG_ERR("tiny_device_open fail");
        return -1;
    }
    return 0;
}

int QX_THERMAL_StartVideo()
{
    LOG_INFO("Enter %s", __func__);
    if (!g_initialized.load())
    {
        // No thermal path: the visible picture feeds the encoders' groups.
        HI3516AV300_Thermal_StartVisibleOnly();
        // Returns -1 even after binding the visible-only path, so the caller learns that there is
        // no thermal path.
        return -1;
    }
    if (HI3516AV300_Thermal_StartVideo() != 0)
    {
        LOG_ERR("HI3519v101_Tiny_StartVideo error");
        return -1;
    }
    if (thermal_device_capture_start() != 0)
    {
        LOG_ERR("tiny_device_capture_start error");
        return -1;
    }
    return 0;
}

int QX_THERMAL_StopVideo()
{
    LOG_INFO("Enter %s", __func__);
    if (!g_initialized.load())
    {
        HI3516AV300_Thermal_StopVisibleOnly();
        return -1;
    }
    HI3516AV300_Thermal_StopVideo();
    return 0;
}

int QX_THERMAL_RestartVideo()
{
    LOG_INFO("Enter %s", __func__);
    // Nothing is restarted here; the call only reports whether initialisation has succeeded.
    return g_initialized.load() ? 0 : -1;
}

int QX_THERMAL_Apply_Changes(int)
{
    // Every thermal consumer reads the settings record itself on each frame.
    return g_initialized.load() ? 0 : -1;
}

int QX_THERMAL_RegisterEventCallback(THERMAL_EVENT_CALLBACK fn)
{
    qx_thermal_event_callback_fn = fn;
    return 0;
}

int QX_THERMAL_IsInitialized()
{
    return g_initialized.load();
}
