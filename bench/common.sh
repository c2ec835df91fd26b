# Shared by the request benchmarks; sourced, not run. Builds the release
# preset's vorn, its HTTP module and the service stand-in, and gives:
#   $vorn, $service  the built programs
#   $work            a temporary folder, removed on exit
#   start_service    starts the stand-in with its arguments and sets $port;
#                    every service started is stopped on exit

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

# Runs in this shell (not in a command substitution) so that cleanup knows
# the service.
start_service() {
  local out=$work/service.$RANDOM
  "$service" "$@" >"$out" 2>/dev/null </dev/null &
  pids+=($!)
  for _ in $(seq 200); do
    [[ -s $out ]] && break
    sleep 0.05
  done
  port=$(head -n1 "$out")
}
