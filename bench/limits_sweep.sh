#!/usr/bin/env bash
# Runs tarnwick (build, validate-depth, preview), quellmark and ferrowind
# (from a file and from a pipe) under the limits a user can meet, by hand
# (not part of the test suite; needs root to drop to another user):
#   - a limit on the user's threads, 1 to 8, as a user without privileges
#     (root ignores the limit), one user id of its own so that nothing else
#     counts against it;
#   - a small file-size limit.
# Every run must end within the time-out with whole outputs (status 0, the
# same bytes as an unlimited run) or with status 1, the true cause named
# (threads, "File too large") and nothing left behind: never 134 (abort),
# 139 (crash), 153 (SIGXFSZ) or a hang. Prints one line per bad run and the
# counts at the end; exits 1 when any run was bad.
# Usage: bench/limits_sweep.sh [build-folder]
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
user=${SWEEP_UID:-54321}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0777 "$work"
cd "$work"

"$build/tools/twk_synth" --out cap --frames 30 --size 128x96 >/dev/null 2>&1
"$build/tools/braw_synth" clip.braw --width 160 --height 90 --frames 10 --raw-planes frames.raw >/dev/null 2>&1
chmod -R a+rX "$work"

# name | command (the output folder is out/) | what a failure must name
runs=(
  "build|$build/tarnwick build -q --tracking cap/tracking.jsonl --depth cap/depth.mp4 -o out/c.ply --out-xyz out/c.xyz"
  "validate-depth|$build/tarnwick validate-depth --tracking cap/tracking.jsonl --depth cap/depth.mp4"
  "preview|$build/tarnwick preview --cloud ref-build/c.ply -o out/p.ppm"
  "quellmark|$build/quellmark -q clip.braw out/"
  "quellmark-zip|$build/quellmark -q -c zip clip.braw out/"
  "ferrowind-file|$build/ferrowind -q -w 160 -h 90 frames.raw out/"
  "ferrowind-pipe|$build/ferrowind -q -w 160 -h 90 pipe out/ < frames.raw"
)

ok=0 clean=0 bad=0
# The reference outputs, unlimited (build first: preview reads its cloud).
for entry in "${runs[@]}"; do
  name=${entry%%|*} cmd=${entry#*|}
  rm -rf out && mkdir out && chmod 0777 out
  if ! sh -c "$cmd" >"ref-$name.stdout" 2>/dev/null; then
    echo "reference run of $name failed" >&2
    exit 2
  fi
  mv out "ref-$name"
done
chmod -R a+rX "$work"

# One run under a limit: `limit` is a prlimit option, `as_user` 1 to run
# without privileges.
check() {
  local name=$1 cmd=$2 limit=$3 as_user=$4 cause=$5
  rm -rf out && mkdir out && chmod 0777 out
  local wrap="prlimit $limit"
  [ "$as_user" = 1 ] && wrap="setpriv --reuid=$user --regid=$user --clear-groups prlimit $limit"
  timeout -s KILL 300 $wrap sh -c "exec $cmd" >run.stdout 2>run.stderr
  local status=$?
  local left
  left=$(find out -name '.*' -type f | wc -l)
  local verdict=bad
  if [ $status -eq 0 ] && [ "$left" -eq 0 ] && diff -r -q out "ref-$name" >/dev/null &&
     cmp -s run.stdout "ref-$name.stdout"; then
    verdict=ok
  elif [ $status -eq 1 ] && [ "$left" -eq 0 ] && grep -q -i -- "$cause" run.stdout run.stderr; then
    verdict=clean
  fi
  case $verdict in
    ok) ok=$((ok + 1)) ;;
    clean) clean=$((clean + 1)) ;;
    bad)
      bad=$((bad + 1))
      echo "BAD: $name $limit (user $as_user): status $status, $left temporaries; $(tail -c 300 run.stderr | tr '\n' ' ')"
      ;;
  esac
}

for entry in "${runs[@]}"; do
  name=${entry%%|*} cmd=${entry#*|}
  for n in 1 2 3 4 5 6 7 8; do
    check "$name" "$cmd" "--nproc=$n" 1 "thread"
  done
  for size in 4096 65536 1048576; do
    check "$name" "$cmd" "--fsize=$size" 0 "File too large"
  done
done
echo "limits sweep: $((ok + clean + bad)) runs, $ok whole, $clean ended with status 1 and the cause, $bad bad"
[ $bad -eq 0 ]
