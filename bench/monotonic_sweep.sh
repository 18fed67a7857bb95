#!/usr/bin/env bash
# Checks that address-space limits hold upward for all four programs: a run
# that succeeds under `prlimit --as=N` must succeed under every larger N.
# Each program runs a small real job under every limit from FROM to TO MiB
# in STEP MiB steps, first alone (one run at a time) and then COPIES at
# once:
#   tarnwick  build of a 24-frame 128x96 synthetic capture
#   dovrath   4 frames of 640x480 through the red-channel test network
#   quellmark 6 frames of 640x360, zip
#   ferrowind 6 frames of 640x360 float RGB, zip
# A run is good when it ends with status 0 and output byte-identical to an
# unlimited run's, or with status 1 naming memory, or with the loader's
# refusal to map a library (127) before the program ran, and leaves no
# temporary; anything else (134, 139, a
# hang past 120 s, a wrong cause) is bad. Per program and mode it prints
# the lowest limit of a success, the highest limit of a failure, and the
# failures above the lowest success ("upward breaks": 0 when the limits
# hold upward). By hand, not part of the tests:
#   bench/monotonic_sweep.sh [build] [copies=12] [from=150] [to=1000] [step=10] [loaded step=step] [programs...]
# A step of 0 leaves that mode out (copies=0 leaves out the runs at once).
# BIN=folder sweeps the programs of another build (a before/after pair).
# RUNS_LOG=file appends each run's line as it ends, so that a sweep stopped
# part way still shows what it covered.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
copies=${2:-12}
from=${3:-150}
to=${4:-1000}
step=${5:-10}
lstep=${6:-$step}
shift 6 2>/dev/null || shift $#
programs=("$@")
(( ${#programs[@]} )) || programs=(tarnwick dovrath quellmark ferrowind)
bin=${BIN:-$build}   # the programs to sweep (the tools always come from the build)
[[ -z ${RUNS_LOG:-} ]] || export RUNS_LOG=$(realpath -m "$RUNS_LOG")
work=$(mktemp -d)
keep=${KEEP_LOGS:-}
trap '[[ -n $keep ]] || rm -rf "$work"' EXIT
cd "$work"

"$build/tools/twk_synth" --out cap --frames 24 --size 128x96 >/dev/null 2>&1 || exit 2
"$build/tools/braw_synth" big.braw --width 640 --height 360 --frames 6 --raw-planes big.raw >/dev/null 2>&1 || exit 2
mkdir -p dv/bin/PP-Matting-512 dv/frames
cp "$bin/dovrath" dv/bin/dovrath
/usr/bin/python3 "$root/tools/matting_models.py" dv/models >/dev/null || exit 2
cp dv/models/red_alpha.onnx dv/bin/modnet_photographic_portrait_matting-512x512.onnx
ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -frames:v 4 -start_number 0 dv/frames/camo_%05d.png || exit 2

# cmd <program> <output folder>: the command line of one run.
cmd() {
  case $1 in
    tarnwick) echo "$bin/tarnwick build -q --tracking cap/tracking.jsonl --depth cap/depth.mp4 -o $2/c.ply" ;;
    dovrath) echo "dv/bin/dovrath -v dv/frames -o $2" ;;
    quellmark) echo "$bin/quellmark -q -c zip big.braw $2/" ;;
    ferrowind) echo "$bin/ferrowind -q -c zip -w 640 -h 360 big.raw $2/" ;;
  esac
}
for p in "${programs[@]}"; do
  mkdir -p "ref/$p"
  $(cmd "$p" "ref/$p") >/dev/null 2>&1 || { echo "the unlimited $p run failed" >&2; exit 2; }
done

# one <program> <MiB> <id> <mode>: writes "program mode MiB status verdict" to res/id.
one() {
  local p=$1 mib=$2 id=$3 mode=$4 out=out/$3 log=logs/$3 pid rc verdict=ok
  mkdir -p "$out"
  prlimit --as=$((mib << 20)) $(cmd "$p" "$out") >"$log.out" 2>"$log.err" & pid=$!
  for _ in $(seq 1200); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then kill -9 $pid; verdict=HUNG; fi
  wait $pid; rc=$?
  if [[ $verdict == ok ]]; then
    if (( rc == 0 )); then
      diff -rq "$out" "ref/$p" >/dev/null || verdict=DIFFERENT
    elif (( rc == 1 )); then
      grep -qi memory "$log.out" "$log.err" || verdict=NOT-MEMORY
    elif (( rc == 127 )); then
      # The loader could not map the program's libraries: nothing of it ran.
      grep -q 'error while loading shared libraries' "$log.err" || verdict=STATUS-127
    else
      verdict=STATUS-$rc
    fi
  fi
  ls -A "$out" | grep -q '\.tmp\|^\.' && verdict="$verdict+TEMPORARY"
  rm -rf "$out"
  [[ $verdict == ok ]] && rm -f "$log.out" "$log.err"
  echo "$p $mode $mib $rc $verdict" >"res/$id"
  [[ -z ${RUNS_LOG:-} ]] || echo "$p $mode $mib $rc $verdict" >>"$RUNS_LOG"
}

mkdir -p out logs res
n=0
for p in "${programs[@]}"; do
  for (( mib = from; step > 0 && mib <= to; mib += step )); do
    n=$((n + 1)); one "$p" "$mib" "r$n" alone
  done
  for (( mib = from; lstep > 0 && copies > 0 && mib <= to; mib += lstep )); do
    for (( c = 0; c < copies; c++ )); do
      n=$((n + 1)); one "$p" "$mib" "r$n" "x$copies" &
    done
    wait
  done
done

bad=0
for f in res/*; do
  read -r p mode mib rc verdict <"$f"
  if [[ $verdict != ok ]]; then
    bad=$((bad + 1)); keep=1
    echo "BAD: $p ($mode) at $mib MiB: status $rc, $verdict (log $work/logs/${f#res/})"
  fi
done
echo "runs: $n (limits $from..$to MiB: alone in steps of $step, $copies at once in steps of $lstep)"
printf '%-10s %-6s %6s %6s %10s %10s %14s\n' program mode runs fails "1st pass" "last fail" "upward breaks"
for p in "${programs[@]}"; do
  for mode in alone "x$copies"; do
    cat res/* | awk -v p="$p" -v m="$mode" '
      $1 == p && $2 == m { runs++; if ($4 == 0) { if (!lo || $3 < lo) lo = $3 } else { fails++; if ($3 > hi) hi = $3; f[NR] = $3 } }
      END { for (i in f) if (lo && f[i] > lo) br++;
            printf "%-10s %-6s %6d %6d %10s %10s %14d\n", p, m, runs, fails, lo ? lo : "-", hi ? hi : "-", br }'
  done
done
(( bad == 0 )) || { echo "$bad bad runs; logs kept in $work"; exit 1; }
