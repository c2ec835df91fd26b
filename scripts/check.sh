#!/usr/bin/env bash
# Sets up the machine, builds vorn and runs every test: once as an optimised
# build with warnings as errors, once with AddressSanitizer and
# UndefinedBehaviorSanitizer; then builds the Debian packages from the first
# build and checks them; then builds the fuzz targets with clang and runs
# each over its seed corpus and for a short while on inputs of its own.
# Prints how long each stage took. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
stage() {
  local name=$1
  shift
  local begin=$SECONDS
  echo "=== ${name}"
  "$@"
  echo "=== ${name}: $((SECONDS - begin)) s"
}

stage "setup" bash scripts/setup.sh

jobs=$(nproc)
for preset in ci asan; do
  stage "${preset}: configure and build" \
    bash -c "cmake --preset '${preset}' >/dev/null && cmake --build --preset '${preset}' -j '${jobs}'"
  stage "${preset}: test" ctest --preset "${preset}" -j "${jobs}" --label-exclude package
done

stage "package: build and check the Debian packages" \
  ctest --preset ci --label-regex package

stage "fuzz: configure and build" \
  bash -c "cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j '${jobs}'"
# About 10 s per target: the seeds, then inputs of the fuzzer's own.
stage "fuzz: run" env FUZZ_PARALLEL="${jobs}" bash bench/fuzz.sh 10

echo "=== all stages: $((SECONDS - started)) s"
