#!/usr/bin/env bash
# librtspsrv exports its public API and the two log-level globals, nothing else.
set -euo pipefail
lib="$IPCAM_BUILD/rtsp_server/librtspsrv.so"
allowed="$IPCAM_SOURCE/rtsp_server/librtspsrv.map"
want=$(sed -n '/global:/,/local:/p' "$allowed" | grep -E '^\s+[A-Za-z_][A-Za-z0-9_]*;' | tr -d ' ;\t' | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -E '^(_init|_fini|__bss_start|_edata|_end)$' | grep -v '^__' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from the export list"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
echo "exports: $(echo "$have" | wc -l) symbols as listed"
# ipcam_app exports the RTSP client functions that librtspsrv looks up by name.
app_exports=$(nm -D --defined-only "$IPCAM_BUILD/main/ipcam_app" | awk '{print $3}')
for f in RTPThread RTCPThread BackRecvRTSPThread rtsp_debug sdp_desc_parse sdp_desc_free; do
  grep -qx "$f" <<<"$app_exports" || { echo "ipcam_app does not export $f"; exit 1; }
done
# ipcam_app -h prints the help text and exits with 1.
set +e
out=$("$IPCAM_BUILD/main/ipcam_app" -h 2>/dev/null)
rc=$?
set -e
[ "$rc" = 1 ] || { echo "ipcam_app -h exited $rc"; exit 1; }
[ "$out" = $'-b : background\n-c : console print\n-h : help' ] || { echo "help text: $out"; exit 1; }
echo "2 passed, 0 failed"
