#!/usr/bin/env bash
# Transcodes 1920x1080 raw float streams (planes G, B, R) to half-float EXR
# frames with ferrowind and with ffmpeg's exr encoder, and prints the times,
# frame rates and their ratios against the targets. Run by hand, never in CI:
#
#   bench/ferrowind_vs_ffmpeg.sh [build-folder] [frames] [repeats]
#
# Two inputs: smooth content (ffmpeg's testsrc2) and noisy content (a smooth
# image plus seeded noise from tools/braw_synth --noise, so the low bits of
# every half are random, as sensor noise makes them; the hard case for zip).
# The contenders take turns, `repeats` rounds (default 3), and each keeps its
# best time: load from other processes then falls on all of them alike.
#
# ffmpeg writes no alpha channel, so its files are smaller; its encoder is
# frame-threaded by default, so it is measured single-threaded and default.
# The uncompressed run is compared with dd writing the same number of bytes.
# The work folder is TMPDIR, by default /dev/shm: a tmpfs is the page cache
# without write-back, which other processes' writes would otherwise disturb.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
frames=${2:-48}
repeats=${3:-3}
(( frames >= 48 )) || { echo "at least 48 frames" >&2; exit 2; }
ferrowind=$build/ferrowind synth=$build/tools/braw_synth
for p in "$ferrowind" "$synth"; do [[ -x $p ]] || { echo "no $p: build it first" >&2; exit 2; }; done
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 2; }

tmp=${TMPDIR:-/dev/shm}
[[ -d $tmp ]] || tmp=/tmp
work=$(mktemp -d "$tmp/ferrowind-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
w=1920 h=1080 rate=24

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) hardware threads; best of $repeats rounds; work folder $work"
echo "generating $frames frames of ${w}x${h}, smooth (testsrc2) and noisy (smooth + seeded noise)"
ffmpeg -v error -f lavfi -i "testsrc2=size=${w}x${h}:rate=$rate" -frames:v "$frames" \
  -pix_fmt gbrpf32le -f rawvideo "$work/smooth.raw"
"$synth" /dev/null --width $w --height $h --frames "$frames" --fps $rate --noise 1 --raw-planes "$work/noisy.raw"
for input in smooth noisy; do
  bytes=$(stat -c %s "$work/$input.raw")
  (( bytes == w * h * 12 * frames )) || { echo "unexpected $input stream size $bytes" >&2; exit 1; }
  cat "$work/$input.raw" > /dev/null # every contender starts from the page cache
done

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
fps() { awk -v n="$frames" -v s="$1" 'BEGIN { printf "%.2f", n / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
lesser() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
verdict() { awk -v v="$1" -v t="$2" -v dir="$3" 'BEGIN { ok = dir == ">=" ? v >= t : v <= t; print ok ? "met" : "MISSED" }'; }

run_ferrowind() { # input, compression
  local out=$work/fw-$1-$2
  rm -rf "$out"; mkdir -p "$out"
  local t0 t1 n; t0=$(now)
  "$ferrowind" -q -c "$2" -w $w -h $h -r $rate "$work/$1.raw" "$out" > /dev/null 2> "$work/fw.err"
  t1=$(now)
  n=$(find "$out" -name '*.exr' | wc -l)
  (( n == frames )) || { echo "ferrowind wrote $n of $frames frames" >&2; cat "$work/fw.err" >&2; exit 1; }
  seconds "$t0" "$t1"
}

run_ffmpeg() { # input, compression, threads ("" for ffmpeg's default)
  local out=$work/ff-$1-$2-${3:-default}
  rm -rf "$out"; mkdir -p "$out"
  local threads=()
  [[ -n $3 ]] && threads=(-threads "$3")
  local t0 t1; t0=$(now)
  ffmpeg -v error -f rawvideo -pix_fmt gbrpf32le -s ${w}x$h -r $rate -i "$work/$1.raw" \
    "${threads[@]}" -c:v exr -format half -compression "$2" "$out/%05d.exr"
  t1=$(now)
  rm -rf "$out" # memory, when the work folder is a tmpfs
  seconds "$t0" "$t1"
}

run_dd() { # bytes
  rm -f "$work/dd.bin"
  local t0 t1; t0=$(now)
  dd if=/dev/zero of="$work/dd.bin" bs=1M count=$(( ($1 + 1048575) / 1048576 )) status=none
  t1=$(now)
  rm -f "$work/dd.bin"
  seconds "$t0" "$t1"
}

declare -A best
keep() { best[$1]=$(lesser "${best[$1]:-}" "$2"); }

for (( k = 1; k <= repeats; k++ )); do
  echo "round $k of $repeats (load $(cut -d' ' -f1 /proc/loadavg))"
  for input in smooth noisy; do
    keep "fw-zip-$input" "$(run_ferrowind "$input" zip)"
    keep "ff1-zip-$input" "$(run_ffmpeg "$input" zip16 1)"
    keep "ffd-zip-$input" "$(run_ffmpeg "$input" zip16 "")"
    keep "fw-none-$input" "$(run_ferrowind "$input" none)"
    keep "dd-$input" "$(run_dd "$(du -sb "$work/fw-$input-none" | cut -f1)")"
    rm -rf "$work/fw-$input-none"
    keep "ffd-none-$input" "$(run_ffmpeg "$input" none "")"
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# The files stay what they were: readable by ffmpeg as well as OpenEXR.
for input in smooth noisy; do
  first=$(find "$work/fw-$input-zip" -name '*.exr' | sort | head -1)
  if ffmpeg -v error -i "$first" -f null - 2> "$work/read.err"; then readable=yes; else readable=NO; fi
  echo "ffmpeg reads ferrowind's $input zip frames: $readable"
done

for input in smooth noisy; do
  fz=${best[fw-zip-$input]} f1=${best[ff1-zip-$input]} fd=${best[ffd-zip-$input]}
  fn=${best[fw-none-$input]} dn=${best[dd-$input]} gn=${best[ffd-none-$input]}
  echo
  echo "== $input content"
  printf "  %-34s %8s s %8s fps\n" "ferrowind -c zip" "$fz" "$(fps "$fz")"
  printf "  %-34s %8s s %8s fps\n" "ffmpeg zip16 -threads 1" "$f1" "$(fps "$f1")"
  printf "  %-34s %8s s %8s fps\n" "ffmpeg zip16 (default threads)" "$fd" "$(fps "$fd")"
  printf "  %-34s %8s s %8s fps\n" "ferrowind -c none" "$fn" "$(fps "$fn")"
  printf "  %-34s %8s s\n" "dd of the same bytes" "$dn"
  printf "  %-34s %8s s %8s fps\n" "ffmpeg none (default threads)" "$gn" "$(fps "$gn")"
  r1=$(ratio "$f1" "$fz"); rd=$(ratio "$fd" "$fz"); rn=$(ratio "$fn" "$dn")
  if [[ $input == noisy ]]; then t1=5 td=1.3; else t1=3 td=1.2; fi
  echo "  zip: ferrowind / ffmpeg -threads 1: ${r1}x (target >= $t1: $(verdict "$r1" $t1 '>='))"
  echo "  zip: ferrowind / ffmpeg default:    ${rd}x (target >= $td: $(verdict "$rd" $td '>='))"
  echo "  none: ferrowind time / dd time:     ${rn}x (target <= 1.5: $(verdict "$rn" 1.5 '<='))"
done
