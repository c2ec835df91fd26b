#!/usr/bin/env bash
# `vorn list` while vorn-local holds many connections that ask nothing of it:
# IDLE connections that send nothing and SLOW ones that send one byte of a
# request header every 2 s and never finish it (bench/pressure.cpp), spread
# over the source addresses 127.0.0.2, 127.0.0.3, ... (1000 a address), each
# opened again whenever the service closes it, so the pressure stays at its
# level. The reference, in the same invocation and against the same service,
# is the same number of `vorn list` runs without the pressure. Prints p50,
# p99 and max wall time of a fresh `vorn list` with and without the pressure,
# and their ratios. Target, reported and not asserted: p99 under pressure at
# most 50 ms.
#
#   bench/idle.sh [RUNS] [IDLE] [SLOW]     (default 40 10000 1000)
#   VORN_LOCAL_ARGS="..."  more options for vorn-local serve, e.g.
#                          "--header-timeout-ms 10000 --idle-timeout-ms 5000"
#   PRESSURE_ARGS="..."    more options for the pressure, e.g. "--byte-ms 5000"
#   LIST_TIMEOUT_S=N       a `vorn list` taking longer counts as failed (30)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-40}
idle=${2:-10000}
slow=${3:-1000}
list_timeout=${LIST_TIMEOUT_S:-30}
bench_targets=(vorn_bench_pressure)
source bench/local_service.sh

start_local
echo "vorn-local ${VORN_LOCAL_ARGS:-}(port $port), open file limit $(ulimit -n)"

# A few ended jobs, so that the list has something to say.
for i in $(seq 10); do
  "$vorn" run -e "echo job $i" >/dev/null
done

"$vorn" list >/dev/null
time_runs "$work/quiet_ms" "$runs" "$list_timeout" "$vorn" list

read -r -a pressure_args <<<"${PRESSURE_ARGS:-}"
"$bench_bin/vorn_bench_pressure" --port "$port" --idle "$idle" --slow "$slow" \
  ${pressure_args[@]+"${pressure_args[@]}"} >"$work/pressure.out" 2>&1 </dev/null &
pressure=$!
track "$pressure"
deadline=$((SECONDS + ${PRESSURE_READY_S:-120}))
until grep -q '^ready' "$work/pressure.out"; do
  if ! kill -0 "$pressure" 2>/dev/null; then
    echo "the pressure helper ended:" >&2
    cat "$work/pressure.out" >&2
    exit 1
  fi
  if ((SECONDS >= deadline)); then
    echo "pressure not fully held after ${PRESSURE_READY_S:-120} s; measuring anyway" >&2
    break
  fi
  sleep 0.2
done
echo "before: $(grep '^held' "$work/pressure.out" | tail -n1)"
time_runs "$work/pressure_ms" "$runs" "$list_timeout" "$vorn" list
echo "after:  $(grep '^held' "$work/pressure.out" | tail -n1)"
kill "$pressure"
wait "$pressure" || true
grep '^final' "$work/pressure.out" || true

python3 - "$work/quiet_ms" "$work/pressure_ms" "$runs" "$idle" "$slow" <<'PY'
import math, sys

def load(path):
    lines = [line.strip() for line in open(path)]
    return sorted(float(v) for v in lines if v != "failed"), lines.count("failed")

def q(values, p):
    if not values:
        return float("nan")  # every run failed
    return values[min(len(values), max(1, math.ceil(p * len(values)))) - 1]

quiet, quiet_failed = load(sys.argv[1])
loaded, loaded_failed = load(sys.argv[2])
runs, idle, slow = sys.argv[3:6]
for name, values, failed in (("without pressure", quiet, quiet_failed),
                             (f"with {idle} idle + {slow} slow connections", loaded, loaded_failed)):
    print(f"vorn list x{runs} {name}: p50 {q(values, .5):.1f} ms, p99 {q(values, .99):.1f} ms, "
          f"max {q(values, 1):.1f} ms, failed {failed}")
print(f"ratio with/without pressure: p50 {q(loaded, .5) / q(quiet, .5):.2f}, "
      f"p99 {q(loaded, .99) / q(quiet, .99):.2f}")
met = loaded_failed == 0 and q(loaded, .99) <= 50
print(f"target (p99 with pressure <= 50 ms, no failed run): {'met' if met else 'NOT met'}")
PY
