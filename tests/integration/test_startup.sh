#!/usr/bin/env bash
# The whole application starts under a fresh device root, in the fixed order,
# runs its five threads and dispatches messages from another process.
set -euo pipefail
source "$(dirname "$0")/lib_app.sh"
app_root
trap app_cleanup EXIT
LOG="$ROOT/app.log"
app_start "$LOG"
app_wait_log "$LOG" "===> START" 180

fail=0; passed=0
check() { if "$@"; then passed=$((passed+1)); else echo "FAILED: $*"; fail=$((fail+1)); fi; }

# Thread names (each thread names itself once it runs).
for t in ICTmain DCTmain0 DCTmain1 MCTmain Netwatch; do
  check app_wait_threads 60 "$t"
done

# Start-up order, as the log shows it.
order_ok() {
  local prev=0 line pat
  for pat in "main :: Thread process" "detect_model_by_mac" "configModel_read entered" "INI_Init" \
             "hostname[" "===> START"; do
    line=$(grep -nF -- "$pat" "$LOG" | head -1 | cut -d: -f1)
    if [ -z "$line" ] || [ "$line" -lt "$prev" ]; then echo "step '$pat' out of order (line ${line:-none} after $prev)"; return 1; fi
    prev=$line
  done
}
check order_ok

# Messages posted by a second process reach the main control thread.
(cd "$ROOT" && "$TOOLS/itm_post" 4 17)
check app_wait_log "$LOG" "MSGTYPE_MOT 17 goMotionState 1" 60
(cd "$ROOT" && "$TOOLS/itm_post" 1 9)
check app_wait_log "$LOG" "MSGTYPE_KEY 9" 60

echo "$passed passed, $fail failed"
[ "$fail" = 0 ]
