// Thermal back-end dispatcher and video-send thread (see thermal_device.h).
#include "thermal_device.h"

#include "hi3516av300_thermal.h"
#include "kmodule_device.h"
#include "lepton_device.h"
#include "qx_log.h"
#include "thermal_api.h"
#include "model_property.h"
#include "platform/mpp/frame_grid.h"
#include "thermal_glue.h"
#include "thermal_image.h"
#include "thermal_vms_server.h"
#include "tiny_device.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <new>
#include <thread>
#include <vector>

namespace
{
// Which driver family serves a call; it is worked out again from the model's sensor code on every
// call, so nothing here caches the choice.
enum class Backend
{
    None,
    Lepton,
    Kmodule,
    Tiny,
};

Backend backend_for(int code)
{
    // Any code numerically between S0 and T6, both included, counts as a kmodule sensor.
    if (code >= THERMAL_SENSOR_KMODULE_S0 && code <= THERMAL_SENSOR_KMODULE_T6)
        return Backend::Kmodule;
    if (code == THERMAL_SENSOR_LEPTON_20_25 || code == THERMAL_SENSOR_LEPTON_30_35)
        return Backend::Lepton;
    if (code == THERMAL_SENSOR_TINY1_C)
        return Backend::Tiny;
    return Backend::None;
}

Backend current()
{
    return backend_for(get_model_thermal_sensor());
}

// Set only after every start-up step succeeded, so a failed start leaves it 0 and a later call
// runs the whole sequence again.
std::atomic<int> g_capture_started{0};
// Holds the last value given to thermal_device_set_event_status, such as the alarm step's 1 or 0.
std::atomic<int> g_event_status{0};

// Start moves 2 to 0, stop moves 0 to 1, and the thread itself writes 2 when it leaves its loop or
// fails to allocate.
std::atomic<int> g_video_send_stop{2}; // 0 run, 1 stop requested, 2 stopped
// Read once per frame by the send thread, so a new sink takes effect from the next frame.
std::atomic<THERMAL_VIDEO_SINK> g_video_sink{HI3516AV300_Thermal_Send_Video_toVPSS};

// "Thermal sensor not found" once per code, not once per pixel.
void log_not_found()
{
    static std::atomic<int> logged_code{0};
    int code = get_model_thermal_sensor();
    // exchange stores the current code and logs only when it differs from the last one stored, so
    // a changed sensor code is reported again.
    if (logged_code.exchange(code) != code)
        LOG_ERR("Thermal sensor not found");
}

} // namespace

// The thread gets a null argument and nobody joins it; the attribute is destroyed on every path
// after a successful init.
int thermal_device_start_detached(void *(*fn)(void *))
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        std::perror("Attribute creation failed");
        return -1;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
    {
        std::perror("Setting detached attribute failed");
        pthread_attr_destroy(&attr);
        return -1;
    }
    pthread_t th;
    int rc = pthread_create(&th, &attr, fn, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0)
    {
        LOG_ERR("could not create thread");
        return -1;
    }
    return 0;
}

// An unknown sensor fails before the image store is touched.
int thermal_device_init(int width, int height)
{
    int rc;
    switch (current())
    {
    case Backend::Lepton:
        rc = lepton_device_init(width, height);
        break;
    case Backend::Kmodule:
        rc = kmodule_device_init(width, height);
        break;
    case Backend::Tiny:
        rc = tiny_device_init(width, height);
        break;
    default:
        log_not_found();
        return -1;
    }
    // The store is needed whatever the back-end answered; a store that
    // cannot be had is a failure of the start-up.
    int store = thermal_image_buffer_init(width, height);
    // Back-end 0 with store -1 returns -1; back-end -2 with store -1 returns -2, the back-end's
    // error taking precedence.
    if (rc >= 0 && store != 0)
        return store;
    return rc;
}

int thermal_device_open()
{
    const THERMAL_SENSOR_PROPERTY *p = get_thermal_sensor_property();
    LOG_INFO("Entered..  [ %s ] !!!!  ", p ? p->name : "none");
    switch (current())
    {
    case Backend::Lepton:
        return lepton_device_open();
    case Backend::Kmodule:
        return kmodule_device_open();
    case Backend::Tiny:
        return tiny_device_open();
    default:
        log_not_found();
        return -1;
    }
}

