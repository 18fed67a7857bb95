#!/usr/bin/env bash
# Runs `tarnwick align` over a seeded random family of synthetic captures
# and judges every placement against the generator's truth; prints one line
# per case and a summary against the alignment's targets, and exits
# non-zero when one is missed. Run by hand, never in CI (CI runs a fixed
# handful of these cases, tests/pipeline/align_family):
#   bench/align_family.sh BUILD_DIR [--seeds A..B] [--cases N] [--jobs J]
#                         [--threads T] [--compare-threads T] [--case WORDS]... [--keep]
# BUILD_DIR gives tarnwick and, when it has one, tools/twk_synth (else this
# tree's build/tools/twk_synth). Each case is drawn from (seed, index) only,
# so a seed names the same cases on every run; a case line's words, given
# to --case, run that case alone. Defaults: seeds 1..3, 30 cases each,
# 3 cases at once, one thread per align.
# Files go to $TWK_BENCH_DIR (default: a fresh temporary folder), one folder
# per case with its logs and JSON, kept for inspection (the clouds and
# videos are deleted unless --keep).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
if [[ $# -lt 1 || $1 == -* ]]; then
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
tarnwick=$build/tarnwick
synth=$build/tools/twk_synth
[[ -x $synth ]] || synth=$root/build/tools/twk_synth
for bin in "$tarnwick" "$synth"; do
  [[ -x $bin ]] || { echo "align_family: $bin not found (build it first)" >&2; exit 2; }
done
work=${TWK_BENCH_DIR:-$(mktemp -d -t twk-align-family.XXXXXX)}
mkdir -p "$work"

args=("$@")
has() { local w; for w in "${args[@]}"; do [[ $w == "$1" ]] && return 0; done; return 1; }
has --seeds || args+=(--seeds 1..3)
# Debian's interpreter: numpy is installed for it.
exec /usr/bin/python3 "$here/align_family.py" --tarnwick "$tarnwick" --synth "$synth" --work "$work" "${args[@]}"
