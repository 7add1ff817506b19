/*
 * Wraps a VISCA command library for two lens inputs. Each index has a global interface record
 * (descriptor, broadcast flag, reply wait limit) and a camera record whose address is set by
 * open_dev, which must run before that index's commands. Each public function checks the index,
 * converts its argument, and calls one or two library functions through run, run_arg or inquire;
 * these log the given message and turn any result other than VISCA_SUCCESS into -1. Several moves
 * first switch a mode, manual focus or iris-priority exposure. Step and relative zoom moves read
 * the position, pause 100 ms, then set an absolute position.
 */
#include "ctrl_protocol_visca.h"

#include "libvisca_posix.h"
#include "qx_log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unistd.h>

namespace
{
// Descriptor -1 marks an input not yet opened.
VISCA_IFACE g_iface[2] = {{.port_fd = -1}, {.port_fd = -1}};
// open_dev sets the address to 1.
VISCA_CAMERA g_camera[2];

constexpr int kReplyWaitLimit = 1000; // ms per reply packet
// The 100 ms pause between reading the zoom position and sending a new one.
constexpr useconds_t kStepWait = 100000;

bool bad_index(int index)
{
    return index != 0 && index != 1;
}

// One exchange through a builder without arguments; logs msg on failure.
int run(int index, int (*fn)(VISCA_IFACE *, VISCA_CAMERA *), const char *msg)
{
    // The library's own result code is replaced by -1 after logging.
    if (fn(&g_iface[index], &g_camera[index]) != VISCA_SUCCESS)
    {
        LOG_ERR("%s", msg);
        return -1;
    }
    return 0;
}
int run_arg(int index, int (*fn)(VISCA_IFACE *, VISCA_CAMERA *, uint32_t), uint32_t arg, const char *msg)
{
    if (fn(&g_iface[index], &g_camera[index], arg) != VISCA_SUCCESS)
    {
        LOG_ERR("%s", msg);
        return -1;
    }
    return 0;
}
template <typename T>
int inquire(int index, int (*fn)(VISCA_IFACE *, VISCA_CAMERA *, T *), int *out, const char *msg)
{
    // The library's value type is converted to int on store; out is left untouched on failure.
    T v;
    if (fn(&g_iface[index], &g_camera[index], &v) != VISCA_SUCCESS)
    {
        LOG_ERR("%s", msg);
        return -1;
    }
    *out = v;
    return 0;
}

int clamp(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}
} // namespace

int ctrl_protocol_visca_speed_code(int speed)
{
    // Maps 0..100 to 0..7 with rounding: 50 gives 3.5, which rounds to 4; 30 gives 2.1, which
    // gives 2. Out-of-range input is clamped first.
    float f = static_cast<float>(clamp(speed, 0, 100)) / 100.0f * 7.0f;
    return static_cast<int>(std::lround(f));
}

int ctrl_protocol_visca_zoom_position(int percent)
{
    // Maps 0..100 to 0..16384 with rounding: 25 gives 4096.
    float f = static_cast<float>(clamp(percent, 0, 100)) / 100.0f * 16384.0f;
    return static_cast<int>(std::lround(f));
}

int ctrl_protocol_visca_open_dev(int index, const char *path, int baud)
{
    if (bad_index(index))
        return -1;
    VISCA_close_serial(&g_iface[index]); // opened again: the old descriptor goes
    if (VISCA_open_serial(&g_iface[index], path, baud) != VISCA_SUCCESS)
    {
        LOG_ERR("unable to open serial device %s", path ? path : "");
        return -1;
    }
    // Addresses camera 1 directly, without broadcast.
    g_iface[index].broadcast = 0;
    g_camera[index].address = 1;
    g_iface[index].reply_wait_limit = kReplyWaitLimit;
    return 0;
}

