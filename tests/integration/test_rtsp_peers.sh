#!/usr/bin/env bash
# librtspsrv against GStreamer's rtspsrc (UDP and TCP), VLC, and a tshark
# capture that shows contiguous RTP sequence numbers over UDP and interleaved
# TCP on loopback.
set -uo pipefail
. "$(dirname "$0")/lib/rtsp_common.sh"
SKIP=0

make_stream "$WORK/src.h264" 352x288 6 || { echo "cannot make the test stream"; exit 1; }
start_feeder --file "$WORK/src.h264" || exit 1
URL="rtsp://127.0.0.1:$PORT"

gst() { # gst PROTOCOL PATH: 50 decoded pictures of the fed size
    local log="$WORK/gst_$1.log"
    timeout 120 gst-launch-1.0 -v rtspsrc location="$URL$2" protocols="$1" latency=200 ! rtph264depay ! h264parse ! \
        avdec_h264 ! fakesink num-buffers=50 sync=false >"$log" 2>&1 ||
        { echo "  gst-launch failed"; tail -5 "$log"; return 1; }
    grep -q 'avdec_h264.*src: caps = video/x-raw.*width=(int)352, height=(int)288' "$log" ||
        { echo "  no decoded 352x288 pictures"; return 1; }
}
check "GStreamer rtspsrc over UDP" gst udp /Primary
check "GStreamer rtspsrc over TCP" gst tcp /Secondary+audio

# VLC: Debian's VLC plays RTSP through its live555 module, which Debian 12 no
# longer ships; without it VLC has no RTSP client to test with.
vlc_plugins=$(dirname "$(find /usr/lib -name libfilesystem_plugin.so -path '*vlc*' 2>/dev/null | head -1)" 2>/dev/null)
if command -v cvlc >/dev/null && [ -n "$vlc_plugins" ] && ls "$vlc_plugins"/liblive555_plugin.so >/dev/null 2>&1; then
    vlc_play() {
        local dir="$WORK/vlc"; mkdir -p "$dir"; chmod 777 "$dir"
        local run=(cvlc); [ "$(id -u)" = 0 ] && run=(setpriv --reuid=65534 --regid=65534 --clear-groups cvlc)
        timeout 30 env HOME="$dir" "${run[@]}" -I dummy --no-audio $1 --run-time=4 --play-and-exit "$URL/Primary" \
            --sout "#std{access=file,mux=ts,dst=$dir/out.ts}" >"$dir/log" 2>&1
        [ "$(ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 "$dir/out.ts")" = "h264,352" ]
    }
    check "VLC over UDP" vlc_play ""
    check "VLC over TCP" vlc_play --rtsp-tcp
else
    echo "skipped: VLC (no RTSP client module in this VLC build)"
    SKIP=$((SKIP + 2))
fi

seq_contiguous() { # reads "ssrc seq" lines; every stream steps +1 mod 65536
    # (other tests may stream on loopback at the same time: streams are told
    # apart by their SSRC)
    awk '{ if ($1 in prev) { d = ($2 - prev[$1] + 65536) % 65536; if (d != 1) bad++ } prev[$1] = $2; n[$1]++ }
         END { best = 0; for (s in n) if (n[s] > best) best = n[s]
               if (best < 50 || bad) { printf "  %d packets in the longest stream, %d gaps\n", best, bad; exit 1 } }'
}

pairs() { # one "ssrc seq" line per RTP packet (a TCP segment may carry several)
    awk -F'\t' '{ n = split($1, a, ","); split($2, b, ","); for (i = 1; i <= n; i++) print a[i], b[i] }'
}

capture() { # capture TRANSPORT FILTER
    local pcap="$WORK/$1.pcap"
    dumpcap -q -i lo -f "$2" -w "$pcap" >"$WORK/dumpcap_$1.log" 2>&1 &
    local cap=$! _
    # dumpcap names its file once the interface is open and filtered
    for _ in $(seq 1 600); do
        grep -q '^File:' "$WORK/dumpcap_$1.log" 2>/dev/null && break
        kill -0 "$cap" 2>/dev/null || { cat "$WORK/dumpcap_$1.log"; return 1; }
        sleep 0.05
    done
    timeout 120 ffmpeg -nostdin -v error -rtsp_transport "$1" -i "$URL/Primary" -frames:v 75 -f null - >/dev/null 2>&1
    sleep 0.5
    kill -INT "$cap"; wait "$cap" 2>/dev/null
}

split_segments() { # one "ssrc seq" line per RTP packet of each captured datagram payload (hex)
    # On loopback a segmented send is captured as one datagram: its packets
    # follow each other at one size, the last one may be shorter; the
    # receiver gets them one by one.
    python3 -c '
import sys
for line in sys.stdin:
    d = bytes.fromhex(line.strip())
    if len(d) < 12 or d[0] >> 6 != 2 or 200 <= d[1] <= 206:  # not RTP, or RTCP
        continue
    ssrc, seq = d[8:12], (d[2] << 8) | d[3]
    size = next((n for n in range(13, len(d) - 11) if d[n] >> 6 == 2 and d[n + 8:n + 12] == ssrc
                 and ((d[n + 2] << 8) | d[n + 3]) == (seq + 1) % 65536), len(d))
    for off in range(0, len(d), size):
        print(int.from_bytes(ssrc, "big"), (d[off + 2] << 8) | d[off + 3])
'
}
rtp_udp() {
    capture udp "udp portrange 64702-64801" || return 1
    tshark -r "$WORK/udp.pcap" -Y "udp.srcport >= 64702 && udp.srcport <= 64800 " \
        -T fields -e udp.payload 2>/dev/null | split_segments | seq_contiguous
}
rtp_tcp() {
    capture tcp "tcp port $PORT" || return 1
    tshark -r "$WORK/tcp.pcap" -d "tcp.port==$PORT,rtsp" -Y "rtp && tcp.srcport == $PORT" -T fields \
        -e rtp.ssrc -e rtp.seq 2>/dev/null | pairs | seq_contiguous
}
if command -v dumpcap >/dev/null && command -v tshark >/dev/null; then
    check "tshark: contiguous RTP sequence numbers over UDP" rtp_udp
    check "tshark: contiguous RTP sequence numbers over interleaved TCP" rtp_tcp
else
    echo "skipped: tshark"; SKIP=$((SKIP + 2))
fi
check "feeder stops the server cleanly" stop_feeder
echo "$PASS passed, $FAIL failed, $SKIP skipped"
[ "$FAIL" = 0 ]
