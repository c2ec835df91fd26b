# Shared by the benches that measure vorn-local itself; sourced, not run.
# Set bench_targets (extra build targets) before sourcing. Builds the release
# preset's vorn, its HTTP module, vorn-local and those targets, raises the
# open file limit to the hard limit (the service started here inherits it),
# and gives:
#   $vorn, $vorn_local  the built programs
#   $bench_bin          the folder of the bench helpers (build/release/bench)
#   $work               a temporary folder, removed on exit
#   $token              the service's token (also exported as VORN_TOKEN)
#   start_local ARGS    starts `vorn-local serve --port 0 --no-ssh` on a fresh
#                       state folder with ARGS, then the words of
#                       $VORN_LOCAL_ARGS (so a run can add service options,
#                       e.g. VORN_LOCAL_ARGS="--idle-timeout-ms 2000");
#                       waits up to $VORN_LOCAL_START_S seconds (30) for its
#                       first line, sets $port and $url and exports
#                       VORN_API_URL; exits with a message when it does not
#                       come up
#   track PID           stops PID on exit (every service started is tracked)
#   time_runs OUT RUNS TIMEOUT_S COMMAND...
#                       runs COMMAND RUNS times, one after another, and
#                       writes each wall time in ms to OUT, one a line, or
#                       "failed" for a run that exited non-zero or took longer
#                       than TIMEOUT_S

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" \
  --target vorn vorn_http vorn-local ${bench_targets[@]+"${bench_targets[@]}"} >/dev/null
vorn=$(realpath build/release/cmd/vorn/vorn)
vorn_local=$(realpath build/release/cmd/vorn-local/vorn-local)
bench_bin=$(realpath build/release/bench)

ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
tracked=()
cleanup() {
  local pid
  for pid in ${tracked[@]+"${tracked[@]}"}; do kill "$pid" 2>/dev/null || true; done
  # A stopping service ends its jobs first; give it a few seconds.
  for _ in $(seq 50); do
    local alive=
    for pid in ${tracked[@]+"${tracked[@]}"}; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [[ -z $alive ]] && break
    sleep 0.1
  done
  for pid in ${tracked[@]+"${tracked[@]}"}; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

track() { tracked+=("$1"); }

token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
export VORN_TOKEN=$token

# Runs in this shell (not in a command substitution) so that cleanup knows
# the service.
start_local() {
  local out=$work/vorn-local.$RANDOM
  local -a extra=()
  read -r -a extra <<<"${VORN_LOCAL_ARGS:-}"
  VORN_LOCAL_TOKEN=$token "$vorn_local" serve --port 0 --no-ssh --state "$work/state.$RANDOM" \
    "$@" ${extra[@]+"${extra[@]}"} >"$out" 2>&1 </dev/null &
  local pid=$!
  track "$pid"
  local deadline=$((SECONDS + ${VORN_LOCAL_START_S:-30}))
  until grep -q 'serves the job API on http://' "$out" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "vorn-local exited before serving; its output:" >&2
      cat "$out" >&2
      exit 1
    fi
    if ((SECONDS >= deadline)); then
      echo "vorn-local did not say it serves within ${VORN_LOCAL_START_S:-30} s; its output:" >&2
      cat "$out" >&2
      exit 1
    fi
    sleep 0.05
  done
  url=$(sed -nE '1s/.*serves the job API on (http[^ ]+).*/\1/p' "$out")
  port=${url##*:}
  if [[ -z $url || ! $port =~ ^[0-9]+$ ]]; then
    echo "vorn-local's first line names no port:" >&2
    cat "$out" >&2
    exit 1
  fi
  export VORN_API_URL=$url
}

time_runs() {
  python3 - "$@" <<'PY'
import subprocess, sys, time

out, runs, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
command = sys.argv[4:]
with open(out, "w") as results:
    for _ in range(runs):
        start = time.perf_counter()
        try:
            done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  timeout=timeout)
            failed = done.returncode != 0
            if failed:
                sys.stderr.write(f"{' '.join(command)}: exit {done.returncode}: "
                                 f"{done.stderr.decode(errors='replace').strip()[:300]}\n")
        except subprocess.TimeoutExpired:
            failed = True
            sys.stderr.write(f"{' '.join(command)}: no end within {timeout:g} s\n")
        elapsed = (time.perf_counter() - start) * 1000
        results.write("failed\n" if failed else f"{elapsed:.3f}\n")
PY
}
