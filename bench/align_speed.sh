#!/usr/bin/env bash
# Speed of `tarnwick align` against Open3D's global registration (FPFH +
# RANSAC + point-to-plane ICP, bench/peers/open3d_global.py) on the geometry
# bench's room, best of five runs each in one run, and align on a built cloud
# against copies of it thinned to 5 cm voxels and cropped to half the room,
# which must take no longer than the full cloud. Run by hand, never in CI:
#   bench/align_speed.sh BUILD_DIR [BASELINE_BUILD_DIR]
# With a baseline build (e.g. a release build of an earlier commit) its align
# is timed on the same inputs in the same run. Needs bench_geometry (a build
# with benchmarks) and python3-open3d (installed with apt-get when missing).
# Files go to $TWK_BENCH_DIR (default: a fresh temporary folder).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: align_speed.sh BUILD_DIR [BASELINE_BUILD_DIR]}" && pwd)
baseline=${2:-}
work=${TWK_BENCH_DIR:-$(mktemp -d -t twk-align-speed.XXXXXX)}
mkdir -p "$work"
py=/usr/bin/python3  # Debian's interpreter: the apt-installed Open3D is importable there only

if ! "$py" -c 'import open3d' 2>/dev/null; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "installing python3-open3d" >&2
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3-open3d >&2
fi

# The geometry bench writes its scene on start; a filter that matches no
# benchmark leaves it at that.
"$build/bench/bench_geometry" --scene "$work/scene" --benchmark_filter='^$' >/dev/null
scan=$work/scene/scan_room.obj
cloud=$work/scene/cloud.ply

# Seconds of the fastest of five runs of a command, output discarded.
best5() {
  local best="" t0 t
  for _ in 1 2 3 4 5; do
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t=$(echo "$(date +%s.%N) - $t0" | bc -l)
    if [[ -z $best ]] || (($(echo "$t < $best" | bc -l))); then best=$t; fi
  done
  printf '%.3f' "$best"
}
# The same for the peer, which times itself after its imports.
best5_peer() {
  local best="" t
  for _ in 1 2 3 4 5; do
    t=$(env "$@" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
    if [[ -z $best ]] || (($(echo "$t < $best" | bc -l))); then best=$t; fi
  done
  printf '%.3f' "$best"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) threads"
ours=$(best5 "$build/tarnwick" align --scan "$scan" --cloud "$cloud")
[[ -n $baseline ]] && before=$(best5 "$baseline/tarnwick" align --scan "$scan" --cloud "$cloud")
peer1=$(best5_peer OMP_NUM_THREADS=1 "$py" "$here/peers/open3d_global.py" "$scan" "$cloud")
peern=$(best5_peer OMP_WAIT_POLICY=passive "$py" "$here/peers/open3d_global.py" "$scan" "$cloud")
"$build/tarnwick" align --scan "$scan" --cloud "$cloud" 2>&1 | grep -E "^transform|^explained" || true

# A built cloud of the generator's default room and copies of it reduced.
take=$work/take
if [[ ! -f $take/z.ply ]]; then
  "$build/tools/twk_synth" --out "$take" --frames 60 --obj --obj-yaw 10 --obj-offset 0.3,0.05,-0.2 >/dev/null
  (cd "$take" && "$build/tarnwick" build -q --tracking tracking.jsonl --depth depth.mp4 -o z.ply)
fi
"$py" "$here/peers/thin_cloud.py" "$take/z.ply" "$take/voxel5cm.ply" voxel 0.05 >/dev/null
"$py" "$here/peers/thin_cloud.py" "$take/z.ply" "$take/half.ply" crop >/dev/null
full=$(best5 "$build/tarnwick" align --scan "$take/scan.obj" --cloud "$take/z.ply")
voxel=$(best5 "$build/tarnwick" align --scan "$take/scan.obj" --cloud "$take/voxel5cm.ply")
half=$(best5 "$build/tarnwick" align --scan "$take/scan.obj" --cloud "$take/half.ply")
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf "%-52s %9s %9s %7s %7s\n" measure ours other ratio target
printf "%-52s %8ss %8ss %7.2f %7s\n" "align vs Open3D global registration, 1 thread" "$ours" "$peer1" \
  "$(echo "$ours / $peer1" | bc -l)" "<= 0.3"
printf "%-52s %8ss %8ss %7.2f %7s\n" "align vs Open3D global registration, all threads" "$ours" "$peern" \
  "$(echo "$ours / $peern" | bc -l)" "<= 0.3"
[[ -n $baseline ]] && printf "%-52s %8ss %8ss %7.2f\n" "align, this build vs the baseline" "$ours" "$before" \
  "$(echo "$ours / $before" | bc -l)"
printf "%-52s %8ss %8ss %7.2f %7s\n" "align, 5 cm voxel copy vs the full built cloud" "$voxel" "$full" \
  "$(echo "$voxel / $full" | bc -l)" "<= 1"
printf "%-52s %8ss %8ss %7.2f %7s\n" "align, half-room crop vs the full built cloud" "$half" "$full" \
  "$(echo "$half / $full" | bc -l)" "<= 1"
echo "files: $work"
