#!/usr/bin/env bash
# Evidence for align's judgement on realistic synthetic captures: seeded
# families of rooms taken with the generator's realistic sensor, encoded
# lossless and lossy (crf 18..28), built at several --downsample sizes and
# placed against the room's own scan (made apart from the capture: rounded,
# rough, re-tessellated, a piece of furniture moved) and against another
# room's. Prints per run the placement error, the shares align reports and
# which warnings fired, then the near-miss shares of right placements beside
# those of other-room runs and, for a table of near-miss limits, how many of
# each the judgement would get wrong. Run by hand, never in CI:
#   bench/align_realism.sh BUILD_DIR [--families A..B] [--downsample LIST]
#                          [--jobs J] [--threads T] [--keep] [--scan-variety]
#                          [--other-mirrored]
# BUILD_DIR gives tarnwick and tools/twk_synth. Defaults: families 1..2,
# downsample 0.005,0.01,0.02,0.05, 3 clouds at once, 2 threads per align
# (6 cores). Each family makes 2 takes, 8 builds and 16 aligns of 25-100 s
# each (align refines many starts when a cloud explains less than a clean
# one would): the default two take about 10 minutes, families 1..4 took 20,
# and 1..13 with --jobs 3 --threads 1 took 26 on three shared cores; the
# time grows with the families and downsample
# sizes asked for.
# Files go to $TWK_BENCH_DIR (default: a fresh temporary folder), with
# runs.jsonl holding every figure; the clouds are deleted unless --keep.
# A kept cloud's figures at any placement (the judgement's shares, its depth
# spread and band, its near misses by surface, and those of the earlier
# rule, a ball about each point at 5 cm) come from
#   BUILD_DIR/bench/bench_align_realism CLOUD SCAN YAW_DEG TX TY TZ
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [[ $# -lt 1 || $1 == -* ]]; then
  sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
tarnwick=$build/tarnwick
synth=$build/tools/twk_synth
for bin in "$tarnwick" "$synth"; do
  [[ -x $bin ]] || { echo "align_realism: $bin not found (build it first)" >&2; exit 2; }
done
work=${TWK_BENCH_DIR:-$(mktemp -d -t twk-align-realism.XXXXXX)}
mkdir -p "$work"
# Debian's interpreter.
exec /usr/bin/python3 "$here/align_realism.py" --tarnwick "$tarnwick" --synth "$synth" --work "$work" "$@"
