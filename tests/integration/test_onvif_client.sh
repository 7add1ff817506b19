#!/usr/bin/env bash
# An ONVIF client (the npm package "onvif", installed into the build folder)
# against ipcam_app in a network namespace of its own: WS-Discovery Probe from a
# second namespace over a veth pair, then the device service with digests.
# Then the camera in DHCP mode (its factory static address stored, the address
# leased by udhcpd in the client's namespace): the client discovers it without
# knowing its address and connects to the address it found.
set -uo pipefail
source "$(dirname "$0")/lib_app.sh"
fail() { echo "FAILED: $*" >&2; exit 1; }
need_npm_onvif

id="$$"; cam="qxocam$id"; cli="qxocli$id"
if ! ip netns add "$cam" 2>/dev/null; then
  echo "skipped: network namespaces cannot be created here (needs root)"; exit 0
fi
APP_NS_PID=""
cleanup() {
  [ -n "${ROOT:-}" ] && [ -f "$ROOT/udhcpd.pid" ] && kill "$(cat "$ROOT/udhcpd.pid")" 2>/dev/null
  [ -n "$APP_NS_PID" ] && kill -TERM "$APP_NS_PID" 2>/dev/null && wait "$APP_NS_PID" 2>/dev/null
  for p in $(ip netns pids "$cam" 2>/dev/null) $(ip netns pids "$cli" 2>/dev/null); do kill "$p" 2>/dev/null; done
  ip netns del "$cam" 2>/dev/null; ip netns del "$cli" 2>/dev/null
  [ -n "${ROOT:-}" ] && rm -rf "$ROOT"
}
trap cleanup EXIT
ip netns add "$cli" || fail "client namespace"
ip link add "qoa$id" type veth peer name "qob$id" || fail "veth pair"
ip link set "qoa$id" netns "$cam"; ip link set "qob$id" netns "$cli"
ip -n "$cam" link set "qoa$id" name eth0
ip -n "$cam" link set eth0 address 00:1c:63:d6:00:01
ip -n "$cam" addr add 192.168.77.10/24 dev eth0; ip -n "$cam" link set eth0 up; ip -n "$cam" link set lo up
ip -n "$cli" addr add 192.168.77.20/24 dev "qob$id"; ip -n "$cli" link set "qob$id" up; ip -n "$cli" link set lo up
ip -n "$cam" route add 224.0.0.0/4 dev eth0; ip -n "$cli" route add 224.0.0.0/4 dev "qob$id"

ROOT=$(mktemp -d /tmp/ipcam-onvif-XXXXXX)
mkdir -p "$ROOT/boot"; echo "ethaddr=00:1C:63:D6:00:01" > "$ROOT/boot/env"
"$TOOLS/settings_tool" --root "$ROOT" >/dev/null 2>&1 || true
"$TOOLS/settings_tool" --root "$ROOT" NET_HTTPPORT=8080 NET_LOCALIPMODE=0 NET_LOCALIP=192.168.77.10 \
  NET_LOCALSUBNET=255.255.255.0 NET_LOCALGATEWAY=192.168.77.1 NET_WSDISCOVERYENABLE=1 >/dev/null 2>&1 \
  || fail "settings"
LOG="$ROOT/app.log"
start() {
  (cd "$ROOT" && exec ip netns exec "$cam" env IPCAM_ROOT="$ROOT" "$APP" -c >>"$LOG" 2>&1) &
  APP_NS_PID=$!
}
wait_up() { # address
  for i in $(seq 1 1200); do
    if ip netns exec "$cli" curl -s -o /dev/null --max-time 2 -H 'Content-Type: application/soap+xml' \
        --data '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body><GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>' \
        "http://$1:8080/onvif/device_service"; then return 0; fi
    if ! kill -0 "$APP_NS_PID" 2>/dev/null; then wait "$APP_NS_PID"; start; fi # first start resets the settings
    sleep 0.1
  done
  return 1
}
start
wait_up 192.168.77.10 || { tail -40 "$LOG"; fail "the camera did not answer ONVIF"; }
grep -q "send hello" "$LOG" || app_wait_log "$LOG" "send hello" 20 || fail "no Hello at start"

rc=0
ip netns exec "$cli" env ONVIF_NPM="$NPM_DIR" CAM_IP=192.168.77.10 CAM_PORT=8080 MODE=probe \
  node "$(dirname "$0")/onvif_client.js" || rc=1
ip netns exec "$cli" env ONVIF_NPM="$NPM_DIR" CAM_IP=192.168.77.10 CAM_PORT=8080 MODE=device \
  ADMIN_PASSWORD="${IPCAM_ADMIN_PASSWORD:-Pelican4827#}" node "$(dirname "$0")/onvif_client.js" || rc=1
# --- DHCP mode ------------------------------------------------------------------------
kill -TERM "$APP_NS_PID" 2>/dev/null; wait "$APP_NS_PID" 2>/dev/null; APP_NS_PID=""
"$TOOLS/settings_tool" --root "$ROOT" NET_LOCALIPMODE=1 NET_LOCALIP=192.168.0.100 NET_LOCALSUBNET=255.255.255.0 \
  NET_LOCALGATEWAY=192.168.0.1 >/dev/null 2>&1 || fail "DHCP settings"
ip -n "$cam" addr flush dev eth0
cat > "$ROOT/udhcpd.conf" <<CONF
start 192.168.77.150
end 192.168.77.160
interface qob$id
lease_file $ROOT/udhcpd.leases
pidfile $ROOT/udhcpd.pid
option subnet 255.255.255.0
CONF
: > "$ROOT/udhcpd.leases"
ip netns exec "$cli" udhcpd "$ROOT/udhcpd.conf" || fail "udhcpd"
cat > "$ROOT/udhcpc.script" <<'SCRIPT'
#!/bin/sh
case "$1" in
  bound|renew) ip addr flush dev "$interface"; ip addr add "$ip/${mask:-24}" dev "$interface" ;;
esac
exit 0
SCRIPT
chmod +x "$ROOT/udhcpc.script"
leased=""
for _ in 1 2 3 4 5; do
  ip netns exec "$cam" udhcpc -i eth0 -f -q -n -t 10 -T 1 -s "$ROOT/udhcpc.script" >/dev/null 2>&1
  leased="$(ip -n "$cam" -4 addr show dev eth0 | sed -n 's/.*inet \(192\.168\.77\.1[56][0-9]\)\/24.*/\1/p')"
  [ -n "$leased" ] && break
done
[ -n "$leased" ] || fail "no DHCP lease for the camera"
start
wait_up "$leased" || { tail -40 "$LOG"; fail "the camera in DHCP mode did not answer ONVIF at $leased"; }
ip netns exec "$cli" env ONVIF_NPM="$NPM_DIR" CAM_IP="$leased" CAM_PORT=8080 NOT_IP=192.168.0.100 MODE=found \
  ADMIN_PASSWORD="${IPCAM_ADMIN_PASSWORD:-Pelican4827#}" node "$(dirname "$0")/onvif_client.js" || rc=1
if grep -q 'Sanitizer\|runtime error' "$LOG"; then grep -m5 -A10 'Sanitizer\|runtime error' "$LOG"; rc=1; fi
[ "$rc" = 0 ] && echo "onvif client: ok"
exit "$rc"