int thermal_device_capture_start()
{
    const THERMAL_SENSOR_PROPERTY *p = get_thermal_sensor_property();
    LOG_INFO("Entered..  [ %s ] !!!!  ", p ? p->name : "none");
    // A second call returns 0 without starting anything again.
    if (g_capture_started.load())
    {
        LOG_INFO("Thermal Device is already capture started..  just return !!!!");
        return 0;
    }
    int rc;
    switch (current())
    {
    case Backend::Lepton:
        rc = lepton_device_capture_start();
        break;
    case Backend::Kmodule:
        rc = kmodule_device_capture_start();
        break;
    case Backend::Tiny:
        rc = tiny_device_capture_start();
        break;
    default:
        log_not_found();
        return -1;
    }
    // The back-end capture runs first, then the VMS server thread, then the video-send thread; a
    // failure stops the sequence at that step.
    if (rc < 0)
        return rc;
    if (thermal_device_start_detached(thermal_vms_server_threadFunc) != 0)
        return -1;
    if (thermal_device_video_send_start() != 0)
        return -1;
    g_capture_started.store(1);
    return 0;
}

int thermal_device_raw2absolute100(int raw, int unit)
{
    // The offset setting is in degrees and scaled by unit: unit 100 with offset 1.5 adds 150, so a
    // base of 29315 becomes 29465.
    double offset = thermal_get_initial_param_double(THERMAL_PARAM_D_OFFSET);
    int base;
    switch (current())
    {
    case Backend::Lepton:
        base = lepton_device_raw2absolute100(raw, unit);
        break;
    case Backend::Kmodule:
        // Celsius x 100 beyond the 16-bit range (the wide range above
        // 327.67 degrees C) converts without wrapping.
        base = kmodule_device_raw2absolute100(raw, unit);
        break;
    case Backend::Tiny:
        base = tiny_device_raw2absolute100(raw, unit);
        break;
    default:
        log_not_found();
        base = THERMAL_NO_READING;
        break;
    }
    // The offset setting is outside input: an absurd value saturates instead
    // of wrapping the 16-bit temperature.
    double shift = double(unit) * offset;
    long long add = std::isnan(shift) ? 0
                    : shift > 1e6     ? 1000000
                    : shift < -1e6    ? -1000000
                                      : (long long)shift;
    long long v = base + add;
    // The result, including THERMAL_NO_READING plus the shift, is kept to the unsigned 16-bit
    // range.
    return int(v < 0 ? 0 : v > 65535 ? 65535 : v);
}

int thermal_device_working()
{
    // Working means the image store currently holds a published frame.
    return thermal_image_get_frame_buf_id() >= 0 ? 1 : 0;
}

int thermal_device_get_width()
{
    const THERMAL_SENSOR_PROPERTY *p = get_thermal_sensor_property();
    return p ? p->width : 0;
}

int thermal_device_get_height()
{
    const THERMAL_SENSOR_PROPERTY *p = get_thermal_sensor_property();
    return p ? p->height : 0;
}

int thermal_device_set_event_status(int status)
{
    g_event_status.store(status);
    return status;
}

int thermal_device_get_event_status()
{
    return g_event_status.load();
}

THERMAL_VIDEO_SINK thermal_device_set_video_sink(THERMAL_VIDEO_SINK sink)
{
    // A null sink restores the VPSS sink; the previous sink is returned so a caller can put it
    // back.
    return g_video_sink.exchange(sink ? sink : HI3516AV300_Thermal_Send_Video_toVPSS);
}

