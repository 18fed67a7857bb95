#!/usr/bin/env bash
# Wall time of build, align and validate-depth for two builds of tarnwick,
# run alternately on the same takes so that both see the same machine load,
# with the median of each and the ratio after/before; and the peak memory
# of a build of a 2048 x 2048 take on all threads, and of a 1920 x 1440 take
# with --out-xyz on 8 and on 32 threads. Run by hand, never in CI:
#   [CASES="build-256 align ..."] bench/before_after.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR [ROUNDS]
# Takes are generated with AFTER's twk_synth into $TWK_BENCH_DIR (default: a
# folder under the system's temporary folder, kept for the next run).
set -euo pipefail
before=$1
after=$2
rounds=${3:-3}
work=${TWK_BENCH_DIR:-${TMPDIR:-/tmp}/twk-bench-before-after}
mkdir -p "$work"
synth=$after/tools/twk_synth
t256=$work/take-256x192-1500
t640=$work/take-640x480-1000
t2048=$work/take-2048x2048-60
t1920=$work/take-1920x1440-12
[[ -f $t256/truth.json ]] || "$synth" --out "$t256" --size 256x192 --frames 1500 --timecode 11:00:00:00 >/dev/null
[[ -f $t640/truth.json ]] || "$synth" --out "$t640" --size 640x480 --frames 1000 --timecode 11:00:00:00 --obj \
  --obj-yaw 30 --obj-offset 0.4,0,-0.3 >/dev/null
[[ -f $t2048/truth.json ]] || "$synth" --out "$t2048" --size 2048x2048 --frames 60 --timecode 11:00:00:00 >/dev/null
[[ -f $t1920/truth.json ]] || "$synth" --out "$t1920" --size 1920x1440 --frames 12 --timecode 11:00:00:00 >/dev/null

. "$(dirname "$0")/measure.sh"

# the named case's command line, for the tarnwick given
case_cmd() {
  local bin=$1 name=$2 out=$3
  case $name in
    build-256) echo "$bin" -q build --tracking "$t256/tracking.jsonl" --depth "$t256/depth.mp4" -o "$out/c256.ply" ;;
    build-640) echo "$bin" -q build --tracking "$t640/tracking.jsonl" --depth "$t640/depth.mp4" -o "$out/c640.ply" \
      --downsample 0.01 ;;
    align) echo "$bin" align --scan "$t640/scan.obj" --cloud "$work/ref640.ply" ;;
    validate-depth) echo "$bin" validate-depth --tracking "$t640/tracking.jsonl" --depth "$t640/depth.mp4" \
      --scan "$t640/scan.obj" ;;
    build-2048) echo "$bin" -q build --tracking "$t2048/tracking.jsonl" --depth "$t2048/depth.mp4" \
      -o "$out/c2048.ply" ;;
    build-1920-t8 | build-1920-t32) echo env TWK_THREADS="${name##*-t}" "$bin" -q build \
      --tracking "$t1920/tracking.jsonl" --depth "$t1920/depth.mp4" -o "$out/c1920.ply" --out-xyz "$out/c1920.xyz" ;;
  esac
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
[[ -f $work/ref640.ply ]] || "$after/tarnwick" -q build --tracking "$t640/tracking.jsonl" --depth "$t640/depth.mp4" \
  -o "$work/ref640.ply" --downsample 0.01
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) threads"
printf "%-16s %10s %10s %8s %12s %12s\n" case before_s after_s ratio before_KiB after_KiB
for name in ${CASES:-build-256 build-640 align validate-depth build-2048 build-1920-t8 build-1920-t32}; do
  : >"$out/b.t"; : >"$out/a.t"; : >"$out/b.m"; : >"$out/a.m"
  for ((r = 0; r < rounds; r++)); do
    # alternate which goes first
    if ((r % 2 == 0)); then order="b a"; else order="a b"; fi
    for w in $order; do
      if [[ $w == b ]]; then bin=$before/tarnwick; else bin=$after/tarnwick; fi
      read -r s k < <(measure $(case_cmd "$bin" "$name" "$out"))
      echo "$s" >>"$out/$w.t"
      echo "$k" >>"$out/$w.m"
    done
  done
  bt=$(median <"$out/b.t"); at=$(median <"$out/a.t")
  bm=$(median <"$out/b.m"); am=$(median <"$out/a.m")
  printf "%-16s %10.2f %10.2f %8.3f %12d %12d\n" "$name" "$bt" "$at" "$(echo "$at / $bt" | bc -l)" "$bm" "$am"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
