#!/usr/bin/env bash
# In its own network namespace the application starts without an address on
# eth0; the address appears a few seconds later. The network watchdog then
# starts the network services, and the services only start-up starts (firewall,
# UDP discovery) are started exactly once.
set -euo pipefail
source "$(dirname "$0")/lib_app.sh"
ns="ipcamlate$$"; peer="ipcampeer$$"
if ! ip netns add "$ns" 2>/dev/null; then
  echo "skipped: network namespaces cannot be created here (needs root)"; exit 0
fi
app_root
cleanup() {
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.5
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  app_cleanup
}
trap cleanup EXIT
ip -n "$ns" link set lo up
# eth0 is the camera's end of a veth pair whose other end is in a peer namespace.
ip netns add "$peer"
ip -n "$ns" link add eth0 type veth peer name peer0 netns "$peer"
ip -n "$ns" link set eth0 up
ip -n "$peer" link set peer0 up
LOG="$ROOT/app.log"

# The first start of a fresh root writes the defaults and ends; the second runs.
for attempt in 1 2; do
  (cd "$ROOT" && exec ip netns exec "$ns" env IPCAM_ROOT="$ROOT" "$APP" -c >"$LOG" 2>&1) &
  APP_PID=$!
  for i in $(seq 1 1800); do
    grep -q '===> START' "$LOG" && break 2
    kill -0 "$APP_PID" 2>/dev/null || break
    sleep 0.1
  done
  wait "$APP_PID" 2>/dev/null || true
done
app_wait_log "$LOG" "===> START" 60

fail=0; passed=0
check() { if "$@"; then passed=$((passed+1)); else echo "FAILED: $*"; fail=$((fail+1)); fi; }
count() { grep -cF -- "$1" "$LOG" || true; }

sleep 3
check test "$(count 'network is up: starting the network services')" = 0
check test "$(count 'network service start:')" = 0
ip -n "$ns" addr add 10.77.0.2/24 dev eth0
check app_wait_log "$LOG" "network came up after start-up" 60
sleep 3
check test "$(count 'network came up after start-up')" = 1
check test "$(count 'network service start: firewall')" = 1
check test "$(count 'network service start: udp discovery')" = 1

echo "$passed passed, $fail failed"
[ "$fail" = 0 ]
