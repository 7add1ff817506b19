#!/usr/bin/env bash
# Builds the libFuzzer target of the web server's request reading with clang (the
# main build uses g++) and runs it for a short while: run_httpd_fuzzer.sh OUTDIR [SECONDS]
set -euo pipefail
src="${IPCAM_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}"
out="$1"
secs="${FUZZ_SECONDS:-${2:-20}}"
mkdir -p "$out"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export FUZZ_HTTPD_ROOT="$out/root"
clang++ -gline-tables-only -O1 -std=c++20 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$src/platform/httpd" -I"$src/platform/common" -pthread \
    "$src/tests/fuzz/fuzz_httpd_request.cpp" "$src/platform/httpd/httpd_request.cpp" \
    "$src/platform/httpd/httpd_auth.cpp" "$src/platform/httpd/httpd_upload.cpp" \
    "$src/platform/common/devroot.cpp" "$src/platform/common/login_throttle.cpp" \
    "$src/platform/common/utf8_text.cpp" -lssl -lcrypto -o "$out/fuzz_httpd_request"
corpus="$out/corpus_httpd"
mkdir -p "$corpus"
printf 'GET /admin/index.html?a=1&b=%%41 HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46cHc=\r\n\r\n' >"$corpus/basic"
printf 'GET /admin/ HTTP/1.1\r\nHost: x\r\nAuthorization: Digest username="admin", realm="realm", nonce="00000000000000000000000000000000aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", uri="/admin/", qop=auth, nc=00000001, cnonce="c", response="0123456789abcdef0123456789abcdef"\r\n\r\n' >"$corpus/digest"
printf 'POST /upload/x.html HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 157\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name="note"\r\n\r\nhello\r\n--XyZ\r\nContent-Disposition: form-data; name="config"; filename="a.img"\r\n\r\nDATA\r\n--XyZ--\r\n' >"$corpus/multipart"
printf 'POST /goform/x HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary="q q"\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n--q q\r\n0\r\n\r\n' >"$corpus/chunked"
printf 'GET /%%2e%%2e/a/./b/../c HTTP/1.0\r\nX-Big: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n' >"$corpus/path"
printf 'GET /a%%c0%%af..%%e2%%82%%ac/%%f0%%9f%%98%%80 HTTP/1.1\r\nAuthorization: Basic YWRtaW4AeDpwdw==\r\n\r\n' >"$corpus/utf8"
# a field just over what the parser can keep (the crash input of the old header limit)
{ printf 'GET / HTTP/1.1\r\nAuthorization: Basic '; head -c 65540 /dev/zero | tr '\0' Q; printf '\r\n\r\n'; } >"$corpus/oversized"
if "$out/fuzz_httpd_request" -max_total_time="$secs" -max_len=140000 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/crash_httpd-" "$corpus" >"$out/httpd.log" 2>&1; then
    echo "ok: fuzz_httpd_request ($(grep -o 'Done [0-9]* runs' "$out/httpd.log" | awk '{print $2}') runs)"
else
    echo "FAILED: fuzz_httpd_request"; tail -30 "$out/httpd.log"; exit 1
fi
