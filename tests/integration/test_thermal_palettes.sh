#!/usr/bin/env bash
# The palette tool writes a colour and a grey picture for each of the twelve
# palettes plus an overview; ffmpeg must decode every file as a PNG of the
# expected size and kind, the colour pictures of different palettes differ
# and the grey picture does not depend on the palette.
set -euo pipefail
tool="$IPCAM_BUILD/tools/thermal_palettes"
out="$(mktemp -d /tmp/thermal-palettes-XXXXXX)"
trap 'rm -rf "$out"' EXIT

"$tool" "$out" 2.0 >"$out/log.txt"

colour=("$out"/palette_*_colour.png)
grey=("$out"/palette_*_grey.png)
[ "${#colour[@]}" = 12 ] || { echo "expected 12 colour pictures, got ${#colour[@]}"; exit 1; }
[ "${#grey[@]}" = 12 ] || { echo "expected 12 grey pictures, got ${#grey[@]}"; exit 1; }

info=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,pix_fmt -of csv=p=0 "${colour[0]}")
[ "$info" = "png,rgb24" ] || { echo "${colour[0]}: $info"; exit 1; }

# One decoder run over all files (ffmpeg is slow to start): per input its
# size and the checksum of its decoded pixels.
files=("${colour[@]}" "${grey[@]}" "$out/palettes.png")
args=(); maps=(); i=0
for f in "${files[@]}"; do args+=(-i "$f"); maps+=(-map "$i:v"); i=$((i + 1)); done
ffmpeg -v error "${args[@]}" "${maps[@]}" -f framemd5 - </dev/null >"$out/sums.txt"

dims() { sed -n "s/^#dimensions $1: //p" "$out/sums.txt"; }
frame() { awk -F', *' -v s="$1" '$1 == s && !/^#/ { print $5 " " $6 }' "$out/sums.txt"; }
declare -A seen
for i in $(seq 0 11); do
  [ "$(dims "$i")" = 256x192 ] || { echo "${files[$i]}: $(dims "$i")"; exit 1; }
  read -r size sum <<<"$(frame "$i")"
  [ "$size" = $((256 * 192 * 3)) ] || { echo "${files[$i]}: $size bytes decoded"; exit 1; }
  [ -z "${seen[$sum]:-}" ] || { echo "${files[$i]} draws like ${seen[$sum]}"; exit 1; }
  seen[$sum]="${files[$i]}"
done
first_grey=""
for i in $(seq 12 23); do
  [ "$(dims "$i")" = 256x192 ] || { echo "${files[$i]}: $(dims "$i")"; exit 1; }
  read -r size sum <<<"$(frame "$i")"
  [ "$size" = $((256 * 192)) ] || { echo "${files[$i]}: $size bytes decoded (not grey)"; exit 1; }
  [ -n "$first_grey" ] || first_grey="$sum"
  [ "$sum" = "$first_grey" ] || { echo "${files[$i]} differs from the other grey pictures"; exit 1; }
done
[ "$(dims 24)" = 332x256 ] || { echo "palettes.png: $(dims 24)"; exit 1; }

# The hottest pixel of the frame is the scene's hot spot (about 85 C).
grep -Eq 'hottest 8[45]\.[0-9]+ C' "$out/log.txt" || { cat "$out/log.txt"; exit 1; }
echo "thermal palettes: ok"
