#!/usr/bin/env bash
# Frames per second of quellmark (RAW clip through the SDK layer, its
# callbacks, the three-record ring and four writers) against ferrowind (the
# same pixels as raw float planes through its six slot writers), both writing
# half-float EXR frames with the same compression through the shared writer.
# Run by hand, never in CI:
#
#   bench/quellmark_vs_ferrowind.sh [build-folder] [frames] [runs]
#
# braw_synth writes the clip and the raw stream from one pattern, so both
# programs write identical images. Target: quellmark's time at most 10% above
# ferrowind's (the ring and callbacks should cost under 10%). Each contender
# runs `runs` times (default 3) and its best time counts.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
frames=${2:-48}
runs=${3:-3}
quellmark=$build/quellmark ferrowind=$build/ferrowind synth=$build/tools/braw_synth
for p in "$quellmark" "$ferrowind" "$synth"; do
  [[ -x $p ]] || { echo "no $p: build it first" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quellmark-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
w=1920 h=1080 rate=24

echo "generating $frames frames of ${w}x${h} in $work"
"$synth" "$work/clip.braw" --width $w --height $h --frames "$frames" --fps $rate --raw-planes "$work/stream.raw"
cat "$work/clip.braw" "$work/stream.raw" > /dev/null  # both start from the page cache

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
fps() { awk -v n="$frames" -v s="$1" 'BEGIN { printf "%.2f", n / s }'; }
lesser() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }

timed() { # name, output folder, command...
  local name=$1 out=$2; shift 2
  rm -rf "$out"; mkdir -p "$out"; sync
  local t0 t1 n
  t0=$(now)
  "$@" > /dev/null 2> "$work/$name.err" || { echo "$name failed" >&2; cat "$work/$name.err" >&2; exit 1; }
  t1=$(now)
  n=$(find "$out" -name '*.exr' | wc -l)
  (( n == frames )) || { echo "$name wrote $n of $frames frames" >&2; exit 1; }
  seconds "$t0" "$t1"
}

best() { # name, compression
  local b=999999 t
  for ((i = 0; i < runs; i++)); do
    if [[ $1 == quellmark ]]; then
      t=$(timed quellmark "$work/q" "$quellmark" -q -c "$2" "$work/clip.braw" "$work/q")
    else
      t=$(timed ferrowind "$work/f" "$ferrowind" -q -c "$2" -w $w -h $h -r $rate "$work/stream.raw" "$work/f")
    fi
    b=$(lesser "$b" "$t")
  done
  echo "$b"
}

printf "%-6s %12s %12s %10s\n" comp "quellmark" "ferrowind" "overhead"
for comp in none zip; do
  tq=$(best quellmark "$comp")
  tf=$(best ferrowind "$comp")
  overhead=$(awk -v q="$tq" -v f="$tf" 'BEGIN { printf "%+.1f%%", (q / f - 1) * 100 }')
  verdict=$(awk -v q="$tq" -v f="$tf" 'BEGIN { print (q <= f * 1.10 ? "met" : "MISSED") }')
  printf "%-6s %8s fps %8s fps %10s  (target <= +10%%: %s)\n" "$comp" "$(fps "$tq")" "$(fps "$tf")" "$overhead" "$verdict"
done
