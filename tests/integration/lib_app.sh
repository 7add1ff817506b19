# Helpers for whole-application tests: start ipcam_app under a fresh device root.
# Sourced by test_*.sh scripts.
APP="$IPCAM_BUILD/main/ipcam_app"
TOOLS="$IPCAM_BUILD/tools"

# free_ports N: prints N free TCP ports of the loopback interface; the port
# after the first one is free too (the application's RTSP-over-HTTP listener
# takes the HTTP port + 1).
free_ports() {
  /usr/bin/python3 - "$1" <<'PY'
import os, socket, sys
sys.path.insert(0, os.path.join(os.environ["IPCAM_SOURCE"], "tests", "integration", "lib"))
from itest_common import free_ports
while True:
    first = free_ports(1)[0]
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", first + 1))
    except (OSError, OverflowError):
        continue
    finally:
        s.close()
    rest = [p for p in free_ports(int(sys.argv[1]) + 1) if p not in (first, first + 1)][:int(sys.argv[1]) - 1]
    if len(rest) == int(sys.argv[1]) - 1:
        break
print(" ".join(str(p) for p in [first] + rest))
PY
}

# app_root MAC: makes a fresh device root in $ROOT with the boot environment and
# its settings file, with free ports for HTTP, HTTPS and RTSP (HTTP_PORT,
# HTTPS_PORT, RTSP_PORT), so that tests running side by side never share one.
# WS-Discovery, UPnP and multicast DNS are switched off, so that nothing is
# announced on the host's network.
app_root() {
  ROOT=$(mktemp -d /tmp/ipcam-app-XXXXXX)
  mkdir -p "$ROOT/boot"
  echo "ethaddr=${1:-00:1C:63:D6:00:01}" > "$ROOT/boot/env"
  "$TOOLS/settings_tool" --root "$ROOT" --no-pause >/dev/null 2>&1 || true # first start: writes the defaults
  read -r HTTP_PORT HTTPS_PORT RTSP_PORT <<<"$(free_ports 3)"
  "$TOOLS/settings_tool" --root "$ROOT" --no-pause NET_HTTPPORT="$HTTP_PORT" NET_HTTPSPORT="$HTTPS_PORT" \
    NET_RTSPPORT="$RTSP_PORT" NET_WSDISCOVERYENABLE=0 NET_UPNPENABLE=0 NET_ZEROCONFENABLE=0 >/dev/null 2>&1
}

# app_start LOG: starts the application in $ROOT (its working folder); should it
# end before it is up (a first start that resets the settings ends with status 0,
# as on the device), it is started again. Sets APP_PID.
app_start() {
  local log="$1" i
  (cd "$ROOT" && exec env IPCAM_ROOT="$ROOT" "$APP" -c >"$log" 2>&1) &
  APP_PID=$!
  for i in $(seq 1 1800); do
    grep -q '===> START' "$log" 2>/dev/null && return 0
    kill -0 "$APP_PID" 2>/dev/null || break
    sleep 0.1
  done
  # Still starting after 3 minutes: the caller's wait for its log reports it.
  kill -0 "$APP_PID" 2>/dev/null && return 0
  # It ended before it was up (a first start that reset the settings): start again.
  wait "$APP_PID" 2>/dev/null || true
  (cd "$ROOT" && exec env IPCAM_ROOT="$ROOT" "$APP" -c >>"$log" 2>&1) &
  APP_PID=$!
}

# app_wait_log LOG TEXT [SECONDS]: waits until TEXT shows in the log.
app_wait_log() {
  local log="$1" text="$2" secs="${3:-60}" i
  for i in $(seq 1 $((secs * 10))); do
    grep -qF -- "$text" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$text' in $log"; tail -30 "$log"; return 1
}

# app_wait_http [SECONDS]: waits until the web server answers on $HTTP_PORT
# (it starts after "===> START", once the network is up).
app_wait_http() {
  local secs="${1:-120}" end=$((SECONDS + ${1:-120}))
  while [ "$SECONDS" -lt "$end" ]; do
    [ "$(curl -s -o /dev/null --max-time 5 -w '%{http_code}' "http://127.0.0.1:$HTTP_PORT/" 2>/dev/null)" != 000 ] &&
      return 0
    sleep 0.2
  done
  echo "the web server did not answer on port $HTTP_PORT within $secs s"; return 1
}

# app_threads: the names of the application's threads, sorted, on one line.
# Threads come and go while the folder is read: a vanished one is left out.
app_threads() {
  cat /proc/"$APP_PID"/task/*/comm 2>/dev/null | sort | tr '\n' ' ' || true
}

# app_wait_threads SECONDS NAME...: waits until a thread of each NAME runs.
app_wait_threads() {
  local secs="$1" i t missing=""
  shift
  for i in $(seq 1 $((secs * 10))); do
    missing=""
    for t in "$@"; do grep -qw -- "$t" <<<"$(app_threads)" || missing="$missing $t"; done
    [ -z "$missing" ] && return 0
    sleep 0.1
  done
  echo "timed out waiting for the threads$missing (running: $(app_threads))"; return 1
}

# app_wait_picture PATH [SECONDS]: waits until ffprobe reads a picture size
# from rtsp://127.0.0.1:$RTSP_PORT/PATH (RTSP authentication off): the
# encoder has sent its first key frame.
app_wait_picture() {
  local path="$1" secs="${2:-90}" size="" end
  end=$((SECONDS + ${2:-90}))
  while [ "$SECONDS" -lt "$end" ]; do
    size=$(timeout 120 ffprobe -v error -rtsp_transport tcp -select_streams v -show_entries stream=width,height \
           -of csv=p=0 "rtsp://127.0.0.1:$RTSP_PORT/$path" 2>/dev/null || true)
    case "$size" in "" | 0,* | *,0) sleep 0.5 ;; *) return 0 ;; esac
  done
  echo "no picture on /$path within $secs s (last: '$size')"; return 1
}

app_stop() {
  if [ -n "${APP_PID:-}" ]; then
    kill -TERM "$APP_PID" 2>/dev/null || true
    wait "$APP_PID" 2>/dev/null || true
    APP_PID=""
  fi
}

app_cleanup() {
  app_stop
  if [ -n "${ROOT:-}" ]; then
    # The message queues are keyed on the root folder: remove them with it.
    (cd "$ROOT" && "$TOOLS/itm_post" --remove) || true
    rm -rf "$ROOT"
  fi
}

# need_npm_onvif: the npm package "onvif" in the build folder (installed once,
# under a lock, for all tests); sets NPM_DIR. Exits the test as skipped
# without node or npm.
need_npm_onvif() {
  command -v node >/dev/null && command -v npm >/dev/null || { echo "skipped: node or npm is not installed"; exit 0; }
  NPM_DIR="$IPCAM_BUILD/npm"
  if [ ! -d "$NPM_DIR/node_modules/onvif" ]; then
    mkdir -p "$NPM_DIR"
    (cd "$NPM_DIR" && flock "$NPM_DIR" npm install --no-audit --no-fund --prefix . onvif@0.8.3 >/dev/null 2>&1) \
      || { echo "FAILED: npm install onvif" >&2; exit 1; }
  fi
}
