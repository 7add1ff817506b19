// USB thermal module back-end (see kmodule_device.h).
#include "kmodule_device.h"

#include "initval.h"
#include "kmodule.h"
#include "model_property.h"
#include "qx_log.h"
#include "thermal_api.h"
#include "thermal_glue.h"
#include "thermal_image.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace
{
constexpr size_t kOfsDistance = 36976; // thermal page doubles the module alone reads
constexpr size_t kOfsHumidity = 36984;
// A value the module reports within this of the setting counts as taken
// (the module may keep fewer digits than a float has).
constexpr float kTolerance = 0.001f;
// Sends of one setting that the module does not take before the thread stops
// sending it (until the setting changes).
constexpr int kMaxSends = 3;

std::atomic<int> g_capture_stop{1}; // 0 run, 1 stop
std::atomic<int> g_param_stop{1};
std::mutex g_thread_lock; // the thread handles
pthread_t g_capture_thread, g_param_thread;
bool g_capture_joinable = false, g_param_joinable = false;
std::atomic<unsigned> g_frames{0};
std::atomic<unsigned> g_sends{0};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double record_double(size_t offset)
{
    double v;
    std::memcpy(&v, reinterpret_cast<const uint8_t *>(&gInitVal) + offset, sizeof v);
    return v;
}

uint32_t bits_of(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

float float_of(uint32_t b)
{
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// One setting the parameter thread keeps in step with the module.
struct Item
{
    const char *name;
    int flag;
    float (*setting)();
    int (*send)(float);
    float KMODULE_PARAM::*reported;
    uint32_t target = 0;   // setting last sent (bits)
    int sends = 0;         // sends of that setting the module has not taken
    unsigned sent_at = 0;  // last report before the send was done
    bool sent = false;
    bool reported_stuck = false;
};

int send_correction(float v) { return sendCorrection(v); }
int send_reflection(float v) { return sendReflection(v); }
int send_amb(float v) { return sendAmb(v); }
int send_emissivity(float v) { return sendEmissivity(v); }

// Sends the item when the module's report differs from the setting; true
// when it was sent. The module's answer is awaited in a report of a later
// frame; values are compared with a tolerance, and a setting the module does
// not take is sent a bounded number of times, not once every pass.
bool follow(Item &it, const KMODULE_PARAM &report)
{
    if (it.sent && report.seq == it.sent_at)
        return false; // no new report since the last send
    const float want = it.setting();
    const float have = report.*it.reported;
    if (std::fabs(want - have) <= kTolerance)
    {
        it.sends = 0;
        it.reported_stuck = false;
        return false;
    }
    if (!std::isfinite(want))
    {
        if (!it.reported_stuck)
            LOG_WARN("Kmodule %s setting is not a number: not sent", it.name);
        it.reported_stuck = true;
        return false;
    }
    if (bits_of(want) != it.target)
    {
        it.target = bits_of(want);
        it.sends = 0;
        it.reported_stuck = false;
    }
    if (it.sends >= kMaxSends)
    {
        if (!it.reported_stuck)
            LOG_WARN("Kmodule keeps %s %.4f after %d sends of %.4f: not sent again", it.name, double(have), it.sends,
                     double(want));
        it.reported_stuck = true;
        return false;
    }
    ++it.sends;
    it.sent = true;
    it.send(want);
    return true;
}

void *kmodule_device_update_parameter(void *)
{
    pthread_setname_np(pthread_self(), "kmoduleParam");
    set_control_wait_cnt(get_model_thermal_sensor() == THERMAL_SENSOR_KMODULE_T6 ? 25 : 0);
    Item items[] = {
        {"correction", 0x01, KmoduleGetCorrection, send_correction, &KMODULE_PARAM::correction},
        {"reflected temperature", 0x02, KmoduleGetReflection, send_reflection, &KMODULE_PARAM::reflected},
        {"air temperature", 0x04, KmoduleGetAmb, send_amb, &KMODULE_PARAM::air},
        {"emissivity", 0x10, KmoduleGetEmissivity, send_emissivity, &KMODULE_PARAM::emissivity},
    };
    int mode = 0;
    while (!g_param_stop.load())
    {
        int g = thermal_get_initial_param_integer(THERMAL_PARAM_SYS_GAIN_MODE);
        if (g != mode)
        {
            mode = g;
            setMeasureMode(g, &g_param_stop);
            thermal_image_set_thermal_multiply_unit(g == 0 ? 100 : 10);
        }
        KMODULE_PARAM report = kmodule_get_prev_param();
        if (report.valid)
        {
            int changed = 0;
            for (Item &it : items)
                if (follow(it, report))
                    changed |= it.flag;
            if (changed)
            {
                KmoduleSaveParameter();
                // The module's answer is in the frames after the save.
                const unsigned done = kmodule_get_prev_param().seq;
                for (Item &it : items)
                    if (changed & it.flag)
                        it.sent_at = done;
                g_sends.fetch_add(1);
                LOG_INFO("Kmodule Parameter is changed !!!  (0x%x)", changed);
            }
        }
        sleep_ms(40);
    }
    return nullptr;
}

void start_parameter_thread()
{
    g_param_stop.store(0);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        std::perror("Attribute creation failed");
        return;
    }
    int rc = pthread_create(&g_param_thread, &attr, kmodule_device_update_parameter, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0)
    {
        LOG_ERR("could not create thread");
        return;
    }
    std::lock_guard lk(g_thread_lock);
    g_param_joinable = true;
}

void *kmodule_capture_threadFunc(void *)
{
    pthread_setname_np(pthread_self(), "kmoduleCapture");
    if (!kmodule_capture_init())
    {
        g_capture_stop.store(1);
        g_param_stop.store(1);
        LOG_ERR("Entered..  [ %s ] !!!!  ", "kmodule_device_config_start");
        return nullptr;
    }
    LOG_INFO("Entered..  [ %s ] !!!!  ", "kmodule_device_config_start");
    start_parameter_thread();

    bool shown = false; // a picture is published
    while (!g_capture_stop.load())
    {
        int why = KMOD_FRAME_OK;
        float *celsius = kmodule_capture_frame(&why);
        if (!celsius)
        {
            // No picture from the module: readers get "no reading", not the
            // last picture frozen. A frame thrown during a parameter save
            // leaves the (fresh) picture in place.
            if ((why == KMOD_FRAME_NONE || why == KMOD_FRAME_BROKEN) && shown)
            {
                thermal_image_set_frame_buf_id(-1);
                shown = false;
            }
            sleep_ms(40);
            LOG_WARN("Something wrong  [ %s ] !!!!  ", "kmodule_capture_threadFunc");
            continue;
        }
        int slot = thermal_image_get_frame_buf_id() == 0 ? 1 : 0;
        if (thermal_image_convert_raw2temperature2yuv_kmodule(celsius, thermal_image_get_frame(slot),
                                                              thermal_image_get_image(slot, 1),
                                                              thermal_image_get_image(slot, 0)) == 0)
        {
            thermal_image_set_frame_buf_id(slot);
            shown = true;
            g_frames.fetch_add(1);
        }
        sleep_ms(1);
    }
    thermal_image_set_frame_buf_id(-1);
    g_param_stop.store(1);
    {
        std::lock_guard lk(g_thread_lock);
        if (g_param_joinable)
        {
            pthread_join(g_param_thread, nullptr);
            g_param_joinable = false;
        }
    }
    kmodule_capture_stop();
    return nullptr;
}
} // namespace

int kmodule_device_init(int width, int height)
{
    LOG_INFO("Entered..  [ %s ] !!!!  (%d  %d)", __func__, width, height);
    return 0;
}

int kmodule_device_open()
{
    LOG_INFO("Entered..  [ %s ] !!!!  ", __func__);
    return 1;
}

int kmodule_device_capture_start()
{
    LOG_INFO("Entered..  [ %s ] !!!!  ", __func__);
    std::lock_guard lk(g_thread_lock);
    if (g_capture_joinable)
        return 0; // already running
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        std::perror("Attribute creation failed");
        return -1;
    }
    g_capture_stop.store(0);
    int rc = pthread_create(&g_capture_thread, &attr, kmodule_capture_threadFunc, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0)
    {
        errno = rc;
        std::perror("could not create thread");
        g_capture_stop.store(1);
        return -1;
    }
    g_capture_joinable = true;
    return 0;
}

