#!/usr/bin/env bash
# Peak memory and wall time of `tarnwick preview` on a synthetic cloud and on
# a take eight times as long: the same room's points written eight times over
# (as a longer take sees every surface again), 2,000,000 points against
# 16,000,000 by default. preview keeps its image, not the cloud, so the long
# take should cost little more than the short one.
# Usage: bench/preview_memory.sh [build-folder] [points-of-the-short-take]
set -euo pipefail
build=${1:-build}
points=${2:-2000000}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/measure.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# A room 6 x 2.7 x 5 m with a table, points spread by a fixed rule, stored
# +Z-up as the build writes it; the long take repeats the vertex block.
/usr/bin/python3 - "$dir" "$points" <<'PY'
import struct, sys
out, n = sys.argv[1], int(sys.argv[2])
def header(count):
    h = ("ply\nformat binary_little_endian 1.0\ncomment up_axis=z\nelement vertex %d\n"
         "property float x\nproperty float y\nproperty float z\n"
         "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n" % count)
    return h.encode()
pack = struct.Struct("<fffBBB").pack
block = bytearray()
a = b = 0.0
for i in range(n):
    a = (a + 0.6180339887) % 1.0
    b = (b + 0.7548776662) % 1.0
    face = i % 6
    if face == 0: p = (6 * a - 3, 5 * b - 2.5, 0.0)          # floor (z up)
    elif face == 1: p = (6 * a - 3, 5 * b - 2.5, 2.7)        # ceiling
    elif face == 2: p = (-3.0, 5 * b - 2.5, 2.7 * a)         # walls
    elif face == 3: p = (3.0, 5 * b - 2.5, 2.7 * a)
    elif face == 4: p = (6 * a - 3, -2.5, 2.7 * b)
    else: p = (0.8 * a + 0.5, 1.2 * b - 1.0, 0.75)            # table top
    block += pack(p[0], p[1], p[2], int(255 * a), int(255 * b), 128)
with open(out + "/short.ply", "wb") as f:
    f.write(header(n)); f.write(block)
with open(out + "/long.ply", "wb") as f:
    f.write(header(8 * n))
    for _ in range(8): f.write(block)
PY

for take in short long; do
  for view in top front; do
    read -r secs kib < <(measure "$build/tarnwick" preview --cloud "$dir/$take.ply" -o "$dir/$take-$view.ppm" \
      --view "$view" --width 900)
    printf '%-5s %-5s %8.2f s %8d KiB (%d MiB)\n' "$take" "$view" "$secs" "$kib" $((kib / 1024))
  done
done
# Both takes hold the same room: their images have the same size.
for view in top front; do
  head -c 20 "$dir/short-$view.ppm" | head -2 | tr '\n' ' '; echo "<- short $view"
  head -c 20 "$dir/long-$view.ppm" | head -2 | tr '\n' ' '; echo "<- long $view"
done
