#!/usr/bin/env bash
# RTSP over HTTP with real peers on the feeder's tunnel port: ffprobe and
# ffmpeg (-rtsp_transport http), GStreamer's rtspsrc (rtsph://), VLC
# (--rtsp-http) when its RTSP module exists, credentials through the tunnel,
# and a client that opens the tunnel port and says nothing next to them.
set -uo pipefail
. "$(dirname "$0")/lib/rtsp_common.sh"
SKIP=0

# start_tunnel_feeder ARGS...: the feeder on two free ports; sets PORT, HPORT.
start_tunnel_feeder() {
    for _ in 1 2 3 4 5; do
        PORT=$(free_port)
        HPORT=$(free_port)
        [ "$PORT" = "$HPORT" ] && continue
        "$FEEDER" --port "$PORT" --http-port "$HPORT" "$@" >"$WORK/feeder.out" 2>"$WORK/feeder.err" &
        FEEDER_PID=$!
        feeder_ready && return 0
    done
    echo "feeder did not start"; cat "$WORK/feeder.err"; return 1
}

make_stream "$WORK/src.h264" 320x240 6 || { echo "cannot make the test stream"; exit 1; }
start_tunnel_feeder --file "$WORK/src.h264" --max-conn 8 || exit 1
URL="rtsp://127.0.0.1:$HPORT"

probe() { # probe PATH: ffprobe through the tunnel
    local out
    out=$(timeout 120 ffprobe -v error -rtsp_transport http -show_entries stream=codec_name,width,height \
        -of csv=p=0 "$URL$1" 2>"$WORK/ffprobe.err")
    [ "$out" = "h264,320,240" ] || { echo "  ffprobe $1: '$out'"; tail -3 "$WORK/ffprobe.err"; return 1; }
}
check "ffprobe -rtsp_transport http reports the stream" probe /Primary

decode() { # 75 frames through the tunnel decode without errors
    local n
    n=$(timeout 120 ffmpeg -nostdin -v error -rtsp_transport http -i "$URL/Secondary" -frames:v 75 -f framemd5 - \
        2>"$WORK/ffmpeg.err" | grep -vc '^#')
    [ "$n" = 75 ] && [ ! -s "$WORK/ffmpeg.err" ] || { echo "  $n frames"; tail -3 "$WORK/ffmpeg.err"; return 1; }
}
check "ffmpeg decodes 75 frames through the tunnel without errors" decode

gst() { # GStreamer rtspsrc over rtsph://: 50 decoded pictures of the fed size
    local log="$WORK/gst.log"
    timeout 120 gst-launch-1.0 -v rtspsrc location="rtsph://127.0.0.1:$HPORT/Primary" latency=200 ! rtph264depay ! \
        h264parse ! avdec_h264 ! fakesink num-buffers=50 sync=false >"$log" 2>&1 ||
        { echo "  gst-launch failed"; tail -5 "$log"; return 1; }
    grep -q 'avdec_h264.*src: caps = video/x-raw.*width=(int)320, height=(int)240' "$log" ||
        { echo "  no decoded 320x240 pictures"; return 1; }
}
if command -v gst-launch-1.0 >/dev/null; then
    check "GStreamer rtspsrc plays rtsph://" gst
else
    echo "skipped: GStreamer (gst-launch-1.0 missing)"; SKIP=$((SKIP + 1))
fi

# VLC plays RTSP (and its HTTP tunnel) only through its live555 module, which
# Debian 12 no longer ships.
vlc_plugins=$(dirname "$(find /usr/lib -name libfilesystem_plugin.so -path '*vlc*' 2>/dev/null | head -1)" 2>/dev/null)
if command -v cvlc >/dev/null && [ -n "$vlc_plugins" ] && ls "$vlc_plugins"/liblive555_plugin.so >/dev/null 2>&1; then
    vlc_play() {
        local dir="$WORK/vlc"; mkdir -p "$dir"; chmod 777 "$dir"
        # VLC refuses to run as root: it runs as nobody
        local run=(cvlc); [ "$(id -u)" = 0 ] && run=(setpriv --reuid=65534 --regid=65534 --clear-groups cvlc)
        timeout 30 env HOME="$dir" "${run[@]}" -I dummy --no-audio --rtsp-http --rtsp-http-port "$HPORT" \
            --run-time=4 --play-and-exit "rtsp://127.0.0.1:$HPORT/Primary" \
            --sout "#std{access=file,mux=ts,dst=$dir/out.ts}" >"$dir/log" 2>&1
        [ "$(ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 "$dir/out.ts")" = "h264,320" ] ||
            { tail -5 "$dir/log"; return 1; }
    }
    check "VLC --rtsp-http plays" vlc_play
else
    echo "skipped: VLC --rtsp-http (no RTSP client module in this VLC build)"
    SKIP=$((SKIP + 1))
fi

silent_neighbour() { # a client that opens the tunnel port and sends nothing
    exec 7<>"/dev/tcp/127.0.0.1/$HPORT" || return 1
    local rc=0
    probe /Secondary || rc=1
    # ffprobe was served while the silent client was still connected: the
    # server has neither answered nor dropped it (it drops it after 15 s idle).
    if read -r -t 0 -u 7; then echo "  the silent client was dropped before ffprobe was served"; rc=1; fi
    exec 7<&- 7>&-
    return $rc
}
check "a silent client on the tunnel port does not stop a concurrent ffprobe" silent_neighbour
check "feeder stops the server cleanly" stop_feeder

# credentials in the URL reach the server through the tunnel
start_tunnel_feeder --file "$WORK/src.h264" --user viewer --pass s3cret --verbose || exit 1
auth() { # auth PASSWORD EXPECT
    local out
    out=$(timeout 120 ffprobe -v error -rtsp_transport http -show_entries stream=codec_name -of csv=p=0 \
        "rtsp://viewer:$1@127.0.0.1:$HPORT/Primary" 2>"$WORK/auth.err")
    case "$2" in
    ok) [ "$out" = h264 ] || { echo "  '$out'"; tail -3 "$WORK/auth.err"; return 1; } ;;
    refused) [ -z "$out" ] && grep -q 401 "$WORK/auth.err" || { echo "  '$out'"; tail -3 "$WORK/auth.err"; return 1; } ;;
    esac
}
check "ffprobe through the tunnel with the right password" auth s3cret ok
check "ffprobe through the tunnel with a wrong password gets 401" auth wrong refused
no_secret_logged() {
    ! grep -qa -e "$(printf 'viewer:s3cret' | base64)" -e 'uthorization' "$WORK/feeder.err" &&
        grep -qa 'HTTP_REQ: GET' "$WORK/feeder.err"
}
check "the verbose log holds the tunnel's requests but no credentials" no_secret_logged
check "feeder stops the server cleanly" stop_feeder
echo "$PASS passed, $FAIL failed, $SKIP skipped"
[ "$FAIL" = 0 ]
