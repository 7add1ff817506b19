// ONVIF PTZ service: the camera has no pan or tilt; the zoom of the lens
// module on video input 0 moves through lens commands, presets live in the
// PTZ page of the settings record.
#include "onvif_ptz.h"
#include "onvif/onvif_media.h"
#include "onvif_bridge.h"

#include "soapH.h"

#include "config/ini_file.h"
#include "ctrl_if/ctrl_if.h"
#include "etc/qx_etc.h"
#include "initval.h"
#include "model_property.h"
#include "qx_log.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// The node token and node name tables hold the same text, so node_of finds index i whether a
// request names a node by token or by name. Entry i of each table pairs with configuration i, and
// ptz_SetConfiguration refuses a configuration whose NodeToken is not the node at its own index.
const char szPTZ_NODE_TOKEN[ONVIF_PTZ_CONFIGS][32] = {"PTZNodeToken1", "PTZNodeToken2", "PTZNodeToken3",
                                                     "PTZNodeToken4"};
const char szPTZ_NODE_NAME[ONVIF_PTZ_CONFIGS][32] = {"PTZNodeToken1", "PTZNodeToken2", "PTZNodeToken3",
                                                    "PTZNodeToken4"};
const char szPTZ_CONFIGURATION_TOKEN[ONVIF_PTZ_CONFIGS][32] = {"PTZConfigurationToken1", "PTZConfigurationToken2",
                                                              "PTZConfigurationToken3", "PTZConfigurationToken4"};
const char szPTZ_CONFIGURATION_NAME[ONVIF_PTZ_CONFIGS][32] = {"PTZConfigurationToken1", "PTZConfigurationToken2",
                                                             "PTZConfigurationToken3", "PTZConfigurationToken4"};
// Reported unchanged as UseCount of each configuration; nothing in this file counts the profiles
// that use it.
const int anPTZConfigurationUseCount[ONVIF_PTZ_CONFIGS] = {1, 1, 1, 1};

// Lock order: it is never held while a lens command is sent. Functions that both touch a preset
// record and talk to the lens take it twice, once before and once after the command.
std::mutex g_ptz_lock; // default speeds and timeouts, preset records
float afDefaultPanSpeed[ONVIF_PTZ_CONFIGS] = {0.5f, 0.5f, 0.5f, 0.5f};
float afDefaultTiltSpeed[ONVIF_PTZ_CONFIGS] = {0.5f, 0.5f, 0.5f, 0.5f};
float afDefaultZoomSpeed[ONVIF_PTZ_CONFIGS] = {0.5f, 0.5f, 0.5f, 0.5f};
// Seconds, not milliseconds. timeout_text turns the starting 100 into "PT1M40S", and
// ptz_SetConfiguration caps new values at 120.
int anDefaultPTZTimeout[ONVIF_PTZ_CONFIGS] = {100, 100, 100, 100};

// These URIs are advertised in spaces(), in the configuration defaults and on preset positions.
// Apart from RelativeMove's FOV test, the space a request names is never compared with them.
const std::string kSpaceBase = "http://www.onvif.org/ver10/tptz/";
const std::string kAbsPT = kSpaceBase + "PanTiltSpaces/PositionGenericSpace";
const std::string kAbsZ = kSpaceBase + "ZoomSpaces/PositionGenericSpace";
const std::string kRelPT = kSpaceBase + "PanTiltSpaces/TranslationGenericSpace";
const std::string kRelZ = kSpaceBase + "ZoomSpaces/TranslationGenericSpace";
const std::string kConPT = kSpaceBase + "PanTiltSpaces/VelocityGenericSpace";
const std::string kConZ = kSpaceBase + "ZoomSpaces/VelocityGenericSpace";
const std::string kSpeedPT = kSpaceBase + "PanTiltSpaces/GenericSpeedSpace";
const std::string kSpeedZ = kSpaceBase + "ZoomSpaces/ZoomGenericSpeedSpace";

// Every lens operation goes to the "video0" target as a "cmd" message, with an optional value
// text. Most callers ignore the returned status and answer the client as if it worked.
int lens(const char *cmd, const char *value = nullptr)
{
    return ctrl_if_send_msg("video0", "cmd", cmd, value);
}

// Scales a normalised value by 100 and truncates it toward zero. For example, 0.5 is sent as "50"
// and -0.257 as "-25". A 16-byte buffer is enough for any int.
int lens_value(const char *cmd, float v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(v * 100.0f));
    return lens(cmd, text);
}

// ---- continuous-move time-out: a stop after the requested time ------------------------------------
std::mutex g_move_lock;
// Wakes the timer thread whenever arm_move_stop changes the deadline or disarms, so that a stale
// wait_until does not fire on an old deadline.
std::condition_variable g_move_cv;
// Set once, under g_move_lock, when the first timed move arrives. The thread is detached and never
// ends, so later moves reuse it.
bool g_move_thread = false;
std::chrono::steady_clock::time_point g_move_deadline;
// True while a zoom stop is due at g_move_deadline. Only arm_move_stop sets it; arm_move_stop(0)
// and the thread's own firing clear it.
bool g_move_armed = false;

// Schedules a "zoom_stop" ms milliseconds from now, replacing any pending one. With ms of 0 or
// less it only cancels. For example, a ContinuousMove with Timeout PT5S arms for 5000 ms, and a
// Stop before then disarms it, so no second stop is sent later.
void arm_move_stop(int ms)
{
    std::lock_guard lk(g_move_lock);
    // The deadline is still written when disarming. The thread ignores it while g_move_armed is
    // false.
    g_move_armed = ms > 0;
    g_move_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The thread starts lazily on the first armed call. A disarm before any move creates nothing.
    if (g_move_armed && !g_move_thread)
    {
        g_move_thread = true;
        std::thread([] {
            std::unique_lock lk(g_move_lock);
            for (;;)
            {
                // When unarmed, the thread sleeps until notified. When armed, it sleeps until the
                // deadline, and re-checks both armed and the clock after a timeout, because
                // another call may have moved the deadline later or disarmed it meanwhile.
                if (!g_move_armed)
                    g_move_cv.wait(lk);
                else if (g_move_cv.wait_until(lk, g_move_deadline) == std::cv_status::timeout && g_move_armed &&
                         std::chrono::steady_clock::now() >= g_move_deadline)
                {
                    // Clearing the flag before unlocking means the same deadline cannot trigger a
                    // second stop once the loop runs again.
                    g_move_armed = false;
                    // The lens command runs unlocked, so a concurrent arm_move_stop from a handler
                    // is not held up by the control interface.
                    lk.unlock();
                    LOG_INFO("continuous move timed out: zoom stop");
                    lens("zoom_stop");
                    lk.lock();
                }
            }
        }).detach();
    }
    // Notifying after every change makes a sleeping thread recompute its wait, for example when a
    // new move extends the deadline from 2 s to 10 s.
    g_move_cv.notify_all();
}

// Both axes get the same range: pan/tilt spaces here are always square, -1..1 or 0..1.
tt__Space2DDescription *space2(struct soap *soap, const std::string &uri, float lo, float hi)
{
    auto *s = soap_new_tt__Space2DDescription(soap);
    s->URI = uri;
    s->XRange = soap_new_tt__FloatRange(soap);
    s->XRange->Min = lo;
    s->XRange->Max = hi;
    s->YRange = soap_new_tt__FloatRange(soap);
    s->YRange->Min = lo;
    s->YRange->Max = hi;
    return s;
}

tt__Space1DDescription *space1(struct soap *soap, const std::string &uri, float lo, float hi)
{
    auto *s = soap_new_tt__Space1DDescription(soap);
    s->URI = uri;
    s->XRange = soap_new_tt__FloatRange(soap);
    s->XRange->Min = lo;
    s->XRange->Max = hi;
    return s;
}

