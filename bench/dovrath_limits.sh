#!/usr/bin/env bash
# Runs dovrath under the system's limits and checks that every run ends
# cleanly: 12 frames of 1920 x 1440 matted with the red-channel test
# network of tools/matting_models.py,
#   - under an address-space limit of 200M to 400M in steps of 10M,
#   - under a process limit of 1 to 8 (as the unprivileged user nobody:
#     root ignores that limit),
#   - under a file-size limit of 40960 bytes and of 1 MiB.
# A run is good when it ends with status 0 and all 12 mattes, or with
# status 1, a line naming the true cause (memory, threads or the file too
# large) and nothing partial or temporary in the output folder; every matte
# that is there must equal the one an unlimited run writes. Anything else
# (an abort, a crash, SIGXFSZ, a hang past the timeout) is a bad run.
# Run by hand as root after a build (not part of the tests):
#   bench/dovrath_limits.sh [build folder, default build] [rounds, default 1]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-1}
[ "$(id -u)" -eq 0 ] || { echo "run as root (the process limit is tried as user nobody)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/bin/PP-Matting-512" "$work/frames"
cp "$build/dovrath" "$work/bin/dovrath"
/usr/bin/python3 "$root/tools/matting_models.py" "$work/models" || exit 2
cp "$work/models/red_alpha.onnx" "$work/bin/modnet_photographic_portrait_matting-512x512.onnx"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1440:rate=25 -frames:v 12 -start_number 0 \
  "$work/frames/camo_%05d.png" || exit 2
chmod -R a+rX "$work"

# The mattes of a run without limits, to compare every other run's against.
"$work/bin/dovrath" -v "$work/frames" -o "$work/reference" >/dev/null 2>&1 || { echo "the unlimited run failed" >&2; exit 1; }

runs=0
bad=0
# check <label> <status> <stderr file> <output folder> <cause pattern>
check() {
  local label=$1 status=$2 err=$3 out=$4 cause=$5 why=""
  local names
  names=$(ls -A "$out" 2>/dev/null)
  if grep -q '\.tmp$' <<<"$names"; then why="temporary left"; fi
  for f in $names; do
    [[ $f == *.tmp ]] && continue
    cmp -s "$out/$f" "$work/reference/$f" || why="$why; $f differs from the unlimited run's"
  done
  case $status in
    0) [ "$(grep -c '^frame_.*\.png$' <<<"$names")" -eq 12 ] || why="$why; status 0 without 12 mattes" ;;
    1) grep -Eq "$cause" "$err" || why="$why; status 1 without the cause" ;;
    *) why="$why; status $status" ;;
  esac
  runs=$((runs + 1))
  if [ -n "$why" ]; then
    bad=$((bad + 1))
    echo "BAD  $label: ${why#; }"
    sed 's/^/     | /' "$err" | head -5
  else
    echo "ok   $label: status $status, $(grep -c '^frame_.*\.png$' <<<"$names") mattes$(grep -q '^WARNING' "$err" && echo ', with a WARNING')"
  fi
}

for ((round = 1; round <= rounds; ++round)); do
  for mb in $(seq 200 10 400); do
    out="$work/out-as"
    rm -rf "$out"
    timeout 120 prlimit --as=$((mb << 20)) "$work/bin/dovrath" -v "$work/frames" -o "$out" \
      >"$work/stdout" 2>"$work/stderr"
    check "--as=${mb}M" $? "$work/stderr" "$out" '^Error: out of memory \('
  done
  for n in 1 2 3 4 5 6 7 8; do
    out="$work/out-nproc"
    rm -rf "$out"
    mkdir -p "$out"
    chown nobody "$out"
    timeout 120 setpriv --reuid=65534 --regid=65534 --clear-groups \
      prlimit --nproc="$n" "$work/bin/dovrath" -v "$work/frames" -o "$out" >"$work/stdout" 2>"$work/stderr"
    check "--nproc=$n" $? "$work/stderr" "$out" 'thread'
  done
  for size in 40960 1048576; do
    out="$work/out-fsize"
    rm -rf "$out"
    timeout 120 prlimit --fsize="$size" "$work/bin/dovrath" -v "$work/frames" -o "$out" \
      >"$work/stdout" 2>"$work/stderr"
    check "--fsize=$size" $? "$work/stderr" "$out" '^Failed to write .*: File too large$'
  done
done
echo "$runs runs, $bad bad"
[ "$bad" -eq 0 ]
