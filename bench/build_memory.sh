#!/usr/bin/env bash
# Peak memory and wall time of `tarnwick build` on the 1,800-frame 256 x 192
# take that bench_build generates (run bench_build once first, or pass the
# take's folder), and checks that Open3D, an independent reader, loads the
# written cloud with the point count its header announces (python3-open3d is
# installed with apt-get when missing; it is a benchmark peer only).
# Usage: bench/build_memory.sh [build-folder] [take-folder]
set -euo pipefail
build=${1:-build}
take=${2:-${TMPDIR:-/tmp}/twk-bench-build/take-1800}
if [[ ! -f $take/truth.json ]]; then
  "$build/tools/twk_synth" --out "$take" --size 256x192 --frames 1800 --timecode 11:00:00:00 >/dev/null
fi
if ! /usr/bin/python3 -c 'import open3d' 2>/dev/null; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y -q python3-open3d >/dev/null
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for flags in "" "--no-visibility"; do
  echo "== tarnwick build $flags"
  /usr/bin/time -v "$build/tarnwick" -q build --tracking "$take/tracking.jsonl" --depth "$take/depth.mp4" \
    -o "$out/cloud.ply" $flags 2>&1 >/dev/null | grep -E "Maximum resident|Elapsed \(wall"
  /usr/bin/python3 - "$out/cloud.ply" <<'PY'
import sys
import open3d as o3d
path = sys.argv[1]
with open(path, "rb") as f:
    header = f.read(1024).decode("ascii", "replace")
announced = next(int(l.split()[2]) for l in header.splitlines() if l.startswith("element vertex"))
loaded = len(o3d.io.read_point_cloud(path).points)
print(f"Open3D loaded {loaded} points; the header announces {announced}: {'same' if loaded == announced else 'DIFFERENT'}")
PY
done
echo "== ffmpeg -f null - (one decode of the depth video)"
/usr/bin/time -v ffmpeg -v error -i "$take/depth.mp4" -f null - 2>&1 | grep -E "Maximum resident|Elapsed \(wall"
