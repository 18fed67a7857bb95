#!/usr/bin/env bash
# Builds a family of generated captures whose mover stands still and then
# leaves, and counts what the build left where it stood. Run by hand, never
# in CI (CI runs a handful of small ones: tests/pipeline/build_movers):
#   bench/mover_family.sh BUILD_DIR [--before BUILD_DIR] [--jobs J] [--case N]...
# One line per capture: its twk_synth options, then for each build (BEFORE
# first when given) the words of bench_mover_count: "left" (points inside
# the mover's last box, more than 10 cm above the floor and 5 cm from every
# static surface), "near" (the same within 5 cm of that box), the cloud's
# points, the 50th and 95th percentile of their distance to the static
# surfaces, and "complete" (the share of the static surface the take saw
# that the cloud covers). A last line gives the worst "near" of each build;
# the exit status is 1 when AFTER leaves more than 2,000 points near the box
# in any capture. Files go to $TWK_BENCH_DIR (default: a fresh temporary
# folder); captures are kept there for the next run, clouds deleted.
set -euo pipefail

if [[ $# -lt 1 || $1 == -* ]]; then
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
after=$(cd "$1" && pwd)
shift
before=""
jobs=3
only=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --before) before=$(cd "$2" && pwd); shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --case) only+=("$2"); shift 2 ;;
    *) echo "mover_family: unknown option $1" >&2; exit 2 ;;
  esac
done
synth=$after/tools/twk_synth
counter=$after/bench/bench_mover_count
for bin in "$after/tarnwick" "$synth" "$counter" ${before:+"$before/tarnwick"}; do
  [[ -x $bin ]] || { echo "mover_family: $bin not found (build it first)" >&2; exit 2; }
done
work=${TWK_BENCH_DIR:-$(mktemp -d -t twk-mover-family.XXXXXX)}
mkdir -p "$work"

# Rooms of several sizes, movers of several sizes leaving at 40-80% of the
# take, lossless and lossy depth, with and without noise, short and longer
# takes. The first is the default room's take of the issue that found the
# fault (150 frames, 6 x 3 x 5 m room).
cases=(
  "--frames 150 --room 6,3,5"
  "--frames 150"
  "--frames 150 --room 7,3,6"
  "--frames 150 --mover-size 0.8,1.8,0.6"
  "--frames 150 --mover-leave 0.7"
  "--frames 150 --mover-leave 0.4 --room 5,2.5,4"
  "--frames 150 --mover-leave 0.8 --room 6,3,5"
  "--frames 150 --mover-size 0.3,1.0,0.3 --mover-leave 0.6"
  "--frames 150 --mover-size 1.0,1.2,1.0 --mover-leave 0.5 --room 8,3.5,7"
  "--frames 150 --crf 23"
  "--frames 150 --crf 32 --room 6,3,5"
  "--frames 150 --crf 28 --mover-size 0.8,1.8,0.6 --mover-leave 0.7"
  "--frames 150 --noise 0.005"
  "--frames 150 --noise 0.01 --room 7,3,6 --mover-leave 0.45"
  "--frames 150 --noise 0.005 --crf 28 --mover-leave 0.75 --room 5,3,6"
  "--frames 100 --mover-leave 0.6 --room 6,3,5"
  "--frames 300 --room 6,3,5 --mover-leave 0.65"
  "--frames 300 --mover-size 0.6,1.7,0.5 --mover-leave 0.4 --noise 0.005"
  "--frames 300 --crf 32 --room 8,3,8 --mover-leave 0.8"
  "--frames 200 --hevc --room 6,3,5 --mover-leave 0.55"
  "--frames 200 --full-range --room 4.5,2.5,3.5 --mover-size 0.5,1.9,0.4 --mover-leave 0.5"
  "--frames 150 --size 320x240 --room 6,2.5,6 --mover-leave 0.6"
  "--frames 800 --room 6,3,5 --mover-leave 0.6"
  "--frames 150 --path high-first --room 6,3,5 --mover-leave 0.7"
  # Small captures: few pixels, and late leavers in large rooms, where only
  # the last frames or two look at the top of the mover's place again and
  # what lies behind it is past the window or the full scale.
  "--frames 150 --size 160x120 --room 8,3,8 --mover-leave 0.8"
  "--frames 150 --size 160x120 --room 8,3,8 --mover-leave 0.8 --crf 32"
  "--frames 150 --size 160x120 --room 7,3,6 --mover-leave 0.75 --noise 0.005"
  "--frames 120 --size 160x120 --room 6,3,5 --mover-leave 0.8 --crf 28"
  "--frames 150 --size 160x120 --room 8,3.5,7 --mover-size 1.0,1.2,1.0 --mover-leave 0.7"
  "--frames 150 --size 160x120 --room 9,3,9 --mover-size 0.6,1.7,0.5 --mover-leave 0.6 --crf 32"
  "--frames 150 --size 128x96 --room 6,3,5 --mover-leave 0.8"
  "--frames 200 --size 160x120 --room 5,2.5,4 --mover-leave 0.4 --crf 23"
  "--frames 150 --size 192x144 --room 8,3,8 --mover-leave 0.8 --sensor realistic --seed 7"
  "--frames 150 --size 160x120 --room 6,3,5 --mover-leave 0.7 --sensor realistic --seed 3 --crf 28"
  "--frames 180 --size 160x120 --room 7,3,7 --mover-size 0.3,1.0,0.3 --mover-leave 0.8 --sensor realistic --seed 11"
  "--frames 150 --size 160x120 --room 8,3,8 --mover-leave 0.8 --hevc"
)