int ctrl_protocol_visca_cmd_zoom_stop(int index)
{
    return bad_index(index) ? -1 : run(index, VISCA_set_zoom_stop, "unable to set zoom stop");
}
int ctrl_protocol_visca_cmd_zoom_tele(int index)
{
    return bad_index(index) ? -1 : run(index, VISCA_set_zoom_tele, "unable to set zoom tele");
}
int ctrl_protocol_visca_cmd_zoom_wide(int index)
{
    return bad_index(index) ? -1 : run(index, VISCA_set_zoom_wide, "unable to set zoom wide");
}
int ctrl_protocol_visca_cmd_zoom_tele_speed(int index, int speed)
{
    if (bad_index(index))
        return -1;
    return run_arg(index, VISCA_set_zoom_tele_speed,
                   static_cast<uint32_t>(ctrl_protocol_visca_speed_code(speed)), "unable to set zoom tele");
}
int ctrl_protocol_visca_cmd_zoom_wide_speed(int index, int speed)
{
    if (bad_index(index))
        return -1;
    return run_arg(index, VISCA_set_zoom_wide_speed,
                   static_cast<uint32_t>(ctrl_protocol_visca_speed_code(speed)), "unable to set zoom wide");
}

int ctrl_protocol_visca_cmd_zoom_get_value(int index, int *out)
{
    return bad_index(index) || !out ? -1
                                    : inquire(index, VISCA_get_zoom_value, out, "unable to get zoom value");
}

int ctrl_protocol_visca_cmd_zoom_set_value(int index, int value)
{
    if (bad_index(index))
        return -1;
    // Only negative values are rejected; there is no upper bound here.
    if (value < 0)
    {
        LOG_ERR("invalid value (%d)", value);
        return -1;
    }
    return run_arg(index, VISCA_set_zoom_value, static_cast<uint32_t>(value), "unable to set zoom value");
}

namespace
{
// Reads the zoom position, waits, moves to next(position); nothing is sent when
// next(position) returns the position itself.
template <typename F> int step(int index, F next, const char *msg)
{
    int pos;
    if (bad_index(index))
        return -1;
    if (inquire(index, VISCA_get_zoom_value, &pos, msg) != 0)
        return -1;
    int target = next(pos);
    // An unchanged target sends nothing, yet still returns 0 after the one inquiry.
    if (target == pos)
        return 0;
    usleep(kStepWait);
    return run_arg(index, VISCA_set_zoom_value, static_cast<uint32_t>(target), msg);
}
} // namespace

int ctrl_protocol_visca_cmd_zoom_tele_step(int index)
{
    return step(
        index,
        [](int pos) { return pos == VISCA_ZOOM_MAX ? pos : std::min(pos + VISCA_ZOOM_STEP, VISCA_ZOOM_MAX); },
        "unable to set zoom tele step");
}

int ctrl_protocol_visca_cmd_zoom_wide_step(int index)
{
    return step(
        index, [](int pos) { return pos == 0 ? 0 : (pos > VISCA_ZOOM_STEP - 1 ? pos - VISCA_ZOOM_STEP : 0); },
        "unable to set zoom wide step");
}

int ctrl_protocol_visca_cmd_zoom_abs_move(int index, int percent)
{
    // The conversion clamps to 0..16384, so the negative check in set_value never fires here.
    return ctrl_protocol_visca_cmd_zoom_set_value(index, ctrl_protocol_visca_zoom_position(percent));
}

int ctrl_protocol_visca_cmd_zoom_rel_move(int index, int percent)
{
    if (bad_index(index))
        return -1;
    int pos;
    if (inquire(index, VISCA_get_zoom_value, &pos, "VISCA_get_zoom_value fail") != 0)
        return -1;
    usleep(kStepWait);
    // Scaled like zoom_position but truncated, and not clamped to 100. Position 8000 with -25
    // gives delta 4096 and target 3904. A percent of 0 resends the current position.
    float mag = static_cast<float>(std::abs(static_cast<long>(percent))) / 100.0f * 16384.0f;
    long delta = mag > 1e9f ? 1000000000L : static_cast<long>(mag);
    long target = percent > 0 ? std::min<long>(pos + delta, VISCA_ZOOM_MAX) : std::max<long>(pos - delta, 0);
    return run_arg(index, VISCA_set_zoom_value, static_cast<uint32_t>(target), "VISCA_set_zoom_value fail");
}

int ctrl_protocol_visca_cmd_zoom_focus_far(int index)
{
    if (bad_index(index))
        return -1;
    VISCA_set_focus_auto(&g_iface[index], &g_camera[index], VISCA_FOCUS_MANUAL); // moves even when this fails
    return run(index, VISCA_set_focus_far, "VISCA_set_focus_far fail");
}

