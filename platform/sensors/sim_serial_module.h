// Simulated camera modules on serial ports for a development machine: a VISCA
// block camera and an HVR ICD thermal core, each behind a pseudo-terminal
// whose slave is linked at the module's device path under the device root
// (e.g. <root>/dev/ttyPXU2), so the serial code opens it as on the device.
//
// Each module keeps its state (zoom, focus and iris positions and modes),
// answers as its protocol does (VISCA: acknowledge, completion, error replies,
// inquiries; HVR ICD: an acknowledge frame echoing the command, a refusal frame
// for a bad checksum) and appends every command it receives, one line of hex
// bytes ("81 01 04 07 02 FF"), to <root>/var/log/simserial/<name>.log.
// The file <root>/tmp/simserial_<name> switches its behaviour for the next
// commands: "silent" (no answer), "error" (error replies / refusals),
// "malformed" (replies with broken framing or checksum); absent or anything
// else answers normally. In a device build these functions do nothing.
#pragma once
#include <string>

enum
{
    SIMSER_VISCA = 1, // same numbers as the model table's control protocols
    SIMSER_HVR_ICD = 2,
};

// Starts the module of the given kind at a device path ("/dev/ttyPXU2"). A
// module already running at that path is kept. 0 or -1.
int SIMSER_Start(int kind, const char *device_path);
// Starts the modules of the current model's video inputs that have a control
// protocol. 0, or -1 when one could not be started.
int SIMSER_StartModules();
// Stops every module and removes its link (tests).
void SIMSER_StopAll();

// Writes the behaviour file of the module at device_path ("normal", "silent",
// "error", "malformed"). 0 or -1.
int SIMSER_SetMode(const char *device_path, const char *mode);
// Host paths of the command log and the behaviour file of a module.
std::string SIMSER_LogPath(const char *device_path);
std::string SIMSER_ModePath(const char *device_path);

// State of a simulated VISCA camera now; -1 when none runs at the path.
struct SIMSER_VISCA_STATE
{
    int zoom;
    int focus;
    int iris;
    int focus_mode; // 2 automatic, 3 manual
    int exp_mode;   // 0 full automatic, 0x0B iris priority
};
int SIMSER_GetVisca(const char *device_path, SIMSER_VISCA_STATE *out);
// Sets the positions and modes (tests); -1 when none runs at the path.
int SIMSER_SetVisca(const char *device_path, const SIMSER_VISCA_STATE &state);
