#!/usr/bin/env bash
# Builds the libFuzzer targets of librtspsrv, the serial reply parsers, the
# parameter API, the SNTP and DDNS answer readers, the DynDNS client's input
# files, the settings-file loader, the model-information parser, a backup's user table, the PSIA body reader, the UDP discovery datagrams,
# the RTSP client's SDP parser and RTP depacketisers and the thermal module's
# frame conversion with clang (the main build uses g++) and runs each for a
# short while: [FUZZ_PART=a|b] run_fuzzers.sh OUTDIR [SECONDS]
# Longer runs on demand: FUZZ_SECONDS=600 tests/fuzz/run_fuzzers.sh /tmp/fz
set -euo pipefail
src="${IPCAM_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}"
out="$1"
secs="${FUZZ_SECONDS:-${2:-20}}"
mkdir -p "$out"
lib=("$src"/rtsp_server/rtsp/*.c "$src"/rtsp_server/tools/*.c "$src"/rtsp_server/md5/*.c)
flags=(-gline-tables-only -O1 -std=gnu11 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$src/rtsp_server/rtsp" -I"$src/rtsp_server/tools" -I"$src/media/rtsp_client" -pthread)
# the harness reads no environment: leaks are checked, timing is not
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
# the library once, then one link per target
mkdir -p "$out/obj"
printf '%s\n' "${lib[@]}" | xargs -P 4 -I{} sh -c 'clang "$@" -c "{}" -o "'"$out"'/obj/$(basename "{}" .c).o"' _ \
    "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}"
fail=0
# run_target NAME MAX_LEN: runs fuzz_NAME on its corpus for the given time.
run_target() {
    if "$out/fuzz_$1" -max_total_time="$secs" -max_len="$2" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$out/crash_$1-" "$out/corpus_$1" >"$out/$1.log" 2>&1; then
        echo "ok: fuzz_$1 ($(grep -o 'Done [0-9]* runs' "$out/$1.log" | awk '{print $2}') runs)"
    else
        echo "FAILED: fuzz_$1"; tail -30 "$out/$1.log"; fail=$((fail + 1))
    fi
}
# FUZZ_PART=a runs the targets up to the discovery datagrams, b the rest (two
# tests of a few minutes each); unset runs all.
part="${FUZZ_PART:-all}"
# how each C++ target is built
fuzz_flags=(-gline-tables-only -O1 -std=gnu++20 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
fuzz_cxx=(clang++ "${fuzz_flags[@]}")
targets=()
# compile_once DIR FLAGS... -- SOURCES...: compiles each source once into DIR
# (instrumented, without the fuzzer's main) for the targets that share it.
compile_once() {
    local dir="$1"; shift
    local fl=()
    while [ "$1" != -- ]; do fl+=("$1"); shift; done; shift
    mkdir -p "$dir"
    printf '%s\n' "$@" | xargs -P 4 -I{} sh -c 'f="{}"; n="${f##*/}"; clang++ "$@" -c "$f" -o "'"$dir"'/${n%.*}.o"' _ \
        "${fl[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}"
}
if [ "$part" != b ]; then
# the modules several C++ targets link
cxx_src=("$src"/component/config/{ini_file,initval,initval_fields,config_model,settings_journal}.cpp
         "$src"/component/{model_property,resolution}.cpp "$src"/platform/common/{devroot,cmdrun,utf8_text}.cpp
         "$src"/component/users/user_rules.cpp)
cxx_flags=("${fuzz_flags[@]}"
           -I"$src" -I"$src/platform/common" -I"$src/component" -I"$src/component/config"
           -I"$src/component/services" -I"$src/component/system" -pthread)
compile_once "$out/cxxobj" "${cxx_flags[@]}" -- "${cxx_src[@]}"
compile_once "$out/netsvcobj" "${fuzz_flags[@]}" -I"$src/component/netsvc" -I"$src/platform/common" -pthread -- \
    "$src"/component/netsvc/{dyndns,dyndns_cli,netio,netsvc_answers}.cpp
