#!/usr/bin/env bash
# model_info prints the model a MAC address selects, with its lists.
set -euo pipefail
tool="$IPCAM_BUILD/tools/model_info"
fail() { echo "FAIL: $*" >&2; exit 1; }

out="$("$tool" 00:11:22:D6:00:01 2>/dev/null)"
grep -q '^Model: QS5503-TR (id 0x100F, MAC id 0xD6)$' <<<"$out" || fail "QS5503-TR not selected: $out"
grep -q 'code 17  1920x1080   1920x1080 (encoder 1920x1088, crop 8)' <<<"$out" || fail "primary list: $out"
grep -q 'code 11  OrangeNavy' <<<"$out" || fail "palettes: $out"

out="$("$tool" 00:11:22:dc:00:01 2>/dev/null)"
grep -q '^Model: RNV4420-PD-72' <<<"$out" || fail "RNV4420-PD-72 not selected: $out"
grep -q 'code  5  Red Hot' <<<"$out" || fail "six palettes: $out"

out="$("$tool" 00:11:22:99:00:01 2>/dev/null)"
grep -q '^Model: KT5503-VL' <<<"$out" || fail "unknown byte must keep the default model: $out"

if "$tool" 00:11:22:D6 >/dev/null 2>&1; then fail "a short address was accepted"; fi
echo ok
