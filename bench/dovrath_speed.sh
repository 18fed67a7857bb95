#!/usr/bin/env bash
# Times dovrath on 100 full-HD PNG frames against the bare OpenCV loop of
# dovrath_baseline.cc doing the same work, and fails when the tool is more
# than 15% slower. Run by hand after a build:
#   bench/dovrath_speed.sh [build folder, default build] [runs, default 3]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-3}
frames=100
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

g++ -O2 -std=c++17 "$root/bench/dovrath_baseline.cc" -o "$work/baseline" $(pkg-config --cflags --libs opencv4)
/usr/bin/python3 "$root/tools/matting_models.py" --bench "$work"
mkdir -p "$work/bin/PP-Matting-512" "$work/frames"
cp "$build/dovrath" "$work/bin/dovrath"
cp "$work/bench_net.onnx" "$work/bin/modnet_photographic_portrait_matting-512x512.onnx"
"$work/baseline" generate "$work/frames" "$frames" 1920 1080

now() { date +%s.%N; }
tool_times=() base_times=()
for ((i = 0; i < runs; i++)); do
  rm -rf "$work/out_tool" "$work/out_base"; mkdir -p "$work/out_base"
  t0=$(now)
  "$work/bin/dovrath" -v "$work/frames" -o "$work/out_tool" -e $((frames - 1)) >/dev/null
  t1=$(now)
  "$work/baseline" run "$work/bench_net.onnx" "$work/frames" "$frames" "$work/out_base"
  t2=$(now)
  tool_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
  base_times+=("$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.3f", b - a }')")
done
# Both must have written the same mattes.
cmp -s <(cd "$work/out_tool" && sha256sum ./*) <(cd "$work/out_base" && sha256sum ./*) \
  || { echo "the two loops wrote different mattes" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
tool=$(median "${tool_times[@]}")
base=$(median "${base_times[@]}")
ratio=$(awk -v a="$tool" -v b="$base" 'BEGIN { printf "%.4f", a / b }')
echo "dovrath:  ${tool}s for $frames frames (median of $runs; runs: ${tool_times[*]})"
echo "baseline: ${base}s for $frames frames (median of $runs; runs: ${base_times[*]})"
echo "ratio:    $ratio (target at most 1.15)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.15) }'
