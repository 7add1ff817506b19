#!/usr/bin/env bash
# Network configuration for real inside a pair of network namespaces: the
# camera's end of a veth pair is eth0; the peer namespace holds the other end,
# an ARP peer and a DHCP server (udhcpd). The test runs in a PID namespace of
# its own: "killall udhcpc" of the configuration must stop only the DHCP clients
# it started, and programs of that name which it did not start (decoys here)
# run on; even a fault then reaches only the test's own processes.
set -uo pipefail
if [ -z "${QX_NETNS_ID:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --pid --fork --mount-proc true 2>/dev/null; then
    echo "skipped: namespaces cannot be created here (needs root)"; exit 0
  fi
  exec env QX_NETNS_ID="$$" unshare --pid --fork --kill-child --mount-proc bash "$0" "$@"
fi
tool="$IPCAM_BUILD/tools/qx_netcfg"
fail() { echo "FAIL: $*" >&2; exit 1; }

id="$QX_NETNS_ID" # the names of namespaces and links are the machine's: the id from outside
cam="qxcam$id"; peer="qxpeer$id"
if ! ip netns add "$cam" 2>/dev/null; then
  echo "skipped: network namespaces cannot be created here (needs root)"; exit 0
fi
work="$(mktemp -d /tmp/qxnet-XXXXXX)"
cleanup() {
  [ -f "$work/udhcpd.pid" ] && kill "$(cat "$work/udhcpd.pid")" 2>/dev/null
  for p in $(ip netns pids "$cam" 2>/dev/null) $(ip netns pids "$peer" 2>/dev/null); do kill "$p" 2>/dev/null; done
  ip netns del "$cam" 2>/dev/null; ip netns del "$peer" 2>/dev/null
  rm -rf "/etc/netns/$cam" "$work"
}
trap cleanup EXIT
ip netns add "$peer" || fail "peer namespace"
ip link add "qxa$id" type veth peer name "qxb$id" || fail "veth pair"
ip link set "qxa$id" netns "$cam"; ip link set "qxb$id" netns "$peer"
ip -n "$cam" link set "qxa$id" name eth0
ip -n "$cam" link set eth0 address 02:00:00:00:12:34
ip -n "$cam" link set eth0 up; ip -n "$cam" link set lo up
ip -n "$peer" link set "qxb$id" up

# Files that 'ip netns exec' puts over /etc inside the namespace: the resolver
# file and the DHCP client's script, as the camera's firmware has them.
mkdir -p "/etc/netns/$cam/udhcpc"
: > "/etc/netns/$cam/resolv.conf"
cat > "/etc/netns/$cam/udhcpc/default.script" <<'SCRIPT'
#!/bin/sh
case "$1" in
  bound|renew)
    /sbin/ifconfig "$interface" "$ip" netmask "${subnet:-255.255.255.0}"
    while /sbin/route del -net default dev "$interface" 2>/dev/null; do :; done
    for r in $router; do /sbin/route add -net default gw "$r" dev "$interface"; break; done
    : > /etc/resolv.conf
    [ -n "$domain" ] && echo "search $domain" >> /etc/resolv.conf
    for d in $dns; do echo "nameserver $d" >> /etc/resolv.conf; done
    ;;
esac
exit 0
SCRIPT
chmod +x "/etc/netns/$cam/udhcpc/default.script"

export IPCAM_ROOT="$work/root"
run() { ip netns exec "$cam" "$tool" "$@"; }

# Decoys: a copy of sleep named udhcpc, started by the test in the camera's
# namespace and in the test's own.
cp /bin/sleep "$work/udhcpc"
ip netns exec "$cam" "$work/udhcpc" 600 & decoy_cam=$!
"$work/udhcpc" 600 & decoy_here=$!
alive() { [ -r "/proc/$1/stat" ] && [ "$(awk '{print $3}' "/proc/$1/stat")" != Z ]; }

# --- static address, default route, resolver file ------------------------------------
out="$(run static 192.168.50.10 255.255.255.0 192.168.50.1 10.53.0.1 2>"$work/static.err")" \
  || fail "static set-up: $out $(cat "$work/static.err")"
