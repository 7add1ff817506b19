#!/usr/bin/env bash
# Holding the reset switch (GPIO 48 reads "0") for 2.5 s restores the factory
# settings and resets the board; the supervisor starts the application again.
set -euo pipefail
source "$(dirname "$0")/lib_app.sh"
app_root
SUP_PID=""
cleanup() {
  if [ -n "$SUP_PID" ]; then kill -TERM "$SUP_PID" 2>/dev/null || true; wait "$SUP_PID" 2>/dev/null || true; fi
  app_cleanup
}
trap cleanup EXIT
LOG="$ROOT/app.log"
SETTINGS="$TOOLS/settings_tool"

# First start writes the defaults; then change a setting the reset must undo.
"$SETTINGS" --root "$ROOT" >/dev/null 2>&1 || true
"$SETTINGS" --root "$ROOT" NET_HTTPPORT=8081 >/dev/null 2>&1
grep -qx 'NET_HTTPPORT=8081' <("$SETTINGS" "$ROOT/config/config.cfg")

IPCAM_ROOT="$ROOT" "$IPCAM_SOURCE/scripts/supervise" "$APP" -c >"$LOG" 2>&1 &
SUP_PID=$!
app_wait_log "$LOG" "===> START" 180
switch="$ROOT/sys/class/gpio/gpio48/value"
[ -f "$switch" ]

fail=0; passed=0
check() { if "$@"; then passed=$((passed+1)); else echo "FAILED: $*"; fail=$((fail+1)); fi; }

# 1.5 s pressed, released, 1.5 s pressed again: the count starts over, no reset.
echo 0 > "$switch"; sleep 1.5; echo 1 > "$switch"; sleep 0.3
echo 0 > "$switch"; sleep 1.5; echo 1 > "$switch"; sleep 0.5
check test "$(grep -c 'SysFactory Reset' "$LOG" || true)" = 0

# Held for 3 s: factory reset, board reset, and a new start.
echo 0 > "$switch"; sleep 3; echo 1 > "$switch"
check app_wait_log "$LOG" "SysFactory Reset (0)" 60
check app_wait_log "$LOG" "ipcam_app ended with 42" 60
starts() { grep -c '===> START' "$LOG" || true; }
for i in $(seq 1 1800); do [ "$(starts)" -ge 2 ] && break; sleep 0.1; done
check test "$(starts)" -ge 2
check grep -qx 'NET_HTTPPORT=80' <("$SETTINGS" "$ROOT/config/config.cfg")

echo "$passed passed, $fail failed"
[ "$fail" = 0 ]