// Builds the space set shared by the node answer and the configuration options. Pan/tilt spaces
// are advertised even though the camera only moves zoom. The relative spaces depend on
// get_main_ptz_support_relative, which returns 1 in this file, so they are included.
tt__PTZSpaces *spaces(struct soap *soap)
{
    auto *s = soap_new_tt__PTZSpaces(soap);
    s->AbsolutePanTiltPositionSpace.push_back(space2(soap, kAbsPT, -1, 1));
    s->AbsoluteZoomPositionSpace.push_back(space1(soap, kAbsZ, 0, 1));
    if (get_main_ptz_support_relative(0))
    {
        s->RelativePanTiltTranslationSpace.push_back(space2(soap, kRelPT, -1, 1));
        s->RelativeZoomTranslationSpace.push_back(space1(soap, kRelZ, -1, 1));
    }
    s->ContinuousPanTiltVelocitySpace.push_back(space2(soap, kConPT, -1, 1));
    s->ContinuousZoomVelocitySpace.push_back(space1(soap, kConZ, -1, 1));
    s->PanTiltSpeedSpace.push_back(space1(soap, kSpeedPT, 0, 1));
    s->ZoomSpeedSpace.push_back(space1(soap, kSpeedZ, 0, 1));
    return s;
}

// One node description per call, allocated in the soap context. Only node 0 is listed by GetNodes,
// but GetNode can answer any of the four tables' indices.
tt__PTZNode *node(struct soap *soap, int n)
{
    auto *r = soap_new_tt__PTZNode(soap);
    r->token = szPTZ_NODE_TOKEN[n];
    r->Name = soap_new_std__string(soap);
    *r->Name = szPTZ_NODE_NAME[n];
    r->SupportedPTZSpaces = spaces(soap);
    // get_main_ptz_presetnum ignores its argument and returns ONVIF_PTZ_PRESETS, the same bound
    // that preset_number enforces on tokens.
    r->MaximumNumberOfPresets = get_main_ptz_presetnum(n);
    r->HomeSupported = false;
    // Every entry of ONVIF_AUX_COMMANDS is advertised. onvif_aux_command_code accepts exactly
    // these, in two spellings of form.
    for (const char *a : ONVIF_AUX_COMMANDS)
        r->AuxiliaryCommands.push_back(a);
    // is_support_presettour returns 1, so the preset-tour extension with one tour and
    // Start/Stop/Pause is always present.
    if (!is_support_presettour(n))
        return r;
    r->Extension = soap_new_tt__PTZNodeExtension(soap);
    r->Extension->SupportedPresetTour = soap_new_tt__PTZPresetTourSupported(soap);
    r->Extension->SupportedPresetTour->MaximumNumberOfPresetTours = 1;
    r->Extension->SupportedPresetTour->PTZPresetTourOperation = {
        tt__PTZPresetTourOperation__Start, tt__PTZPresetTourOperation__Stop, tt__PTZPresetTourOperation__Pause};
    return r;
}

// Wraps a value in a soap-owned string, so the answer's optional fields outlive this call until
// the soap context is freed.
std::string *text(struct soap *soap, const std::string &v)
{
    auto *s = soap_new_std__string(soap);
    *s = v;
    return s;
}

// Formats whole seconds as an xs:duration. For example, 45 becomes "PT45S", 100 becomes "PT1M40S",
// and 120 becomes "PT2M". Negative or zero input takes the first branch, giving "PT0S" or "PT-5S".
std::string timeout_text(int seconds)
{
    char t[32];
    if (seconds < 60)
        std::snprintf(t, sizeof t, "PT%dS", seconds);
    else if (seconds % 60)
        std::snprintf(t, sizeof t, "PT%dM%dS", seconds / 60, seconds % 60);
    else
        std::snprintf(t, sizeof t, "PT%dM", seconds / 60);
    return t;
}

// Only exact token matches count. Names are not tried here, unlike config_of.
int config_index_of(const std::string &token)
{
    for (int i = 0; i < ONVIF_PTZ_CONFIGS; ++i)
        if (token == szPTZ_CONFIGURATION_TOKEN[i])
            return i;
    return -1;
}

const char kNoProfile[] = "The requested profile token ProfileToken does not exist.";

// The profile check of the PTZ operations: the profile exists and its PTZ
// configuration index is at most 3. Returns 0 (index through out) or a fault.
int profile_check(struct soap *soap, const std::string &token, int *config, const char *above_text = nullptr)
{
    ONVIF_PROFILE p;
    // A profile token that onvif_media_profile_copy does not find is answered with the NoProfile
    // fault, whatever above_text says.
    if (onvif_media_profile_copy(token.c_str(), &p) != 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoProfile", kNoProfile);
    // An index above 3 would go past the four configuration tables. GetStatus passes its own
    // wording for this case through above_text.
    if (p.ptz_config_index > 3)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoProfile",
                                        above_text ? above_text
                                                   : "The requested profile token ProfileToken does not exist");
    *config = p.ptz_config_index;
    return SOAP_OK;
}

// A preset token: decimal digits only, 0-255; -1 otherwise.
int preset_number(const std::string &token)
{
    // The length limit rejects "1000" before the loop can overflow. Leading zeros are allowed, so
    // "007" is record 7.
    if (token.empty() || token.size() > 3)
        return -1;
    int n = 0;
    for (char c : token)
    {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    // The result is bounded by the preset table size, so any value it returns indexes
    // gInitVal.ptz_preset directly.
    return n < ONVIF_PTZ_PRESETS ? n : -1;
}

bool zoom_supported()
{
    return get_model_video_input_zoom_support(0) != 0;
}

int ptz_not_supported(struct soap *soap, const char *reason = "PTZ is not supported.")
{
    return onvif_fault_receiver_error(soap, "ter:ActionNotSupported", "ter:PTZNotSupported", reason);
}
} // namespace

// ---- adapter ------------------------------------------------------------------------------------

int get_main_ptz_config_index(const char *token)
{
    return token ? config_index_of(token) : -1;
}

// Counts records whose used flag is exactly 1. The configuration argument is ignored, because all
// configurations share one preset table.
int get_main_ptz_enabledpresetnum(int)
{
    std::lock_guard lk(g_ptz_lock);
    int n = 0;
    for (const auto &p : gInitVal.ptz_preset)
        n += p.used == 1;
    return n;
}

int get_main_ptz_presetenabled(int, int n)
{
    std::lock_guard lk(g_ptz_lock);
    return n >= 0 && n < ONVIF_PTZ_PRESETS && gInitVal.ptz_preset[n].used == 1;
}

// Returns 1 with the record's name copied, or 0 for a bad index, a null or too-small buffer, or an
// unused record. At most size-2 characters are copied; with size 32 that is 30 characters plus the
// terminator. strnlen keeps a name that fills its field from being read past the end.
int get_main_ptz_presetstring(int, int n, char *buffer, int size)
{
    if (n < 0 || n >= ONVIF_PTZ_PRESETS || !buffer || size < 2)
        return 0;
    std::lock_guard lk(g_ptz_lock);
    const INI_PTZ_PRESET &p = gInitVal.ptz_preset[n];
    if (p.used != 1)
        return 0;
    const size_t n_max = std::min(static_cast<size_t>(size - 2), sizeof p.name);
    const size_t len = strnlen(p.name, n_max);
    std::memcpy(buffer, p.name, len);
    buffer[len] = 0;
    LOG_INFO("get preset[%d] str %s", n, buffer);
    return 1;
}

int set_main_ptz_presetstring(int, int n, const char *name)
{
    if (n < 0 || n >= ONVIF_PTZ_PRESETS || !name)
        return -1;
    // The %.62s limit on the log and the 63-byte snprintf limit both cap a stored name at 62
    // characters plus its terminator.
    LOG_INFO("set preset[%d] str %.62s", n, name);
    std::lock_guard lk(g_ptz_lock);
    std::snprintf(gInitVal.ptz_preset[n].name, 63, "%s", name);
    INI_WriteBlock();
    return 0;
}

