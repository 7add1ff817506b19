#!/usr/bin/env bash
# The whole application in execute mode (IPCAM_CMD_EXEC=1) carries out its
# network tools for real, yet reaches nothing it did not start: programs named
# like the camera's DHCP client and SSH server that the application did not
# start run on after its "killall udhcpc" and "killall dropbear", and its host
# name goes only to a UTS namespace of its own, never to the one it was started
# in. The test runs in PID, mount, UTS and network namespaces of its own, so
# that even a fault reaches only the test's own processes and host name.
set -uo pipefail
if [ "${QX_SCOPE_INNER:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --pid --fork --mount-proc --uts --net true 2>/dev/null; then
    echo "skipped: namespaces cannot be made here (needs root)"; exit 0
  fi
  exec env QX_SCOPE_INNER=1 unshare --pid --fork --kill-child --mount-proc --uts --net bash "$0" "$@"
fi
source "$(dirname "$0")/lib_app.sh"

hostname qx-scope-outer # this test's own UTS namespace
ip link set lo up
ip link add eth0 type veth peer name peer0 || { echo "FAILED: veth pair"; exit 1; }
ip link set eth0 up; ip link set peer0 up
work="$(mktemp -d /tmp/qxscope-XXXXXX)"
cleanup() {
  app_cleanup
  [ -n "${DECOYS:-}" ] && kill $DECOYS 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Decoys: a copy of sleep under each name; this test started them, the application did not.
DECOYS=""
for name in udhcpc dropbear; do
  cp /bin/sleep "$work/$name"
  "$work/$name" 600 &
  DECOYS="$DECOYS $!"
done

app_root
"$TOOLS/settings_tool" --root "$ROOT" NET_LOCALIPMODE=0 NET_SSH_ENABLE=1 >/dev/null 2>&1
LOG="$ROOT/app.log"
export IPCAM_CMD_EXEC=1
app_start "$LOG"
app_wait_log "$LOG" "===> START" 180 || exit 1
# SSH is started once the network is up; dropbear may be missing on this machine.
for _ in $(seq 1 1200); do grep -qE 'ssh service\([0-9]+\) started|Failed to start ssh service' "$LOG" && break; sleep 0.1; done

fail=0; passed=0
check() { if eval "$1"; then passed=$((passed+1)); else echo "FAILED: $2"; fail=$((fail+1)); fi; }
alive() { [ -r "/proc/$1/stat" ] && [ "$(awk '{print $3}' "/proc/$1/stat")" != Z ]; }
cmds="$ROOT/var/log/commands.log"

check 'grep -qxF "[\"/usr/bin/killall\",\"udhcpc\"]" "$cmds"' "the address set-up stopped its DHCP client: $(cat "$cmds")"
check 'grep -qxF "[\"/usr/bin/killall\",\"dropbear\"]" "$cmds"' "the SSH start stopped its server first: $(tail -5 "$LOG")"
check 'ip -4 addr show dev eth0 | grep -q "inet 192.168.0.100/24"' "the tools ran for real: $(ip -4 addr show dev eth0)"
for pid in $DECOYS; do
  check "alive $pid" "$(cat "/proc/$pid/comm" 2>/dev/null || echo "process $pid"), which the application did not start, was stopped"
done
host="$(sed -n 's/.*hostname\[\([^]]*\)\].*/\1/p' "$LOG" | head -1)"
check '[ -n "$host" ] && grep -qxF "[\"/bin/hostname\",\"$host\"]" "$cmds"' "the host-name command was issued: $host"
check '[ "$(hostname)" = qx-scope-outer ]' "the application renamed the namespace it was started in: $(hostname)"
check '[ "$(nsenter --target "$APP_PID" --uts hostname)" = "$host" ]' \
  "the application's own UTS namespace has its host name: $(nsenter --target "$APP_PID" --uts hostname)"

echo "$passed passed, $fail failed"
[ "$fail" = 0 ]
