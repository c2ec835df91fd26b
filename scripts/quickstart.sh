#!/usr/bin/env bash
# Sets up the machine, builds vorn and vorn-local, starts vorn-local in the
# background and runs real jobs on this machine through vorn.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

vorn=build/release/cmd/vorn/vorn
service=build/release/cmd/vorn-local/vorn-local
state="${VORN_LOCAL_STATE:-$HOME/.local/share/vorn-local}"
port="${VORN_LOCAL_PORT:-8377}"
log="$state.log"
mkdir -p "$(dirname "$state")"

export VORN_API_URL="http://127.0.0.1:$port"
# A service already listening there (a second run of this script) is reused.
if ! curl -s -o /dev/null "$VORN_API_URL/api/v1/vorn-jobs"; then
  nohup "$service" serve --port "$port" --state "$state" >"$log" 2>&1 &
  echo "vorn-local started in the background (pid $!, log $log)"
  for _ in $(seq 100); do
    curl -s -o /dev/null "$VORN_API_URL/api/v1/vorn-jobs" && break
    sleep 0.1
  done
fi
cat "$log" 2>/dev/null || true
# The service takes VORN_LOCAL_TOKEN when it is set; else it keeps its own
# token in the state folder.
VORN_TOKEN="${VORN_LOCAL_TOKEN:-$(cat "$state/token")}"
export VORN_TOKEN

echo
echo "\$ vorn run -w demo \"uname -a && echo hello from demo > /etc/greeting\""
"$vorn" run -w demo "uname -a && echo hello from demo > /etc/greeting"
echo
echo "\$ vorn run -w demo \"cat /etc/greeting\"    # the workspace kept the file"
"$vorn" run -w demo "cat /etc/greeting"
echo
echo "\$ cat /etc/greeting    # on the host itself"
cat /etc/greeting 2>&1 || true
echo
echo "\$ vorn list"
"$vorn" list
echo
echo "vorn-local keeps running; stop it with: $service stop --state \"$state\""
