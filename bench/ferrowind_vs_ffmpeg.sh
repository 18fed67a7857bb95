#!/usr/bin/env bash
# Transcodes one 1920x1080 raw float stream (planes G, B, R) to half-float
# EXR frames with ferrowind and with ffmpeg's exr encoder, and prints the
# frame rates and their ratios. Run by hand, never in CI:
#
#   bench/ferrowind_vs_ffmpeg.sh [build-folder] [frames]
#
# ffmpeg writes no alpha channel, so its files are smaller; its encoder is
# frame-threaded by default, so it is measured single-threaded and default.
# The uncompressed run is compared with dd writing the same number of bytes.
# Targets: zip >= 3x "ffmpeg -threads 1" and >= 1.2x ffmpeg's default rate;
# none within 1.5x of the dd time.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
frames=${2:-48}
(( frames >= 48 )) || { echo "at least 48 frames" >&2; exit 2; }
ferrowind=$build/ferrowind
[[ -x $ferrowind ]] || { echo "no $ferrowind: build it first" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ferrowind-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
w=1920 h=1080 rate=24

echo "generating $frames frames of ${w}x${h} (gbrpf32le) in $work"
ffmpeg -v error -f lavfi -i "testsrc2=size=${w}x${h}:rate=$rate" -frames:v "$frames" \
  -pix_fmt gbrpf32le -f rawvideo "$work/stream.raw"
bytes=$(stat -c %s "$work/stream.raw")
(( bytes == w * h * 12 * frames )) || { echo "unexpected stream size $bytes" >&2; exit 1; }
# Read it once so that every contender starts from the page cache.
cat "$work/stream.raw" > /dev/null

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
fps() { awk -v n="$frames" -v s="$1" 'BEGIN { printf "%.2f", n / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v v="$1" -v t="$2" -v dir="$3" 'BEGIN { ok = dir == ">=" ? v >= t : v <= t; print ok ? "met" : "MISSED" }'; }

run_ferrowind() { # compression
  local out=$work/fw-$1
  rm -rf "$out"; mkdir -p "$out"; sync
  local t0; t0=$(now)
  "$ferrowind" -q -c "$1" -w $w -h $h -r $rate "$work/stream.raw" "$out" > /dev/null 2> "$work/fw.err"
  local t1; t1=$(now)
  local n; n=$(find "$out" -name '*.exr' | wc -l)
  (( n == frames )) || { echo "ferrowind wrote $n of $frames frames" >&2; cat "$work/fw.err" >&2; exit 1; }
  seconds "$t0" "$t1"
}

run_ffmpeg() { # compression, threads ("" for ffmpeg's default)
  local out=$work/ff-$1-${2:-default}
  rm -rf "$out"; mkdir -p "$out"; sync
  local threads=()
  [[ -n $2 ]] && threads=(-threads "$2")
  local t0; t0=$(now)
  ffmpeg -v error -f rawvideo -pix_fmt gbrpf32le -s ${w}x$h -r $rate -i "$work/stream.raw" \
    "${threads[@]}" -c:v exr -format half -compression "$1" "$out/%05d.exr"
  local t1; t1=$(now)
  seconds "$t0" "$t1"
}

output_bytes() { du -sb "$1" | cut -f1; }

echo
echo "== zip (ferrowind -c zip, ffmpeg -compression zip16)"
fz=$(run_ferrowind zip)
gz1=$(run_ffmpeg zip16 1)
gzd=$(run_ffmpeg zip16 "")
printf "  %-28s %8s s %8s fps\n" "ferrowind" "$fz" "$(fps "$fz")"
printf "  %-28s %8s s %8s fps\n" "ffmpeg -threads 1" "$gz1" "$(fps "$gz1")"
printf "  %-28s %8s s %8s fps\n" "ffmpeg (default threads)" "$gzd" "$(fps "$gzd")"
r1=$(ratio "$gz1" "$fz"); rd=$(ratio "$gzd" "$fz")
echo "  ferrowind / ffmpeg -threads 1: ${r1}x (target >= 3: $(verdict "$r1" 3 '>='))"
echo "  ferrowind / ffmpeg default:    ${rd}x (target >= 1.2: $(verdict "$rd" 1.2 '>='))"

echo
echo "== none"
fn=$(run_ferrowind none)
gn1=$(run_ffmpeg none 1)
gnd=$(run_ffmpeg none "")
out_bytes=$(output_bytes "$work/fw-none")
rm -f "$work/dd.bin"; sync
t0=$(now)
dd if=/dev/zero of="$work/dd.bin" bs=1M count=$(( (out_bytes + 1048575) / 1048576 )) status=none
t1=$(now)
dn=$(seconds "$t0" "$t1")
printf "  %-28s %8s s %8s fps\n" "ferrowind" "$fn" "$(fps "$fn")"
printf "  %-28s %8s s %8s fps\n" "ffmpeg -threads 1" "$gn1" "$(fps "$gn1")"
printf "  %-28s %8s s %8s fps\n" "ffmpeg (default threads)" "$gnd" "$(fps "$gnd")"
printf "  %-28s %8s s  (%s bytes)\n" "dd of the same bytes" "$dn" "$out_bytes"
rn=$(ratio "$fn" "$dn")
echo "  ferrowind time / dd time: ${rn}x (target <= 1.5: $(verdict "$rn" 1.5 '<='))"
echo "  ferrowind / ffmpeg -threads 1: $(ratio "$gn1" "$fn")x, / ffmpeg default: $(ratio "$gnd" "$fn")x"
