#!/usr/bin/env bash
# librtspsrv against ffprobe and ffmpeg, over UDP, interleaved TCP and the
# HTTP tunnel, in both interleaved sending modes (direct and copying): the
# stream probes as h264 at the fed size, and the frames received decode to
# exactly the source's frames (framemd5), from the first key frame on.
set -uo pipefail
. "$(dirname "$0")/lib/rtsp_common.sh"

make_stream "$WORK/src.h264" 320x240 10 || { echo "cannot make the test stream"; exit 1; }
# frames of the source as the feeder loops it, from which any key frame may start
cat "$WORK/src.h264" "$WORK/src.h264" "$WORK/src.h264" >"$WORK/loop.h264"
ffmpeg -nostdin -v error -i "$WORK/loop.h264" -f framemd5 - | grep -v '^#' |
    awk -F, '{gsub(/ /,"",$NF); print $NF}' >"$WORK/src.md5"
HPORT=$(free_port)
start_feeder --file "$WORK/src.h264" --http-port "$HPORT" || exit 1
URL="rtsp://127.0.0.1:$PORT"

probe() { # probe TRANSPORT PATH
    local out
    out=$(timeout 120 ffprobe -v error -rtsp_transport "$1" -show_entries stream=codec_name,width,height \
        -of csv=p=0 "$URL$2")
    [ "$out" = "h264,320,240" ] || { echo "  ffprobe $1 $2: '$out'"; return 1; }
}

frames_match() { # frames_match TRANSPORT PATH
    # A client that the machine's load stalls for long loses packets by
    # design (the server then skips to the next key frame), so a mismatch is
    # tried again; a fault of the server fails every time.
    local try
    for try in 1 2 3; do
        frames_match_once "$@" && return 0
        echo "  (attempt $try)"
    done
    return 1
}

frames_match_once() { # frames_match_once TRANSPORT PATH
    local got="$WORK/got_$1.md5" url="$URL$2"
    [ "$1" = http ] && url="rtsp://127.0.0.1:$HPORT$2" # the tunnel's own port
    # every decoded picture is hashed (passthrough): the pictures are checked
    # here, their times by the timestamp test
    timeout 120 ffmpeg -nostdin -v error -rtsp_transport "$1" -buffer_size 4194304 -i "$url" -frames:v 100 \
        -fps_mode passthrough -f framemd5 - 2>"$WORK/ffmpeg_$1.err" |
        grep -v '^#' | awk -F, '{gsub(/ /,"",$NF); print $NF}' >"$got"
    [ "$(wc -l <"$got")" = 100 ] || { echo "  $1: received $(wc -l <"$got") frames"; return 1; }
    # the client starts at a key frame: align on its first frame, then all
    # 100 must follow the source frame for frame
    local first idx
    first=$(head -1 "$got")
    idx=$(grep -n -m1 -x "$first" "$WORK/src.md5" | cut -d: -f1)
    [ -n "$idx" ] || { echo "  $1: first frame is no source frame"; return 1; }
    if ! tail -n +"$idx" "$WORK/src.md5" | head -100 | diff -q - "$got" >/dev/null; then
        local unknown
        unknown=$(grep -c -v -x -F -f "$WORK/src.md5" "$got")
        echo "  $1: frames differ from the source from frame $idx on ($unknown frames are no source frame)"
        tail -3 "$WORK/ffmpeg_$1.err"
        return 1
    fi
}

check "ffprobe over TCP" probe tcp /Primary
check "ffprobe over UDP" probe udp /Secondary
check "unknown path serves the first channel" probe tcp /no/such/channel
check "PSIA path" probe udp /PSIA/Streaming/channels/1
check "framemd5 of 100 frames over TCP" frames_match tcp /Primary
check "framemd5 of 100 frames over UDP" frames_match udp /Secondary3_audio
check "framemd5 of 100 frames over the HTTP tunnel" frames_match http /Primary

restart() { # the application's restart: stop the server, start it again
    kill -HUP "$FEEDER_PID"
    for _ in $(seq 1 1800); do
        [ "$(grep -c '^READY' "$WORK/feeder.out")" -ge 2 ] && return 0
        sleep 0.1
    done
    return 1
}
check "server restarts on request" restart
check "ffprobe after the restart" probe tcp /Primary
check "feeder stops the server cleanly" stop_feeder

# Three-byte start codes as x264 writes them, fed unchanged, and the copying
# interleaved mode: the connections' own threads write their queues.
HPORT=$(free_port)
start_feeder --file "$WORK/src.h264" --raw --tcp-copy --http-port "$HPORT" || exit 1
URL="rtsp://127.0.0.1:$PORT"
check "3-byte start codes, framemd5 over TCP (copy mode)" frames_match tcp /Primary
check "3-byte start codes, framemd5 over the HTTP tunnel (copy mode)" frames_match http /Primary
check "3-byte start codes, framemd5 over UDP" frames_match udp /Secondary
check "feeder stops the server cleanly (copy mode)" stop_feeder
finish