// With n of 0 or more, overwrites that record and keeps its name. With a negative n, takes the
// first record whose used flag is 0, resets it, and returns its number. Returns -1 when n is too
// large or no record is free.
int run_main_ptz_set_preset(int, int n)
{
    if (n >= ONVIF_PTZ_PRESETS)
        return -1;
    {
        std::lock_guard lk(g_ptz_lock);
        if (n < 0)
        {
            for (int i = 0; i < ONVIF_PTZ_PRESETS && n < 0; ++i)
                if (gInitVal.ptz_preset[i].used == 0)
                    n = i;
            if (n < 0)
                return -1;
            // A freshly chosen record starts empty, so no name or other field is left from
            // whatever was there before.
            gInitVal.ptz_preset[n] = INI_PTZ_PRESET{};
        }
    }
    // The lens stores the current zoom under the record number. This happens outside g_ptz_lock,
    // and the record is marked used only afterwards.
    if (get_model_video_input_zoom_support(0) == 1)
    {
        char v[8];
        std::snprintf(v, sizeof v, "%d", n);
        lens("zoom_set_preset", v);
    }
    // The lock is taken again to mark the record used and persist it. A reader between the two
    // locked parts can see a reset record that is not yet marked used.
    std::lock_guard lk(g_ptz_lock);
    gInitVal.ptz_preset[n].used = 1;
    INI_WriteBlock();
    return n;
}

int run_main_ptz_clear_preset(int, int n)
{
    if (n < 0 || n >= ONVIF_PTZ_PRESETS)
        return -1;
    std::lock_guard lk(g_ptz_lock);
    // Clearing resets the whole record, then sets focus and iris to -1 instead of the reset's
    // zero. Clearing an already unused record still succeeds with 0.
    gInitVal.ptz_preset[n] = INI_PTZ_PRESET{};
    gInitVal.ptz_preset[n].focus = -1;
    gInitVal.ptz_preset[n].iris = -1;
    INI_WriteBlock();
    return 0;
}

// Fails with -1 for an out-of-range or unused record, and the callers turn that into the NoToken
// fault. On a camera without zoom (support not exactly 1), a used preset succeeds without moving
// anything.
int run_main_ptz_goto_preset(int, int n)
{
    if (n < 0 || n >= ONVIF_PTZ_PRESETS)
        return -1;
    {
        std::lock_guard lk(g_ptz_lock);
        if (gInitVal.ptz_preset[n].used != 1)
            return -1;
    }
    if (get_model_video_input_zoom_support(0) == 1)
    {
        char v[8];
        std::snprintf(v, sizeof v, "%d", n);
        lens("zoom_goto_preset", v);
    }
    return 0;
}

int get_main_ptz_preset_num(int, const char *name)
{
    if (!name)
        return -1;
    std::lock_guard lk(g_ptz_lock);
    // Returns the lowest used record whose name matches within the field size, so with duplicate
    // names the first one wins. A record counts here when used is any non-zero value.
    for (int i = 0; i < ONVIF_PTZ_PRESETS; ++i)
        if (gInitVal.ptz_preset[i].used != 0 &&
            !std::strncmp(gInitVal.ptz_preset[i].name, name, sizeof gInitVal.ptz_preset[i].name))
            return i;
    return -1;
}

// Pan and tilt are ignored. kind 0 is an absolute zoom; kinds 2 and 3 both send the same relative
// zoom. Any other kind sends nothing but still returns 0.
int run_main_ptz_set_position(int, int kind, float, float, float zoom)
{
    if (kind == 0)
        lens_value("zoom_abs_move", zoom);
    else if (kind == 2 || kind == 3)
        lens_value("zoom_rel_move", zoom);
    return 0;
}

int run_main_ptz_move_zoom(int, float speed, int timeout_ms)
{
    // The sign picks the direction and the magnitude the speed. For example, -0.4 becomes
    // "zoom_wide_speed" with "40", and 0.3 becomes "zoom_tele_speed" with "30". A speed of 0 would
    // go to the wide command, but ptz_ContinuousMove stops instead of calling here with 0.
    lens_value(speed > 0 ? "zoom_tele_speed" : "zoom_wide_speed", std::fabs(speed));
    // A timeout of 0, meaning no Timeout in the request, disarms the timer, so the zoom runs until
    // Stop. A timeout left over from an earlier move is replaced in either case.
    arm_move_stop(timeout_ms);
    return 0;
}

int run_main_ptz_move_stop(int)
{
    // Disarming first keeps the timer thread from sending a second "zoom_stop" after this one.
    arm_move_stop(0);
    lens("zoom_stop");
    return 0;
}

int run_main_ptz_set_home(int)
{
    lens("zoom_set");
    return 0;
}

int run_main_ptz_home(int)
{
    lens("zoom_recall");
    return 0;
}

// Returns 1 without acting on any code. ptz_SendAuxiliaryCommand ignores the result and answers
// success.
int run_main_auxcommand(int, int)
{
    return 1;
}

int get_main_ptz_channel(int)
{
    return 1;
}

int get_main_ptz_presetnum(int)
{
    return ONVIF_PTZ_PRESETS;
}

int get_main_ptz_preset_position(int, int, float *pan, float *tilt, float *zoom)
{
    // Preset positions are not recorded, so each non-null output is set to 0.
    for (float *v : {pan, tilt, zoom})
        if (v)
            *v = 0.0f;
    return 0;
}

int get_main_ptz_current_position(int, float *, float *, float *)
{
    // The -1 tells callers that no current position is known.
    return -1; // positions are not tracked
}

// Pan and tilt requests are accepted and ignored. ContinuousMove returns success after calling
// this.
int run_main_ptz_move_pt(int, float, float, int)
{
    return 0; // no pan or tilt
}

int get_main_ptz_support_relative(int)
{
    return 1;
}

// ---- preset tours: offered, but no tour is ever kept -----------------------------------------------

int is_support_presettour(int)
{
    return 1;
}

const char *get_main_presettour_token(int)
{
    return "";
}

// CreatePresetTour passes the empty current token, so the token it answers is empty too.
const char *get_main_presettour_create(int, const char *token)
{
    return token;
}

const ONVIF_PRESET_TOUR *get_main_presettour(int, const char *)
{
    return nullptr;
}

int set_main_presettour(int, const ONVIF_PRESET_TOUR *)
{
    return 0;
}

int run_main_presettour(int, const char *, int)
{
    return 0;
}

int remove_main_presettour(int, const char *)
{
    return 0;
}

const char *const ONVIF_AUX_COMMANDS[ONVIF_AUX_COMMAND_COUNT] = {
    "tt:Wiper|On",  "tt:Wiper|Off",  "tt:WashingProcedure|On", "tt:WashingProcedure|Off",
    "tt:IRLamp|On", "tt:IRLamp|Off", "tt:Patrol|On",           "tt:Patrol|Off",
    "tt:Autopan|On", "tt:Autopan|Off", "tt:OSM|On"};

