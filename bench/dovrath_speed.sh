#!/usr/bin/env bash
# Times dovrath on 100 full-HD PNG frames against the bare OpenCV loop of
# dovrath_baseline.cc doing the same work, on each set of cores given, and
# fails when the tool is more than 15% slower on any of them. The two are
# run in turn, so that other work on the machine weighs on both alike.
# Run by hand after a build:
#   bench/dovrath_speed.sh [build folder, default build] [runs, default 3] [core sets, default 0-3 0-7]
# With BEFORE=<another build folder> that build's dovrath is timed in the
# same turns too (for before-and-after figures; it does not count towards
# the verdict).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-3}
shift $(($# < 2 ? $# : 2))
core_sets=("$@")
[ ${#core_sets[@]} -gt 0 ] || core_sets=(0-3 0-7)
frames=100
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

g++ -O2 -std=c++17 "$root/bench/dovrath_baseline.cc" -o "$work/baseline" $(pkg-config --cflags --libs opencv4)
/usr/bin/python3 "$root/tools/matting_models.py" --bench "$work"
install_tool() { # build folder, install folder
  mkdir -p "$2/PP-Matting-512"
  cp "$1/dovrath" "$2/dovrath"
  cp "$work/bench_net.onnx" "$2/modnet_photographic_portrait_matting-512x512.onnx"
}
install_tool "$build" "$work/bin"
[ -z "${BEFORE:-}" ] || install_tool "$(cd "$BEFORE" && pwd)" "$work/before"
mkdir -p "$work/frames"
"$work/baseline" generate "$work/frames" "$frames" 1920 1080

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
same_mattes() { cmp -s <(cd "$1" && sha256sum ./*) <(cd "$2" && sha256sum ./*); }

verdict=0
for cores in "${core_sets[@]}"; do
  tool_times=() base_times=() before_times=()
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/out_tool" "$work/out_base" "$work/out_before"; mkdir -p "$work/out_base"
    t=$(now)
    taskset -c "$cores" "$work/bin/dovrath" -v "$work/frames" -o "$work/out_tool" -e $((frames - 1)) >/dev/null
    tool_times+=("$(since "$t")")
    t=$(now)
    taskset -c "$cores" "$work/baseline" run "$work/bench_net.onnx" "$work/frames" "$frames" "$work/out_base"
    base_times+=("$(since "$t")")
    if [ -n "${BEFORE:-}" ]; then
      t=$(now)
      taskset -c "$cores" "$work/before/dovrath" -v "$work/frames" -o "$work/out_before" -e $((frames - 1)) >/dev/null
      before_times+=("$(since "$t")")
      same_mattes "$work/out_before" "$work/out_base" \
        || { echo "the earlier dovrath and the bare loop wrote different mattes" >&2; exit 1; }
    fi
    # Both must have written the same mattes.
    same_mattes "$work/out_tool" "$work/out_base" \
      || { echo "the two loops wrote different mattes" >&2; exit 1; }
  done
  tool=$(median "${tool_times[@]}")
  base=$(median "${base_times[@]}")
  ratio=$(awk -v a="$tool" -v b="$base" 'BEGIN { printf "%.4f", a / b }')
  echo "cores $cores:"
  echo "  dovrath:  ${tool}s for $frames frames (median of $runs; runs: ${tool_times[*]})"
  echo "  baseline: ${base}s for $frames frames (median of $runs; runs: ${base_times[*]})"
  if [ -n "${BEFORE:-}" ]; then
    before=$(median "${before_times[@]}")
    echo "  before:   ${before}s for $frames frames (median of $runs; runs: ${before_times[*]});" \
      "ratio $(awk -v a="$before" -v b="$base" 'BEGIN { printf "%.4f", a / b }')"
  fi
  echo "  ratio:    $ratio (target at most 1.15)"
  awk -v r="$ratio" 'BEGIN { exit !(r <= 1.15) }' || verdict=1
done
exit $verdict