int kmodule_device_raw2absolute100(int raw, int unit)
{
    // Celsius x 100 in the full int range: the wide range reaches beyond
    // 327.67 degrees C without wrapping.
    long long k = ((long long)raw + 27315) * unit / 100;
    return int(k < 0 ? 0 : k > 65535 ? 65535 : k);
}

int kmodule_device_capture_stop()
{
    LOG_INFO("Entered..  [ %s ] !!!!  ", __func__);
    g_capture_stop.store(1);
    g_param_stop.store(1);
    pthread_t th;
    {
        std::lock_guard lk(g_thread_lock);
        if (!g_capture_joinable)
            return 0;
        th = g_capture_thread;
        g_capture_joinable = false;
    }
    pthread_join(th, nullptr);
    return 0;
}

float KmoduleGetCorrection()
{
    return 0.0f;
}

float KmoduleGetReflection()
{
    return float(gInitVal.NET_THERMAL_TREFL - 273.15);
}

float KmoduleGetAmb()
{
    return float(gInitVal.NET_THERMAL_TATM - 273.15);
}

float KmoduleGetEmissivity()
{
    return float(gInitVal.NET_THERMAL_E); // 0..1, as the module takes it
}

float KmoduleGetHumidity()
{
    return float(record_double(kOfsHumidity));
}

uint16_t KmoduleGetDistance()
{
    double d = record_double(kOfsDistance);
    return uint16_t(d > 0 && d < 65536 ? d : 0);
}

int KmoduleSetCorrection(uint32_t bits) { return sendCorrection(float_of(bits)); }
int KmoduleSetReflection(uint32_t bits) { return sendReflection(float_of(bits)); }
int KmoduleSetAmb(uint32_t bits) { return sendAmb(float_of(bits)); }
int KmoduleSetHumidity(uint32_t bits) { return sendHumidity(float_of(bits)); }
int KmoduleSetEmissivity(uint32_t bits) { return sendEmissivity(float_of(bits)); }
int KmoduleSetDistance(uint16_t v) { return sendDistance(v); }

void KmoduleSaveParameter()
{
    setNeedRecal();
    savePara();
}

void kmodule_device_init_parameter(int)
{
    KMODULE_PARAM p = kmodule_get_prev_param();
    p.correction = KmoduleGetCorrection();
    p.reflected = KmoduleGetReflection();
    p.air = KmoduleGetAmb();
    p.humidity = KmoduleGetHumidity();
    p.emissivity = KmoduleGetEmissivity();
    p.distance = KmoduleGetDistance();
    p.valid = 1;
    kmodule_set_prev_param(p);
}

unsigned kmodule_device_frame_count()
{
    return g_frames.load();
}

unsigned kmodule_device_parameter_sends()
{
    return g_sends.load();
}
