#!/usr/bin/env bash
# The palette tool writes a colour and a grey picture for each of the twelve
# palettes plus an overview; ffprobe and ffmpeg must read every file as a PNG
# of the expected size, and the colour pictures of different palettes differ.
set -euo pipefail
tool="$IPCAM_BUILD/tools/thermal_palettes"
out="$(mktemp -d /tmp/thermal-palettes-XXXXXX)"
trap 'rm -rf "$out"' EXIT

"$tool" "$out" 2.0 >"$out/log.txt"

count=$(ls "$out"/palette_*_colour.png | wc -l)
[ "$count" = 12 ] || { echo "expected 12 colour pictures, got $count"; exit 1; }
count=$(ls "$out"/palette_*_grey.png | wc -l)
[ "$count" = 12 ] || { echo "expected 12 grey pictures, got $count"; exit 1; }

check() { # file width height pix_fmt
  local info
  info=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,pix_fmt \
         -of csv=p=0 "$1")
  [ "$info" = "png,$2,$3,$4" ] || { echo "$1: $info"; exit 1; }
  ffmpeg -v error -i "$1" -f null - </dev/null || { echo "$1 does not decode"; exit 1; }
}
for f in "$out"/palette_*_colour.png; do check "$f" 256 192 rgb24; done
for f in "$out"/palette_*_grey.png; do check "$f" 256 192 gray; done
check "$out/palettes.png" 332 256 rgb24

# Decoded pixels: every palette draws the same frame in different colours,
# while the grey picture does not depend on the palette.
declare -A seen
for f in "$out"/palette_*_colour.png; do
  sum=$(ffmpeg -v error -i "$f" -f rawvideo -pix_fmt rgb24 - </dev/null | md5sum | cut -d' ' -f1)
  [ -z "${seen[$sum]:-}" ] || { echo "$f draws like ${seen[$sum]}"; exit 1; }
  seen[$sum]="$f"
done
g0=$(ffmpeg -v error -i "$out/palette_00_WhiteHot_grey.png" -f rawvideo - </dev/null | md5sum)
g6=$(ffmpeg -v error -i "$out/palette_06_Rainbow_grey.png" -f rawvideo - </dev/null | md5sum)
[ "$g0" = "$g6" ] || { echo "grey pictures differ between palettes"; exit 1; }

# The hottest pixel of the frame is the scene's hot spot (about 85 C).
grep -Eq 'hottest 8[45]\.[0-9]+ C' "$out/log.txt" || { cat "$out/log.txt"; exit 1; }
echo "thermal palettes: ok"