int ctrl_protocol_visca_cmd_zoom_focus_near(int index)
{
    if (bad_index(index))
        return -1;
    // A failed switch to manual focus stops here, before the move.
    if (run_arg(index, VISCA_set_focus_auto, VISCA_FOCUS_MANUAL, "VISCA_set_focus_auto fail") != 0)
        return -1;
    return run(index, VISCA_set_focus_near, "VISCA_set_focus_near fail");
}

int ctrl_protocol_visca_cmd_zoom_focus_stop(int index)
{
    return bad_index(index) ? -1 : run(index, VISCA_set_focus_stop, "VISCA_set_focus_stop fail");
}

int ctrl_protocol_visca_cmd_zoom_focus_reset(int index)
{
    // Resetting focus means switching it back to auto.
    return bad_index(index)
               ? -1
               : run_arg(index, VISCA_set_focus_auto, VISCA_FOCUS_AUTO, "VISCA_set_focus_auto fail");
}

namespace
{
int iris_move(int index, int (*fn)(VISCA_IFACE *, VISCA_CAMERA *), const char *msg)
{
    if (bad_index(index))
        return -1;
    // Iris moves need iris-priority exposure, so that mode is set first and a failure stops the
    // move.
    if (run_arg(index, VISCA_set_auto_exp_mode, VISCA_EXP_IRIS_PRIORITY, "VISCA_set_auto_exp_mode fail") != 0)
        return -1;
    return run(index, fn, msg);
}
} // namespace

int ctrl_protocol_visca_cmd_zoom_iris_up(int index)
{
    return iris_move(index, VISCA_set_iris_up, "VISCA_set_iris_up fail");
}
int ctrl_protocol_visca_cmd_zoom_iris_down(int index)
{
    return iris_move(index, VISCA_set_iris_down, "VISCA_set_iris_down fail");
}
int ctrl_protocol_visca_cmd_zoom_iris_reset(int index)
{
    // After the iris reset, exposure returns to full auto; if the reset fails, exposure stays at
    // iris priority.
    if (iris_move(index, VISCA_set_iris_reset, "VISCA_set_iris_reset fail") != 0)
        return -1;
    return run_arg(index, VISCA_set_auto_exp_mode, VISCA_EXP_FULL_AUTO, "VISCA_set_auto_exp_mode fail");
}

int ctrl_protocol_visca_cmd_zoom_get_focus_mode(int index, int *out)
{
    return bad_index(index) || !out ? -1
                                    : inquire(index, VISCA_get_focus_auto, out, "VISCA_get_focus_auto fail");
}
int ctrl_protocol_visca_cmd_zoom_get_focus_value(int index, int *out)
{
    return bad_index(index) || !out
               ? -1
               : inquire(index, VISCA_get_focus_value, out, "VISCA_get_focus_value fail");
}
int ctrl_protocol_visca_cmd_zoom_set_focus_value(int index, int value)
{
    if (bad_index(index))
        return -1;
    // A focus value takes effect under manual focus, so that is set first.
    if (run_arg(index, VISCA_set_focus_auto, VISCA_FOCUS_MANUAL, "VISCA_set_focus_auto fail") != 0)
        return -1;
    return run_arg(index, VISCA_set_focus_value, static_cast<uint32_t>(value), "VISCA_set_focus_value fail");
}
int ctrl_protocol_visca_cmd_zoom_get_auto_exp_mode(int index, int *out)
{
    return bad_index(index) || !out
               ? -1
               : inquire(index, VISCA_get_auto_exp_mode, out, "VISCA_get_auto_exp_mode fail");
}
int ctrl_protocol_visca_cmd_zoom_get_iris_value(int index, int *out)
{
    return bad_index(index) || !out ? -1
                                    : inquire(index, VISCA_get_iris_value, out, "VISCA_get_iris_value fail");
}
int ctrl_protocol_visca_cmd_zoom_set_iris_value(int index, int value)
{
    if (bad_index(index))
        return -1;
    if (run_arg(index, VISCA_set_auto_exp_mode, VISCA_EXP_IRIS_PRIORITY, "VISCA_set_auto_exp_mode fail") != 0)
        return -1;
    return run_arg(index, VISCA_set_iris_value, static_cast<uint32_t>(value), "VISCA_set_iris_value fail");
}
