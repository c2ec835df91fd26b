#!/usr/bin/env bash
# Upload of a 1 GiB file to a local job service stand-in (bench/service.cpp):
# wall time of `vorn run --wait=false -f FILE true` (upload, then the job)
# as a ratio of `curl -s -F file=@FILE URL` (target: at most 1.1), and the
# peak memory of both (target for vorn: under 64 MiB).
#
#   bench/upload.sh [size-in-MiB]    (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${1:-1024}
source bench/common.sh

start_service
url="http://127.0.0.1:$port"

# Real bytes, so that neither side can skip reading them.
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/data.bin"

measure() {  # name, command...: best wall time and peak memory of 3 runs
  local name=$1
  shift
  local best="" peak=0
  for _ in 1 2 3; do
    if ! /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr"; then
      echo "$name failed:" >&2
      cat "$work/stderr" >&2
      exit 1
    fi
    read -r seconds kb <"$work/time"
    ((kb > peak)) && peak=$kb
    if [[ -z $best ]] || awk "BEGIN { exit !($seconds < $best) }"; then best=$seconds; fi
  done
  echo "$name $best $peak" >>"$work/results"
}

measure vorn "$vorn" --api "$url" --token T run --wait=false -e -f "$work/data.bin" true
measure curl curl -s -F "file=@$work/data.bin" "$url/api/v1/vorn-files"

awk -v mib="$size_mib" '
  { seconds[$1] = $2; kb[$1] = $3 }
  END {
    ratio = seconds["vorn"] / seconds["curl"]
    printf "upload of %d MiB: vorn %.2f s, curl %.2f s, ratio %.2f (target <= 1.10): %s\n",
      mib, seconds["vorn"], seconds["curl"], ratio, (ratio <= 1.1 ? "met" : "NOT met")
    printf "peak memory: vorn %.1f MiB (target < 64): %s; curl %.1f MiB\n",
      kb["vorn"] / 1024, (kb["vorn"] < 64 * 1024 ? "met" : "NOT met"), kb["curl"] / 1024
  }' "$work/results"