ip -n "$cam" -4 addr show dev eth0 | grep -q 'inet 192.168.50.10/24' || fail "address: $(ip -n "$cam" addr)"
ip -n "$cam" route show default | grep -q '^default via 192.168.50.1 dev eth0' || fail "route: $(ip -n "$cam" route)"
ip -n "$cam" route show | grep -q '^224.0.0.0/4 dev eth0' || fail "multicast route: $(ip -n "$cam" route)"
ip -n "$cam" link show eth0 | grep -q ALLMULTI || fail "allmulti"
grep -q '^nameserver 10.53.0.1$' "$IPCAM_ROOT/tmp/resolv.conf" || fail "resolver file"
# Applying it again replaces the routes instead of failing on them.
run static 192.168.50.10 255.255.255.0 192.168.50.1 >/dev/null 2>&1 || fail "second static set-up reported failure"
# A gateway off the network is moved onto it.
run static 192.168.50.10 255.255.255.0 10.0.0.0 >/dev/null 2>&1 || fail "off-network gateway"
ip -n "$cam" route show default | grep -q '^default via 192.168.50.1 dev eth0' || fail "moved gateway"
[ "$(ip -n "$cam" route show default | wc -l)" = 1 ] || fail "more than one default route"
echo "static: ok"

# --- link-local fall-back skips the address an ARP peer holds ------------------------
ip -n "$cam" addr flush dev eth0
ip -n "$peer" addr add 169.254.18.52/16 dev "qxb$id"
out="$(run autoip 2>/dev/null)"
[ "$out" = "autoip 169.254.18.53" ] || fail "link-local choice: $out"
run dhcp >/dev/null 2>&1 || fail "DHCP mode set-up"
ip -n "$cam" -4 addr show dev eth0 | grep -q 'inet 169.254.18.53/16' || fail "link-local address: $(ip -n "$cam" addr)"
ip -n "$cam" route show default | grep -q 'default via 169.254.18.53 dev eth0' || fail "link-local route"
# Each of the four set-ups ran "killall udhcpc", and the decoys run on.
[ "$(grep -c '^\["/usr/bin/killall","udhcpc"\]$' "$IPCAM_ROOT/var/log/commands.log")" = 4 ] ||
  fail "killall commands: $(cat "$IPCAM_ROOT/var/log/commands.log")"
alive "$decoy_cam" || fail "a udhcpc in the camera's namespace that the configuration did not start was stopped"
alive "$decoy_here" || fail "a udhcpc outside the camera's namespace was stopped"
for p in $(ip netns pids "$cam"); do kill "$p" 2>/dev/null; done
echo "link-local: ok"

# --- DHCP lease from a server in the peer namespace ----------------------------------
ip -n "$peer" addr add 10.77.0.1/24 dev "qxb$id"
cat > "$work/udhcpd.conf" <<CONF
start 10.77.0.100
end 10.77.0.110
interface qxb$id
lease_file $work/udhcpd.leases
pidfile $work/udhcpd.pid
option subnet 255.255.255.0
option router 10.77.0.1
option dns 10.77.0.53
option domain lease.test
CONF
: > "$work/udhcpd.leases"
ip netns exec "$peer" udhcpd "$work/udhcpd.conf" || fail "udhcpd"
run dhcp >/dev/null 2>&1 || fail "DHCP set-up"
leased=""
for _ in $(seq 1 600); do
  leased="$(ip -n "$cam" -4 addr show dev eth0 | grep -o 'inet 10\.77\.0\.1[01][0-9]/24')" && break
  sleep 0.2
done
[ -n "$leased" ] || fail "no lease: $(ip -n "$cam" addr show dev eth0)"
ip -n "$cam" route show default | grep -q '^default via 10.77.0.1 dev eth0' || fail "DHCP route: $(ip -n "$cam" route)"
grep -q '^nameserver 10.77.0.53$' "/etc/netns/$cam/resolv.conf" || fail "DHCP resolver: $(cat "/etc/netns/$cam/resolv.conf")"
echo "dhcp: $leased ok"
alive "$decoy_here" || fail "a udhcpc outside the camera's namespace was stopped"
kill "$decoy_here" 2>/dev/null
echo ok
