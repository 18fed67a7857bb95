#!/usr/bin/env bash
# `tarnwick build` on the CPUs it is given: under `taskset -c CPUS` it should
# start one worker per CPU of the mask and run as fast as with the worker
# count set by hand to that number, and faster than with one worker per CPU
# of the machine squeezed onto the mask. Runs, alternating the order in each
# round so that all see the same machine state:
#   auto  no TWK_THREADS (the count comes from the affinity mask and quota)
#   tN    TWK_THREADS=N for N = the mask's CPU count
#   tM    TWK_THREADS=M for M = the machine's CPU count
# and prints per case the best and median wall time, the most threads the
# process had at once (sampled from /proc/PID/task), and whether its cloud
# equals the others'. With QUOTA=1 and the cgroup v1 cpu controller
# writable, it also runs `auto` in a group of its own with a quota of one
# CPU (expect the thread count of TWK_THREADS=1), then removes the group.
# By hand, not part of the tests:
#   bench/cores_given.sh [build] [cpus=0,1] [rounds=3] [frames=900] [size=256x192]
# Takes go to $TWK_BENCH_DIR (default: under the system's temporary folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cpus=${2:-0,1}
rounds=${3:-3}
frames=${4:-900}
size=${5:-256x192}
work=${TWK_BENCH_DIR:-${TMPDIR:-/tmp}/twk-bench-cores}
take=$work/take-$size-$frames
mkdir -p "$work"
[[ -f $take/truth.json ]] || taskset -c "$cpus" "$build/tools/twk_synth" --out "$take" --size "$size" \
  --frames "$frames" --timecode 11:00:00:00 >/dev/null
mask=$(taskset -c "$cpus" nproc)
machine=$(nproc --all)
out=$(mktemp -d)
cg=""
cleanup() {
  [[ -z $cg ]] || rmdir "$cg" 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT

# run CASE [prefix...]: one build, appending "seconds threads" to $out/CASE.
run() {
  local name=$1 t0 t1 pid peak=0 tasks
  shift
  t0=$(date +%s.%N)
  "$@" taskset -c "$cpus" "$build/tarnwick" -q build --tracking "$take/tracking.jsonl" --depth "$take/depth.mp4" \
    -o "$out/$name.ply" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    tasks=(/proc/"$pid"/task/*)
    [[ -e ${tasks[0]} ]] && ((${#tasks[@]} > peak)) && peak=${#tasks[@]}
    sleep 0.2
  done
  wait "$pid" || { echo "the $name run failed" >&2; exit 1; }
  t1=$(date +%s.%N)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}') $peak" >>"$out/$name"
}

cases=(auto "t$mask" "t$machine")
if [[ ${QUOTA:-} == 1 && -w /sys/fs/cgroup/cpu ]]; then
  cg=/sys/fs/cgroup/cpu/twk-bench-cores-$$
  mkdir "$cg"
  echo 100000 >"$cg/cpu.cfs_period_us"
  echo 100000 >"$cg/cpu.cfs_quota_us"
  cases+=(quota1 t1)
fi

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); CPUs $cpus ($mask of $machine); take $size x $frames"
for ((r = 0; r < rounds; r++)); do
  order=("${cases[@]}")
  ((r % 2 == 0)) || order=($(printf '%s\n' "${cases[@]}" | tac))
  for name in "${order[@]}"; do
    case $name in
      auto) run "$name" env -u TWK_THREADS ;;
      # joins the one-CPU group, then runs the rest of the line
      quota1) run "$name" sh -c "echo \$\$ >$cg/cgroup.procs && exec env -u TWK_THREADS \"\$@\"" sh ;;
      t*) run "$name" env "TWK_THREADS=${name#t}" ;;
    esac
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %8s %8s %8s %8s\n' case best_s median_s threads cloud
for name in "${cases[@]}"; do
  best=$(cut -d' ' -f1 "$out/$name" | sort -g | head -1)
  median=$(cut -d' ' -f1 "$out/$name" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}')
  threads=$(cut -d' ' -f2 "$out/$name" | sort -n | uniq | paste -sd/)
  same=same
  cmp -s "$out/$name.ply" "$out/auto.ply" || same=DIFFERENT
  printf '%-8s %8.2f %8.2f %8s %8s\n' "$name" "$best" "$median" "$threads" "$same"
done
