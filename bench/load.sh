#!/usr/bin/env bash
# Many clients at once against one vorn-local (bench/load.cpp, one thread,
# event-driven): each client keeps one connection, creates a job running
# SCRIPT, fetches its status every 500 ms on that connection until the job
# has ended, then reads its logs. Client starts are spread over 1 s. Prints
# the clients, the failures (an answer other than 2xx, a connection error or
# timeout, a job ended in error), the status requests' p50/p99/max latency
# and the total wall time.
#
# The service runs with --max-running 1024 (or CLIENTS when larger), so every
# job runs at once and the figures measure the HTTP side, not the queue.
# Target, reported and not asserted: 1000 clients, 0 failures, status p99 at
# most 20 ms on a 2-core machine.
#
#   bench/load.sh [CLIENTS] [SCRIPT]     (default 1000 "sleep 2")
#   VORN_LOCAL_ARGS="..."  more options for vorn-local serve
#   LOAD_ARGS="..."        more options for the load generator, e.g.
#                          "--ramp-ms 0 --poll-ms 250 --timeout-ms 10000"
set -euo pipefail
cd "$(dirname "$0")/.."

clients=${1:-1000}
script=${2:-sleep 2}
bench_targets=(vorn_bench_load)
source bench/local_service.sh

max_running=$((clients > 1024 ? clients : 1024))
start_local --max-running "$max_running"
echo "vorn-local --max-running $max_running ${VORN_LOCAL_ARGS:-}(port $port)"

read -r -a load_args <<<"${LOAD_ARGS:-}"
status=0
"$bench_bin/vorn_bench_load" --port "$port" --token "$token" --clients "$clients" \
  --script "$script" ${load_args[@]+"${load_args[@]}"} || status=$?
exit "$status"
