#!/usr/bin/env bash
# The ONVIF event service of ipcam_app with the npm package "onvif" on the
# loopback: event properties, a pull point and push subscriptions receiving the
# alarm-output changes raised through the web API (onvif_events.js); the Notify
# bodies the push consumer got must validate against the WS-BaseNotification
# schema of the WSDL folder (xmllint).
set -uo pipefail
source "$(dirname "$0")/lib_app.sh"
fail() { echo "FAILED: $*" >&2; exit 1; }
need_npm_onvif
command -v xmllint >/dev/null || fail "xmllint is not installed"
WSDL="${ONVIF_WSDL_DIR:-$IPCAM_SOURCE/../shared/onvif-wsdl}"

STALL_PID=""
cleanup() {
  [ -n "${APP_PID:-}" ] && kill -TERM "$APP_PID" 2>/dev/null && wait "$APP_PID" 2>/dev/null
  [ -n "$STALL_PID" ] && kill "$STALL_PID" 2>/dev/null
  [ -n "${ROOT:-}" ] && rm -rf "$ROOT"
}
trap cleanup EXIT
app_root 00:1C:63:D6:00:01
LOG="$ROOT/app.log"
app_start "$LOG"
up=0
for i in $(seq 1 1800); do
  if curl -s -o /dev/null --max-time 2 -H 'Content-Type: application/soap+xml' \
      --data '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body><GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>' \
      "http://127.0.0.1:$HTTP_PORT/onvif/device_service"; then up=1; break; fi
  kill -0 "$APP_PID" 2>/dev/null || break
  sleep 0.1
done
[ "$up" = 1 ] || { tail -40 "$LOG"; fail "the camera did not answer ONVIF"; }

# A consumer that never accepts: a listener whose backlog is full.
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(0)
held = []
for _ in range(8):
    c = socket.socket(); c.setblocking(False)
    try: c.connect(s.getsockname())
    except BlockingIOError: pass
    held.append(c)
print(s.getsockname()[1], flush=True)
time.sleep(600)
' >"$ROOT/stall.port" &
STALL_PID=$!
for i in $(seq 1 100); do [ -s "$ROOT/stall.port" ] && break; sleep 0.1; done
STALL_PORT=$(cat "$ROOT/stall.port")
[ -n "$STALL_PORT" ] || fail "stalled consumer"

mkdir -p "$ROOT/notify"
rc=0
env ONVIF_NPM="$NPM_DIR" CAM_IP=127.0.0.1 CAM_PORT="$HTTP_PORT" ADMIN_PASSWORD="${IPCAM_ADMIN_PASSWORD:-Pelican4827#}" \
  STALLED_URL="http://127.0.0.1:$STALL_PORT/" NOTIFY_DIR="$ROOT/notify" \
  node "$(dirname "$0")/onvif_events.js" || rc=1

# The wsnt:Notify element of each body, with its namespaces, against b-2.xsd.
n=0
for f in "$ROOT"/notify/*.xml; do
  [ -f "$f" ] || continue
  /usr/bin/python3 - "$f" "$f.notify" <<'PY' || { echo "FAILED: no Notify element in $f"; rc=1; continue; }
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
n = root.find(".//{http://docs.oasis-open.org/wsn/b-2}Notify")
if n is None:
    sys.exit(1)
ET.ElementTree(n).write(sys.argv[2], xml_declaration=True, encoding="utf-8")
PY
  if xmllint --noout --nonet --schema "$WSDL/b-2.xsd" "$f.notify" 2>"$f.lint"; then n=$((n + 1))
  else echo "FAILED: $f does not validate"; cat "$f.lint"; rc=1; fi
done
[ "$n" -ge 1 ] && echo "ok: $n Notify bodies validate against WS-BaseNotification" || { echo "FAILED: no Notify validated"; rc=1; }
if grep -q 'Sanitizer\|runtime error' "$LOG"; then grep -m5 -A10 'Sanitizer\|runtime error' "$LOG"; rc=1; fi
[ "$rc" = 0 ] && echo "onvif events: ok"
exit "$rc"
