// Lens operations of a VISCA block camera (zoom, focus, iris), one camera per
// video input 0 and 1. Called only from the lens-control thread. Every function
// takes the input index first; another index than 0 or 1 returns -1 and sends
// nothing. Results: 0 or -1.
#pragma once

constexpr int VISCA_ZOOM_MAX = 0x4000; // full optical tele
constexpr int VISCA_ZOOM_STEP = 163;
constexpr int VISCA_FOCUS_AUTO = 2;
constexpr int VISCA_FOCUS_MANUAL = 3;
constexpr int VISCA_EXP_FULL_AUTO = 0;
constexpr int VISCA_EXP_IRIS_PRIORITY = 0x0B;

int ctrl_protocol_visca_open_dev(int index, const char *path, int baud);
int ctrl_protocol_visca_cmd_zoom_stop(int index);
int ctrl_protocol_visca_cmd_zoom_tele(int index);
int ctrl_protocol_visca_cmd_zoom_wide(int index);
int ctrl_protocol_visca_cmd_zoom_tele_speed(int index, int speed);
int ctrl_protocol_visca_cmd_zoom_wide_speed(int index, int speed);
int ctrl_protocol_visca_cmd_zoom_tele_step(int index);
int ctrl_protocol_visca_cmd_zoom_wide_step(int index);
int ctrl_protocol_visca_cmd_zoom_get_value(int index, int *out);
int ctrl_protocol_visca_cmd_zoom_set_value(int index, int value);
int ctrl_protocol_visca_cmd_zoom_abs_move(int index, int percent);
int ctrl_protocol_visca_cmd_zoom_rel_move(int index, int percent);
int ctrl_protocol_visca_cmd_zoom_focus_far(int index);
int ctrl_protocol_visca_cmd_zoom_focus_near(int index);
int ctrl_protocol_visca_cmd_zoom_focus_stop(int index);
int ctrl_protocol_visca_cmd_zoom_focus_reset(int index);
int ctrl_protocol_visca_cmd_zoom_iris_up(int index);
int ctrl_protocol_visca_cmd_zoom_iris_down(int index);
int ctrl_protocol_visca_cmd_zoom_iris_reset(int index);
int ctrl_protocol_visca_cmd_zoom_get_focus_mode(int index, int *out);
int ctrl_protocol_visca_cmd_zoom_get_focus_value(int index, int *out);
int ctrl_protocol_visca_cmd_zoom_set_focus_value(int index, int value);
int ctrl_protocol_visca_cmd_zoom_get_auto_exp_mode(int index, int *out);
int ctrl_protocol_visca_cmd_zoom_get_iris_value(int index, int *out);
int ctrl_protocol_visca_cmd_zoom_set_iris_value(int index, int value);

// Speed code p (0..7) of a speed 0..100, and the zoom position of a percentage:
// the conversions the variable-speed and absolute moves use.
int ctrl_protocol_visca_speed_code(int speed);
int ctrl_protocol_visca_zoom_position(int percent);