// Maps aux data to a control code, or -1 when unknown. Each table entry splits into name and state
// around '|': for example, "tt:IRLamp|Off" gives name "IRLamp" and state "Off". Both
// "tt:IRLamp|Off" and "<tt:IRLamp>Off</tt:IRLamp>" then match index 5, which gives code 7.
int onvif_aux_command_code(const char *data)
{
    // Codes by position in ONVIF_AUX_COMMANDS. Codes 2 and 3 are skipped, so entries from index 2
    // on map to index + 2.
    static const int kCodes[ONVIF_AUX_COMMAND_COUNT] = {0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::string d = data ? data : "";
    for (int i = 0; i < ONVIF_AUX_COMMAND_COUNT; i++)
    {
        std::string bar = ONVIF_AUX_COMMANDS[i];
        size_t cut = bar.find('|');
        // substr(3) drops the "tt:" prefix that every table entry starts with.
        std::string name = bar.substr(3, cut - 3), state = bar.substr(cut + 1);
        std::vector<std::string> names{name};
        // The variant spelling "WashingProcedue" is accepted as well, with the same code as
        // WashingProcedure.
        if (name == "WashingProcedure")
            names.push_back("WashingProcedue");
        for (const std::string &n : names)
            if (d == "tt:" + n + "|" + state || d == "<tt:" + n + ">" + state + "</tt:" + n + ">")
                return kCodes[i];
    }
    return -1;
}

// Builds configuration n, where an out-of-range n falls back to 0. Static parts come from the
// token tables and space URIs. Default speeds and timeout are read under g_ptz_lock, and the
// timeout is formatted after the lock is released.
tt__PTZConfiguration *_Get_PTZConfiguration(struct soap *soap, int n)
{
    if (n < 0 || n >= ONVIF_PTZ_CONFIGS)
        n = 0;
    auto *c = soap_new_tt__PTZConfiguration(soap);
    c->Name = szPTZ_CONFIGURATION_NAME[n];
    c->token = szPTZ_CONFIGURATION_TOKEN[n];
    c->UseCount = anPTZConfigurationUseCount[n];
    c->NodeToken = szPTZ_NODE_TOKEN[n];
    c->DefaultAbsolutePantTiltPositionSpace = text(soap, kAbsPT);
    c->DefaultAbsoluteZoomPositionSpace = text(soap, kAbsZ);
    c->DefaultRelativePanTiltTranslationSpace = text(soap, kRelPT);
    c->DefaultRelativeZoomTranslationSpace = text(soap, kRelZ);
    c->DefaultContinuousPanTiltVelocitySpace = text(soap, kConPT);
    c->DefaultContinuousZoomVelocitySpace = text(soap, kConZ);
    c->DefaultPTZSpeed = soap_new_tt__PTZSpeed(soap);
    c->DefaultPTZSpeed->PanTilt = soap_new_tt__Vector2D(soap);
    c->DefaultPTZSpeed->PanTilt->space = text(soap, kSpeedPT);
    c->DefaultPTZSpeed->Zoom = soap_new_tt__Vector1D(soap);
    c->DefaultPTZSpeed->Zoom->space = text(soap, kSpeedZ);
    int timeout;
    {
        std::lock_guard lk(g_ptz_lock);
        c->DefaultPTZSpeed->PanTilt->x = afDefaultPanSpeed[n];
        c->DefaultPTZSpeed->PanTilt->y = afDefaultTiltSpeed[n];
        c->DefaultPTZSpeed->Zoom->x = afDefaultZoomSpeed[n];
        timeout = anDefaultPTZTimeout[n];
    }
    // With the starting value of 100 seconds this answers "PT1M40S".
    c->DefaultPTZTimeout = text(soap, timeout_text(timeout));
    c->PanTiltLimits = soap_new_tt__PanTiltLimits(soap);
    c->PanTiltLimits->Range = space2(soap, kAbsPT, -1, 1);
    c->ZoomLimits = soap_new_tt__ZoomLimits(soap);
    c->ZoomLimits->Range = space1(soap, kAbsZ, 0, 1);
    return c;
}

// ---- handlers -----------------------------------------------------------------------------------

template <class Req, class Resp> static int ptz_GetNodes(struct soap *soap, Req *, Resp &r)
{
    // Only node 0 is listed, even though GetNode accepts all four node tokens.
    r.PTZNode.push_back(node(soap, 0));
    return SOAP_OK;
}

int __tptz__GetNodes(struct soap *soap, _tptz__GetNodes *req, _tptz__GetNodesResponse &r)
{
    return ptz_GetNodes(soap, req, r);
}
int __tptz10__GetNodes(struct soap *soap, _tptz10__GetNodes *req, _tptz10__GetNodesResponse &r)
{
    return ptz_GetNodes(soap, req, r);
}

namespace
{
// A token, when present, is the only key; the name is tried only when the token is null. That case
// arises only in the first-version GetNode, where both are optional.
int node_of(const char *token, const char *name)
{
    for (int i = 0; i < ONVIF_PTZ_CONFIGS; ++i)
        if ((token && !std::strcmp(token, szPTZ_NODE_TOKEN[i])) || (!token && name && !std::strcmp(name, szPTZ_NODE_NAME[i])))
            return i;
    return -1;
}

int answer_node(struct soap *soap, int n, tt__PTZNode *&out)
{
    if (n < 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoEntity", "No such PTZNode on the NVT");
    out = node(soap, n);
    return SOAP_OK;
}

// Same lookup rule as node_of, over the configuration token and name tables.
int config_of(const char *token, const char *name)
{
    for (int i = 0; i < ONVIF_PTZ_CONFIGS; ++i)
        if ((token && !std::strcmp(token, szPTZ_CONFIGURATION_TOKEN[i])) ||
            (!token && name && !std::strcmp(name, szPTZ_CONFIGURATION_NAME[i])))
            return i;
    return -1;
}

int answer_config(struct soap *soap, int n, tt__PTZConfiguration *&out)
{
    if (n < 0)
        return onvif_fault_sender_error(soap, "ter:Action", "ter:NoConfig", "The requested configuration does not exist");
    out = _Get_PTZConfiguration(soap, n);
    return SOAP_OK;
}

int no_preset_token(struct soap *soap)
{
    return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoToken", "The requested preset token does not exist");
}

// The preset a first-version request names: its token, else its name, else
// record 0.
int preset_of_10(int config, const std::string *token, const std::string *name)
{
    if (token)
        return preset_number(*token);
    if (name)
        return get_main_ptz_preset_num(config, name->c_str());
    // With neither token nor name, record 0 is used, as stated above.
    return 0;
}

// SetPreset of both versions: the record number set, or a fault (through rc).
template <class Req> int set_preset(struct soap *soap, Req *req, int *rc)
{
    int config;
    // On a profile fault, rc holds the soap fault and -1 tells the caller not to fill a token.
    if ((*rc = profile_check(soap, req->ProfileToken, &config)))
        return -1;
    int n;
    if (req->PresetToken && !req->PresetToken->empty())
    {
        // Only the tokens of the preset table are taken: anything else would
        // land in (and overwrite) another record.
        n = preset_number(*req->PresetToken);
        if (n < 0)
        {
            *rc = no_preset_token(soap);
            return -1;
        }
        // The return value is not checked here: n is already within range, so
        // run_main_ptz_set_preset cannot refuse it.
        run_main_ptz_set_preset(config, n);
    }
    else
    {
        // Without a token, a free record is chosen. When every record is used, the client gets
        // TooManyPresets.
        n = run_main_ptz_set_preset(config, -1);
        if (n < 0)
        {
            *rc = onvif_fault_receiver_error(soap, "ter:Action", "ter:TooManyPresets", "Maximum number of Presets reached");
            return -1;
        }
    }
    // The name is stored only when given, so re-setting an existing preset by token keeps its old
    // name.
    if (req->PresetName)
        set_main_ptz_presetstring(config, n, req->PresetName->c_str());
    return n;
}

int goto_preset(struct soap *soap, int config, const char *token, int n)
{
    LOG_INFO("tptz__GotoPreset->PresetToken %.16s", token ? token : "");
    LOG_INFO("nPresetNum = %d", n);
    // Unused, negative and out-of-range record numbers all produce the same NoToken fault.
    if (run_main_ptz_goto_preset(config, n) != 0)
        return no_preset_token(soap);
    return SOAP_OK;
}
} // namespace

int __tptz__GetNode(struct soap *soap, _tptz__GetNode *req, _tptz__GetNodeResponse &r)
{
    return answer_node(soap, node_of(req->NodeToken.c_str(), nullptr), r.PTZNode);
}

int __tptz10__GetNode(struct soap *soap, _tptz10__GetNode *req, _tptz10__GetNodeResponse &r)
{
    // The first version carries optional token and name pointers, which node_of treats as absent
    // when null.
    return answer_node(soap, node_of(req->NodeToken ? req->NodeToken->c_str() : nullptr,
                                     req->Name ? req->Name->c_str() : nullptr),
                       r.PTZNode);
}
template <class Req, class Resp> static int ptz_GetConfigurations(struct soap *soap, Req *, Resp &r)
{
    LOG_INFO("__tptz__GetConfigurations :: n = %d", 1);
    // Only configuration 0 is listed, matching the single node in GetNodes.
    r.PTZConfiguration.push_back(_Get_PTZConfiguration(soap, 0));
    return SOAP_OK;
}

int __tptz__GetConfigurations(struct soap *soap, _tptz__GetConfigurations *req, _tptz__GetConfigurationsResponse &r)
{
    return ptz_GetConfigurations(soap, req, r);
}
int __tptz10__GetConfigurations(struct soap *soap, _tptz10__GetConfigurations *req, _tptz10__GetConfigurationsResponse &r)
{
    return ptz_GetConfigurations(soap, req, r);
}

int __tptz__GetConfiguration(struct soap *soap, _tptz__GetConfiguration *req, _tptz__GetConfigurationResponse &r)
{
    return answer_config(soap, config_of(req->PTZConfigurationToken.c_str(), nullptr), r.PTZConfiguration);
}

int __tptz10__GetConfiguration(struct soap *soap, _tptz10__GetConfiguration *req,
                               _tptz10__GetConfigurationResponse &r)
{
    return answer_config(soap,
                         config_of(req->PTZConfigurationToken ? req->PTZConfigurationToken->c_str() : nullptr,
                                   req->Name ? req->Name->c_str() : nullptr),
                         r.PTZConfiguration);
}
template <class Req, class Resp> static int ptz_SetConfiguration(struct soap *soap, Req *req, Resp &)
{
    const tt__PTZConfiguration *c = req->PTZConfiguration;
    // The configuration must name one of the four tokens, and its NodeToken must be the node at
    // the same index. For example, "PTZConfigurationToken2" must carry "PTZNodeToken2", or the
    // client gets NoConfig.
    int n = c ? config_index_of(c->token) : -1;
    if (n < 0 || c->NodeToken != szPTZ_NODE_TOKEN[n])
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", "The configuration does not exist");
    int timeout = -1;
    if (c->DefaultPTZTimeout)
    {
        // convert_PT's result is used as milliseconds here and in ContinuousMove. A negative
        // result is refused before anything changes.
        int ms = convert_PT(c->DefaultPTZTimeout->c_str());
        if (ms < 0)
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:ConfigModify",
                                            "The configuration parameters are not possible to set.");
        // Stored as whole seconds and capped at 120, matching the PT2M maximum that
        // GetConfigurationOptions advertises. For example, "PT5M" is kept as 120 and "PT1.5S" as
        // 1.
        timeout = std::min(ms / 1000, 120);
    }
    // The speed and timeout updates happen under one lock, so _Get_PTZConfiguration never sees
    // half of them. They are kept only in memory, not written to the settings record.
    std::lock_guard lk(g_ptz_lock);
    if (c->DefaultPTZSpeed && c->DefaultPTZSpeed->PanTilt)
    {
        afDefaultPanSpeed[n] = c->DefaultPTZSpeed->PanTilt->x;
        afDefaultTiltSpeed[n] = c->DefaultPTZSpeed->PanTilt->y;
    }
    if (c->DefaultPTZSpeed && c->DefaultPTZSpeed->Zoom)
        afDefaultZoomSpeed[n] = c->DefaultPTZSpeed->Zoom->x;
    if (timeout >= 0)
        anDefaultPTZTimeout[n] = timeout;
    return SOAP_OK;
}

int __tptz__SetConfiguration(struct soap *soap, _tptz__SetConfiguration *req, _tptz__SetConfigurationResponse &r)
{
    return ptz_SetConfiguration(soap, req, r);
}
int __tptz10__SetConfiguration(struct soap *soap, _tptz10__SetConfiguration *req, _tptz10__SetConfigurationResponse &r)
{
    return ptz_SetConfiguration(soap, req, r);
}

template <class Req, class Resp> static int ptz_GetConfigurationOptions(struct soap *soap, Req *req, Resp &r)
{
    // Any of the four configuration tokens gets the same options; only an unknown token is
    // refused.
    if (config_index_of(req->ConfigurationToken) < 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig",
                                        "The requested configuration does not exist");
    r.PTZConfigurationOptions = soap_new_tt__PTZConfigurationOptions(soap);
    r.PTZConfigurationOptions->Spaces = spaces(soap);
    r.PTZConfigurationOptions->PTZTimeout = soap_new_tt__DurationRange(soap);
    r.PTZConfigurationOptions->PTZTimeout->Min = "PT0S";
    r.PTZConfigurationOptions->PTZTimeout->Max = "PT2M";
    return SOAP_OK;
}

int __tptz__GetConfigurationOptions(struct soap *soap, _tptz__GetConfigurationOptions *req, _tptz__GetConfigurationOptionsResponse &r)
{
    return ptz_GetConfigurationOptions(soap, req, r);
}
int __tptz10__GetConfigurationOptions(struct soap *soap, _tptz10__GetConfigurationOptions *req, _tptz10__GetConfigurationOptionsResponse &r)
{
    return ptz_GetConfigurationOptions(soap, req, r);
}

template <class Req, class Resp> static int ptz_GetPresets(struct soap *soap, Req *req, Resp &r)
{
    int config;
    if (int rc = profile_check(soap, req->ProfileToken, &config))
        return rc;
    // The lock is held while the whole preset list is built, so records cannot change halfway
    // through.
    std::lock_guard lk(g_ptz_lock);
    for (int i = 0; i < ONVIF_PTZ_PRESETS; ++i)
    {
        const INI_PTZ_PRESET &p = gInitVal.ptz_preset[i];
        if (p.used != 1)
            continue;
        auto *preset = soap_new_tt__PTZPreset(soap);
        // strnlen bounds the copy, so a name that fills its field without a terminator is still
        // read safely.
        preset->Name = text(soap, std::string(p.name, strnlen(p.name, sizeof p.name)));
        // The token is the decimal record index, for example "0" for the first record, which is
        // the form preset_number parses back.
        preset->token = text(soap, std::to_string(i));
        // Positions carry only their space URI, since no pan, tilt or zoom value is kept per
        // preset.
        preset->PTZPosition = soap_new_tt__PTZVector(soap);
        preset->PTZPosition->PanTilt = soap_new_tt__Vector2D(soap);
        preset->PTZPosition->PanTilt->space = text(soap, kAbsPT);
        preset->PTZPosition->Zoom = soap_new_tt__Vector1D(soap);
        preset->PTZPosition->Zoom->space = text(soap, kAbsZ);
        r.Preset.push_back(preset);
    }
    return SOAP_OK;
}

int __tptz__GetPresets(struct soap *soap, _tptz__GetPresets *req, _tptz__GetPresetsResponse &r)
{
    return ptz_GetPresets(soap, req, r);
}
int __tptz10__GetPresets(struct soap *soap, _tptz10__GetPresets *req, _tptz10__GetPresetsResponse &r)
{
    return ptz_GetPresets(soap, req, r);
}

int __tptz__SetPreset(struct soap *soap, _tptz__SetPreset *req, _tptz__SetPresetResponse &r)
{
    int rc = SOAP_OK;
    int n = set_preset(soap, req, &rc);
    // The token is filled only on success; on a fault, rc carries the fault and the response is
    // left empty.
    if (n >= 0)
        r.PresetToken = std::to_string(n);
    return rc;
}

int __tptz10__SetPreset(struct soap *soap, _tptz10__SetPreset *req, _tptz10__SetPresetResponse &)
{
    int rc = SOAP_OK;
    set_preset(soap, req, &rc);
    return rc; // the first version answers no token
}
int __tptz__RemovePreset(struct soap *soap, _tptz__RemovePreset *req, _tptz__RemovePresetResponse &)
{
    int config;
    if (int rc = profile_check(soap, req->ProfileToken, &config))
        return rc;
    // A malformed token gives -1, which run_main_ptz_clear_preset refuses, so it is answered as
    // NoToken like an out-of-range one.
    if (run_main_ptz_clear_preset(config, preset_number(req->PresetToken)) != 0)
        return no_preset_token(soap);
    return SOAP_OK;
}

int __tptz10__RemovePreset(struct soap *soap, _tptz10__RemovePreset *req, _tptz10__RemovePresetResponse &)
{
    int config;
    if (int rc = profile_check(soap, req->ProfileToken, &config))
        return rc;
    // With neither token nor name, preset_of_10 picks record 0, so such a request clears the first
    // record.
    if (run_main_ptz_clear_preset(config, preset_of_10(config, req->PresetToken, req->PresetName)) != 0)
        return no_preset_token(soap);
    return SOAP_OK;
}
int __tptz__GotoPreset(struct soap *soap, _tptz__GotoPreset *req, _tptz__GotoPresetResponse &)
{
    int config;
    if (int rc = profile_check(soap, req->ProfileToken, &config))
        return rc;
    // The raw token is passed only for logging; the record number decides the result.
    return goto_preset(soap, config, req->PresetToken.c_str(), preset_number(req->PresetToken));
}

int __tptz10__GotoPreset(struct soap *soap, _tptz10__GotoPreset *req, _tptz10__GotoPresetResponse &)
{
    int config;
    if (int rc = profile_check(soap, req->ProfileToken, &config))
        return rc;
    return goto_preset(soap, config, req->PresetToken ? req->PresetToken->c_str() : nullptr,
                       preset_of_10(config, req->PresetToken, req->PresetName));
}
template <class Req, class Resp> static int ptz_GetStatus(struct soap *soap, Req *req, Resp &)
{
    int config;
    if (int rc = profile_check(soap, req->ProfileToken, &config, "The requested profile does not exist"))
        return rc;
    // Once the profile passes, the answer is always the NoStatus fault, since
    // get_main_ptz_current_position has no position to report.
    return onvif_fault_receiver_error(soap, "ter:Action", "ter:NoStatus",
                                      "No PTZ status is available in the requested Media Profile.");
}

int __tptz__GetStatus(struct soap *soap, _tptz__GetStatus *req, _tptz__GetStatusResponse &r)
{
    return ptz_GetStatus(soap, req, r);
}
int __tptz10__GetStatus(struct soap *soap, _tptz10__GetStatus *req, _tptz10__GetStatusResponse &r)
{
    return ptz_GetStatus(soap, req, r);
}

template <class Req, class Resp> static int ptz_GotoHomePosition(struct soap *soap, Req *req, Resp &)
{
    int config;
    if (int rc = profile_check(soap, req->ProfileToken, &config, kNoProfile))
        return rc;
    // Home is a lens zoom memory, so a camera without zoom on input 0 refuses it.
    if (!zoom_supported())
        return ptz_not_supported(soap);
    run_main_ptz_home(config);
    return SOAP_OK;
}

int __tptz__GotoHomePosition(struct soap *soap, _tptz__GotoHomePosition *req, _tptz__GotoHomePositionResponse &r)
{
    return ptz_GotoHomePosition(soap, req, r);
}
int __tptz10__GotoHomePosition(struct soap *soap, _tptz10__GotoHomePosition *req, _tptz10__GotoHomePositionResponse &r)
{
    return ptz_GotoHomePosition(soap, req, r);
}

template <class Req, class Resp> static int ptz_SetHomePosition(struct soap *soap, Req *req, Resp &)
{
    int config;
    if (int rc = profile_check(soap, req->ProfileToken, &config, kNoProfile))
        return rc;
    if (!zoom_supported())
        return ptz_not_supported(soap);
    run_main_ptz_set_home(config);
    return SOAP_OK;
}

int __tptz__SetHomePosition(struct soap *soap, _tptz__SetHomePosition *req, _tptz__SetHomePositionResponse &r)
{
    return ptz_SetHomePosition(soap, req, r);
}
int __tptz10__SetHomePosition(struct soap *soap, _tptz10__SetHomePosition *req, _tptz10__SetHomePositionResponse &r)
{
    return ptz_SetHomePosition(soap, req, r);
}

template <class Req, class Resp> static int ptz_SendAuxiliaryCommand(struct soap *soap, Req *req, Resp &r)
{
    int config;
    if (int rc = profile_check(soap, req->ProfileToken, &config))
        return rc;
    int code = onvif_aux_command_code(req->AuxiliaryData.c_str());
    if (code < 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoPTZProfile",
                                        "The auxiliary command is not supported.");
    run_main_auxcommand(config, code);
    r.AuxiliaryResponse = req->AuxiliaryData;
    return SOAP_OK;
}

int __tptz__SendAuxiliaryCommand(struct soap *soap, _tptz__SendAuxiliaryCommand *req, _tptz__SendAuxiliaryCommandResponse &r)
{
    return ptz_SendAuxiliaryCommand(soap, req, r);
}
int __tptz10__SendAuxiliaryCommand(struct soap *soap, _tptz10__SendAuxiliaryCommand *req, _tptz10__SendAuxiliaryCommandResponse &r)
{
    return ptz_SendAuxiliaryCommand(soap, req, r);
}

template <class Req, class Resp> static int ptz_AbsoluteMove(struct soap *soap, Req *req, Resp &)
{
    int config;
    if (int rc = profile_check(soap, req->ProfileToken, &config))
        return rc;
    const tt__PTZVector *pos = req->Position;
    // Pan/tilt values are range-checked and NaN-checked even though they never move anything. This
    // check comes before the zoom-support check, so an out-of-range pan gets InvalidPosition even
    // on a camera without zoom.
    if (pos && pos->PanTilt && (std::fabs(pos->PanTilt->x) > 1.0f || std::fabs(pos->PanTilt->y) > 1.0f ||
                                std::isnan(pos->PanTilt->x) || std::isnan(pos->PanTilt->y)))
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidPosition",
                                        "The requested position is out of bounds.");
    if (pos && pos->PanTilt)
        LOG_INFO("tptz__AbsoluteMove->Position->PanTilt = %f, %f", pos->PanTilt->x, pos->PanTilt->y);
    if (pos && pos->Zoom)
        LOG_INFO("tptz__AbsoluteMove->Position->Zoom = %f", pos->Zoom->x);
    if (!zoom_supported())
        return ptz_not_supported(soap);
    if (pos && pos->Zoom)
    {
        // The negated form also rejects NaN, because every comparison with NaN is false.
        if (!(pos->Zoom->x >= 0.0f && pos->Zoom->x <= 1.0f))
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidPosition",
                                            "The requested position is out of bounds.");
        run_main_ptz_set_position(config, 0, 0, 0, pos->Zoom->x);
    }
    return SOAP_OK;
}

