# Sourced by the benchmark scripts.
# measure COMMAND...: runs the command with its output discarded and prints
# "SECONDS KIB" (wall time and peak resident memory); a failed run ends the
# script with the command and what time logged.
measure() {
  local log
  log=$(mktemp)
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; cat "$log" >&2; exit 1; }
  tail -1 "$log"
  rm -f "$log"
}
