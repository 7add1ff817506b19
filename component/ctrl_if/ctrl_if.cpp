/*
 * Turns text lens commands into calls to the camera module's control protocol. Callers post
 * fixed-size messages to a System V message queue through ctrl_if_send_msg or ctrl_if_post, and
 * posting never blocks. One detached thread, started by init_ctrl_if, receives the messages in
 * order, forces a terminator into each field and passes them to process_ctrl_if_command. That
 * function maps "video0"/"video1" to input 0/1 and dispatches by the input's protocol. VISCA
 * commands are looked up in a table, and the home and preset commands read or drive zoom, focus
 * and iris and save the positions into gInitVal with INI_WriteBlock.
 */
#include "ctrl_if.h"

#include "ctrl_protocol_hvr_idc.h"
#include "ctrl_protocol_visca.h"
#include "ini_file.h"
#include "initval.h"
#include "msgq.h"
#include "model_property.h"
#include "qx_log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

// Indexed by input number; init_ctrl_if sets an entry to 1 only after its device opened, and
// ctrl_if_send_msg refuses any input whose entry is not 1.
int ctrl_if_opened[2] = {-1, -1};

namespace
{
// One second, in microseconds; a recall with focus and iris stored therefore takes at least two
// seconds on the command thread.
constexpr useconds_t kSettleWait = 1000000; // between the zoom, focus and iris moves of a recall

// Only these two exact names map to an input; "video2", "Video0" or "" give -1, which every caller
// rejects before indexing ctrl_if_opened.
int input_of(const char *dev)
{
    if (std::strcmp(dev, "video0") == 0)
        return 0;
    if (std::strcmp(dev, "video1") == 0)
        return 1;
    return -1;
}

// Base-10 number of a command's value; "" and null read as 0. Out-of-range
// numbers saturate to the int range.
int number_of(const char *value)
{
    if (!value)
        return 0;
    // Trailing text is ignored: "12abc" gives 12 and "abc" gives 0. strtol returns a long, which
    // may be wider than int, hence the clamp.
    long v = std::strtol(value, nullptr, 10);
    return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Copies only when the text and its terminator fit. With N = 16, a 15-character text is copied (16
// bytes including the NUL), while a 16-character one is refused and dst is left as it was.
template <size_t N> bool copy_text(char (&dst)[N], const char *src)
{
    size_t n = std::strlen(src);
    if (n >= N)
        return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

// Positions of a preset or the home position; -1 = none stored.
struct Positions
{
    // The -1 defaults survive in any Positions whose focus or iris is not read, so recall skips
    // those moves.
    int32_t zoom = 0, focus = -1, iris = -1;
};

void wait_settle()
{
    usleep(kSettleWait);
}

// Drives the module to stored positions (go home, go to preset).
int recall(int input, const Positions &p)
{
    int result = 0;
    if (ctrl_protocol_visca_cmd_zoom_set_value(input, p.zoom) != 0)
    {
        LOG_ERR("ctrl_protocol_visca_cmd_zoom_set_value fail");
        result = -1;
    }
    if (p.focus != -1)
    {
        wait_settle();
        if (ctrl_protocol_visca_cmd_zoom_set_focus_value(input, p.focus) != 0)
        {
            LOG_ERR("ctrl_protocol_visca_cmd_zoom_set_focus_value fail");
            result = -1;
        }
    }
    if (p.iris != -1)
    {
        wait_settle();
        if (ctrl_protocol_visca_cmd_zoom_set_iris_value(input, p.iris) != 0)
        {
            LOG_ERR("ctrl_protocol_visca_cmd_zoom_set_iris_value fail");
            return -1;
        }
    }
    return result;
}

Positions home_positions()
{
    // The home position lives in gInitVal; reset_home and store_home write these three fields.
    return {gInitVal.ptz_home_zoom, gInitVal.ptz_home_focus, gInitVal.ptz_home_iris};
}

// Reads the positions to store: the zoom always, the focus in manual focus, the
// iris in iris-priority exposure (else -1). A failed mode read counts as a
// failure for the home position (strict) and leaves the value at -1 for a preset.
// Reads a mode and, when it is the wanted one, the position that holds in it.
int read_in_mode(int input, int (*get_mode)(int, int *), const char *mode_fail, int wanted,
                 int (*get_value)(int, int *), const char *value_fail, bool strict, int32_t &out)
{
    int mode, v;
    if (get_mode(input, &mode) != 0)
    {
        if (!strict)
            return 0;
        LOG_ERR("%s", mode_fail);
        return -1;
    }
    // When the mode is not the wanted one, out is left alone, so a default-constructed Positions
    // keeps -1 there. A failed value read is an error whether or not strict is set.
    if (mode != wanted)
        return 0;
    if (get_value(input, &v) != 0)
    {
        LOG_ERR("%s", value_fail);
        return -1;
    }
    out = v;
    return 0;
}

int read_positions(int input, Positions &p, bool strict, const char *zoom_fail)
{
    // A failed zoom read leaves p.zoom at its default 0. Each part yields 0 or -1, so OR-ing them
    // gives -1 as soon as any part failed (0 | -1 = -1).
    int result = 0, v;
    if (ctrl_protocol_visca_cmd_zoom_get_value(input, &v) == 0)
        p.zoom = v;
    else
    {
        LOG_ERR("%s", zoom_fail);
        result = -1;
    }
    result |= read_in_mode(input, ctrl_protocol_visca_cmd_zoom_get_focus_mode,
                           "ctrl_protocol_visca_cmd_zoom_get_focus_mode fail", VISCA_FOCUS_MANUAL,
                           ctrl_protocol_visca_cmd_zoom_get_focus_value,
                           "ctrl_protocol_visca_cmd_zoom_get_focus_value fail", strict, p.focus);
    result |= read_in_mode(input, ctrl_protocol_visca_cmd_zoom_get_auto_exp_mode,
                           "ctrl_protocol_visca_cmd_zoom_get_auto_exp_mode fail", VISCA_EXP_IRIS_PRIORITY,
                           ctrl_protocol_visca_cmd_zoom_get_iris_value,
                           "ctrl_protocol_visca_cmd_zoom_get_iris_value fail", strict, p.iris);
    return result;
}

int store_home(int input)
{
    Positions h;
    // The fields are written back and saved even when result is -1, so a failed read stores zoom 0
    // or -1 for focus/iris.
    int result = read_positions(input, h, true, "ctrl_protocol_visca_cmd_zoom_get_value fail");
    gInitVal.ptz_home_zoom = h.zoom;
    gInitVal.ptz_home_focus = h.focus;
    gInitVal.ptz_home_iris = h.iris;
    INI_WriteBlock();
    LOG_INFO("zoom set (0x%04X, 0x%04Xd, 0x%04X)", h.zoom, h.focus, h.iris);
    return result;
}

int go_home(int input)
{
    Positions h = home_positions();
    LOG_INFO("zoom recall (0x%04X, 0x%04X, 0x%04X)", h.zoom, h.focus, h.iris);
    // The positions come straight from gInitVal; fields still at -1 after reset_home leave focus
    // and iris untouched.
    return recall(input, h);
}

int reset_home(int input)
{
    // The home zoom is cleared to 0 and the module is driven there. The focus and iris resets are
    // sent only if a home focus or iris had been stored (>= 0), but both fields are set to -1
    // regardless before the record is saved.
    int result = 0;
    LOG_INFO("zoom reset");
    gInitVal.ptz_home_zoom = 0;
    if (ctrl_protocol_visca_cmd_zoom_set_value(input, 0) != 0)
    {
        LOG_ERR("ctrl_protocol_visca_cmd_zoom_set_value fail");
        result = -1;
    }
    if (gInitVal.ptz_home_focus >= 0)
    {
        wait_settle();
        if (ctrl_protocol_visca_cmd_zoom_focus_reset(input) != 0)
        {
            LOG_ERR("ctrl_protocol_visca_cmd_zoom_focus_reset fail");
            result = -1;
        }
    }
    gInitVal.ptz_home_focus = -1;
    if (gInitVal.ptz_home_iris >= 0)
    {
        wait_settle();
        if (ctrl_protocol_visca_cmd_zoom_iris_reset(input) != 0)
        {
            LOG_ERR("ctrl_protocol_visca_cmd_zoom_iris_reset fail");
            result = -1;
        }
    }
    gInitVal.ptz_home_iris = -1;
    INI_WriteBlock();
    return result;
}

// The preset record of a number from a client, or null (logged) outside 0..255.
INI_PTZ_PRESET *preset_of(const char *value)
{
    // A null value reads as preset 0, and so does non-numeric text such as "abc"; "-1" and
    // anything at or above INI_PTZ_PRESETS are refused.
    long n = value ? std::strtol(value, nullptr, 10) : 0;
    if (n < 0 || n >= INI_PTZ_PRESETS)
    {
        LOG_ERR("invalid preset number (%s)", value ? value : "");
        return nullptr;
    }
    return &gInitVal.ptz_preset[n];
}

int store_preset(int input, const char *value)
{
    INI_PTZ_PRESET *p = preset_of(value);
    if (!p)
        return -1;
    // The preset number is recovered from the record's place in the array, for the log only.
    const int n = static_cast<int>(p - gInitVal.ptz_preset);
    Positions s;
    // Non-strict: a failed mode read leaves focus or iris at -1 and is not an error, so a later
    // goto_preset simply skips that move.
    int result = read_positions(input, s, false, "ctrl_protocol_visca_cmd_zoom_value fail");
    p->zoom = s.zoom;
    p->focus = s.focus;
    p->iris = s.iris;
    LOG_INFO("zoom set preset num(%d) zoom(%d) focus(%d) iris(%d)", n, s.zoom, s.focus, s.iris);
    INI_WriteBlock();
    return result;
}

int goto_preset(int input, const char *value)
{
    const INI_PTZ_PRESET *p = preset_of(value);
    if (!p)
        return -1;
    LOG_INFO("zoom goto preset num(%d) zoom(%d) focus(%d) iris(%d)",
             static_cast<int>(p - gInitVal.ptz_preset), p->zoom, p->focus, p->iris);
    // Stored -1 values make recall skip focus or iris, as with the home position.
    return recall(input, {p->zoom, p->focus, p->iris});
}

// The VISCA command vocabulary. restore: automatic focus and exposure first.
struct VISCA_COMMAND
{
    const char *name;
    bool restore;
    const char *info;                        // logged before the operation, or null
    int (*plain)(int input);                 // operation without argument
    int (*with_value)(int input, int value); // operation with the numeric value
    int (*special)(int input, const char *value);
};

// Searched linearly by exact name, so the first matching row wins. Rows with restore true first
// leave manual focus and iris-priority exposure through ctrl_if_restore_auto_modes.
const VISCA_COMMAND kVisca[] = {
    {"zoom_stop", false, nullptr, ctrl_protocol_visca_cmd_zoom_stop, nullptr, nullptr},
    {"zoom_tele", true, nullptr, ctrl_protocol_visca_cmd_zoom_tele, nullptr, nullptr},
    {"zoom_wide", true, nullptr, ctrl_protocol_visca_cmd_zoom_wide, nullptr, nullptr},
    {"zoom_tele_speed", true, nullptr, nullptr, ctrl_protocol_visca_cmd_zoom_tele_speed, nullptr},
    {"zoom_wide_speed", true, nullptr, nullptr, ctrl_protocol_visca_cmd_zoom_wide_speed, nullptr},
    {"zoom_tele_step", true, nullptr, ctrl_protocol_visca_cmd_zoom_tele_step, nullptr, nullptr},
    {"zoom_wide_step", true, nullptr, ctrl_protocol_visca_cmd_zoom_wide_step, nullptr, nullptr},
    {"zoom_abs_move", true, nullptr, nullptr, ctrl_protocol_visca_cmd_zoom_abs_move, nullptr},
    {"zoom_rel_move", true, nullptr, nullptr, ctrl_protocol_visca_cmd_zoom_rel_move, nullptr},
    {"zoom_reset", false, nullptr, reset_home, nullptr, nullptr},
    {"zoom_set", false, nullptr, store_home, nullptr, nullptr},
    {"zoom_recall", false, nullptr, go_home, nullptr, nullptr},
    {"zoom_set_preset", false, nullptr, nullptr, nullptr, store_preset},
    {"zoom_goto_preset", false, nullptr, nullptr, nullptr, goto_preset},
    {"focus_far", false, "zoom focus far", ctrl_protocol_visca_cmd_zoom_focus_far, nullptr, nullptr},
    {"focus_near", false, "zoom focus near", ctrl_protocol_visca_cmd_zoom_focus_near, nullptr, nullptr},
    {"focus_stop", false, "zoom focus stop", ctrl_protocol_visca_cmd_zoom_focus_stop, nullptr, nullptr},
    {"focus_reset", false, "zoom focus reset", ctrl_protocol_visca_cmd_zoom_focus_reset, nullptr, nullptr},
    {"iris_up", false, "zoom iris up", ctrl_protocol_visca_cmd_zoom_iris_up, nullptr, nullptr},
    {"iris_down", false, "zoom iris down", ctrl_protocol_visca_cmd_zoom_iris_down, nullptr, nullptr},
    {"iris_reset", false, "zoom iris reset", ctrl_protocol_visca_cmd_zoom_iris_reset, nullptr, nullptr},
};

int visca_cmd(int input, const char *type, const char *cmd, const char *value)
{
    // An inquiry is accepted without sending anything to the module and reports success.
    if (std::strcmp(type, "inquiry") == 0)
        return 0;
    if (std::strcmp(type, "cmd") != 0)
    {
        LOG_WARN("Unknown visca cmd (%d, %s, %s)", input, type, cmd);
        return -1;
    }
    for (const VISCA_COMMAND &c : kVisca)
    {
        if (std::strcmp(c.name, cmd) != 0)
            continue;
        if (c.restore)
            ctrl_if_restore_auto_modes(input);
        if (c.info)
            LOG_INFO("%s", c.info);
        if (c.plain)
            return c.plain(input);
        // number_of turns a null or empty value into 0, so "zoom_abs_move" without a value moves
        // to position 0.
        if (c.with_value)
            return c.with_value(input, number_of(value));
        // Preset commands receive the raw text, because preset_of does its own range check and
        // logging.
        return c.special(input, value);
    }
    LOG_WARN("Unknown visca cmd (%d, %s, %s)", input, type, cmd);
    return -1;
}

// No command is executed for an HVR ICD input: every call returns -1, and types other than
// "cmd"/"inquiry" are also logged.
int hvrad_icd_cmd(int input, const char *type, const char *cmd)
{
    if (std::strcmp(type, "cmd") != 0 && std::strcmp(type, "inquiry") != 0)
        LOG_WARN("Unknown halvorn icd cmd (%d, %s, %s)", input, type, cmd);
    return -1;
}

// Receives with IPC_NOWAIT until msgrcv fails on an empty queue, counting what it drops. It does
// nothing when the queue id is negative, and only messages of CTRLIF_MSG_TYPE are taken.
void drain_stale_commands()
{
    CTRLIF_MSG m;
    int dropped = 0;
    while (MsgQ_id_CtrlIf >= 0 &&
           msgrcv(MsgQ_id_CtrlIf, &m, CTRLIF_MSG_PAYLOAD, CTRLIF_MSG_TYPE, IPC_NOWAIT) >= 0)
        ++dropped;
    if (dropped)
        LOG_WARN("%d lens command(s) of an earlier run discarded", dropped);
}
} // namespace

void ctrl_if_restore_auto_modes(int input)
{
    int mode;
    // A reset is sent only when the mode read succeeds and shows manual focus (or iris priority);
    // a failed read sends nothing and reports nothing.
    if (ctrl_protocol_visca_cmd_zoom_get_focus_mode(input, &mode) == 0 && mode == VISCA_FOCUS_MANUAL)
        ctrl_protocol_visca_cmd_zoom_focus_reset(input);
    if (ctrl_protocol_visca_cmd_zoom_get_auto_exp_mode(input, &mode) == 0 && mode == VISCA_EXP_IRIS_PRIORITY)
        ctrl_protocol_visca_cmd_zoom_iris_reset(input);
}

int process_ctrl_if_command(const char *dev, const char *type, const char *cmd, const char *value)
{
    // value may be null and is logged as "null". The checks run in order: parameters, device name,
    // then the model's protocol for that input.
    if (!dev || !type || !cmd)
    {
        LOG_ERR("Invalid parameters");
        return -1;
    }
    LOG_INFO("CTRL_IF : dev(%s) type(%s) cmd(%s) value(%s)", dev, type, cmd, value ? value : "null");
    int input = input_of(dev);
    if (input < 0)
    {
        LOG_ERR("Invalid dev %s", dev);
        return -1;
    }
    int protocol = get_model_video_input_ctrl_if_protocol(input);
    switch (protocol)
    {
    case CTRL_IF_PROTOCOL_NONE:
        LOG_WARN("dev(%d) hasn't ctrl if", input);
        return -1;
    case CTRL_IF_PROTOCOL_HVR_ICD:
        return hvrad_icd_cmd(input, type, cmd);
    case CTRL_IF_PROTOCOL_VISCA:
        return visca_cmd(input, type, cmd, value);
    default:
        LOG_WARN("dev(%d) unknown protocol (%d)", input, protocol);
        return -1;
    }
}

int ctrl_if_post(int qid, const char *dev, const char *type, const char *cmd, const char *value)
{
    if (!dev || !type || !cmd)
        return -1;
    CTRLIF_MSG m;
    // Zeroing first means the unused bytes of each array go out as zeros, and a null value is
    // posted as "".
    std::memset(&m, 0, sizeof m);
    m.mtype = CTRLIF_MSG_TYPE;
    if (!copy_text(m.dev, dev) || !copy_text(m.type, type) || !copy_text(m.cmd, cmd) ||
        !copy_text(m.value, value ? value : ""))
    {
        LOG_WARN("lens command refused: text too long");
        return -1;
    }
    // Never block a web or ONVIF worker: a full queue refuses the command.
    if (msgsnd(qid, &m, CTRLIF_MSG_PAYLOAD, IPC_NOWAIT) < 0)
    {
        perror("msgsnd failed\n");
        return -1;
    }
    return 0;
}

int ctrl_if_send_msg(const char *dev, const char *type, const char *cmd, const char *value)
{
    // A null dev maps to -1, and input_of returns only 0, 1 or -1, so the array is indexed only
    // after the range check.
    int input = dev ? input_of(dev) : -1;
    if (input < 0 || ctrl_if_opened[input] != 1)
        return -1;
    return ctrl_if_post(MsgQ_id_CtrlIf, dev, type, cmd, value);
}

void *ctrl_if_thread_fn(void *)
{
    for (;;)
    {
        CTRLIF_MSG m;
        std::memset(&m, 0, sizeof m);
        // This call blocks until a message arrives. MSG_NOERROR truncates an oversized message
        // instead of failing on it; EINTR simply retries.
        if (msgrcv(MsgQ_id_CtrlIf, &m, CTRLIF_MSG_PAYLOAD, CTRLIF_MSG_TYPE, MSG_NOERROR) < 0)
        {
            if (errno == EINTR)
                continue;
            perror("msgrcv fail\n");
            sleep(1); // the queue is gone or unusable: do not spin
            continue;
        }
        // Any process may post: never trust the terminators.
        m.dev[sizeof m.dev - 1] = m.type[sizeof m.type - 1] = m.cmd[sizeof m.cmd - 1] = 0;
        // With the terminators forced, every field is a valid C string even when a sender filled
        // the arrays completely.
        m.value[sizeof m.value - 1] = 0;
        if (process_ctrl_if_command(m.dev, m.type, m.cmd, m.value) < 0)
            LOG_ERR("process_ctrl_if_command failed : dev(%s), type(%s), cmd(%s)", m.dev, m.type, m.cmd);
    }
    return nullptr;
}

int init_ctrl_if()
{
    // call_once starts at most one thread per process, even if init_ctrl_if is called again; the
    // device loop below runs on every call.
    static std::once_flag started;
    std::call_once(started,
                   []
                   {
                       // The drain runs before the thread exists, so messages queued by an earlier
                       // process are dropped rather than executed.
                       drain_stale_commands();
                       pthread_attr_t attr;
                       pthread_t tid;
                       if (pthread_attr_init(&attr) != 0)
                       {
                           perror("Attribute creation failed");
                           return;
                       }
                       if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
                           perror("Setting detached attribute failed");
                       if (pthread_create(&tid, &attr, ctrl_if_thread_fn, nullptr) != 0)
                           perror("ctrl_if_thread creation failed");
                       else
                           pthread_setname_np(tid, "ctrl_if_thread");
                       pthread_attr_destroy(&attr);
                   });

    // At most two inputs are handled, matching the two entries of ctrl_if_opened. Inputs that are
    // absent, not camera modules, or without a device name or module are skipped.
    for (int j = 0; j < get_model_video_input_num() && j < 2; ++j)
    {
        const VIDEO_INPUT *in = get_model_video_input(j);
        if (!in || !in->present || in->type != VIDEO_INPUT_CAM_MODULE || !in->device[0] || !in->module)
            continue;
        const int protocol = in->module->protocol, baud = in->module->baud;
        if (protocol == CTRL_IF_PROTOCOL_VISCA || protocol == CTRL_IF_PROTOCOL_HVR_ICD)
        {
            int rc = protocol == CTRL_IF_PROTOCOL_VISCA ? ctrl_protocol_visca_open_dev(j, in->device, baud)
                                                        : ctrl_protocol_hvr_icd_open_dev(j, in->device, baud);
            if (rc == 0)
                ctrl_if_opened[j] = 1;
            else
                LOG_ERR("dev(%s) open fail", in->device);
        }
        else if (protocol == CTRL_IF_PROTOCOL_NONE)
            LOG_WARN("dev(%d) hasn't ctrl if", j);
    }
    // Always -1, whatever opened; success is reported per input through ctrl_if_opened.
    return -1;
}
