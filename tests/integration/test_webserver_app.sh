#!/usr/bin/env bash
# The camera application serves the fixture pages with its web server: the index
# page, the Digest challenge with the realm of the device's MAC (ethaddr of the
# boot environment, also in the certificate's host name), and a
# headless Chromium screenshot of the index page (web_app_index.png in the build
# folder).
set -euo pipefail
source "$(dirname "$0")/lib_app.sh"
app_root 00:1C:63:D6:00:01
PROFILE=$(mktemp -d /tmp/ipcam-chromium-XXXXXX)
trap 'app_cleanup; rm -rf "$PROFILE"' EXIT

# (free ports picked by app_root)
HTTP=$HTTP_PORT; HTTPS=$HTTPS_PORT

"$TOOLS/settings_tool" --root "$ROOT" --no-pause >/dev/null 2>&1 || true
"$TOOLS/settings_tool" --root "$ROOT" --no-pause "NET_HTTPPORT=$HTTP" "NET_HTTPSPORT=$HTTPS" NET_UPNPENABLE=0 NET_ZEROCONFENABLE=0 >/dev/null 2>&1
mkdir -p "$ROOT/home/zvr/www" "$ROOT/home/zvr/misc" "$ROOT/var/web"
cp -r "$IPCAM_FIXTURES/www/." "$ROOT/home/zvr/www/"
cp "$IPCAM_FIXTURES/webmisc/mime.types" "$ROOT/home/zvr/misc/"

LOG="$ROOT/app.log"
app_start "$LOG"
fail=0; passed=0
check() { if "$@"; then passed=$((passed+1)); else echo "FAILED: $*"; fail=$((fail+1)); fi; }

up=0
for i in $(seq 1 600); do
  if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$HTTP/"; then up=1; break; fi
  sleep 0.1
done
if [ "$up" != 1 ]; then
  echo "web server did not answer"; tail -40 "$LOG"; exit 1
fi

# The realm and the certificate's host name are built from the MAC address in
# the settings record, which start-up takes from the boot environment.
REALM="oM825_001C63D60001"
check grep -q "ipcam-001c63d60001" <<<"$(openssl x509 -noout -subject -ext subjectAltName \
  -in "$ROOT/home/zvr/misc/ydek.crt" 2>&1)"
page=$(curl -s --max-time 10 "http://127.0.0.1:$HTTP/")
check grep -q "<h1>Network Camera</h1>" <<<"$page"
hdr=$(curl -s -i --max-time 10 --interface 127.0.0.2 "http://127.0.0.2:$HTTP/admin/" | tr -d '\r')
check grep -q "^HTTP/1.1 401" <<<"$hdr"
check grep -Eq "^WWW-Authenticate: (Basic|Digest) realm=\"$REALM\"" <<<"$hdr"

SHOT="$IPCAM_BUILD/web_app_index.png"
rm -f "$SHOT"
BROWSER=$(command -v chromium || command -v chromium-browser || true)
check test -n "$BROWSER"
if [ -n "$BROWSER" ]; then
  timeout 120 "$BROWSER" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$PROFILE" --window-size=1000,600 --screenshot="$SHOT" "http://127.0.0.1:$HTTP/" >/dev/null 2>&1 || true
  check test -s "$SHOT"
  check test "$(head -c 4 "$SHOT" | od -An -c | tr -d ' ')" = '211PNG'
fi
check test "$(grep -c 'Sanitizer\|runtime error' "$LOG")" = 0
echo "$passed passed, $fail failed"
[ "$fail" = 0 ]
