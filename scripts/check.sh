#!/usr/bin/env bash
# Sets up the machine, builds vorn and runs every test: once as an optimised
# build with warnings as errors, once with AddressSanitizer and
# UndefinedBehaviorSanitizer; then builds the Debian packages from the first
# build and checks them. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
for preset in ci asan; do
  echo "=== ${preset}: configure and build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "=== ${preset}: test"
  ctest --preset "${preset}" -j "${jobs}" --label-exclude package
done

echo "=== package: build and check the Debian packages"
start=${SECONDS}
ctest --preset ci --label-regex package
echo "=== package: $((SECONDS - start)) s"
