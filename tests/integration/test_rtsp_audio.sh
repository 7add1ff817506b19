#!/usr/bin/env bash
# Audio tracks of librtspsrv: a G.711 mu-law and an AAC (ADTS) track beside
# the video, as ffprobe sees them, and decoded by ffmpeg without errors.
set -uo pipefail
. "$(dirname "$0")/lib/rtsp_common.sh"

make_stream "$WORK/src.h264" 320x240 4 || { echo "cannot make the test stream"; exit 1; }
ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=8000" -t 4 -ac 1 -f mulaw \
    "$WORK/a.ulaw" || exit 1
ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=32000" -t 4 -ac 1 -c:a aac \
    -b:a 64k -f adts "$WORK/a.aac" || exit 1

probe_audio() { # probe_audio CODEC RATE TRANSPORT
    local out
    out=$(timeout 120 ffprobe -v error -rtsp_transport "$3" -select_streams a -show_entries stream=codec_name,sample_rate \
        -of csv=p=0 "rtsp://127.0.0.1:$PORT/Primary+audio" 2>"$WORK/probe.err")
    [ "$out" = "$1,$2" ] || { echo "  got '$out'"; tail -3 "$WORK/probe.err"; return 1; }
}
decode_audio() { # decode_audio: two seconds of audio, no decoder complaint
    timeout 120 ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://127.0.0.1:$PORT/Primary+audio" -map 0:a \
        -t 2 -f null - >"$WORK/dec.log" 2>&1 || { tail -3 "$WORK/dec.log"; return 1; }
    # the null muxer's complaint about a timestamp step when the client
    # re-aligns its streams on the first sender reports is not a decoding error
    ! grep -v 'non monotonically increasing dts' "$WORK/dec.log" | grep -q . ||
        { head -3 "$WORK/dec.log"; return 1; }
}

start_feeder --file "$WORK/src.h264" --g711 "$WORK/a.ulaw" || exit 1
check "G.711 track probes as pcm_mulaw 8000 Hz (UDP)" probe_audio pcm_mulaw 8000 udp
check "G.711 track decodes without errors (TCP)" decode_audio
check "feeder stops the server cleanly" stop_feeder

start_feeder --file "$WORK/src.h264" --aac "$WORK/a.aac" || exit 1
check "AAC track probes as aac 32000 Hz (TCP)" probe_audio aac 32000 tcp
check "AAC track decodes without errors (TCP)" decode_audio
check "feeder stops the server cleanly" stop_feeder
finish
