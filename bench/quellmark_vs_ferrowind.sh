#!/usr/bin/env bash
# Frames per second of quellmark (RAW clip through the SDK layer, its
# callbacks, the ring of six records and six writers) against ferrowind (the
# same pixels as raw float planes through its six slot writers), both writing
# half-float EXR frames with the same compression through the shared writer.
# Run by hand, never in CI:
#
#   bench/quellmark_vs_ferrowind.sh [build-folder] [frames] [rounds]
#
# braw_synth writes each clip and its raw stream from one image, so both
# programs write identical files: once its test pattern (smooth content) and
# once a smooth image plus seeded noise (noisy content). Target: quellmark's
# time at most 10% above ferrowind's without compression. The two take
# turns, `rounds` rounds (default 3), and each keeps its best time. The work
# folder is TMPDIR, by default /dev/shm (the page cache without write-back).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
frames=${2:-48}
rounds=${3:-3}
quellmark=$build/quellmark ferrowind=$build/ferrowind synth=$build/tools/braw_synth
for p in "$quellmark" "$ferrowind" "$synth"; do
  [[ -x $p ]] || { echo "no $p: build it first" >&2; exit 2; }
done

tmp=${TMPDIR:-/dev/shm}
[[ -d $tmp ]] || tmp=/tmp
work=$(mktemp -d "$tmp/quellmark-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
w=1920 h=1080 rate=24

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) hardware threads; best of $rounds rounds; work folder $work"
echo "generating $frames frames of ${w}x${h}, smooth and noisy"
"$synth" "$work/smooth.braw" --width $w --height $h --frames "$frames" --fps $rate --raw-planes "$work/smooth.raw"
"$synth" "$work/noisy.braw" --width $w --height $h --frames "$frames" --fps $rate --noise 1 --raw-planes "$work/noisy.raw"
cat "$work"/*.braw "$work"/*.raw > /dev/null  # all start from the page cache

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
fps() { awk -v n="$frames" -v s="$1" 'BEGIN { printf "%.2f", n / s }'; }
lesser() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

timed() { # name, output folder, command...
  local name=$1 out=$2; shift 2
  rm -rf "$out"; mkdir -p "$out"
  local t0 t1 n
  t0=$(now)
  "$@" > /dev/null 2> "$work/$name.err" || { echo "$name failed" >&2; cat "$work/$name.err" >&2; exit 1; }
  t1=$(now)
  n=$(find "$out" -name '*.exr' | wc -l)
  (( n == frames )) || { echo "$name wrote $n of $frames frames" >&2; exit 1; }
  rm -rf "$out"
  seconds "$t0" "$t1"
}

declare -A best
keep() { best[$1]=$(lesser "${best[$1]:-}" "$2"); }

for (( k = 1; k <= rounds; k++ )); do
  echo "round $k of $rounds (load $(cut -d' ' -f1 /proc/loadavg))"
  for content in smooth noisy; do
    for comp in none zip; do
      keep "q-$content-$comp" "$(timed quellmark "$work/q" "$quellmark" -q -c "$comp" "$work/$content.braw" "$work/q")"
      keep "f-$content-$comp" "$(timed ferrowind "$work/f" "$ferrowind" -q -c "$comp" -w $w -h $h -r $rate \
        "$work/$content.raw" "$work/f")"
    done
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

printf "%-7s %-6s %12s %12s %10s\n" content comp "quellmark" "ferrowind" "overhead"
for content in smooth noisy; do
  for comp in none zip; do
    tq=${best[q-$content-$comp]} tf=${best[f-$content-$comp]}
    overhead=$(awk -v q="$tq" -v f="$tf" 'BEGIN { printf "%+.1f%%", (q / f - 1) * 100 }')
    target=""
    if [[ $comp == none ]]; then
      target="  (target <= +10%: $(awk -v q="$tq" -v f="$tf" 'BEGIN { print (q <= f * 1.10 ? "met" : "MISSED") }'))"
    fi
    printf "%-7s %-6s %8s fps %8s fps %10s%s\n" "$content" "$comp" "$(fps "$tq")" "$(fps "$tf")" "$overhead" "$target"
  done
done
