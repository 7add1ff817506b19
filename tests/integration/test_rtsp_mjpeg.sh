#!/usr/bin/env bash
# MJPEG channels of librtspsrv (RFC 2435, in-band tables): ffprobe sees mjpeg
# at the fed size over UDP and interleaved TCP, ffmpeg decodes the pictures
# without errors, and a channel wider than an RTP/JPEG header can carry is
# refused when the server starts.
set -uo pipefail
. "$(dirname "$0")/lib/rtsp_common.sh"

# baseline 4:2:0 JPEG with the standard Huffman tables, as RTP/JPEG needs
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc=size=320x240:rate=25" -t 4 -c:v mjpeg -huffman default \
    -pix_fmt yuvj420p -q:v 5 -f mjpeg "$WORK/src.mjpeg" || { echo "cannot make the test stream"; exit 1; }
start_feeder --mjpeg "$WORK/src.mjpeg" --size 320x240 || exit 1
URL="rtsp://127.0.0.1:$PORT"

probe() { # probe TRANSPORT PATH
    [ "$(timeout 120 ffprobe -v error -rtsp_transport "$1" -show_entries stream=codec_name,width,height -of csv=p=0 \
        "$URL$2" 2>"$WORK/probe.err")" = "mjpeg,320,240" ] || { tail -5 "$WORK/probe.err"; return 1; }
}
decode() { # decode TRANSPORT: 50 pictures, no decoder complaint
    timeout 120 ffmpeg -nostdin -v error -rtsp_transport "$1" -i "$URL/Primary" -frames:v 50 -f framemd5 \
        "$WORK/dec_$1.md5" >"$WORK/dec_$1.log" 2>&1 || { tail -5 "$WORK/dec_$1.log"; return 1; }
    local n; n=$(grep -vc '^#' "$WORK/dec_$1.md5")
    [ "$n" -ge 50 ] || { echo "  only $n pictures"; return 1; }
    [ ! -s "$WORK/dec_$1.log" ] || { echo "  decoder reported:"; head -5 "$WORK/dec_$1.log"; return 1; }
}
check "ffprobe reports mjpeg 320x240 over UDP" probe udp /Primary
check "ffprobe reports mjpeg 320x240 over TCP" probe tcp /Secondary
check "ffmpeg decodes the pictures without errors (UDP)" decode udp
check "ffmpeg decodes the pictures without errors (TCP)" decode tcp
check "feeder stops the server cleanly" stop_feeder

too_wide() {
    ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc=size=2048x64:rate=1" -frames:v 1 -c:v mjpeg \
        -huffman default -pix_fmt yuvj420p -f mjpeg "$WORK/wide.mjpeg" || return 1
    local port; port=$(free_port)
    timeout 20 "$FEEDER" --port "$port" --mjpeg "$WORK/wide.mjpeg" --size 2048x64 --loops 1 >"$WORK/wide.out" \
        2>"$WORK/wide.err"
    local rc=$?
    [ "$rc" = 1 ] && grep -q 'server start failed' "$WORK/wide.err" && ! grep -q READY "$WORK/wide.out"
}
check "a 2048-pixel-wide MJPEG channel is refused at start" too_wide
finish