int __tptz__AbsoluteMove(struct soap *soap, _tptz__AbsoluteMove *req, _tptz__AbsoluteMoveResponse &r)
{
    return ptz_AbsoluteMove(soap, req, r);
}
int __tptz10__AbsoluteMove(struct soap *soap, _tptz10__AbsoluteMove *req, _tptz10__AbsoluteMoveResponse &r)
{
    return ptz_AbsoluteMove(soap, req, r);
}

template <class Req, class Resp> static int ptz_RelativeMove(struct soap *soap, Req *req, Resp &)
{
    int config;
    if (int rc = profile_check(soap, req->ProfileToken, &config))
        return rc;
    const tt__PTZVector *t = req->Translation;
    int kind = 2;
    // A pan/tilt space containing "PanTiltSpaces/TranslationSpaceFov" selects kind 3.
    // run_main_ptz_set_position treats kinds 2 and 3 alike, so the choice does not change the lens
    // command.
    if (t && t->PanTilt && t->PanTilt->space &&
        t->PanTilt->space->find("PanTiltSpaces/TranslationSpaceFov") != std::string::npos)
        kind = 3;
    if (t && t->PanTilt)
        LOG_INFO("tptz__RelativeMove->Translation->PanTilt = %f, %f", t->PanTilt->x, t->PanTilt->y);
    if (t && t->Zoom)
        LOG_INFO("tptz__RelativeMove->Translation->Zoom = %f", t->Zoom->x);
    if (!zoom_supported())
        return ptz_not_supported(soap);
    if (t && t->Zoom)
    {
        // Relative zoom accepts -1..1, which is the advertised translation range; NaN is rejected
        // for the same reason as in AbsoluteMove.
        if (!(t->Zoom->x >= -1.0f && t->Zoom->x <= 1.0f))
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidTranslation",
                                            "The requested translation is out of bounds.");
        run_main_ptz_set_position(config, kind, 0, 0, t->Zoom->x);
    }
    return SOAP_OK;
}

