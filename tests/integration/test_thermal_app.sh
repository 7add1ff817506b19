#!/usr/bin/env bash
# The whole application on a thermal model: start-up initialises the thermal
# subsystem for the model's core, the encoder start starts its capture and
# video-send threads once, and VPSS groups 1 and 2 of the media pipeline
# accept the thermal pictures. A model without a thermal core starts none.
set -euo pipefail
source "$(dirname "$0")/lib_app.sh"

fail=0; passed=0
check() { if "$@"; then passed=$((passed+1)); else echo "FAILED: $*"; fail=$((fail+1)); fi; }
count() { grep -c -- "$2" "$1" || true; }

# KT5501-VL: the 256 x 192 Tiny1-C core, run by its back-end over the simulated module.
app_root 00:1C:63:1A:00:01
# A key frame every 5 pictures: a viewer starts soon on a loaded machine.
"$TOOLS/settings_tool" --root "$ROOT" --no-pause NET_USERTSPAUTH=0 VID_IINTERVAL=5 >/dev/null
trap app_cleanup EXIT
LOG="$ROOT/app.log"
app_start "$LOG"
app_wait_log "$LOG" "===> START" 90
app_wait_log "$LOG" "encoders started" 60
check grep -qF 'Enter QX_THERMAL_StartVideo' "$LOG"
check grep -qF 'Enter (256  192)' "$LOG"
check grep -qE 'tiny_open:[0-9]+\] Enter  here' "$LOG"
check app_wait_threads 60 tinyCapture thermalVideoSnd
# The primary picture is composed from the thermal pictures of groups 1 and 2:
# once it reaches the stream, those groups have taken pictures.
check app_wait_picture Primary 120
names=$(app_threads)
check test "$(grep -ow thermalVideoSnd <<<"$names" | wc -l)" = 1
check test "$(grep -ow tinyCapture <<<"$names" | wc -l)" = 1
check test "$(count "$LOG" 'Simulated thermal core')" = 0
check test "$(count "$LOG" 'Failed to HI_MPI_VPSS_SendFrame')" = 0
check test "$(count "$LOG" 'Invalid  Buffer ID')" = 0
app_cleanup
ROOT=""

# PX410_EVK: no thermal core.
app_root 00:1C:63:00:00:01
LOG="$ROOT/app.log"
app_start "$LOG"
app_wait_log "$LOG" "===> START" 90
app_wait_log "$LOG" "encoders started" 60
check grep -qF 'visible picture bound to the encoders' "$LOG"
names=$(app_threads)
check test "$(grep -ow 'thermal[A-Za-z]*' <<<"$names" | wc -l)" = 0
check test "$(count "$LOG" 'Simulated thermal core')" = 0

echo "$passed passed, $fail failed"
[ "$fail" = 0 ]
