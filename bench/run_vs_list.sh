#!/usr/bin/env bash
# `vorn run -e true` against `vorn list` on one vorn-local: a short job,
# created and awaited (vorn fetches its status every 500 ms until it has
# ended), against the cheapest request there is. Measured with hyperfine,
# one run after another, median wall time of each and the ratio run/list.
# Target, reported and not asserted: at most 2.
#
#   bench/run_vs_list.sh [RUNS]     (default 30)
#   VORN_LOCAL_ARGS="..."  more options for vorn-local serve
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-30}
source bench/local_service.sh

start_local
echo "vorn-local ${VORN_LOCAL_ARGS:-}(port $port)"

hyperfine -N --style basic --warmup 3 --runs "$runs" --export-json "$work/times.json" \
  --command-name "vorn run -e true" "$vorn run -e true" \
  --command-name "vorn list" "$vorn list"

python3 - "$work/times.json" <<'PY'
import json, sys

results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
run = results["vorn run -e true"]["median"] * 1000
listing = results["vorn list"]["median"] * 1000
print(f"median wall: vorn run -e true {run:.1f} ms, vorn list {listing:.1f} ms")
print(f"ratio run/list: {run / listing:.2f} (target <= 2: {'met' if run <= 2 * listing else 'NOT met'})")
PY