int __tptz__RelativeMove(struct soap *soap, _tptz__RelativeMove *req, _tptz__RelativeMoveResponse &r)
{
    return ptz_RelativeMove(soap, req, r);
}
int __tptz10__RelativeMove(struct soap *soap, _tptz10__RelativeMove *req, _tptz10__RelativeMoveResponse &r)
{
    return ptz_RelativeMove(soap, req, r);
}

template <class Req, class Resp> static int ptz_ContinuousMove(struct soap *soap, Req *req, Resp &)
{
    int config;
    if (int rc = profile_check(soap, req->ProfileToken, &config))
        return rc;
    const tt__PTZSpeed *v = req->Velocity;
    // A request without Velocity changes nothing, not even a running move or its timer.
    if (!v)
        return SOAP_OK;
    int timeout_ms = 0;
    if (req->Timeout)
    {
        LOG_INFO("tptz__ContinuousMove->Timeout = %.32s", req->Timeout->c_str());
        // A missing Timeout leaves 0, so the zoom runs until Stop. A parse failure (negative) is
        // refused before any motion starts.
        timeout_ms = convert_PT(req->Timeout->c_str());
        if (timeout_ms < 0)
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:TimeoutNotSupported",
                                            "The requested timeout is out of range.");
    }
    // Any non-zero pan or tilt makes the call succeed through the no-op run_main_ptz_move_pt, and
    // its zoom part is ignored. The comma expression returns SOAP_OK.
    if (v->PanTilt && (v->PanTilt->x != 0.0f || v->PanTilt->y != 0.0f))
        return run_main_ptz_move_pt(config, v->PanTilt->x, v->PanTilt->y, timeout_ms), SOAP_OK;
    // A missing or zero zoom speed is a stop. The stop goes out even on a camera without zoom, and
    // it cancels any armed timeout.
    if (!v->Zoom || v->Zoom->x == 0.0f)
    {
        run_main_ptz_move_stop(config);
        LOG_INFO("Cont. Move Stop (0,0,0)");
        return SOAP_OK;
    }
    if (!zoom_supported())
        return ptz_not_supported(soap, "Zoom is not supported.");
    // Speed must lie in -1..1; NaN fails the test as well.
    if (!(v->Zoom->x >= -1.0f && v->Zoom->x <= 1.0f))
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidVelocity",
                                        "The requested speed is out of bounds.");
    run_main_ptz_move_zoom(config, v->Zoom->x, timeout_ms);
    return SOAP_OK;
}

