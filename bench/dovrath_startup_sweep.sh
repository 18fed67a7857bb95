#!/usr/bin/env bash
# dovrath under address-space limits in fine steps, to find any limit at
# which it dies before or outside its own code (an abort in a library's
# static constructor, a crash in a library's set-up). Each run mattes one
# 64x48 frame with the red-channel test network. A run is good when it ends
# with status 0 and the matte, with status 1 naming memory, or with the
# loader's refusal to map a library (127); anything else (134, 139, a hang
# past 60 s) is bad. Prints the count of runs by status, the bad runs, and
# the highest limit at which a run failed.
# By hand, not part of the tests:
#   bench/dovrath_startup_sweep.sh [build] [from MiB=150] [to MiB=420] [step KiB=64] [at once=6]
# BIN=folder takes dovrath from another build (a before/after pair).
# RUNS_LOG=file appends each run's line as it ends, so that a sweep stopped
# part way still shows what it covered.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
from=${2:-150}
to=${3:-420}
step=${4:-64}
jobs=${5:-6}
bin=${BIN:-$build}
[[ -z ${RUNS_LOG:-} ]] || export RUNS_LOG=$(realpath -m "$RUNS_LOG")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p bin/PP-Matting-512 frames res
cp "$bin/dovrath" bin/dovrath
/usr/bin/python3 "$root/tools/matting_models.py" models >/dev/null || exit 2
cp models/red_alpha.onnx bin/modnet_photographic_portrait_matting-512x512.onnx
ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 1 -start_number 0 frames/camo_%05d.png || exit 2

one() {
  local kib=$1 out=out/$1 verdict=ok rc
  timeout -s KILL 60 prlimit --as=$((kib << 10)) bin/dovrath -v frames -o "$out" >"$out.log" 2>&1
  rc=$?
  case $rc in
    0) [ -f "$out/frame_00000.png" ] || verdict=NO-MATTE ;;
    1) grep -qi memory "$out.log" || verdict=NOT-MEMORY ;;
    127) grep -q 'error while loading shared libraries' "$out.log" || verdict=STATUS-127 ;;
    137) verdict=HUNG ;;
    *) verdict=STATUS-$rc ;;
  esac
  echo "$kib $rc $verdict" >"res/$kib"
  [ -z "${RUNS_LOG:-}" ] || echo "$kib $rc $verdict" >>"$RUNS_LOG"
  rm -rf "$out" "$out.log"
}
export -f one
mkdir -p out
seq $((from << 10)) "$step" $((to << 10)) | xargs -P "$jobs" -I{} bash -c 'one {}'

echo "runs: $(ls res | wc -l) (limits $from..$to MiB in steps of $step KiB, $jobs at once)"
echo "by status:"
cat res/* | awk '{print "  status", $2, $3}' | sort | uniq -c
cat res/* | sort -n | awk '$3 != "ok" {printf "BAD at %.3f MiB: status %s %s\n", $1 / 1024, $2, $3}' | head -40
cat res/* | sort -n | awk '$2 != 0 {last = $1} END {if (last) printf "the highest limit of a failed run: %.3f MiB\n", last / 1024; else print "no run failed"}'
! cat res/* | awk '$3 != "ok"' | grep -q .
