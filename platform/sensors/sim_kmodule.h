// Simulated USB thermal module (kmodule family) for a development machine:
// the V4L2 capture device "/dev/video0" under the device root, as the board's
// driver presents the module.
//
// The driver offers one format (YUYV words carrying 16-bit values) of width x
// (height + 4): height rows of 14-bit counts of the shared simulated scene,
// then four parameter lines with the module's reported points, its FPA count,
// and the calibration block (shutter count and temperature, coefficients per
// measuring range, version, serial number and the environment parameters).
// It streams 25 frames a second through memory-mapped buffers (request,
// query, map, queue, stream on, dequeue). Module commands arrive as 16-bit
// words on the zoom-absolute control: shutter 0x8000, output mode 0x8004,
// range 0x8020 (normal) / 0x8021 (wide), save 0x80FF, and parameter bytes
// (position x 256 + byte), whose values the module reports in the next frame.
//
// Faults for tests: broken frames, refused commands, a stalled module, a
// count beyond 14 bits; switched by SIMKMOD_SetFault or by words in the file
// <root>/tmp/simkmodule ("broken", "cmdfail", "stall", "badcount"; read at
// most five times a second).
//
// The counts follow the module maker's thermometry: for the parameters the
// module holds, the camera's table turns each count back into the scene's
// temperature.
#pragma once
#include <cstdint>
#include <vector>

struct SIMKMOD_PARAMS
{
    float correction; // Celsius added to every temperature
    float reflected;  // Celsius
    float air;        // Celsius
    float humidity;   // 0..1
    float emissivity; // 0..1
    uint16_t distance;
};

struct SIMKMOD_STATE
{
    int attached;
    int width, height; // picture size (the frame has 4 more lines)
    int wide;          // wide measuring range selected
    int output_mode;   // last output-mode command (-1 none)
    unsigned frames;   // frames delivered
    unsigned shutters; // shutter commands
    unsigned saves;    // save commands
    unsigned commands; // command words taken
    unsigned command_failures;
    SIMKMOD_PARAMS params;
};

enum
{
    SIMKMOD_FAULT_BROKEN_FRAME = 1, // frames come two bytes short
    SIMKMOD_FAULT_COMMAND = 2,      // every command is refused (EIO)
    SIMKMOD_FAULT_STALL = 4,        // no frame: a dequeue fails after a second
    SIMKMOD_FAULT_BAD_COUNT = 8,    // one pixel of each frame holds 0x7FFF
};

// The module of the current model, when its thermal core is of the family
// (attached at "/dev/video0"); 0, or -1 when it cannot be attached.
int SIMKMOD_StartForModel();
// A module of the given picture size, whatever the model.
int SIMKMOD_Start(int width, int height);
void SIMKMOD_Stop();

// The parameters a fresh module holds.
SIMKMOD_PARAMS SIMKMOD_DefaultParams();
void SIMKMOD_SetParams(const SIMKMOD_PARAMS &p);
// Core (FPA and shutter) temperature, Celsius; 30 at start.
void SIMKMOD_SetCoreCelsius(double c);
void SIMKMOD_SetFault(int faults, bool on);
int SIMKMOD_GetState(SIMKMOD_STATE *out);
// Command words taken since the start or the last reset, in order.
std::vector<uint16_t> SIMKMOD_Commands();
// Back to the start state (parameters, range, faults, counters).
void SIMKMOD_Reset();
// The count the module delivers for an object at `celsius` now (0 .. 16383).
int SIMKMOD_CountFor(double celsius);