int __tptz__ContinuousMove(struct soap *soap, _tptz__ContinuousMove *req, _tptz__ContinuousMoveResponse &r)
{
    return ptz_ContinuousMove(soap, req, r);
}
int __tptz10__ContinuousMove(struct soap *soap, _tptz10__ContinuousMove *req, _tptz10__ContinuousMoveResponse &r)
{
    return ptz_ContinuousMove(soap, req, r);
}

template <class Req, class Resp> static int ptz_Stop(struct soap *soap, Req *req, Resp &)
{
    int config;
    if (int rc = profile_check(soap, req->ProfileToken, &config))
        return rc;
    LOG_INFO("tptz__Stop->ProfileToken = %.63s", req->ProfileToken.c_str());
    // Stop acts on zoom only and disarms the continuous-move timer before sending the stop.
    run_main_ptz_move_stop(config);
    return SOAP_OK;
}

int __tptz__Stop(struct soap *soap, _tptz__Stop *req, _tptz__StopResponse &r)
{
    return ptz_Stop(soap, req, r);
}
int __tptz10__Stop(struct soap *soap, _tptz10__Stop *req, _tptz10__StopResponse &r)
{
    return ptz_Stop(soap, req, r);
}

namespace
{
// Unlike profile_check, this checks only that the profile exists, not its PTZ configuration index.
int tour_profile(struct soap *soap, const std::string &token)
{
    ONVIF_PROFILE p;
    if (onvif_media_profile_copy(token.c_str(), &p) != 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoProfile", kNoProfile);
    return SOAP_OK;
}
// The PTZ configuration index of an existing profile (tour_profile checked it).
int ptz_config_of(const std::string &token)
{
    ONVIF_PROFILE p;
    return onvif_media_profile_copy(token.c_str(), &p) == 0 ? p.ptz_config_index : -1;
}
int no_tour(struct soap *soap)
{
    return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoToken",
                                    "The requested PresetTourToken does not exist.");
}
} // namespace

namespace
{
// A kept tour as the PTZ service answers it; without one, an idle tour with
// no spots under the given token (the answer's tour element is required).
tt__PresetTour *preset_tour(struct soap *soap, const ONVIF_PRESET_TOUR *kept, const std::string &token)
{
    auto *t = soap_new_tt__PresetTour(soap);
    t->token = soap_new_std__string(soap);
    *t->token = token;
    t->Status = soap_new_tt__PTZPresetTourStatus(soap);
    t->Status->State = tt__PTZPresetTourState__Idle;
    t->AutoStart = false;
    t->StartingCondition = soap_new_tt__PTZPresetTourStartingCondition(soap);
    if (!kept)
        return t;
    t->Name = soap_new_std__string(soap);
    *t->Name = kept->name;
    t->StartingCondition->RecurringTime = soap_new_int(soap);
    *t->StartingCondition->RecurringTime = kept->recurring_time;
    // At most 20 spots are answered, matching the 20-spot limit that ModifyPresetTour enforces.
    for (int k = 0; k < kept->spots && k < 20; ++k)
    {
        auto *spot = soap_new_tt__PTZPresetTourSpot(soap);
        spot->PresetDetail = soap_new_tt__PTZPresetTourPresetDetail(soap);
        spot->PresetDetail->__union_PTZPresetTourPresetDetail =
            SOAP_UNION__tt__union_PTZPresetTourPresetDetail_PresetToken;
        spot->PresetDetail->union_PTZPresetTourPresetDetail.PresetToken = soap_new_std__string(soap);
        *spot->PresetDetail->union_PTZPresetTourPresetDetail.PresetToken = kept->spot_preset[k];
        spot->StayTime = soap_new_std__string(soap);
        *spot->StayTime = "PT" + std::to_string(kept->spot_stay_s[k]) + "S";
        t->TourSpot.push_back(spot);
    }
    return t;
}
} // namespace