run_case() {
  local i=$1 opts=$2
  local dir=$work/case-$i
  local video=depth.mp4
  [[ $opts == *--hevc* ]] && video=depth.mov
  local range=()
  [[ $opts == *--full-range* ]] && range=(--full-range)
  # shellcheck disable=SC2086
  [[ -f $dir/take/truth.json ]] || "$synth" --out "$dir/take" $opts >"$dir.synth.log" 2>&1 || {
    echo "case $i: twk_synth failed" >&2; return 3; }
  local line="$i [$opts]"
  local args=(-q build --tracking "$dir/take/tracking.jsonl" --depth "$dir/take/$video" "${range[@]}")
  [[ -f $dir/ref.ply ]] || "$after/tarnwick" "${args[@]}" -o "$dir/ref.ply" --no-visibility --min-frames 1 2>/dev/null
  for w in ${before:+before} after; do
    local bin=$after/tarnwick
    [[ $w == before ]] && bin=$before/tarnwick
    "$bin" "${args[@]}" -o "$dir/$w.ply" 2>"$dir/$w.stderr" || { echo "case $i: $w build failed" >&2; return 3; }
    line+="  $w: $("$counter" "$dir/take" "$dir/$w.ply" "$dir/ref.ply")"
    rm -f "$dir/$w.ply"
  done
  echo "$line"
}

mkdir -p "$work"
echo "work: $work; load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) threads" >&2
results=$work/results.txt
: >"$results"
for i in "${!cases[@]}"; do
  if [[ ${#only[@]} -gt 0 ]]; then
    keep=0
    for o in "${only[@]}"; do [[ $o == "$i" ]] && keep=1; done
    [[ $keep == 1 ]] || continue
  fi
  mkdir -p "$work/case-$i"
  while [[ $(jobs -r | wc -l) -ge $jobs ]]; do wait -n || true; done
  (run_case "$i" "${cases[$i]}" >>"$results") &
done
wait
sort -n "$results"
worst() { grep -o "$1: left=[0-9]* near=[0-9]*" "$results" | sed 's/.*near=//' | sort -n | tail -1; }
[[ -n $before ]] && echo "worst near before: $(worst before)"
w=$(worst after)
echo "worst near after: $w (target: at most 2000)"
[[ ${w:-0} -le 2000 ]]
