#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz preset for a while and prints, per
# target, the inputs it ran and what it found (crashes, broken properties,
# leaks, time-outs, memory blow-ups; each kept as a file to replay).
#
#   bench/fuzz.sh [seconds per target]     (default 60)
#
# FUZZ_PARALLEL=2 runs two targets at a time; FUZZ_TARGETS="a b" picks
# targets. Seeds come from tests/fuzz/corpus/<target>; what a run adds to the
# corpus and what it finds stay under build/fuzz/runs/<target>. Exits
# non-zero when anything was found. Build first:
#   cmake --preset fuzz && cmake --build --preset fuzz
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
parallel=${FUZZ_PARALLEL:-1}
bin=build/fuzz/tests/fuzz
runs=build/fuzz/runs
targets=${FUZZ_TARGETS:-$(cd tests/fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|_fuzz\.cpp$||')}

run_target() {
  local target=$1
  local dir="$runs/$target"
  mkdir -p "$dir/corpus" "$dir/found"
  # The first folder gets what the run adds; the seeds are read only.
  # A generous time-out: on a shared machine a process may be paused for a
  # minute, and that is no finding.
  "$bin/fuzz_$target" -max_total_time="$seconds" -timeout=120 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/found/" \
    "$dir/corpus" "tests/fuzz/corpus/$target" >"$dir/log" 2>&1 || true
}

for target in $targets; do
  if [[ ! -x "$bin/fuzz_$target" ]]; then
    echo "fuzz: $bin/fuzz_$target is not built" >&2
    exit 2
  fi
  rm -rf "$runs/$target/found"
done

for target in $targets; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  run_target "$target" &
done
wait

printf '%-20s %14s %9s %10s %8s %6s\n' target executions seconds 'execs/s' corpus found
status=0
for target in $targets; do
  dir="$runs/$target"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$dir/log" | tail -1)
  # Slow inputs (slow-unit-*) are reported in the log but are no finding.
  found=$(find "$dir/found" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l)
  corpus=$(find "$dir/corpus" "tests/fuzz/corpus/$target" -type f | wc -l)
  rate=-
  if [[ -n "$executions" && -n "$took" && "$took" -gt 0 ]]; then rate=$((executions / took)); fi
  printf '%-20s %14s %9s %10s %8s %6s\n' "$target" "${executions:-?}" "${took:-?}" "$rate" \
    "$corpus" "$found"
  if ((found > 0)) || [[ -z "$executions" ]]; then
    status=1
    echo "  see $dir/log and $dir/found/" >&2
  fi
done
exit "$status"
