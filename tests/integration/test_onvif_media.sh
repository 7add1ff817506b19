#!/usr/bin/env bash
# A video-management system's ONVIF flow against the running application (the
# npm package "onvif" with digests): profiles and encoder configurations,
# stream URIs played with ffprobe and GStreamer over RTSP and RTSP-over-HTTP,
# the snapshot URI fetched with curl (a JPEG of the primary stream's size, also
# after the encoder change), an encoder change seen in the stream, zoom and focus moves on
# the simulated zoom module, and a preset that survives a restart.
set -uo pipefail
source "$(dirname "$0")/lib_app.sh"
fail() { echo "FAILED: $*" >&2; exit 1; }
need_npm_onvif
PASS="${IPCAM_ADMIN_PASSWORD:-Pelican4827#}"
PASS_URL=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$PASS")

app_root 00:1C:23:01:10:20 # a camera with a VISCA zoom module on input 0
trap app_cleanup EXIT
LOG="$ROOT/app.log"
OUT="$ROOT/onvif.out"
client() { # client MODE [VAR=value...]
  local mode="$1"; shift
  env ONVIF_NPM="$NPM_DIR" CAM_IP=127.0.0.1 CAM_PORT="$HTTP_PORT" ADMIN_PASSWORD="$PASS" OUT="$OUT" \
    LENS_LOG="$ROOT/var/log/simserial/ttyPXU2.log" MODE="$mode" "$@" \
    node "$(dirname "$0")/onvif_media_client.js"
}
get() { grep "^$1=" "$OUT" | tail -1 | cut -d= -f2-; }
with_login() { echo "$1" | sed "s#^\([a-z]*\)://#\1://admin:$PASS_URL@#"; }
# probe_size URI [ffprobe options...]: "WIDTHxHEIGHT" of the first video stream.
probe_size() {
  local uri="$1"; shift
  timeout 60 ffprobe -v error "$@" -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x \
    "$(with_login "$uri")" 2>/dev/null | head -1
}

# snapshot FILE: fetches the ONVIF snapshot URI into FILE from 127.0.0.2 (so
# that the web server checks the login); prints the status and content type.
snapshot() {
  curl -s --max-time 30 --interface 127.0.0.2 --anyauth -u "admin:$PASS" -o "$1" \
    -w '%{http_code} %{content_type}' "$SNAPSHOT"
}
# jpeg_size FILE: "WIDTHxHEIGHT" of a JPEG picture that decodes without error; empty otherwise.
jpeg_size() {
  [ -z "$(timeout 60 ffmpeg -v error -i "$1" -f null - 2>&1 | head -c 500)" ] || return 0
  timeout 60 ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 "$1" \
    2>/dev/null | awk -F, '$1 == "mjpeg" { print $2 "x" $3 }'
}
# check_snapshot SIZE: the snapshot URI answers a decodable JPEG of SIZE. (On
# a busy machine a picture may take longer than the camera waits: 503, asked again.)
check_snapshot() {
  local got="" jpg="$ROOT/snapshot.jpg" i
  for i in $(seq 1 60); do got=$(snapshot "$jpg"); [ "${got%% *}" = 503 ] || break; sleep 0.5; done
  [ "$got" = "200 image/jpeg" ] || { tail -30 "$LOG"; fail "the snapshot URI answered '$got'"; }
  got=$(jpeg_size "$jpg")
  [ "$got" = "$1" ] || fail "the snapshot is '$got' ($(stat -c %s "$jpg") bytes), not a JPEG of $1"
  echo "ok: the snapshot URI answers a $1 JPEG"
}

