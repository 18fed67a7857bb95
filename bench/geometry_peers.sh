#!/bin/bash
# Runs the geometry benchmarks against their peers and prints a short table:
# ray casts through our hierarchy against Embree 3 (rtcIntersect1, one
# thread), and our four-degree-of-freedom ICP against Open3D's point-to-plane
# ICP, on the same generated data. Run by hand, never in CI:
#   bench/geometry_peers.sh [BUILD_DIR]      (default: ./build)
# Installs libembree-dev and python3-open3d with apt-get when they are
# missing (as root, or through sudo). The Embree side is compiled here with
# g++ directly; the project's build never sees it. Files go to
# $TWK_BENCH_DIR (default: a fresh temporary folder), kept for inspection.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
work=${TWK_BENCH_DIR:-$(mktemp -d -t twk-geometry-peers.XXXXXX)}
mkdir -p "$work"
# Debian's interpreter: the apt-installed Open3D is importable there only.
py=/usr/bin/python3

missing=()
for pkg in libembree-dev python3-open3d; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if ((${#missing[@]})); then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja >&2
fi
cmake --build "$build" --target bench_geometry >&2

echo "ours: bench_geometry (the ICP run alone takes a while)" >&2
"$build/bench/bench_geometry" --scene "$work/scene" --benchmark_min_time=1 \
  --benchmark_out="$work/ours.json" --benchmark_out_format=json >&2

echo "peer: Embree" >&2
g++ -std=c++17 -O2 -Wall -Wextra -I"$root" "$here/peers/embree_raycast.cpp" -lembree3 -o "$work/embree_raycast"
# Exit status 3 means the nearest hits disagree; the table shows how.
status=0
"$work/embree_raycast" "$work/scene" >"$work/embree.txt" || status=$?
if ((status != 0 && status != 3)); then
  echo "embree_raycast failed (status $status)" >&2
  exit 1
fi

echo "peer: Open3D, one thread and then all" >&2
OMP_NUM_THREADS=1 "$py" "$here/peers/open3d_icp.py" "$work/scene" >"$work/open3d.txt"
"$py" "$here/peers/open3d_icp.py" "$work/scene" >>"$work/open3d.txt"

echo
"$py" "$here/peers/geometry_table.py" "$work"
echo
echo "files: $work"
