#!/usr/bin/env bash
# Builds the ONVIF libFuzzer targets with clang and runs each for a short while:
# run_onvif_fuzzers.sh OUTDIR GENDIR [SECONDS]   (GENDIR: the build's onvif/gen)
# The generated serializers and the gSOAP plug-ins are compiled once without
# instrumentation (they are the engine's code); the bridge, the gate and the
# Probe matcher carry the fuzzer's coverage and the sanitizers.
set -euo pipefail
src="${IPCAM_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}"
out="$1"; gen="$2"
secs="${FUZZ_SECONDS:-${3:-20}}"
mkdir -p "$out/obj"
gs=/usr/share/gsoap
defs=(-DWITH_OPENSSL -DWITH_DOM -DWITH_GZIP -DWITH_IPV6)
incs=(-I"$src" -I"$src/component" -I"$src/component/config" -I"$src/platform/common" -I"$src/component/services" -I"$src/component/netsvc" -I"$src/component/webman" -I"$src/platform/httpd" -I"$src/component/users" -I"$gen" -I"$gs/plugin" -I"$gs")
san=(-gline-tables-only -O1 -std=gnu++20 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
# The device service's handlers are not linked: every operation gets the
# generated "not implemented" default (made here from no handler sources).
mkdir -p "$out/no_handlers"
cmake -DSTUB="$gen/soapStub.h" -DOUT="$out/onvif_default_ops.cpp" -DSRC_DIR="$out/no_handlers" \
  -P "$src/onvif/gen_default_ops.cmake"
engine=("$gen/soapC.cpp" "$gen/soapServer.cpp" "$out/onvif_default_ops.cpp" "$gs/plugin/wsseapi.c"
        "$gs/plugin/wsaapi.c" "$gs/plugin/smdevp.c" "$gs/plugin/mecevp.c" "$gs/custom/struct_timeval.c")
for f in "${engine[@]}"; do
  o="$out/obj/engine_$(basename "$f").o"
  [ -f "$o" ] && [ "$o" -nt "$f" ] && continue
  echo "$f"
done | xargs -r -P 4 -I{} sh -c 'clang++ -x c++ -w -O0 -std=gnu++20 "$@" -c "{}" -o "'"$out"'/obj/engine_$(basename "{}").o"' _ \
  "${defs[@]}" "${incs[@]}"
fail=0
build() { # name sources...
  local name="$1"; shift
  clang++ "${san[@]/fuzzer-no-link/fuzzer}" "${defs[@]}" "${incs[@]}" "$@" -o "$out/fuzz_$name"
}
build onvif_probe "$src/tests/fuzz/fuzz_onvif_probe.cpp" "$src/onvif/onvif_probe.cpp"
build onvif_bridge "$src/tests/fuzz/fuzz_onvif_bridge.cpp" "$src/tests/fuzz/fuzz_onvif_stubs.cpp" \
  "$src/onvif/onvif_bridge.cpp" "$src/onvif/onvif_auth.cpp" "$src/onvif/onvif_xml_scan.cpp" \
  "$src/platform/common/login_throttle.cpp" "$out"/obj/engine_*.o -lgsoapssl++ -lssl -lcrypto -lz
build onvif_event_filter "$src/tests/fuzz/fuzz_onvif_event_filter.cpp" "$src/onvif/onvif_event_filter.cpp"
build onvif_duration "$src/tests/fuzz/fuzz_onvif_duration.cpp" "$src/onvif/onvif_duration.cpp"
build onvif_xml_scan "$src/tests/fuzz/fuzz_onvif_xml_scan.cpp" "$src/onvif/onvif_xml_scan.cpp"
mkdir -p "$out/corpus_onvif_probe" "$out/corpus_onvif_bridge" "$out/corpus_onvif_event_filter" "$out/corpus_onvif_duration" \
  "$out/corpus_onvif_xml_scan"
printf '<?xml version="1.0"?><!-- c --><s:Envelope xmlns:s="x" a=\x27&#x41;\x27><s:Body><![CDATA[<x>]]><t b="&#9;" c = "d"/>&amp;&#65;</s:Body></s:Envelope>' >"$out/corpus_onvif_xml_scan/envelope"
printf 'PT1M30.25S' >"$out/corpus_onvif_duration/duration"
printf '2026-12-14T19:30:05Z' >"$out/corpus_onvif_duration/date"
printf '<?xml version="1.0"?><e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><e:Header><w:MessageID>uuid:1234</w:MessageID></e:Header><e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes MatchBy="http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986">onvif://www.onvif.org/type onvif://www.onvif.org/location/</d:Scopes></d:Probe></e:Body></e:Envelope>' >"$out/corpus_onvif_probe/probe"
printf '<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Header><wsse:Security xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"><wsse:UsernameToken><wsse:Username>admin</wsse:Username><wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">AAAAAAAAAAAAAAAAAAAAAAAAAAA=</wsse:Password><wsse:Nonce>AAAAAAAAAAAAAAAAAAAAAA==</wsse:Nonce><wsu:Created>2026-01-01T00:00:00Z</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header><s:Body><tds:GetDeviceInformation/></s:Body></s:Envelope>' >"$out/corpus_onvif_bridge/digest"
printf '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Body><tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities></s:Body></s:Envelope>' >"$out/corpus_onvif_bridge/open"
printf '<wsnt:MessageContent Dialect="http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter">boolean(//tt:SimpleItem[@Name=&quot;Source&quot; and @Value="1_VIDEO_SOURCE"]) and not(//tt:SimpleItem[@Name="State" or @Value="true"])</wsnt:MessageContent>' >"$out/corpus_onvif_event_filter/content"
printf '<wsnt:TopicExpression Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet">tns1:VideoSource/tns1:SignalLoss|tns1:Device/tns1:Trigger/tns1:Relay</wsnt:TopicExpression>' >"$out/corpus_onvif_event_filter/topic"
for t in onvif_probe onvif_bridge onvif_event_filter onvif_duration onvif_xml_scan; do
  if "$out/fuzz_$t" -max_total_time="$secs" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/crash_$t-" "$out/corpus_$t" >"$out/$t.log" 2>&1; then
    echo "ok: fuzz_$t ($(grep -o 'Done [0-9]* runs' "$out/$t.log" | awk '{print $2}') runs)"
  else
    echo "FAILED: fuzz_$t"; tail -30 "$out/$t.log"; fail=$((fail + 1))
  fi
done
[ "$fail" = 0 ]
