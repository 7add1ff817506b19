// Over-temperature alarm: one step per OSD frame, in both OSD threads.
//
// The hottest temperature of the published thermal frame is sampled once per
// primary frame into a ring; the alarm starts when the last N samples (the
// observation window) were all inside the alarm window and at or above the
// threshold, and ends on the first step where that no longer holds. Start
// and end call the registered event callback, switch the alarm output and
// the front LED, and the OSD frames show a blinking red box meanwhile.
//
// The two OSD threads run the step on their own frames; the step is
// serialised so that each start and each end is seen and acted on by exactly
// one thread (one event, one e-mail, one relay switch).
#include "thermal_osd.h"

#include "QX_THERMAL_Export.h"
#include "etc/qx_etc.h"
#include "qx_log.h"
#include "thermal_api.h"
#include "thermal_device.h"
#include "thermal_image.h"

#include <mutex>

namespace
{
constexpr int kRing = 100;

struct AlarmState
{
    int ring[kRing] = {};
    int index = 0;
    int condition = 0;
    int blink = 0;
    int active = 0;
    bool box_logged = false; // the box's place is logged once per alarm
};
AlarmState g_alarm;
std::mutex g_alarm_lock;

int window_of(int timea)
{
    switch (timea)
    {
    case 1:
        return 40;
    case 2:
        return 100;
    default:
        return 10;
    }
}

int param(unsigned i)
{
    return thermal_get_initial_param_integer(i);
}

// The alarm output level: the start level is 1 for a non-zero relay type,
// the end level its opposite.
void set_relay(bool start)
{
    if (!param(THERMAL_PARAM_EVENT_RELAY))
        return;
    bool type = param(THERMAL_PARAM_RELAY_TYPE) != 0;
    QX_ETC_INFO_Set_Alarm(0, (start ? type : !type) ? 1 : 0);
}

void end_alarm()
{
    if (qx_thermal_event_callback_fn)
        qx_thermal_event_callback_fn(0);
    set_relay(false);
    QX_ETC_INFO_Front_LED(0, param(THERMAL_PARAM_WHITE_LED_BRIGHTNESS) & 0xFF);
    g_alarm.active = 0;
    g_alarm.box_logged = false;
    thermal_device_set_event_status(0);
    LOG_INFO("over-temperature alarm ended");
}
} // namespace

void HI3516AV300_Thermal_display_alarm(VIDEO_FRAME_INFO_S *frame, int stream)
{
    std::lock_guard lk(g_alarm_lock);
    const int event_on = param(THERMAL_PARAM_EVENT_ON);
    const int n = window_of(param(THERMAL_PARAM_ALARM_TIMEA));
    const int unit = thermal_image_get_thermal_multiply_unit();
    const long t = long(thermal_image_get_max_position(nullptr, nullptr)) * 100 / (unit > 0 ? unit : 100);

    // 1. Evaluation.
    if (!event_on)
        g_alarm.condition = 0;
    else if (t < param(THERMAL_PARAM_ALARM_LOWER_RANGE) || t > param(THERMAL_PARAM_ALARM_UPPER_RANGE))
        g_alarm.condition = 0;
    else
    {
        if (stream == 0)
        {
            g_alarm.ring[g_alarm.index] = t >= param(THERMAL_PARAM_DUAL_MAX_KELVIN) ? 1 : 0;
            g_alarm.index = (g_alarm.index + 1) % n;
        }
        int all = 1;
        for (int i = 0; i < n; ++i)
            if (!g_alarm.ring[i])
            {
                all = 0;
                break;
            }
        g_alarm.condition = all;
    }

    // 2. Event switched off.
    if (!event_on)
    {
        if (g_alarm.active)
            end_alarm();
        else
            thermal_device_set_event_status(0);
        return;
    }

    // 3. Blinking box: shown for 4 steps, hidden for 4.
    g_alarm.blink = (g_alarm.blink + 1) % 8;
    if (g_alarm.condition && g_alarm.blink >= 4 && frame)
    {
        const int W = int(frame->stVFrame.u32Width), H = int(frame->stVFrame.u32Height);
        if (!g_alarm.box_logged)
            LOG_INFO("(%d %d %d %d) ", 20, 20, W - 44, H - 44);
        g_alarm.box_logged = true;
        HI3516AV300_Thermal_draw_line(frame, 20, 20, W - 24, 20, 4, THERMAL_OSD_RED);
        HI3516AV300_Thermal_draw_line(frame, 20, H - 24, W - 20, H - 24, 4, THERMAL_OSD_RED);
        HI3516AV300_Thermal_draw_line(frame, 20, 20, 20, H - 24, 4, THERMAL_OSD_RED);
        HI3516AV300_Thermal_draw_line(frame, W - 24, 20, W - 24, H - 24, 4, THERMAL_OSD_RED);
    }

    // 4. Start.
    if (g_alarm.condition)
    {
        if (!g_alarm.active)
        {
            LOG_INFO("over-temperature alarm started (%ld)", t);
            if (qx_thermal_event_callback_fn)
                qx_thermal_event_callback_fn(1);
            set_relay(true);
            if (param(THERMAL_PARAM_ALARM_LED_ONOFF))
                QX_ETC_INFO_Front_LED(0, 5);
            g_alarm.active = 1;
        }
        thermal_device_set_event_status(1);
        return;
    }

    // 5. End.
    if (g_alarm.active)
        end_alarm();
    else
        thermal_device_set_event_status(0);
}

int HI3516AV300_Thermal_alarm_active()
{
    std::lock_guard lk(g_alarm_lock);
    return g_alarm.active;
}

void HI3516AV300_Thermal_alarm_reset()
{
    std::lock_guard lk(g_alarm_lock);
    g_alarm = AlarmState{};
}
