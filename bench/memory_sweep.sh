#!/usr/bin/env bash
# Runs quellmark (no compression and zip) and ferrowind (zip, from a file, a
# pipe and a TCP client) under address-space limits, many runs at once so
# that the machine is loaded: the faults that run out of memory in one
# thread while another is half-way through a hand-over show only then.
# By hand, not part of the test suite:
#   bench/memory_sweep.sh [build-folder] [copies] [limits in MiB...]
# (defaults: build, 10 copies of every case, 60 100 150 200 250 300 400).
# Every run must end within 60 s with status 0 and files byte-identical to
# an unlimited run's, or with status 1 naming memory, and leave no
# temporary. A run still alive after 60 s has its threads' stacks written
# next to its log (gdb, when installed) and is killed. Prints one line per
# bad run and the counts; exits 1 when any run was bad.
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
copies=${2:-10}
shift 2 2>/dev/null || shift $#
limits=("$@")
(( ${#limits[@]} )) || limits=(60 100 150 200 250 300 400)
work=$(mktemp -d)
keep=${KEEP_LOGS:-}
trap '[[ -n $keep ]] || rm -rf "$work"' EXIT
cd "$work"

"$build/tools/braw_synth" clip.braw --width 64 --height 36 --frames 8 >/dev/null 2>&1
"$build/tools/braw_synth" big.braw --width 640 --height 360 --frames 6 --raw-planes big.raw >/dev/null 2>&1
fw=("$build/ferrowind" -q -c zip -w 640 -h 360)
mkdir -p ref/quellmark ref/quellmark_zip ref/ferrowind
"$build/quellmark" -q clip.braw ref/quellmark/ >/dev/null 2>&1
"$build/quellmark" -q -c zip clip.braw ref/quellmark_zip/ >/dev/null 2>&1
"${fw[@]}" big.raw ref/ferrowind/ >/dev/null 2>&1

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# One run: case, limit, id. Writes "limit case status verdict" to res/id.
one() {
  local kind=$1 mib=$2 id=$3 out=out/$3 log=logs/$3 pid rc verdict=ok ref port=""
  mkdir -p "$out"
  case $kind in
    quellmark) ref=ref/quellmark
      prlimit --as=$((mib << 20)) "$build/quellmark" -q clip.braw "$out/" >"$log.out" 2>"$log.err" & pid=$! ;;
    quellmark_zip) ref=ref/quellmark_zip
      prlimit --as=$((mib << 20)) "$build/quellmark" -q -c zip clip.braw "$out/" >"$log.out" 2>"$log.err" & pid=$! ;;
    ferrowind_file) ref=ref/ferrowind
      prlimit --as=$((mib << 20)) "${fw[@]}" big.raw "$out/" >"$log.out" 2>"$log.err" & pid=$! ;;
    ferrowind_pipe) ref=ref/ferrowind
      prlimit --as=$((mib << 20)) "${fw[@]}" pipe "$out/" <big.raw >"$log.out" 2>"$log.err" & pid=$! ;;
    ferrowind_tcp) ref=ref/ferrowind port=$(free_port)
      prlimit --as=$((mib << 20)) "${fw[@]}" -x "$port" tcp "$out/" >"$log.out" 2>"$log.err" & pid=$!
      # A client until the run ends: one that fails before it listens has none.
      ( while kill -0 $pid 2>/dev/null; do
          cat big.raw 2>/dev/null >"/dev/tcp/127.0.0.1/$port" && break
          sleep 0.1
        done ) 2>/dev/null & ;;
  esac
  for _ in $(seq 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then
    command -v gdb >/dev/null && gdb -p $pid -batch -ex "thread apply all bt 30" >"$log.stacks" 2>&1
    kill -9 $pid
    verdict=HUNG
  fi
  wait $pid; rc=$?
  if [[ $verdict == ok ]]; then
    if (( rc == 0 )); then
      diff -rq "$out" "$ref" >/dev/null || verdict=DIFFERENT
    elif (( rc == 1 )); then
      grep -qi memory "$log.out" "$log.err" || verdict=NOT-MEMORY
    else
      verdict=STATUS-$rc
    fi
  fi
  ls -A "$out" | grep -qv '\.exr$' && verdict="$verdict+TEMPORARY"
  rm -rf "$out"
  echo "$mib $kind $rc $verdict" >"res/$id"
}

mkdir -p out logs res
n=0
for mib in "${limits[@]}"; do
  for kind in quellmark quellmark_zip ferrowind_file ferrowind_pipe ferrowind_tcp; do
    for (( c = 0; c < copies; c++ )); do
      # The id is taken here: a background command expands its words in
      # its own process.
      n=$((n + 1))
      one "$kind" "$mib" "r$n" &
    done
  done
done
wait

bad=0
for f in res/*; do
  read -r mib kind rc verdict <"$f"
  if [[ $verdict != ok ]]; then
    bad=$((bad + 1))
    echo "BAD: $kind at $mib MiB: status $rc, $verdict (log $work/logs/${f#res/})"
  fi
done
echo "runs: $n; by case, limit and status:"
cat res/* | awk '{print $2, $1, "status", $3}' | sort | uniq -c | sort -k2,2 -k3,3n
(( bad == 0 )) || { keep=1; echo "$bad bad runs; logs kept in $work"; exit 1; }
