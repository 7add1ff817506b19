# Shared helpers of the RTSP integration tests: a test stream made with
# ffmpeg's libx264, a free port on 127.0.0.1 and the feeder in the background.
FEEDER="$IPCAM_BUILD/tools/rtsp_feeder"
WORK="$(mktemp -d /tmp/rtsp_test.XXXXXX)"
FEEDER_PID=""

rtsp_cleanup() {
    if [ -n "$FEEDER_PID" ] && kill -0 "$FEEDER_PID" 2>/dev/null; then
        kill -TERM "$FEEDER_PID" 2>/dev/null || true
        for _ in $(seq 1 150); do kill -0 "$FEEDER_PID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$FEEDER_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap rtsp_cleanup EXIT

# make_stream FILE SIZE SECONDS: H.264 elementary stream, 25 fps, a key frame
# every second, no B-frames, SPS and PPS repeated before every IDR picture.
make_stream() {
    ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc=size=$2:rate=25" -t "$3" \
        -c:v libx264 -preset veryfast -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 \
        -x264-params repeat-headers=1 -pix_fmt yuv420p -f h264 "$1"
}

# free_port: a free TCP port of the loopback, below the ephemeral range (so that
# the outgoing connections of tests running side by side never take it first).
free_port() {
    /usr/bin/python3 -c 'import os, sys
sys.path.insert(0, os.path.join(os.environ["IPCAM_SOURCE"], "tests", "integration", "lib"))
from itest_common import free_port
print(free_port())'
}

# feeder_ready: waits for the READY line of the feeder just started
# (FEEDER_PID) until it ends (a port taken meanwhile) or 3 minutes pass (a
# loaded machine starts it slowly); a feeder that does not get there is killed.
feeder_ready() {
    for _ in $(seq 1 1800); do
        grep -q '^READY' "$WORK/feeder.out" 2>/dev/null && return 0
        kill -0 "$FEEDER_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$FEEDER_PID" 2>/dev/null || true
    wait "$FEEDER_PID" 2>/dev/null || true
    return 1
}

# start_feeder ARGS...: starts the feeder on a free port, sets PORT.
start_feeder() {
    for _ in 1 2 3 4 5; do
        PORT=$(free_port)
        "$FEEDER" --port "$PORT" "$@" >"$WORK/feeder.out" 2>"$WORK/feeder.err" &
        FEEDER_PID=$!
        feeder_ready && return 0
    done
    echo "feeder did not start"; cat "$WORK/feeder.err"; return 1
}

# stop_feeder: SIGTERM, the feeder stops the server and must exit 0.
stop_feeder() {
    kill -TERM "$FEEDER_PID"
    local rc=0
    wait "$FEEDER_PID" || rc=$?
    FEEDER_PID=""
    return $rc
}

PASS=0
FAIL=0
check() { # check NAME COMMAND...
    local name="$1"; shift
    if "$@"; then PASS=$((PASS + 1)); echo "ok: $name"; else FAIL=$((FAIL + 1)); echo "FAILED: $name"; fi
}
finish() {
    echo "$PASS passed, $FAIL failed"
    [ "$FAIL" = 0 ]
}
