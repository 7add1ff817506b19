// The settings applier: the one path by which the configuration interfaces
// (web parameter API, PSIA, ONVIF adapter, UDP discovery) change settings. A
// caller copies one page of gInitVal, changes fields in the copy and hands it to
// ModifySetup, which takes over every changed field that passes its check,
// saves, and runs the side effects the changes call for.
//
// A value is taken only when it also survives the load check of the next start
// (INI_CheckedValue), so nothing the applier stores vanishes after a restart.
#pragma once
#include "initval.h"
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Results of ModifySetup.
constexpr int MODIFYSETUP_OK = 0;
constexpr int MODIFYSETUP_WEB_RESTART = 88; // the web server is restarting
constexpr int MODIFYSETUP_REFUSED = -1;     // the page was refused as a whole; nothing applied

// Applies one page (1-13) from copy, which has the layout of that page inside
// INIT_VAL. Returns MODIFYSETUP_OK, MODIFYSETUP_WEB_RESTART after a web-server
// restart (pages 1 and 4), or MODIFYSETUP_REFUSED for a null copy. A network
// page whose gateway lies outside the address's subnet is dropped as a whole
// (logged) and answered with MODIFYSETUP_OK. Pages 9, 10 and
// numbers outside 1-13 change nothing. The thermal page writes its corrected
// values back into the copy.
//
// One lock serialises all calls, so two callers never interleave their side
// effects (encoder restarts in particular). The side effects run in the
// caller's thread; the caller must hold no lock they need, and no side effect
// may call ModifySetup again.
int ModifySetup(unsigned int page, void *copy);
// The same take-over rules without any effect: applies the page to record (a
// scratch copy of the settings) instead of gInitVal, makes no side effect, no
// save and no log line of the apply. What record then holds is what
// ModifySetup would take from the same copy; the thermal page corrects the
// copy as ModifySetup does. Returns what ModifySetup would.
int ModifySetupCheck(unsigned int page, void *copy, INIT_VAL *record);

// Holds the applier for a sequence of ModifySetup calls of this thread (one
// request). A request that opens a settings transaction takes the applier
// first, so that no other thread can wait inside the applier for that
// transaction while the request waits for the applier.
void ModifySetupLock();
void ModifySetupUnlock();
struct MODIFYSETUP_HOLD
{
    MODIFYSETUP_HOLD() { ModifySetupLock(); }
    ~MODIFYSETUP_HOLD() { ModifySetupUnlock(); }
    MODIFYSETUP_HOLD(const MODIFYSETUP_HOLD &) = delete;
    MODIFYSETUP_HOLD &operator=(const MODIFYSETUP_HOLD &) = delete;
};

// Day/night mode for the current hour from the camera page's table; with force 1
// the mode is printed even when it did not change. Does nothing during start-up.
// Returns 0.
int Camera_ModeChange(int force);
// The camera mode the last Camera_ModeChange found (-1 before the first).
int Camera_CurrentMode();

// Displayed model name: SYS_MODELNAME2 when set (then also the ONVIF model scope),
// else the model record's name; copied to gaoModelName and SYS_MODELNAME.
int KeltoModel();
// Takes the name from /tmp/model when that file has one, else KeltoModel().
int ReadModelName();
extern char gaoModelName[16];

// ---- Seam for tests
// Every side effect of the applier (encoder, stream control, web server, network
// services, board, event set-up, saves and the short waits between restart
// steps) is reported to the hook before it is made. The hook answers a result
// to stand in for the call, or nullopt to let the call happen. An empty hook
// (the default) makes every call.
struct APPLY_CALL
{
    std::string name;          // the function, e.g. "AVMAN_Stop"; "sleep_ms" for a wait
    std::vector<int64_t> args; // integer arguments in order
    std::string text;          // a text argument, when the call has one
};
using APPLY_CallHook = std::function<std::optional<int>(const APPLY_CALL &)>;
void APPLY_SetCallHook(APPLY_CallHook hook);
