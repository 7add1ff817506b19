#!/usr/bin/env bash
# Damaged settings files: random bytes, random bytes with a valid record magic
# and layout key, files cut at several sizes and single damaged bytes in the
# network page. Each time the camera comes up serving HTTP, RTSP over HTTP and
# RTSP on valid ports, and its log names what was reset.
#
# A reset can bring the factory ports (80, 443, 554), so every case runs the
# application in a network namespace of its own (loopback and an eth0 that is one
# end of a veth pair whose other end stays in the namespace).
set -uo pipefail
source "$(dirname "$0")/lib_app.sh"
if ! unshare -n true 2>/dev/null; then
  echo "skipped: network namespaces cannot be created here (needs root)"; exit 0
fi
WORK=$(mktemp -d /tmp/ipcam-corrupt-XXXXXX)
APP_PID=""
cleanup() {
  app_stop
  # The message queues are keyed on the root folder: remove them with it.
  for d in "$WORK"/case*/; do (cd "$d" && "$TOOLS/itm_post" --remove) >/dev/null 2>&1; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The base: factory defaults, then ports of our own (HTTP 8080, HTTPS 8443, RTSP 8593;
# one damaged byte turns 8593 (0x2191) into 8081, the RTSP-over-HTTP port).
BASE="$WORK/base"
mkdir -p "$BASE/boot"
echo "ethaddr=00:1C:63:D6:00:01" > "$BASE/boot/env"
"$TOOLS/settings_tool" --root "$BASE" --no-pause >/dev/null 2>&1 || true
"$TOOLS/settings_tool" --root "$BASE" --no-pause NET_UPNPENABLE=0 NET_ZEROCONFENABLE=0 NET_HTTPPORT=8080 NET_HTTPSPORT=8443 NET_RTSPPORT=8593 \
  >/dev/null 2>&1 || { echo "cannot set up the base root"; exit 1; }

# damage FILE KIND ARG: random | random_key | cut SIZE | xor RECORD_OFFSET:MASK
damage() {
  /usr/bin/python3 - "$@" <<'PY'
import random, sys
path, kind = sys.argv[1], sys.argv[2]
rng = random.Random(18)
data = bytearray(open(path, "rb").read())
if kind in ("random", "random_key"):
    data = bytearray(rng.getrandbits(8) for _ in range(0x20000))
    if kind == "random_key":
        data[0x4000:0x4004] = b"\x5a\xa5\x20\x01"
elif kind == "cut":
    data = data[:int(sys.argv[3], 0)]
elif kind == "xor":
    off, mask = (int(x, 0) for x in sys.argv[3].split(":"))
    data[0x4000 + off] ^= mask
open(path, "wb").write(data)
PY
}

# app_start runs $APP: here a wrapper that gives the application a new network
# namespace (same process id, so APP_PID names the application).
REAL_APP="$APP"
APP="$WORK/app_in_netns"
cat > "$APP" <<EOF
#!/bin/sh
exec unshare -n sh -c 'ip link set lo up && ip link add eth0 type veth peer name eth0p &&
  ip addr add 192.0.2.10/24 dev eth0 && ip link set eth0 up && ip link set eth0p up && exec "\$@"' sh "$REAL_APP" "\$@"
EOF
chmod +x "$APP"

in_ns() { nsenter -t "$APP_PID" -n "$@"; }

# serving HTTP RTSP: waits (60 s at most) until the web server, its RTSP-over-HTTP
# neighbour and the RTSP server answer inside the namespace.
serving() {
  local http="$1" rtsp="$2" i
  for i in $(seq 1 600); do
    if in_ns /usr/bin/python3 - "$http" "$rtsp" <<'PY' 2>/dev/null
import socket, sys
http, rtsp = int(sys.argv[1]), int(sys.argv[2])
def ask(port, text, want):
    with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
        s.sendall(text.encode())
        return s.recv(64).startswith(want)
ok = ask(http, "GET / HTTP/1.0\r\n\r\n", b"HTTP/1.")
ok = ok and ask(rtsp, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", b"RTSP/1.0")
socket.create_connection(("127.0.0.1", http + 1), timeout=3).close()
sys.exit(0 if ok else 1)
PY
    then return 0; fi
    kill -0 "$APP_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

fail=0; passed=0; n=0
# case NAME KIND ARG HTTP RTSP LOGTEXT
run_case() {
  local name="$1" kind="$2" arg="$3" http="$4" rtsp="$5" text="$6"
  n=$((n + 1))
  local log="$WORK/case$n.log"
  ROOT="$WORK/case$n"
  cp -r "$BASE" "$ROOT"
  damage "$ROOT/config/config.cfg" "$kind" "$arg"
  local why=""
  app_start "$log"
  if ! app_wait_log "$log" "===> START" 60 >/dev/null; then why="did not start"
  elif ! serving "$http" "$rtsp"; then why="not serving HTTP $http, RTSP over HTTP $((http + 1)) and RTSP $rtsp"
  elif ! grep -qF -- "$text" "$log"; then why="the log does not say '$text'"
  elif grep -q 'Sanitizer\|runtime error' "$log"; then why="sanitizer report"
  fi
  app_stop
  if [ -z "$why" ]; then passed=$((passed + 1)); echo "ok: $name"
  else fail=$((fail + 1)); echo "FAILED: $name: $why"; grep -a 'load check\|garbage\|Reset\|defaults\|Key' "$log" | tail -20; tail -15 "$log"; fi
}

# record offsets: NET_LOCALIPMODE 520, NET_MTUSIZE 538, NET_HTTPPORT 738, NET_RTSPPORT 838, NET_HTTPSPORT 1090
run_case "random bytes"                    random     ""          80   554  "settings record is garbage"
run_case "random bytes, magic and key"     random_key ""          80   554  "settings record is garbage"
run_case "empty file"                      cut        0           80   554  "SysFactory Reset (0)"
run_case "cut before the layout key"       cut        0x4002      80   554  "SysFactory Reset (0)"
run_case "cut before the ports"            cut        $((0x4000 + 700))  80   554  "take their defaults"
run_case "cut after HTTP and RTSP ports"   cut        $((0x4000 + 900))  8080 8593 "take their defaults"
run_case "cut after the record"            cut        $((0x4000 + 37300)) 8080 8593 "init file size 53684"
run_case "HTTP port byte damaged"          xor        739:0x1f    80   8593 "load check: NET_HTTPPORT 144"
run_case "address mode byte damaged"       xor        520:0xff    8080 8593 "load check: NET_LOCALIPMODE 254"
run_case "MTU byte damaged"                xor        539:0xf0    8080 8593 "load check: NET_MTUSIZE"
run_case "RTSP port byte damaged"          xor        839:0x3e    8080 554  "NET_RTSPPORT 8081 collides"

echo "$passed passed, $fail failed"
[ "$fail" = 0 ]
