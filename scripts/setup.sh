#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking vorn
# needs. Safe to run more than once; run it as root (or through sudo).
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git
  # fuzzing: clang 19 compiles std::expected with libstdc++ 12 (clang 14 cannot)
  clang-19 libclang-rt-19-dev libfuzzer-19-dev
  # libraries
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsqlite3-dev libboost-dev
  # tests
  libgtest-dev libgmock-dev libcpp-httplib-dev openssl
  openssh-client openssh-server
  # vorn-local runs jobs in bubblewrap sandboxes
  bubblewrap
  bash bash-completion zsh fish tmux procps python3
  # Debian packages (cpack) and their checks
  dpkg-dev file lintian man-db bsdextrautils
  # benchmarks
  hyperfine curl time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
