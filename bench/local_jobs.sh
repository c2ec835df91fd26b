#!/usr/bin/env bash
# 100 short jobs (`true`) submitted and awaited one after another through
# `vorn run` against vorn-local. Prints the median wall time per job as the
# client sees it (its wait loop pauses 500 ms between status fetches), and
# the service's own time per job: from accepting the create request to
# recording the job's end, as each job's record reports it (service_ms).
# The reference, run in the same invocation, is starting `/bin/sh -c true`
# directly, which every job has to do too. The same jobs run on the host
# (--no-sandbox) and in the sandbox (as root), side by side.
#
#   bench/local_jobs.sh [jobs]    (default 100)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${1:-100}
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vorn vorn_http vorn-local >/dev/null
vorn=$(realpath build/release/cmd/vorn/vorn)
service=$(realpath build/release/cmd/vorn-local/vorn-local)

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Runs $jobs jobs `vorn run <flags> true` against a fresh service started
# with the given options; leaves the client's times in $work/<name>.client
# and the jobs' records in $work/<name>.json.
measure() {
  local name=$1 flags=$2
  shift 2
  mkdir -m 700 "$work/$name"
  # The service keeps its own token in the state folder, whatever the
  # caller's environment holds.
  env -u VORN_LOCAL_TOKEN "$service" serve --port 0 --no-ssh --state "$work/$name/state" "$@" \
    >"$work/$name/service.out" 2>&1 </dev/null &
  pid=$!
  for _ in $(seq 200); do
    grep -q 'export VORN_TOKEN' "$work/$name/service.out" 2>/dev/null && break
    sleep 0.05
  done
  grep '^Sandbox:' "$work/$name/service.out" | sed "s/^/$name: /"
  local url
  url=$(sed -nE 's/.*serves the job API on (http[^ ]+).*/\1/p' "$work/$name/service.out")
  export VORN_API_URL=$url
  VORN_TOKEN=$(cat "$work/$name/state/token")
  export VORN_TOKEN
  for _ in $(seq "$jobs"); do
    local start end
    start=$(date +%s%N)
    # shellcheck disable=SC2086
    "$vorn" run $flags true >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000)) >>"$work/$name.client"
  done
  curl -s -H "Authorization: Bearer $VORN_TOKEN" "$url/api/v1/vorn-jobs?limit=$jobs" \
    >"$work/$name.json"
  kill "$pid" && wait "$pid" 2>/dev/null || true
  pid=
}

# Side by side: jobs on the host, then in the sandbox, ephemeral (a fresh
# layer each) and in one workspace (its root stays mounted between jobs).
measure plain "-e" --no-sandbox
measure sandbox "-e"
measure workspace "-w bench"

python3 - "$work" "$jobs" <<'PY'
import json, statistics, subprocess, sys, time

work, expected = sys.argv[1], int(sys.argv[2])

def service_ms(name):
    jobs = json.load(open(f"{work}/{name}.json"))["jobs"]
    times = [job["service_ms"] for job in jobs if job.get("status") == "completed"]
    if len(times) != expected:
        sys.exit(f"{name}: only {len(times)} of {expected} jobs completed")
    return times

reference_ms = []
for _ in range(expected):
    start = time.perf_counter()
    subprocess.run(["/bin/sh", "-c", "true"], check=True)
    reference_ms.append((time.perf_counter() - start) * 1000)
median_reference = statistics.median(reference_ms)
print(f"reference /bin/sh -c true: median {median_reference:.2f} ms")

medians = {}
for name, what in [("plain", "on the host (--no-sandbox), -e"),
                   ("sandbox", "sandboxed, -e (a fresh layer per job)"),
                   ("workspace", "sandboxed, -w bench (its root kept mounted)")]:
    times = service_ms(name)
    client = [int(line) / 1000 for line in open(f"{work}/{name}.client")]
    medians[name] = statistics.median(times)
    print(f"{what}: service time per job (accepted -> completed) median {medians[name]:.2f} ms, "
          f"p90 {sorted(times)[int(expected * 0.9) - 1]:.2f} ms; "
          f"ratio to reference {medians[name] / median_reference:.2f}; "
          f"client wall time median {statistics.median(client):.1f} ms")

overhead = medians["plain"] - median_reference
print(f"service overhead per job on the host: {overhead:.2f} ms (target < 20 ms): "
      f"{'met' if overhead < 20 else 'NOT met'}")
for name in ("sandbox", "workspace"):
    extra = medians[name] - medians["plain"]
    print(f"the sandbox adds per job ({name}): {extra:.2f} ms median "
          f"(ratio {medians[name] / medians['plain']:.2f}; target <= 15 ms): "
          f"{'met' if extra <= 15 else 'NOT met'}")
PY
