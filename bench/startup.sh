#!/usr/bin/env bash
# Start-up cost of commands that send nothing, as a ratio of the wall time of
# a hello-world built with the same compiler and flags, measured side by side
# with hyperfine. Target: every ratio at most 1.5.
#
#   bench/startup.sh [path/to/vorn]    (default: the release build)
set -euo pipefail
cd "$(dirname "$0")/.."

vorn=${1:-build/release/cmd/vorn/vorn}
if [[ -z ${1:-} ]]; then
  # Always measure the current sources.
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target vorn >/dev/null
fi
vorn=$(realpath "$vorn")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/hello.cpp" <<'CPP'
#include <iostream>
int main() { std::cout << "hello, world\n"; }
CPP
# The flags of the release build.
g++ -std=c++23 -O3 -DNDEBUG -o "$work/hello" "$work/hello.cpp"

if ! "$vorn" __complete "" >/dev/null 2>&1; then
  echo "$vorn cannot answer completion requests: rebuild it" >&2
  exit 1
fi
declare -a names=("help" "cron-help" "arg-error" "unknown-command" "completion")
declare -a commands=(
  "$vorn --help"
  "$vorn cron --help"
  "$vorn logs"
  "$vorn foo"
  "$vorn __complete run --"
)

args=(--warmup 20 --min-runs 200 -N --export-csv "$work/times.csv" --command-name hello "$work/hello")
for i in "${!commands[@]}"; do
  args+=(--command-name "${names[$i]}" "${commands[$i]}")
done
# -N runs without a shell; error commands exit 1, which hyperfine must accept.
hyperfine -i "${args[@]}" >/dev/null 2>&1

awk -F, '
  NR == 1 { next }
  $1 == "hello" { base = $2; next }
  { name[++n] = $1; mean[n] = $2 }
  END {
    printf "%-18s %10s %8s\n", "command", "mean ms", "ratio"
    printf "%-18s %10.3f %8s\n", "hello (reference)", base * 1000, "1.00"
    worst = 0
    for (i = 1; i <= n; i++) {
      ratio = mean[i] / base
      if (ratio > worst) worst = ratio
      printf "%-18s %10.3f %8.2f\n", name[i], mean[i] * 1000, ratio
    }
    printf "worst ratio %.2f (target <= 1.50): %s\n", worst, worst <= 1.5 ? "met" : "NOT met"
  }' "$work/times.csv"
