// Tiny1-C back-end (see tiny_device.h).
#include "tiny_device.h"

#include "qx_log.h"
#include "thermal_api.h"
#include "thermal_device.h"
#include "thermal_image.h"
#include "tiny_cmd.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

// The last values sent to or read from the module; tiny_device_update_parameter compares each
// setting against them so that only a changed setting reaches the module.
TINY_PARAM gTiny_prev_param{};

namespace
{
// Each flag makes its entry point act once: nothing in this file clears them, so a second init,
// open or capture start returns 0 without doing anything.
std::atomic<bool> g_initialised{false}, g_opened{false}, g_started{false};
std::atomic<int> g_stop{0};
// Set before the thread is launched, so tiny_device_capture_stop, which waits while this is true,
// cannot miss a thread that has not yet run.
std::atomic<bool> g_running{false}; // the capture thread has not ended yet
std::atomic<unsigned> g_frames{0};

// A setting truncated to an unsigned integer, low 16 bits (NaN and negative
// values give 0, values beyond 32 bits all ones).
uint16_t setting_u16(double v)
{
    // Any comparison with NaN is false, so this one test sends NaN as well as negatives to 0;
    // 300.7 gives 300.
    if (!(v >= 0.0))
        return 0;
    // Values of 2^32 and above cannot be converted to uint32_t, so they saturate here; below that
    // only the low 16 bits stay (70000 gives 4464).
    if (v >= 4294967295.0)
        return 0xFFFF;
    return uint16_t(uint32_t(v) & 0xFFFF);
}

int send_u16(int code, int value)
{
    uint16_t v = uint16_t(value);
    return tiny_cmd_send(code, &v);
}

int read_or(int code, int fallback)
{
    uint16_t v = 0;
    // On a failed read the caller's fallback is returned instead of the untouched 0.
    return tiny_cmd_send(code, &v) < 0 ? fallback : v;
}

void set_unit_from_gain()
{
    // A nonzero gain mode selects the multiply unit 10; 0 selects 100.
    thermal_image_set_thermal_multiply_unit(gTiny_prev_param.gain_mode ? 10 : 100);
}

void *tiny_capture_threadFunc(void *)
{
    pthread_setname_np(pthread_self(), "tinyCapture");
    // Reads the module's current values and sends only the settings that differ from them before
    // the first frame.
    tiny_device_init_parameter();
    while (g_stop.load() == 0)
    {
        const uint8_t *frame = tiny_capture_frame(1);
        if (!frame)
        {
            // No frame: wait 40 ms and retry, without touching the settings or the frame store.
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            LOG_WARN("Something wrong  [ %s ] !!!!  ", "tinyCapture");
            continue;
        }
        // The settings are synchronised once per frame, before that frame is converted.
        tiny_device_update_parameter();
        // Double buffering: convert into the slot that is not published (1 when the id is 0,
        // otherwise 0), then publish it by switching the id; a failed conversion leaves the
        // previous frame published and uncounted.
        int slot = thermal_image_get_frame_buf_id() == 0 ? 1 : 0;
        if (thermal_image_convert_raw2temperature2yuv(
                reinterpret_cast<const int16_t *>(frame), thermal_image_get_frame(slot),
                thermal_image_get_image(slot, 1), thermal_image_get_image(slot, 0)) == 0)
        {
            thermal_image_set_frame_buf_id(slot);
            g_frames.fetch_add(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Cleared only when the loop ends, which is what tiny_device_capture_stop waits for.
    g_running.store(false);
    return nullptr;
}
} // namespace

int tiny_device_init(int width, int height)
{
    LOG_INFO("Entered..  [ %s ] !!!!  (%d  %d)", __func__, width, height);
    if (g_initialised.load())
    {
        LOG_INFO("Tiny1_C is already initialized..  just return !!!!");
        return 0;
    }
    tiny_init();
    g_initialised.store(true);
    return 0;
}

int tiny_device_open()
{
    LOG_INFO("Entered..  [ %s ] !!!!  ", __func__);
    if (g_opened.load())
    {
        LOG_INFO("Tiny1_C is already opened..  just return !!!!");
        return 0;
    }
    // g_opened is set only on success, so a failed open can be tried again.
    if (tiny_open() < 0)
    {
        LOG_ERR("tiny_open()  failed !!!!! ");
        return -1;
    }
    g_opened.store(true);
    return 0;
}

int tiny_device_capture_start()
{
    LOG_INFO("Entered..  [ %s ] !!!!  ", __func__);
    if (g_started.load())
    {
        LOG_INFO("Tiny1_C is already capture started..  just return !!!!");
        return 0;
    }
    // Cleared before the launch; otherwise a stop request left over from earlier would end the new
    // thread at once.
    g_stop.store(0);
    g_running.store(true);
    if (thermal_device_start_detached(tiny_capture_threadFunc) != 0)
    {
        // A failed launch clears the flag, so tiny_device_capture_stop returns 0 at once.
        g_running.store(false);
        return -1;
    }
    g_started.store(true);
    return 0;
}

int tiny_device_capture_stop()
{
    LOG_INFO("Entered..  [ %s ] !!!!  ", __func__);
    g_stop.store(1);
    // At most 1000 polls of 10 ms, ten seconds in all.
    for (int i = 0; i < 1000 && g_running.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return g_running.load() ? -1 : 0;
}

int tiny_device_raw2absolute100(int raw, int unit)
{
    const unsigned c = unsigned(raw) & 0xFFFF;
    // For example, raw 19200 with unit 100 gives 19200 x 100 / 64 = 30000 (300 K); 0xFFFF gives
    // 102398 and saturates at 65535.
    double v = std::trunc(double(c) * double(unit) / 64.0);
    // Above 65535 the 16-bit store would wrap to a low temperature.
    return v < 0.0 ? 0 : v > 65535.0 ? 65535 : int(v);
}

int tiny_device_update_parameter()
{
    // Ties a thermal setting index to its stored value and to the setter that sends it.
    struct Follow
    {
        int index;
        uint16_t *stored;
        int (*send)(int);
    };
    const Follow follows[] = {
        {THERMAL_PARAM_D_TREFL, &gTiny_prev_param.reflection, TinySetReflection},
        {THERMAL_PARAM_D_EMISSIVITY, &gTiny_prev_param.emissivity, TinySetEmissivity},
        {THERMAL_PARAM_D_TATM, &gTiny_prev_param.ambient, TinySetAmb},
    };
    for (const Follow &f : follows)
    {
        uint16_t v = setting_u16(thermal_get_initial_param_double(unsigned(f.index)));
        if (v == *f.stored)
            continue;
        // Stored first: a refused or failed send is not repeated until the
        // setting changes again.
        *f.stored = v;
        f.send(v);
    }
    // The gain mode is followed in the same way, but also changes the multiply unit.
    uint16_t g = uint16_t(thermal_get_initial_param_integer(THERMAL_PARAM_SYS_GAIN_MODE));
    if (g == gTiny_prev_param.gain_mode)
        return 0;
    gTiny_prev_param.gain_mode = g;
    TinySetGainMode(g);
    set_unit_from_gain();
    return 0;
}

int tiny_device_init_parameter()
{
    // On a failed read the fallbacks 300, 300 and 128 are stored, and gain 0.
    gTiny_prev_param.reflection = uint16_t(TinyGetReflection());
    gTiny_prev_param.emissivity = uint16_t(TinyGetEmissivity());
    gTiny_prev_param.ambient = uint16_t(TinyGetAmb());
    gTiny_prev_param.gain_mode = uint16_t(TinyGetGainMode());
    set_unit_from_gain();
    return tiny_device_update_parameter();
}

int TinySetReflection(int value)
{
    return send_u16(TINY_DEVICE_SET_CMD_REF_TEMP, value);
}

int TinySetAmb(int value)
{
    return send_u16(TINY_DEVICE_SET_CMD_AMB_TEMP, value);
}

int TinySetEmissivity(int value)
{
    return send_u16(TINY_DEVICE_SET_CMD_EMISSIVITY, value);
}

int TinySetGainMode(unsigned mode)
{
    // Inverts the mode: setting 1 sends 0 and setting 0 sends 1. TinyGetGainMode inverts it back,
    // so the two match.
    return send_u16(TINY_DEVICE_SET_CMD_GAIN_SWITCH, int((mode + 1) & 1));
}

int TinyGetReflection()
{
    return read_or(TINY_DEVICE_GET_CMD_REF_TEMP, 300);
}

int TinyGetAmb()
{
    return read_or(TINY_DEVICE_GET_CMD_AMB_TEMP, 300);
}

int TinyGetEmissivity()
{
    return read_or(TINY_DEVICE_GET_CMD_EMISSIVITY, 128);
}

int TinyGetGainMode()
{
    uint16_t v = 0;
    if (tiny_cmd_send(TINY_DEVICE_GET_CMD_GAIN_SWITCH, &v) < 0)
        return 0;
    // The same inversion back; a failed read gives 0.
    return (v + 1) & 1;
}

unsigned tiny_device_frame_count()
{
    return g_frames.load();
}