void *thermal_device_video_send_threadFunc(void *)
{
    pthread_setname_np(pthread_self(), "thermalVideoSnd");
    const THERMAL_SENSOR_PROPERTY *p = get_thermal_sensor_property();
    const int width = p ? p->width : 0, height = p ? p->height : 0;
    const bool upscale = p && p->code == THERMAL_SENSOR_LEPTON_20_25;
    // NV21 is 12 bits a pixel, so 160 x 120 needs 160 x 120 x 3 / 2 = 28800 bytes.
    const int send_w = upscale ? 160 : width, send_h = upscale ? 120 : height;
    const size_t send_size = size_t(send_w) * size_t(send_h) * 3 / 2;

    // Indexed by the store's frame id and by image kind (1 colour, 0 grey), so the scaled copy of
    // one slot is not overwritten while the other slot is published.
    std::vector<uint8_t> scaled[2][2]; // [slot][kind], 80 x 60 sensor only
    std::vector<uint8_t> neutral;      // own grey picture: never written into a store slot
    try
    {
        // A zero size, such as without a sensor property, is handled as a failed allocation: the
        // thread marks itself stopped and exits.
        if (send_size == 0)
            throw std::bad_alloc();
        // Mid-grey NV21 (all bytes 128) is sent whenever no usable frame exists, keeping both
        // channels fed at the frame rate.
        neutral.assign(send_size, 128);
        if (upscale)
            for (auto &slot : scaled)
                for (auto &buf : slot)
                    buf.assign(send_size, 128);
    }
    catch (const std::bad_alloc &)
    {
        LOG_ERR("Ooooooooooooops!!!  malloc failed !!! ");
        g_video_send_stop.store(2);
        return nullptr;
    }

    // The pictures are stamped on a frame grid, as a sensor's are.
    const mpp::FrameGrid grid(THERMAL_VIDEO_SEND_FPS);
    uint64_t n = 0;
    // A stop request is seen at most one frame period after it is made.
    while (g_video_send_stop.load() == 0)
    {
        n = grid.Wait(n);
        const uint64_t pts = grid.At(n++);
        const uint8_t *colour = neutral.data();
        const uint8_t *grey = neutral.data();
        int id = thermal_image_get_frame_buf_id();
        const THERMAL_IMAGE *c = id >= 0 ? thermal_image_get_image(id, 1) : nullptr;
        const THERMAL_IMAGE *g = id >= 0 ? thermal_image_get_image(id, 0) : nullptr;
        // A frame is used only when both images exist and match the sensor's size; otherwise both
        // channels get the grey picture.
        if (c && g && c->data && g->data && c->width == width && c->height == height)
        {
            if (upscale)
            {
                // If either scaling fails, both channels fall back to grey together, so colour and
                // grey never come from different sources.
                if (sw_scaling_nv21(c->data, width, height, scaled[id][1].data(), send_w, send_h) == 0 &&
                    sw_scaling_nv21(g->data, width, height, scaled[id][0].data(), send_w, send_h) == 0)
                {
                    colour = scaled[id][1].data();
                    grey = scaled[id][0].data();
                }
            }
            else
            {
                colour = c->data;
                grey = g->data;
            }
        }
        THERMAL_VIDEO_SINK sink = g_video_sink.load();
        // Channel 1 carries colour and channel 2 grey, both with the same timestamp and a stride
        // equal to the send width.
        sink(1, send_w, send_h, send_w, colour, pts);
        sink(2, send_w, send_h, send_w, grey, pts);
    }
    g_video_send_stop.store(2);
    return nullptr;
}

int thermal_device_video_send_start()
{
    int expected = 2;
    // Marked running before the thread exists, so that a stop request made
    // right after the start is never lost.
    if (!g_video_send_stop.compare_exchange_strong(expected, 0))
        return expected == 0 ? 0 : -1;
    if (thermal_device_start_detached(thermal_device_video_send_threadFunc) != 0)
    {
        // Restores the stopped state so a later start can try again.
        g_video_send_stop.store(2);
        return -1;
    }
    return 0;
}

int thermal_device_video_send_stop()
{
    int expected = 0;
    // Nothing to stop when already stopped; with a stop already pending the call waits as well.
    if (!g_video_send_stop.compare_exchange_strong(expected, 1) && expected == 2)
        return 0;
    // Waits up to 200 x 10 ms, about 2 s, for the thread to write 2; on timeout it returns -1 and
    // the stop request stays in place.
    for (int i = 0; i < 200; ++i)
    {
        if (g_video_send_stop.load() == 2)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

int thermal_device_video_send_state()
{
    // 0 running, 1 stop requested, 2 stopped.
    return g_video_send_stop.load();
}