targets=(rtsp_receiver rtsp_requests rtsp_transport rtsp_h264 rtcp rtsp_auth rtsp_tunnel ctrl_replies)
for t in "${targets[@]}"; do
    if [ "$t" = ctrl_replies ]; then
        # the reply parsers of the serial camera modules (C++, no library objects)
        clang++ -gline-tables-only -O1 -std=c++20 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
            -I"$src/media/lens" "$src/tests/fuzz/fuzz_$t.cpp" "$src/media/lens/ctrl_reply.cpp" -o "$out/fuzz_$t"
    else
        clang "${flags[@]}" "$src/tests/fuzz/fuzz_$t.c" "$out"/obj/*.o -ldl -o "$out/fuzz_$t"
    fi
    corpus="$out/corpus_$t"
    mkdir -p "$corpus"
    printf 'OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n' >"$corpus/options"
    printf 'DESCRIBE rtsp://h/Secondary RTSP/1.0\r\nCSeq: 2\r\n\r\nSETUP rtsp://h/Secondary/trackID=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\nSETUP rtsp://h/Secondary/trackID=1 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\nPLAY rtsp://h/Secondary RTSP/1.0\r\nCSeq: 5\r\n\r\nGET_PARAMETER rtsp://h/Secondary RTSP/1.0\r\nCSeq: 6\r\nContent-Length: 3\r\n\r\nabcTEARDOWN rtsp://h/ RTSP/1.0\r\nCSeq: 7\r\n\r\n' >"$corpus/session"
    printf 'SETUP rtsp://h/Primary/trackID=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;multicast,RTP/AVP;unicast;client_port=0x1388-5001\r\n\r\n' >"$corpus/setup"
    printf 'SET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 5\r\n\r\nabcde$\001\000\004abcd' >"$corpus/body"
    printf '\x80\x00\x00\x00\x00\x01\x67\x42\x00\x00\x01\x68\xce\x00\x00\x00\x01\x65\x88\x84' >"$corpus/h264"
    printf '\x81\xc9\x00\x07\xaa\xbb\xcc\xdd\x11\x22\x33\x44\x0a\x00\x00\x02\x00\x00\x10\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x81\xca\x00\x03\xaa\xbb\xcc\xdd\x01\x04host\x00\x00\x81\xcb\x00\x01\xaa\xbb\xcc\xdd' >"$corpus/rtcp"
    printf 'DESCRIBE rtsp://h/Primary RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Digest username="u", realm="/Primary", nonce="0123456789abcdef0123456789abcdef", uri="rtsp://h/Primary", response="0123456789abcdef0123456789abcdef"\r\n\r\n' >"$corpus/digest"
    printf 'dXNlcjpwYXNz' >"$corpus/basic"
    printf '\x00\x03GET /Primary HTTP/1.0\r\nx-sessioncookie: 5d1c\r\nAccept: application/x-rtsp-tunnelled\r\n\r\nT1BU' >"$corpus/tunnel_get"
    printf '\x00\x05POST /Primary HTTP/1.0\r\nX-SessionCookie: 5d1c\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n' >"$corpus/tunnel_post"
    printf '\x01\x09T1BUSU9OUyAqIFJUU1AvMS4wDQpDU2Vx\r\nOiAxDQoNCg==REVTQ1JJQkU=' >"$corpus/tunnel_b64"
    printf '\x90\x41\xff\x90\x51\xff\x90\x50\x01\x02\x03\x04\xff\x90\x60\x02\xff' >"$corpus/visca"
    printf '\x02\x01\x06\xd0\x00\x00\x00\x00\x00\x00\x00\x00\xd7\x03' >"$corpus/hvr_icd"
    printf '\x02\x37DESCRIBE rtsp://h/Primary RTSP/1.0\r\nCSeq: 2\r\n\r\n' >"$corpus/tunnel_roundtrip"
    run_target "$t" 12000
done
# The parameter API's query splitter (C++, no other part of the application).
cxx=("${fuzz_cxx[@]}"
     -I"$src/component/webman" -I"$src/component/users" -I"$src/component/config" -I"$src/platform/common")
t=webapi_query
targets+=("$t")
"${cxx[@]}" "$src/tests/fuzz/fuzz_$t.cpp" "$src/component/webman/webapi_query.cpp" -o "$out/fuzz_$t"
mkdir -p "$out/corpus_$t"
printf 'action=readparam&SYS_VERSION=&NET_THERMAL_TEMP_P3=' >"$out/corpus_$t/readparam"
printf 'a=1&b&c=%%41%%4G&d=50%%&ETC_CTECIR_ManualStrength217=+' >"$out/corpus_$t/split"
run_target "$t" 12000
# The PSIA request-body reader and reply writer (C++, no other part of the application).
t=psia_xml
targets+=("$t")
"${cxx[@]}" -I"$src/web/psia" "$src/tests/fuzz/fuzz_$t.cpp" "$src/web/psia/psia_xml.cpp" \
    "$out/cxxobj/utf8_text.o" -o "$out/fuzz_$t"
mkdir -p "$out/corpus_$t"
printf '<?xml version="1.0" encoding="UTF-8"?><AudioChannel version="1.0"><id>0</id><enabled>true</enabled><audioMode>talkonly</audioMode></AudioChannel>' >"$out/corpus_$t/audio"
printf '<User><id/><userName a="1"/><Nested><x><y>1</y></x></Nested></User>\n<Second>' >"$out/corpus_$t/shapes"
printf '<MotionDetection><id>0</id><Grid><rowGranularity>15</rowGranularity></Grid></MotionDetection>' >"$out/corpus_$t/fields"
run_target "$t" 12000
# What peers answer to the SNTP and dynamic-DNS clients (C++, one file).
t=netsvc_answers
targets+=("$t")
"${fuzz_cxx[@]}" \
    -I"$src/component/netsvc" "$src/tests/fuzz/fuzz_$t.cpp" "$out/netsvcobj/netsvc_answers.o" -o "$out/fuzz_$t"
mkdir -p "$out/corpus_$t"
printf 'HTTP/1.1 200 OK\r\n\r\nCurrent IP Address: 192.0.2.7\r\nRespond=1\r\nDNAME=cam.example.org\r\n' >"$out/corpus_$t/answer"
printf '\x1c\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x11\x22\x33\x44\x55\x66\x77\x88\x00\x00\x00\x00\x00\x00\x00\x00\xe8\x00\x00\x00\x00\x00\x00\x00' >"$out/corpus_$t/sntp"
run_target "$t" 4096
# The stand-alone DynDNS client's input files and option parser (C++, with the
# client and the device root's path mapping).
t=dyndns_input
targets+=("$t")
"${fuzz_cxx[@]}" -I"$src/component/netsvc" -I"$src/platform/common" "$src/tests/fuzz/fuzz_$t.cpp" \
    "$out"/netsvcobj/{dyndns,dyndns_cli,netio,netsvc_answers}.o "$out/cxxobj/devroot.o" -pthread -o "$out/fuzz_$t"
mkdir -p "$out/corpus_$t"
printf 'username joe\npassword pa:ss\\ w # secret\nalias cam.example.org,hash\nip_server_name checkip.example:8245 /\n--update_period_sec 600\nchange_persona 1000:1000\n' >"$out/corpus_$t/conf"
printf -- '-a h1\n-a h2\ndyndns_system custom@http_basic_auth\ndyndns_server_name up.example:8080\niterations 3\nverbose 2\n' >"$out/corpus_$t/aliases"
run_target "$t" 4096

# The settings-file loader and the model-information parser (C++, with the few
# modules they need; the targets define what start-up provides to them).
cxx_targets=(settings_file model_info)
for t in "${cxx_targets[@]}"; do
    clang++ "${cxx_flags[@]}" "$src/tests/fuzz/fuzz_$t.cpp" "$out"/cxxobj/*.o -o "$out/fuzz_$t"
    corpus="$out/corpus_$t"
    mkdir -p "$corpus"
    case "$t" in
    settings_file)
        # a record with the current key cut inside the network page; the same
        # with a journal of one block; a bare short file
        { printf '\x02'; head -c $((0x4000)) /dev/zero; printf '\x5a\xa5\x20\x01'; head -c 900 /dev/zero | tr '\0' '\377'; } >"$corpus/cut"
        python3 - "$corpus/journal" <<'PY'
import struct, sys, zlib
body = b"QXSJRNL1" + struct.pack("<III", 1, 64, 0x4200) + struct.pack("<I", 64) + b"\x01" * 64
journal = body + struct.pack("<I", zlib.crc32(body))
rec = b"\x5a\xa5\x20\x01" + b"\x00" * 600
open(sys.argv[1], "wb").write(b"\x03" + struct.pack("<H", len(journal)) + journal + b"\x00" * 0x4000 + rec)
PY
        printf '\x00short' >"$corpus/short" ;;
    model_info)
        printf '\x00\xbb\xcc\xdd\xaa\x01\x80\x80\x80\x05\x00ABCDE\x05\x80\x80\x80\x14\x00\xff\xff\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00\x07\x00\x08\x00\x09\x00\x0a\x00\x0b\x00' >"$corpus/items"
        printf '\x01\xbb\xcc\xdd\xaa\x04\x80\x80\x80\x04\x00\x04\x00\x00\x00' >"$corpus/temp" ;;
    esac
    run_target "$t" 60000 # a whole record fits
done
targets+=("${cxx_targets[@]}")
# SetParam's value parsers (with the settings record's field table).
t=webapi_values
targets+=("$t")
clang++ "${cxx_flags[@]}" -I"$src/component/webman" -I"$src/component/users" "$src/tests/fuzz/fuzz_$t.cpp" \
    "$src/component/webman/webapi_values.cpp" "$out"/cxxobj/*.o -o "$out/fuzz_$t"
mkdir -p "$out/corpus_$t"
printf '\x00\x10192.168.0.20' >"$out/corpus_$t/ipv4"
printf '\x01\x00192.168.1.0/24|10.0.0.1/32|' >"$out/corpus_$t/rules"
printf '\x02\x0129-02-2024  13:05:09' >"$out/corpus_$t/clock"
printf '\x03\x02carol:Carol-pw:2' >"$out/corpus_$t/user"
printf '\x04\x0000:1c:63:d6:00:09' >"$out/corpus_$t/mac"
printf '\x05\x00215' >"$out/corpus_$t/ctecir"
run_target "$t" 4096

# The check of a configuration backup's user table, with the user manager that
# stores and loads it (the build settings header made here with its defaults).
t=user_table
targets+=("$t")
mkdir -p "$out/gen"
sed -e 's/@IPCAM_ADMIN_DEFAULT_PASSWORD@/Pelican4827#/' -e 's/@IPCAM_ROOT_PASSWORD_HASH@/$1$Wq7Lmz3P$Rt5YvB8nKc2XsDf4GhJk1p/' \
    "$src/component/users/userman_build.h.in" >"$out/gen/userman_build.h"
clang++ "${cxx_flags[@]}" -I"$src/component/users" -I"$out/gen" "$src/tests/fuzz/fuzz_$t.cpp" \
    "$src/component/users/userman.cpp" "$out"/cxxobj/*.o -lcrypto -lcrypt -o "$out/fuzz_$t"
mkdir -p "$out/corpus_$t"
python3 - "$out/corpus_$t/table" <<'PY'
import struct, sys
def user(name, password, priority):
    return struct.pack("16s16sBB30s", name.encode(), password.encode(), 1, priority, b"")
table = user("admin", "Adm1n-pw", 0) + user("mgr", "Mgr-pw", 1) + user("bob", "Bob-pw", 3)
open(sys.argv[1], "wb").write(table.ljust(1024, b"\0"))
PY
run_target "$t" 1024

# The UDP discovery service's datagram classifier (C++, on its own).
t=ipd_datagram
targets+=("$t")
"${fuzz_cxx[@]}" \
    -I"$src/component/services" "$src/tests/fuzz/fuzz_$t.cpp" "$src/component/services/ipd_parse.cpp" -lcrypto -o "$out/fuzz_$t"
mkdir -p "$out/corpus_$t"
printf 'ZVR1001&' >"$out/corpus_$t/query"
printf 'IPD1003&0A1B2C3D-0102-0304-0506-a1b2c3d4e5f6&0&10.1.2.3&255.255.255.0&10.1.2.1&' >"$out/corpus_$t/network"
printf 'ZVR1005&0A1B2C3D-0102-0304-0506-a1b2c3d4e5f6&00:1C:63:D6:00:09&SN0001&' >"$out/corpus_$t/production"
{ printf 'IPD2001\000'; printf '%-64s' 0A1B2C3D-0102-0304-0506-a1b2c3d4e5f6 | tr ' ' '\000'; } >"$out/corpus_$t/model_query"
{ printf 'IPD2003\000'; head -c 156 /dev/zero; } >"$out/corpus_$t/model_write"
run_target "$t" 1100

fi

if [ "$part" != a ]; then
# the depacketisers once for the SDP target and the eight depacketiser targets,
# and the eight variants of the depacketiser harness side by side
depack=("${fuzz_flags[@]}" -I"$src/media/rtsp_client/depack" -I"$src/tests/unit")
compile_once "$out/depackobj" "${depack[@]}" -- "$src"/media/rtsp_client/depack/*.cpp
depack_fmts=(h264:1 aac:2 latm:3 h263:6 amr:7 raw:9 mjpeg:-1 mpeg4:-2)
mkdir -p "$out/harnessobj"
printf '%s\n' "${depack_fmts[@]}" | xargs -P 4 -I{} sh -c 'f="{}"; clang++ "$@" -DDEPACK_SUB="${f#*:}" -c "$0" -o "'"$out"'/harnessobj/depack_${f%%:*}.o"' \
    "$src/tests/fuzz/fuzz_rtsp_client_depack.cpp" "${depack[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}"
# The RTSP client library's SDP parser (C++, with the library objects above and
# the depacketisers' tables).
t=kvlink_sdp
targets+=("$t")
"${fuzz_cxx[@]}" \
    -I"$src/media/rtsp_client" -I"$src/media/rtsp_client/depack" -I"$src/rtsp_server/tools" \
    "$src/tests/fuzz/fuzz_$t.cpp" "$src"/media/rtsp_client/kvlink_{sdp,log}.cpp \
    "$out"/depackobj/*.o "$out"/obj/*.o -ldl -pthread -o "$out/fuzz_$t"
mkdir -p "$out/corpus_$t"
printf 'v=0\r\na=range:npt=0-12.5\r\na=Title:dGl0bGU=\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKeKQ,aM48gA==\r\na=control:trackID=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MP4A-LATM/16000/1\r\na=fmtp:97 config=400024203fc0\r\nm=application 0 RTP/AVP 107\r\n' >"$out/corpus_$t/describe"
printf 'm=video 0 RTP/AVP 26\ni=Video MJPEG\na=StreamName:"cam"\nm=audio 0 RTP/AVP 0\n' >"$out/corpus_$t/mjpeg"
run_target "$t" 12000

# The USB thermal module's frame conversion (C++, on its own).
t=kmodule_frame
targets+=("$t")
"${fuzz_cxx[@]}" \
    -I"$src/thermal" "$src/tests/fuzz/fuzz_$t.cpp" "$src/thermal/kmodule_thermometry.cpp" -o "$out/fuzz_$t"
mkdir -p "$out/corpus_$t"
python3 - "$out/corpus_$t/s0" <<'PY'
import struct, sys
w = 256
f = [3000] * (w * 4) + [0] * (w * 4)
L = w * 4
C = L + w
f[L + 1] = 8240
for i in (2, 3, 4, 5, 6, 7, 8, 12, 13, 14):
    f[L + i] = 3200
f[C], f[C + 1], f[C + 2] = 3670, 3032, 3032
for i, c in enumerate((0.1, 60.0, 0.0, 0.002, 0.96)):
    lo, hi = struct.unpack("<HH", struct.pack("<f", c))
    f[C + 3 + 2 * i], f[C + 4 + 2 * i] = lo, hi
for off, v in ((127, 0.0), (129, 23.0), (131, 23.0), (133, 0.45), (135, 0.95)):
    f[C + off], f[C + off + 1] = struct.unpack("<HH", struct.pack("<f", v))
f[C + 137] = 1
open(sys.argv[1], "wb").write(b"\x00" + struct.pack("<%dH" % len(f), *f))
PY
run_target "$t" 12000

# The RTP depacketisers of the RTSP client library, one target per payload format.
for fmt in "${depack_fmts[@]}"; do
    t=depack_${fmt%%:*}
    targets+=("$t")
    clang++ "${depack[@]}" "$out/harnessobj/$t.o" "$out"/depackobj/*.o -o "$out/fuzz_$t"
    mkdir -p "$out/corpus_$t"
    # STAP-A and FU-A; two AAC units; LATM; H.263 with P and V; AMR; JPEG with tables
    printf '\x00\x0b\x00\x78\x00\x03\x67\x42\x00\x00\x02\x68\xce\x00\x05\x00\x7c\x85\x88\x84\x21\x00\x04\x01\x7c\x45\x99\x11' >"$out/corpus_$t/h264"
    printf '\x00\x0d\x01\x00\x20\x00\x18\x00\x10\x21\x22\x23\x31\x32\x33\x34\x00\x08\x00\x00\x10\xff\xf8\x01\x02\x03\x04' >"$out/corpus_$t/aac"
    printf '\x00\x06\x01\xff\x02\x01\x02\x03\x04' >"$out/corpus_$t/latm"
    printf '\x00\x07\x00\x06\x18\xaa\x01\x02\x03\x04' >"$out/corpus_$t/h263"
    printf '\x00\x0a\x01\xf0\xbc\x44\x01\x02\x03\x04\x05\x06\x07' >"$out/corpus_$t/amr"
    { printf '\x00\x98\x00\x00\x00\x00\x00\x41\xff\x28\x1e\x00\x04\xff\xff\x00\x00\x00\x80'; head -c 128 /dev/zero | tr '\0' '\020'; printf 'scan'
      printf '\x00\x0c\x01\x00\x00\x00\x04\x41\xff\x28\x1e\x00\x04\xff\xff'; } >"$out/corpus_$t/jpeg"
    run_target "$t" 8192
done
fi
echo "$((${#targets[@]} - fail)) passed, $fail failed"
[ "$fail" = 0 ]
