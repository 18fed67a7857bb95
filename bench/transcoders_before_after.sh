#!/usr/bin/env bash
# Wall time and peak resident memory of two builds of quellmark and
# ferrowind on the same 1920x1080 clips (smooth and noisy content, without
# compression and with zip) and on a clip of many 64x36 frames (where the
# writers spend more of their time allocating and opening files than
# converting pixels), the builds taking turns within every round so
# that both see the same machine load. Prints the best and the median of
# each, the ratio after/before of both, and the load at each round; the
# frames of the two builds are compared byte for byte once. Run by hand,
# never in CI:
#   bench/transcoders_before_after.sh BEFORE AFTER [frames=48] [rounds=5] [small frames=2000]
# BEFORE and AFTER are folders holding a quellmark and a ferrowind (a build
# folder, or copies of its programs); the clips are made with the build's
# braw_synth (BUILD, by default build/). The work folder is TMPDIR, by
# default /dev/shm (the page cache without write-back).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
frames=${3:-48}
rounds=${4:-5}
small=${5:-2000}
synth=${BUILD:-$root/build}/tools/braw_synth
for p in "$before/quellmark" "$before/ferrowind" "$after/quellmark" "$after/ferrowind" "$synth"; do
  [[ -x $p ]] || { echo "no $p" >&2; exit 2; }
done
. "$root/bench/measure.sh"

tmp=${TMPDIR:-/dev/shm}
[[ -d $tmp ]] || tmp=/tmp
work=$(mktemp -d "$tmp/transcoders-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
w=1920 h=1080 rate=24
"$synth" "$work/smooth.braw" --width $w --height $h --frames "$frames" --fps $rate --raw-planes "$work/smooth.raw" >/dev/null
"$synth" "$work/noisy.braw" --width $w --height $h --frames "$frames" --fps $rate --noise 1 \
  --raw-planes "$work/noisy.raw" >/dev/null
"$synth" "$work/small.braw" --width 64 --height 36 --frames "$small" --fps $rate --noise 1 \
  --raw-planes "$work/small.raw" >/dev/null
cat "$work"/*.braw "$work"/*.raw >/dev/null  # all start from the page cache

# args <program> <content> <compression> <output folder>
args() {
  local size="-w $w -h $h"
  [[ $2 != small ]] || size="-w 64 -h 36"
  case $1 in
    quellmark) echo "-q -c $3 $work/$2.braw $4/" ;;
    ferrowind) echo "-q -c $3 $size -r $rate $work/$2.raw $4/" ;;
  esac
}
count() { [[ $1 == small ]] && echo "$small" || echo "$frames"; }
cases=()
for p in quellmark ferrowind; do for c in smooth noisy small; do for z in none zip; do cases+=("$p $c $z"); done; done; done

# The two builds write the same frames.
for k in "${cases[@]}"; do
  read -r p c z <<<"$k"
  for b in before after; do
    rm -rf "$work/$b"; mkdir -p "$work/$b"
    dir=${!b}
    "$dir/$p" $(args "$p" "$c" "$z" "$work/$b") >/dev/null 2>&1 || { echo "$b $p $c $z failed" >&2; exit 1; }
  done
  n=$(find "$work/after" -name '*.exr' | wc -l)
  (( n == $(count "$c") )) || { echo "$p $c $z wrote $n of $(count "$c") frames" >&2; exit 1; }
  diff -rq "$work/before" "$work/after" >/dev/null || { echo "$p $c $z: the two builds' frames differ" >&2; exit 1; }
done
rm -rf "$work/before" "$work/after"
echo "frames identical between the two builds in all ${#cases[@]} cases"

echo "cores: $(taskset -pc $$ | sed 's/.*: //'); $frames frames of ${w}x${h}, $small of 64x36; $rounds rounds, the builds alternating"
declare -A times rss
for (( r = 1; r <= rounds; r++ )); do
  echo "round $r: load $(cut -d' ' -f1-3 /proc/loadavg)"
  for k in "${cases[@]}"; do
    read -r p c z <<<"$k"
    # alternate which build goes first, so neither always follows the other
    order=(before after); (( r % 2 )) || order=(after before)
    for b in "${order[@]}"; do
      rm -rf "$work/out"; mkdir -p "$work/out"
      dir=${!b}
      read -r s kib <<<"$(measure "$dir/$p" $(args "$p" "$c" "$z" "$work/out"))"
      times[$b $k]+=" $s"; rss[$b $k]+=" $kib"
    done
  done
done
rm -rf "$work/out"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# stat <values...>: "best median" (the lower middle value of an even count)
stat() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s", v[1], v[int((NR + 1) / 2)] }'; }
printf '%-9s %-6s %-4s | %7s %7s | %7s %7s | %6s %6s | %8s %8s\n' program content comp \
  "best b" "med b" "best a" "med a" "best" "median" "RSS b" "RSS a"
for k in "${cases[@]}"; do
  read -r p c z <<<"$k"
  read -r bb bm <<<"$(stat ${times[before $k]})"
  read -r ab am <<<"$(stat ${times[after $k]})"
  read -r _ rb <<<"$(stat ${rss[before $k]})"
  read -r _ ra <<<"$(stat ${rss[after $k]})"
  printf '%-9s %-6s %-4s | %7s %7s | %7s %7s | %6s %6s | %5d MiB %5d MiB\n' "$p" "$c" "$z" "$bb" "$bm" "$ab" "$am" \
    "$(awk -v a="$ab" -v b="$bb" 'BEGIN { printf "%.3f", a / b }')" \
    "$(awk -v a="$am" -v b="$bm" 'BEGIN { printf "%.3f", a / b }')" $((rb >> 10)) $((ra >> 10))
done
echo "(times in seconds; best and median of $rounds; ratios after/before; RSS the median peak resident memory)"
