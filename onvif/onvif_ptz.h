// ONVIF PTZ service: the zoom of the lens module on video input 0 through the
// lens-command queue, presets in the PTZ page of the settings.
#pragma once

struct soap;
class tt__PTZConfiguration;

constexpr int ONVIF_PTZ_PRESETS = 256;

// The PTZ configuration n (0-3) as the PTZ and media services answer it.
tt__PTZConfiguration *_Get_PTZConfiguration(struct soap *soap, int n);
// Index (0-3) of a PTZ configuration token, -1 when none matches.
int get_main_ptz_config_index(const char *token);

// Milliseconds of an ISO 8601 duration ("PT1M30S"), or the milliseconds from
// now by the camera's clock until an ISO 8601 date-time ("2030-01-01T00:00:00Z",
// UTC unless it names a zone; negative once passed). A date-time with a missing
// separator or a field out of range gives 0. Values beyond the 32-bit range
// give -1.
int convert_PT(const char *text);
// The same reading in 64 bits, for times too far off for convert_PT (a
// termination time years ahead). False, and ms untouched, when a duration lies
// beyond about 3,000 years.
bool convert_PT_long(const char *text, long long *ms);

// Adapter (the first argument, the profile's PTZ configuration index, is not used).
int get_main_ptz_enabledpresetnum(int config);
int get_main_ptz_presetenabled(int config, int n);
int run_main_ptz_set_preset(int config, int n);
int run_main_ptz_clear_preset(int config, int n);
int run_main_ptz_goto_preset(int config, int n);
// The name of preset n when it is in use: at most size - 2 characters and the
// terminating zero into buffer; 1, or 0 for a preset not in use.
int get_main_ptz_presetstring(int config, int n, char *buffer, int size);
int set_main_ptz_presetstring(int config, int n, const char *name);
int get_main_ptz_preset_num(int config, const char *name);
int run_main_ptz_set_position(int config, int kind, float pan, float tilt, float zoom);
int run_main_ptz_move_zoom(int config, float speed, int timeout_ms);
int run_main_ptz_move_stop(int config);
int run_main_ptz_set_home(int config);
int run_main_ptz_home(int config);
int run_main_auxcommand(int config, int code);
int get_main_ptz_channel(int config);
int get_main_ptz_presetnum(int config);
// Position of preset n: pan, tilt and zoom 0 (positions are not tracked).
int get_main_ptz_preset_position(int config, int n, float *pan, float *tilt, float *zoom);
// -1: the camera keeps no current position.
int get_main_ptz_current_position(int config, float *pan, float *tilt, float *zoom);
int run_main_ptz_move_pt(int config, float pan, float tilt, int timeout_ms);
int get_main_ptz_support_relative(int config);

// Preset tours: offered (one tour, start, stop and pause), but none is kept.
struct ONVIF_PRESET_TOUR
{
    char token[32];
    char name[32];
    int recurring_time;
    int recurring_duration_s;
    int spots;
    char spot_preset[20][32];
    float spot_speed[20];
    int spot_stay_s[20];
};
int is_support_presettour(int config);
// The token of the camera's tour: "" (none exists).
const char *get_main_presettour_token(int config);
const char *get_main_presettour_create(int config, const char *token);
const ONVIF_PRESET_TOUR *get_main_presettour(int config, const char *token);
int set_main_presettour(int config, const ONVIF_PRESET_TOUR *tour);
int run_main_presettour(int config, const char *token, int operation);
int remove_main_presettour(int config, const char *token);

// The auxiliary commands the camera offers, in their bar form ("tt:Wiper|On").
constexpr int ONVIF_AUX_COMMAND_COUNT = 11;
extern const char *const ONVIF_AUX_COMMANDS[ONVIF_AUX_COMMAND_COUNT];
// Code of an auxiliary command given in its bar form ("tt:Wiper|On") or its
// element form ("<tt:Wiper>On</tt:Wiper>"): Wiper On 0, Off 1;
// WashingProcedure (also spelled WashingProcedue) On 4, Off 5; IRLamp On 6,
// Off 7; Patrol On 8, Off 9; Autopan On 10, Off 11; OSM On 12. -1 for any
// other text.
int onvif_aux_command_code(const char *data);
