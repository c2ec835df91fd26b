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
source bench/common.sh

start_service --polls "$polls"
url="http://127.0.0.1:$port"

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