app_start "$LOG"
app_wait_log "$LOG" "===> START" 120 || fail "start"
app_wait_http || fail "web server"
rc=0
client media || rc=1
PRIMARY=$(get RTSP_PRIMARY); SECONDARY=$(get RTSP_SECONDARY); HTTP_PRIMARY=$(get HTTP_PRIMARY)
[ "$PRIMARY" = "rtsp://127.0.0.1:$RTSP_PORT/Primary" ] || fail "primary stream URI '$PRIMARY'"
[ "$SECONDARY" = "rtsp://127.0.0.1:$RTSP_PORT/Secondary" ] || fail "secondary stream URI '$SECONDARY'"
[ "$HTTP_PRIMARY" = "http://127.0.0.1:$((HTTP_PORT + 1))/Primary" ] || fail "HTTP stream URI '$HTTP_PRIMARY'"
SNAPSHOT=$(get SNAPSHOT)
[ "$SNAPSHOT" = "http://127.0.0.1:$HTTP_PORT/capture/ch1.jpg" ] || fail "snapshot URI '$SNAPSHOT'"

# Each URI plays (the stream needs a moment after start-up: wait for it).
for uri in "$PRIMARY" "$SECONDARY"; do
  size=""
  for i in $(seq 1 300); do size=$(probe_size "$uri" -rtsp_transport tcp); [ -n "$size" ] && break; sleep 0.2; done
  [ -n "$size" ] || { tail -30 "$LOG"; fail "ffprobe could not play $uri"; }
  echo "ok: ffprobe plays $uri ($size)"
  [ "$uri" = "$PRIMARY" ] && PRIMARY_SIZE=$size
done
check_snapshot "$PRIMARY_SIZE"
# The HTTP URI is the RTSP-over-HTTP tunnel: ffprobe reaches it with its HTTP transport.
size=$(probe_size "rtsp://127.0.0.1:$((HTTP_PORT + 1))/Primary" -rtsp_transport http)
[ -n "$size" ] || fail "ffprobe could not play the HTTP stream URI through the tunnel"
echo "ok: ffprobe plays $HTTP_PRIMARY through the RTSP-over-HTTP tunnel ($size)"
if command -v gst-launch-1.0 >/dev/null; then
  timeout 60 gst-launch-1.0 -q rtspsrc location="$PRIMARY" user-id=admin user-pw="$PASS" protocols=tcp num-buffers=5 \
    ! fakesink >/dev/null 2>&1 || \
  timeout 60 gst-launch-1.0 -q rtspsrc location="$PRIMARY" user-id=admin user-pw="$PASS" protocols=tcp \
    ! rtph264depay ! h264parse ! fakesink num-buffers=5 >/dev/null 2>&1 || fail "GStreamer could not play $PRIMARY"
  echo "ok: GStreamer plays $PRIMARY"
fi

# The encoder change: answered at once, applied afterwards; ffprobe sees the new size.
client setenc WIDTH=1280 HEIGHT=720 || rc=1
size=""
for i in $(seq 1 600); do size=$(probe_size "$PRIMARY" -rtsp_transport tcp); [ "$size" = "1280x720" ] && break; sleep 0.2; done
[ "$size" = "1280x720" ] || { tail -30 "$LOG"; fail "the primary stream is $size after the change to 1280x720"; }
echo "ok: the primary stream is 1280x720 after SetVideoEncoderConfiguration"
check_snapshot 1280x720

client ptz || rc=1
client imaging || rc=1

# The preset survives a restart.
app_stop
app_start "$LOG"
app_wait_log "$LOG" "===> START" 120 || fail "restart"
app_wait_http || fail "web server after the restart"
n=$(wc -l <"$ROOT/var/log/simserial/ttyPXU2.log")
client recall PRESET=7 || rc=1
for i in $(seq 1 600); do
  tail -n +$((n + 1)) "$ROOT/var/log/simserial/ttyPXU2.log" | grep -qE '^81 01 04 47 0. 0. 0. 0. FF$' && break
  sleep 0.2
done
tail -n +$((n + 1)) "$ROOT/var/log/simserial/ttyPXU2.log" | grep -qE '^81 01 04 47 0. 0. 0. 0. FF$' \
  || fail "the recalled preset did not move the zoom"
echo "ok: the preset stored before the restart is recalled"
if grep -q 'Sanitizer\|runtime error' "$LOG"; then grep -m5 -A10 'Sanitizer\|runtime error' "$LOG"; rc=1; fi
[ "$rc" = 0 ] && echo "onvif media: ok"
exit "$rc"
