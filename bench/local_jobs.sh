#!/usr/bin/env bash
# 100 short jobs (`true`) submitted and awaited one after another through
# `vorn run` against vorn-local. Prints the median wall time per job as the
# client sees it (its wait loop pauses 500 ms between status fetches), and
# the service's own time per job: from accepting the create request to
# recording the job's end, as each job's record reports it (service_ms).
# The reference, run in the same invocation, is starting `/bin/sh -c true`
# directly, which every job has to do too.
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

# The service keeps its own token in the state folder, whatever the caller's
# environment holds.
env -u VORN_LOCAL_TOKEN "$service" serve --port 0 --no-ssh --state "$work/state" >"$work/service.out" 2>&1 </dev/null &
pid=$!
for _ in $(seq 200); do
  grep -q 'serves the job API' "$work/service.out" 2>/dev/null && break
  sleep 0.05
done
url=$(sed -nE 's/.*serves the job API on (http[^ ]+).*/\1/p' "$work/service.out")
export VORN_API_URL=$url VORN_TOKEN
VORN_TOKEN=$(cat "$work/state/token")

for _ in $(seq "$jobs"); do
  start=$(date +%s%N)
  "$vorn" run -e true >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000)) >>"$work/client_us"
done

curl -s -H "Authorization: Bearer $VORN_TOKEN" "$url/api/v1/vorn-jobs?limit=$jobs" >"$work/jobs.json"

python3 - "$work/client_us" "$work/jobs.json" "$jobs" <<'PY'
import json, statistics, subprocess, sys, time

client_ms = [int(line) / 1000 for line in open(sys.argv[1])]
jobs = json.load(open(sys.argv[2]))["jobs"]
expected = int(sys.argv[3])
service_ms = [job["service_ms"] for job in jobs if job.get("status") == "completed"]
if len(service_ms) != expected:
    sys.exit(f"only {len(service_ms)} of {expected} jobs completed")

reference_ms = []
for _ in range(expected):
    start = time.perf_counter()
    subprocess.run(["/bin/sh", "-c", "true"], check=True)
    reference_ms.append((time.perf_counter() - start) * 1000)

median_service = statistics.median(service_ms)
median_reference = statistics.median(reference_ms)
overhead = median_service - median_reference
print(f"{expected} jobs through vorn run: median {statistics.median(client_ms):.1f} ms per job "
      f"(client wall time, including its 500 ms poll pause)")
print(f"service time per job (accepted -> completed): median {median_service:.2f} ms, "
      f"p90 {sorted(service_ms)[int(expected * 0.9) - 1]:.2f} ms")
print(f"reference /bin/sh -c true: median {median_reference:.2f} ms; "
      f"ratio service/reference {median_service / median_reference:.2f}")
print(f"service overhead per job: {overhead:.2f} ms (target < 20 ms): "
      f"{'met' if overhead < 20 else 'NOT met'}")
PY
