// Test back-end over the simulated thermal core (see thermal_simcore_device.h).
#include "thermal_simcore_device.h"

#include "qx_log.h"
#include "platform/sensors/sim_thermal_scene.h"
#include "thermal_api.h"
#include "model_property.h"
#include "thermal_glue.h"
#include "thermal_image.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
std::mutex g_lock; // start/stop of the capture thread
pthread_t g_thread;
bool g_running = false; // the thread exists (joinable)
std::atomic<bool> g_stop{false};
std::atomic<bool> g_opened{false};
std::atomic<unsigned> g_frames{0};
std::atomic<int> g_raw_scale{100}; // raw counts per kelvin of the linear output
int g_width = 0, g_height = 0;

bool float_output(int code)
{
    return code >= THERMAL_SENSOR_KMODULE_S0 && code <= THERMAL_SENSOR_KMODULE_T6;
}

double frame_rate(int code)
{
    // The small cores deliver about 9 frames a second, the others 25.
    return (code == THERMAL_SENSOR_LEPTON_20_25 || code == THERMAL_SENSOR_LEPTON_30_35) ? 9.0 : 25.0;
}

void *capture_loop(void *)
{
    pthread_setname_np(pthread_self(), "thermalSimCore");
    // Everything the loop needs is read once here: the sensor code, the size set by init, the
    // output mode and the frame period (40 ms at 25 frames a second). Only the buffer for the
    // chosen output mode is allocated.
    const int code = get_model_thermal_sensor();
    const int width = g_width, height = g_height;
    const bool as_float = float_output(code);
    const auto period = std::chrono::duration<double>(1.0 / frame_rate(code));
    std::vector<float> celsius(as_float ? size_t(width) * height : 0);
    std::vector<uint16_t> raw(as_float ? 0 : size_t(width) * height);
    auto next = std::chrono::steady_clock::now();

    // g_stop is checked once per frame, so a stop waits at most one render plus one period.
    while (!g_stop.load())
    {
        // The core follows the gain setting; low gain is the wide range with
        // kelvin x 10 raw values.
        int unit = thermal_get_initial_param_integer(THERMAL_PARAM_SYS_GAIN_MODE) ? 10 : 100;
        g_raw_scale.store(unit);
        thermal_image_set_thermal_multiply_unit(unit);

        double t = SIMTHERM_Now();
        // Frames are written into the slot that is not published: published 0 gives slot 1, and
        // anything else, including -1, gives slot 0. Readers of the published slot therefore see
        // no half-written frame.
        int slot = thermal_image_get_frame_buf_id() == 0 ? 1 : 0;
        THERMAL_FRAME *f = thermal_image_get_frame(slot);
        THERMAL_IMAGE *colour = thermal_image_get_image(slot, 1);
        THERMAL_IMAGE *grey = thermal_image_get_image(slot, 0);
        int rc;
        if (as_float)
        {
            SIMTHERM_RenderCelsius(t, width, height, celsius.data());
            rc = thermal_image_convert_raw2temperature2yuv_kmodule(celsius.data(), f, colour, grey);
        }
        else
        {
            SIMTHERM_RenderKelvinScaled(t, width, height, unit, raw.data());
            rc = thermal_image_convert_raw2temperature2yuv(reinterpret_cast<const int16_t *>(raw.data()), f,
                                                           colour, grey);
        }
        // A frame is published only when the conversion succeeded; a failure sets the published id
        // to -1, which withdraws the previous frame.
        if (rc == 0)
        {
            thermal_image_set_frame_buf_id(slot);
            g_frames.fetch_add(1);
        }
        else
            thermal_image_set_frame_buf_id(-1); // lost picture

        // The deadlines are absolute, so sleep overshoot does not accumulate. When the loop has
        // fallen behind, the deadline restarts from now instead of sending a burst of catch-up
        // frames.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        auto now = std::chrono::steady_clock::now();
        if (next < now)
            next = now;
        std::this_thread::sleep_until(next);
    }
    return nullptr;
}
} // namespace

int simcore_device_init(int width, int height)
{
    const THERMAL_SENSOR_PROPERTY *p = get_thermal_sensor_property();
    // The size must equal the sensor property's, and a null property is refused.
    if (!p || width != p->width || height != p->height || width <= 0 || height <= 0)
    {
        LOG_ERR("Simulated core: size (%d, %d) does not match the sensor", width, height);
        return -1;
    }
    g_width = width;
    g_height = height;
    LOG_INFO("Simulated thermal core \"%s\" (%d x %d)", p->name, width, height);
    return 0;
}

int simcore_device_open()
{
    if (g_width <= 0)
        return -1;
    g_opened.store(true);
    return 0;
}

int simcore_device_capture_start()
{
    std::lock_guard<std::mutex> lk(g_lock);
    // Capture cannot start before a successful init, and a second start while running does
    // nothing.
    if (g_width <= 0)
        return -1;
    if (g_running)
        return 0;
    g_stop.store(false);
    if (pthread_create(&g_thread, nullptr, capture_loop, nullptr) != 0)
    {
        LOG_ERR("could not create thread");
        return -1;
    }
    g_running = true;
    return 0;
}

int simcore_device_capture_stop()
{
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g_running)
        return 0;
    g_stop.store(true);
    // The join returns once the loop sees g_stop, within about one frame period.
    pthread_join(g_thread, nullptr);
    g_running = false;
    return 0;
}

int simcore_device_raw2absolute100(int raw, int unit)
{
    long long k;
    // Float output: raw is Celsius x 100 as signed 16 bits, so raw 2500 at unit 100 gives (2500 +
    // 27315) x 100 / 100 = 29815. Otherwise raw is divided by the current scale: raw 2981 at scale
    // 10 and unit 100 gives 29810.
    if (float_output(get_model_thermal_sensor()))
        k = ((long long)int16_t(raw & 0xFFFF) + 27315) * unit / 100; // Celsius x 100
    else
        k = (long long)(raw & 0xFFFF) * unit / g_raw_scale.load();
    // The result is clamped to 0..65535.
    return int(k < 0 ? 0 : k > 65535 ? 65535 : k);
}

unsigned simcore_device_frame_count()
{
    return g_frames.load();
}
