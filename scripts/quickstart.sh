#!/usr/bin/env bash
# Sets up the machine, builds vorn and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
build/release/cmd/vorn/vorn --help