int __tptz__GetPresetTours(struct soap *soap, _tptz__GetPresetTours *req, _tptz__GetPresetToursResponse &r)
{
    if (int rc = tour_profile(soap, req->ProfileToken))
        return rc;
    int config = ptz_config_of(req->ProfileToken);
    const char *token = get_main_presettour_token(config);
    // get_main_presettour returns null, so the list comes back empty.
    if (const ONVIF_PRESET_TOUR *kept = get_main_presettour(config, token))
        r.PresetTour.push_back(preset_tour(soap, kept, token));
    return SOAP_OK;
}

int __tptz__GetPresetTour(struct soap *soap, _tptz__GetPresetTour *req, _tptz__GetPresetTourResponse &r)
{
    if (int rc = tour_profile(soap, req->ProfileToken))
        return rc;
    int config = ptz_config_of(req->ProfileToken);
    // Only the current token, which is empty, is accepted. That request gets an idle tour with no
    // spots, built by preset_tour with no kept tour.
    if (req->PresetTourToken != get_main_presettour_token(config))
        return no_tour(soap);
    r.PresetTour = preset_tour(soap, get_main_presettour(config, req->PresetTourToken.c_str()), req->PresetTourToken);
    return SOAP_OK;
}

int __tptz__GetPresetTourOptions(struct soap *soap, _tptz__GetPresetTourOptions *req,
                                 _tptz__GetPresetTourOptionsResponse &r)
{
    if (int rc = tour_profile(soap, req->ProfileToken))
        return rc;
    // A PresetTourToken that is present must equal the current token. When it is absent, the
    // options are answered for the profile alone.
    if (req->PresetTourToken && *req->PresetTourToken != get_main_presettour_token(ptz_config_of(req->ProfileToken)))
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoPTZProfile",
                                        "The requested PresetTourToken does not exist.");
    auto *o = soap_new_tt__PTZPresetTourOptions(soap);
    o->AutoStart = false;
    o->StartingCondition = soap_new_tt__PTZPresetTourStartingConditionOptions(soap);
    o->StartingCondition->RecurringTime = soap_new_tt__IntRange(soap);
    o->StartingCondition->RecurringTime->Min = 0;
    o->StartingCondition->RecurringTime->Max = 10000;
    o->StartingCondition->Direction = {tt__PTZPresetTourDirection__Forward};
    o->TourSpot = soap_new_tt__PTZPresetTourSpotOptions(soap);
    o->TourSpot->PresetDetail = soap_new_tt__PTZPresetTourPresetDetailOptions(soap);
    // Preset tokens "1" to "128" are offered as spot choices.
    for (int n = 1; n <= 128; ++n)
        o->TourSpot->PresetDetail->PresetToken.push_back(std::to_string(n));
    o->TourSpot->PresetDetail->Home = soap_new_bool(soap);
    *o->TourSpot->PresetDetail->Home = false;
    o->TourSpot->StayTime = soap_new_tt__DurationRange(soap);
    o->TourSpot->StayTime->Min = "PT0S";
    // PT4M15S is 255 seconds, the longest stay offered.
    o->TourSpot->StayTime->Max = "PT4M15S";
    r.Options = o;
    return SOAP_OK;
}

int __tptz__CreatePresetTour(struct soap *soap, _tptz__CreatePresetTour *req, _tptz__CreatePresetTourResponse &r)
{
    if (int rc = tour_profile(soap, req->ProfileToken))
        return rc;
    int config = ptz_config_of(req->ProfileToken);
    // The token is empty, so creation is allowed. The created token is the one
    // get_main_presettour_create returns, which is that same empty token.
    const char *token = get_main_presettour_token(config);
    // The camera has room for one tour, whose token is empty until one is kept.
    if (*token)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:TooManyPresetTours",
                                        "There is not enough space in the device to create the new preset tour to "
                                        "the profile.");
    const char *created = get_main_presettour_create(config, token);
    r.PresetTourToken = created ? created : "";
    return SOAP_OK;
}

int __tptz__ModifyPresetTour(struct soap *soap, _tptz__ModifyPresetTour *req, _tptz__ModifyPresetTourResponse &)
{
    if (int rc = tour_profile(soap, req->ProfileToken))
        return rc;
    // A tour without a token is accepted. One with a token must match the current token of
    // configuration 0.
    if (!req->PresetTour || (req->PresetTour->token && *req->PresetTour->token != get_main_presettour_token(0)))
        return no_tour(soap);
    if (!req->PresetTour->StartingCondition)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidPresetTour",
                                        "The suggested PresetTour includes invalid parameter(s).");
    // The 20-spot limit is checked before any spot is copied, so k below stays under 20.
    if (req->PresetTour->TourSpot.size() > 20)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:TooManyPresets",
                                        "Too many TourSpots are included in the PresetTour.");
    // Every spot must name a preset by token. A null spot, a missing detail, or a Home or other
    // union choice refuses the whole tour before anything is stored.
    for (const auto *spot : req->PresetTour->TourSpot)
        if (!spot || !spot->PresetDetail ||
            spot->PresetDetail->__union_PTZPresetTourPresetDetail != SOAP_UNION__tt__union_PTZPresetTourPresetDetail_PresetToken)
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidPresetTour",
                                            "The suggested PresetTour includes invalid parameter(s).");
    // The tour is built in a zeroed local. Unset fields stay 0, for example recurring_time when
    // RecurringTime is absent.
    ONVIF_PRESET_TOUR tour{};
    if (req->PresetTour->Name)
        std::snprintf(tour.name, sizeof tour.name, "%.31s", req->PresetTour->Name->c_str());
    const auto *sc = req->PresetTour->StartingCondition;
    if (sc->RecurringTime)
        tour.recurring_time = *sc->RecurringTime;
    // Durations become whole seconds. A negative parse result is divided too, not refused.
    if (sc->RecurringDuration)
        tour.recurring_duration_s = convert_PT(sc->RecurringDuration->c_str()) / 1000;
    for (const auto *spot : req->PresetTour->TourSpot)
    {
        int k = tour.spots++;
        std::snprintf(tour.spot_preset[k], sizeof tour.spot_preset[k], "%.31s",
                      spot->PresetDetail->union_PTZPresetTourPresetDetail.PresetToken->c_str());
        // Each spot's speed defaults to 1.0 unless the spot gives a zoom speed.
        tour.spot_speed[k] = 1.0f;
        if (spot->Speed && spot->Speed->Zoom)
            tour.spot_speed[k] = spot->Speed->Zoom->x;
        if (spot->StayTime)
            tour.spot_stay_s[k] = convert_PT(spot->StayTime->c_str()) / 1000;
    }
    // set_main_presettour keeps nothing and returns 0, so the client gets success while later
    // reads still show no tour.
    set_main_presettour(ptz_config_of(req->ProfileToken), &tour);
    return SOAP_OK;
}

int __tptz__OperatePresetTour(struct soap *soap, _tptz__OperatePresetTour *req, _tptz__OperatePresetTourResponse &)
{
    if (int rc = tour_profile(soap, req->ProfileToken))
        return rc;
    // Only the current token (that of configuration 0) is accepted; the operation code is passed
    // on as its enum value.
    if (req->PresetTourToken != get_main_presettour_token(0))
        return no_tour(soap);
    run_main_presettour(ptz_config_of(req->ProfileToken), req->PresetTourToken.c_str(),
                        static_cast<int>(req->Operation));
    return SOAP_OK;
}

int __tptz__RemovePresetTour(struct soap *soap, _tptz__RemovePresetTour *req, _tptz__RemovePresetTourResponse &)
{
    if (int rc = tour_profile(soap, req->ProfileToken))
        return rc;
    // Removal succeeds for the current token without changing anything, since no tour is kept.
    if (req->PresetTourToken != get_main_presettour_token(0))
        return no_tour(soap);
    remove_main_presettour(ptz_config_of(req->ProfileToken), req->PresetTourToken.c_str());
    return SOAP_OK;
}
