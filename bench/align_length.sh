#!/usr/bin/env bash
# What a longer take costs `tarnwick align`: a built cloud of a take of
# FRAMES frames (1x) and of eight times as many (8x), each aligned to the
# take's scan, best of ROUNDS runs, with the wall time and peak memory of
# each and the ratio 8x/1x (at most 2 wanted: reading the cloud, the only
# step that grows with it, must run near the speed of the file's read).
# With a baseline build (e.g. one of an earlier commit) its align runs the
# same inputs in the same run, alternately with this build's. Run by hand:
#   [FRAMES=100] [ROUNDS=5] bench/align_length.sh BUILD_DIR [BASELINE_BUILD_DIR]
# Takes and clouds are made with BUILD_DIR's twk_synth and tarnwick build in
# $TWK_BENCH_DIR (default: a folder under the system's temporary folder,
# kept for the next run); the 8x cloud takes about 0.5 GB at 100 frames.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: align_length.sh BUILD_DIR [BASELINE_BUILD_DIR]}" && pwd)
baseline=${2:+$(cd "$2" && pwd)}
frames=${FRAMES:-100}
rounds=${ROUNDS:-5}
work=${TWK_BENCH_DIR:-${TMPDIR:-/tmp}/twk-bench-align-length}
mkdir -p "$work"
. "$here/measure.sh"

take() {
  local n=$1 dir=$work/take-$1
  if [[ ! -f $dir/cloud.ply ]]; then
    "$build/tools/twk_synth" --out "$dir" --size 256x192 --frames "$n" --obj >/dev/null
    (cd "$dir" && "$build/tarnwick" build -q --tracking tracking.jsonl --depth depth.mp4 -o cloud.ply 2>/dev/null)
  fi
  echo "$dir"
}
one=$(take "$frames")
eight=$(take $((8 * frames)))
# Both clouds are read once first, so that every run reads them from the
# page cache.
cat "$one/cloud.ply" "$eight/cloud.ply" >/dev/null

# "SECONDS KIB" of the fastest of the rounds (its memory the largest seen).
declare -A best_t best_m
run() {
  local key=$1 bin=$2 dir=$3 t m
  read -r t m < <(measure "$bin/tarnwick" align --scan "$dir/scan.obj" --cloud "$dir/cloud.ply")
  if [[ -z ${best_t[$key]:-} ]] || (($(echo "$t < ${best_t[$key]}" | bc -l))); then best_t[$key]=$t; fi
  if [[ -z ${best_m[$key]:-} ]] || ((m > best_m[$key])); then best_m[$key]=$m; fi
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) threads"
builds=(this)
[[ -n $baseline ]] && builds+=(baseline)
for ((i = 0; i < rounds; ++i)); do
  for b in "${builds[@]}"; do
    bin=$build
    [[ $b == baseline ]] && bin=$baseline
    run "$b-1x" "$bin" "$one"
    run "$b-8x" "$bin" "$eight"
  done
done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf "%-10s %12s %10s %12s %10s %8s %7s\n" build "1x time" "1x MiB" "8x time" "8x MiB" "8x/1x" target
for b in "${builds[@]}"; do
  printf "%-10s %11.2fs %10.0f %11.2fs %10.0f %8.2f %7s\n" "$b" "${best_t[$b-1x]}" \
    "$(echo "${best_m[$b-1x]} / 1024" | bc -l)" "${best_t[$b-8x]}" "$(echo "${best_m[$b-8x]} / 1024" | bc -l)" \
    "$(echo "${best_t[$b-8x]} / ${best_t[$b-1x]}" | bc -l)" "<= 2"
done
echo "clouds: $(stat -c %s "$one/cloud.ply") and $(stat -c %s "$eight/cloud.ply") bytes in $work"
