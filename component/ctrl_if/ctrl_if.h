// The lens-command queue: every thread posts text commands for the camera
// modules on the serial ports; one thread, "ctrl_if_thread", executes them one
// after another by the control protocol of the addressed video input (VISCA
// lens commands; an HVR ICD input takes none). Presets and the home position
// live in the PTZ page of the settings record.
#pragma once
#include <cstdint>

constexpr long CTRLIF_MSG_TYPE = 255;

// Message of the lens-command queue; every text is NUL-terminated in its array.
struct CTRLIF_MSG
{
    long mtype;      // always CTRLIF_MSG_TYPE
    char dev[16];    // "video0" or "video1"
    char type[16];   // "cmd" or "inquiry"
    char cmd[32];    // command name
    char value[128]; // decimal argument, "" when none
};
constexpr int CTRLIF_MSG_PAYLOAD = 192;
static_assert(sizeof(CTRLIF_MSG) - sizeof(long) == CTRLIF_MSG_PAYLOAD);

// 1 once the control interface of input 0 or 1 has been opened, else -1.
extern int ctrl_if_opened[2];

// Starts the lens-control thread and opens the control interfaces of the
// model's camera modules. Called once by start-up after the message queues
// exist; commands left in the queue by an earlier run are discarded first.
// Returns -1 (the caller ignores it).
int init_ctrl_if();

// Posts one command. value may be null. Returns 0 when posted; -1 for a device
// other than "video0"/"video1", an input without an opened control interface,
// a text longer than its array, or a full queue (posting never blocks).
// Callable from any thread.
int ctrl_if_send_msg(const char *dev, const char *type, const char *cmd, const char *value);

// Builds a message and posts it to the queue qid without waiting; the checks of
// ctrl_if_send_msg on the device are not made (tools posting to a running
// application). 0, or -1 for a text longer than its array or a failed post.
int ctrl_if_post(int qid, const char *dev, const char *type, const char *cmd, const char *value);

// Executes one command on the calling thread (the lens-control thread; tests).
// 0 on success, negative on failure.
int process_ctrl_if_command(const char *dev, const char *type, const char *cmd, const char *value);

// Puts a VISCA module back into automatic focus and full-automatic exposure.
void ctrl_if_restore_auto_modes(int input);

void *ctrl_if_thread_fn(void *arg);
