#!/usr/bin/env bash
# A camera with a VISCA zoom module and an HVR ICD thermal core: the application
# starts the simulated modules on their serial ports, takes lens commands from
# its queue, and a preset stored before a restart is recalled after it.
set -euo pipefail
source "$(dirname "$0")/lib_app.sh"
app_root 00:1C:23:01:10:20 # PX410_QUENDA
trap app_cleanup EXIT
LOG="$ROOT/app.log"
VLOG="$ROOT/var/log/simserial/ttyPXU2.log"
HLOG="$ROOT/var/log/simserial/ttyPXU1.log"

post() { (cd "$ROOT" && "$TOOLS/ctrl_if_post" "$@"); }
# wait_wire LINE: waits until the zoom module has received the command LINE.
wait_wire() {
  local i
  for i in $(seq 1 1200); do
    grep -qxF -- "$1" "$VLOG" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the module never received '$1'"; cat "$VLOG" 2>/dev/null || true; tail -30 "$LOG"; return 1
}

app_start "$LOG"
app_wait_log "$LOG" "===> START" 60
[ -L "$ROOT/dev/ttyPXU2" ] && [ -L "$ROOT/dev/ttyPXU1" ]

post video0 cmd zoom_abs_move 50
wait_wire "81 01 04 47 02 00 00 00 FF"
post video0 cmd zoom_set_preset 7
post video0 cmd zoom_stop # runs after the preset has been saved
wait_wire "81 01 04 07 00 FF"
grep -qF "zoom set preset num(7) zoom(8192) focus(-1) iris(-1)" "$LOG"

# A thermal core takes no queued command and sees no traffic.
post video1 cmd zoom_tele
app_wait_log "$LOG" "process_ctrl_if_command failed : dev(video1), type(cmd), cmd(zoom_tele)"
[ ! -s "$HLOG" ]

app_stop
grep -qx 'ptz_preset7_zoom=8192' <("$TOOLS/settings_tool" "$ROOT/config/config.cfg")

: >"$VLOG"
app_start "$LOG"
app_wait_log "$LOG" "===> START" 60
post video0 cmd zoom_abs_move 0
wait_wire "81 01 04 47 00 00 00 00 FF"
post video0 cmd zoom_goto_preset 7
wait_wire "81 01 04 47 02 00 00 00 FF"
echo "ok: lens commands reach the module and presets survive a restart"
