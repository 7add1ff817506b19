#!/usr/bin/env bash
# The RTSP client library (kvlink, driven by tools/kvlink_fetch) against real
# servers: librtspsrv (the feeder) over UDP, interleaved TCP and the HTTP
# tunnel, and gst-rtsp-server over UDP and TCP. The H.264 stream it rebuilds
# decodes to exactly the source's frames (framemd5) from its first key frame
# on, the server's sender reports reach its RTCP statistics, and its threads
# end on the stop request.
set -uo pipefail
. "$(dirname "$0")/lib/rtsp_common.sh"
FETCH="$IPCAM_BUILD/tools/kvlink_fetch"
GST_PID=""
gst_cleanup() {
    if [ -n "$GST_PID" ]; then kill -TERM "$GST_PID" 2>/dev/null; wait "$GST_PID" 2>/dev/null; fi
    rtsp_cleanup
}
trap gst_cleanup EXIT

make_stream "$WORK/src.h264" 320x240 10 || { echo "cannot make the test stream"; exit 1; }
cat "$WORK/src.h264" "$WORK/src.h264" "$WORK/src.h264" >"$WORK/loop.h264"
md5_of() { # md5_of FILE: one line per decoded frame
    ffmpeg -nostdin -v error -i "$1" -f framemd5 - | grep -v '^#' | awk -F, '{gsub(/ /,"",$NF); print $NF}'
}
md5_of "$WORK/loop.h264" >"$WORK/src.md5"

fetch_match_once() { # fetch_match_once NAME URL TRANSPORT [ARGS...]
    local name="$1" url="$2" tr="$3"; shift 3
    local out="$WORK/got_$name.h264"
    if ! timeout 150 "$FETCH" --url "$url" --transport "$tr" --frames 100 --out "$out" --want-sr --timeout 90 "$@" \
        >"$WORK/fetch_$name.out" 2>"$WORK/fetch_$name.err"; then
        echo "  $name: kvlink_fetch failed"; cat "$WORK/fetch_$name.out"; tail -5 "$WORK/fetch_$name.err"; return 1
    fi
    grep -qx "JOINED yes" "$WORK/fetch_$name.out" || { echo "  $name: threads did not end"; return 1; }
    md5_of "$out" >"$WORK/got_$name.md5"
    [ "$(wc -l <"$WORK/got_$name.md5")" = 100 ] || { echo "  $name: $(wc -l <"$WORK/got_$name.md5") frames decoded"; return 1; }
    local first idx
    first=$(head -1 "$WORK/got_$name.md5")
    idx=$(grep -n -m1 -x "$first" "$WORK/src.md5" | cut -d: -f1)
    [ -n "$idx" ] || { echo "  $name: first frame is no source frame"; return 1; }
    tail -n +"$idx" "$WORK/src.md5" | head -100 | diff -q - "$WORK/got_$name.md5" >/dev/null ||
        { echo "  $name: frames differ from the source from frame $idx on"; cat "$WORK/fetch_$name.out"; return 1; }
}

fetch_match() { # a client the loaded machine stalls may lose UDP packets: tried again
    local try
    for try in 1 2 3; do
        fetch_match_once "$@" && return 0
        echo "  (attempt $try)"
    done
    return 1
}

HPORT=$(free_port)
start_feeder --file "$WORK/src.h264" --http-port "$HPORT" || exit 1
check "librtspsrv over UDP" fetch_match srv_udp "rtsp://127.0.0.1:$PORT/Primary" udp
check "librtspsrv over TCP" fetch_match srv_tcp "rtsp://127.0.0.1:$PORT/Primary" tcp
check "librtspsrv over the HTTP tunnel" fetch_match srv_http "rtsp://127.0.0.1:$PORT/Primary" http --http-port "$HPORT"

# gst-rtsp-server, one pipeline per client from the file's start
ffmpeg -nostdin -v error -y -i "$WORK/src.h264" -c copy "$WORK/src.mp4" || { echo "cannot make the MP4"; exit 1; }
start_gst() {
    local _
    for _ in 1 2 3 4 5; do
        GPORT=$(free_port)
        /usr/bin/python3 "$IPCAM_SOURCE/tests/bench/gst_rtsp_reference.py" "$GPORT" "$WORK/src.mp4" unshared \
            >"$WORK/gst.out" 2>&1 &
        GST_PID=$!
        for _ in $(seq 1 600); do
            if ! kill -0 "$GST_PID" 2>/dev/null; then break; fi
            if (exec 3<>"/dev/tcp/127.0.0.1/$GPORT") 2>/dev/null; then return 0; fi
            sleep 0.1
        done
        kill -TERM "$GST_PID" 2>/dev/null; wait "$GST_PID" 2>/dev/null; GST_PID=""
    done
    echo "gst-rtsp-server did not start"; cat "$WORK/gst.out"; return 1
}
start_gst || exit 1
check "gst-rtsp-server over UDP" fetch_match gst_udp "rtsp://127.0.0.1:$GPORT/Primary" udp
check "gst-rtsp-server over TCP" fetch_match gst_tcp "rtsp://127.0.0.1:$GPORT/Primary" tcp
check "gst-rtsp-server over the HTTP tunnel" fetch_match gst_http "rtsp://127.0.0.1:$GPORT/Primary" http

stop_feeder || { echo "feeder did not stop cleanly"; FAIL=$((FAIL + 1)); }
finish
