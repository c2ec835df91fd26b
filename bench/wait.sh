#!/usr/bin/env bash
# A wait of many polls: `vorn run -e true` against a local job service
# stand-in (bench/service.cpp) whose job stays "pending" for N status
# fetches. Prints how many TCP connections the whole command used (target:
# one) and the client's CPU time per poll (most of the wall time is the fixed
# 500 ms pause).
#
#   bench/wait.sh [polls]    (default 200, about 100 s)
set -euo pipefail
cd "$(dirname "$0")/.."

polls=${1:-200}
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vorn vorn_http vorn_bench_service >/dev/null
vorn=$(realpath build/release/cmd/vorn/vorn)
service=$(realpath build/release/bench/vorn_bench_service)

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$service" --polls "$polls" >"$work/port" 2>/dev/null </dev/null &
pids+=($!)
for _ in $(seq 200); do [[ -s $work/port ]] && break; sleep 0.05; done
url="http://127.0.0.1:$(head -n1 "$work/port")"

/usr/bin/time -f "%e %U %S" -o "$work/time" \
  "$vorn" --api "$url" --token T run -e true >/dev/null
read -r wall user system <"$work/time"
stats=$(curl -s "$url/stats")
fetches=$(sed -E 's/.*"polls":([0-9]+).*/\1/' <<<"$stats")
connections=$(sed -E 's/.*"connections":([0-9]+).*/\1/' <<<"$stats")

awk -v wall="$wall" -v user="$user" -v sys="$system" -v fetches="$fetches" \
  -v connections="$connections" 'BEGIN {
  printf "wait of %d status fetches: %.1f s wall, %d connection(s) (target 1): %s\n",
    fetches, wall, connections, (connections == 1 ? "met" : "NOT met")
  printf "client CPU time: %.3f s in all, %.3f ms per poll (%.4f of each 500 ms pause)\n",
    user + sys, (user + sys) * 1000 / fetches, (user + sys) / fetches / 0.5
}'
