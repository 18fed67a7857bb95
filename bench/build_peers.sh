#!/usr/bin/env bash
# The build and align against their peers, side by side in one run, with
# the ratios the targets are stated in. Run by hand, never in CI:
#   bench/build_peers.sh [BUILD_DIR]          (default: ./build)
#
# 1. `tarnwick build` of a 60 s take at 256 x 192 (1,500 frames) against
#    three auto-threaded `ffmpeg -f null -` decodes of its depth video.
# 2. `tarnwick build --downsample 0.01` of 1,000 frames at 640 x 480 against
#    Open3D's TSDF fusion of the same frames on one thread (voxel 0.01 m).
# 3. `tarnwick align` of that cloud to the take's scan mesh against Open3D's
#    FPFH + RANSAC + point-to-plane ICP on the same pair (one thread, and all
#    threads with a passive wait policy).
# Peak memory of both builds is reported as well. Takes are generated with
# the build folder's twk_synth into $TWK_BENCH_DIR (default: a folder under
# the system's temporary folder, kept for the next run). python3-open3d is
# installed with apt-get when missing; it is a benchmark peer only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
work=${TWK_BENCH_DIR:-${TMPDIR:-/tmp}/twk-bench-peers}
mkdir -p "$work"
py=/usr/bin/python3  # Debian's interpreter: the apt-installed Open3D is importable there only

if ! "$py" -c 'import open3d' 2>/dev/null; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "installing python3-open3d" >&2
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3-open3d >&2
fi
cmake --build "$build" --target tarnwick twk_synth >&2

take60=$work/take-256x192-1500
take640=$work/take-640x480-1000
[[ -f $take60/truth.json ]] || "$build/tools/twk_synth" --out "$take60" --size 256x192 --frames 1500 \
  --timecode 11:00:00:00 >/dev/null
[[ -f $take640/truth.json ]] || "$build/tools/twk_synth" --out "$take640" --size 640x480 --frames 1000 \
  --timecode 11:00:00:00 --obj --obj-yaw 30 --obj-offset 0.4,0,-0.3 >/dev/null

. "$(dirname "$0")/measure.sh"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) threads"

read -r b60 m60 < <(measure "$build/tarnwick" -q build --tracking "$take60/tracking.jsonl" \
  --depth "$take60/depth.mp4" -o "$work/cloud60.ply")
t0=$(date +%s.%N)
for _ in 1 2 3; do ffmpeg -v error -i "$take60/depth.mp4" -f null -; done
d3=$(echo "$(date +%s.%N) - $t0" | bc)

read -r b640 m640 < <(measure "$build/tarnwick" -q build --tracking "$take640/tracking.jsonl" \
  --depth "$take640/depth.mp4" -o "$work/cloud640.ply" --downsample 0.01)
tsdf=$(OMP_NUM_THREADS=1 "$py" "$here/peers/open3d_tsdf.py" "$take640" 0.01)
tsdf_s=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$tsdf")

read -r al _ < <(measure "$build/tarnwick" align --scan "$take640/scan.obj" --cloud "$work/cloud640.ply")
"$build/tarnwick" align --scan "$take640/scan.obj" --cloud "$work/cloud640.ply" 2>&1 | grep -E "^transform|^quality" || true
g1=$(OMP_NUM_THREADS=1 "$py" "$here/peers/open3d_global.py" "$take640/scan.obj" "$work/cloud640.ply")
gn=$(OMP_WAIT_POLICY=passive "$py" "$here/peers/open3d_global.py" "$take640/scan.obj" "$work/cloud640.ply")
g1_s=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$g1")
gn_s=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$gn")

echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
echo "open3d tsdf:           $tsdf"
echo "open3d global, 1 thread:  $g1"
echo "open3d global, all:       $gn"
echo
printf "%-58s %10s %10s %8s %8s\n" measure ours peer ratio target
printf "%-58s %9.2fs %9.2fs %8.2f %8s\n" "build 60 s 256x192 vs three ffmpeg decodes" "$b60" "$d3" \
  "$(echo "$b60 / $d3" | bc -l)" "<= 2"
printf "%-58s %9.2fs %9.2fs %8.2f %8s\n" "build 1000x640x480 --downsample 0.01 vs Open3D TSDF (1 thr)" \
  "$b640" "$tsdf_s" "$(echo "$b640 / $tsdf_s" | bc -l)" "<= 0.25"
printf "%-58s %9.2fs %9.2fs %8.2f %8s\n" "align vs Open3D FPFH+RANSAC+ICP, 1 thread" "$al" "$g1_s" \
  "$(echo "$al / $g1_s" | bc -l)" "<= 0.3"
printf "%-58s %9.2fs %9.2fs %8.2f %8s\n" "align vs Open3D FPFH+RANSAC+ICP, all threads" "$al" "$gn_s" \
  "$(echo "$al / $gn_s" | bc -l)" "<= 0.3"
printf "%-58s %8.0fMiB %10s %8s %8s\n" "peak memory, build of the 60 s take" "$(echo "$m60 / 1024" | bc -l)" - - "< 1024"
printf "%-58s %8.0fMiB %10s %8s %8s\n" "peak memory, build of 1000 frames 640x480" "$(echo "$m640 / 1024" | bc -l)" - - "< 1024"
echo "files: $work"
