#!/usr/bin/env bash
# Request costs against a local job service stand-in (bench/service.cpp):
#  1. `vorn status ID` over HTTPS, as a ratio of the wall time of
#     `curl -s -H "Authorization: Bearer T" URL` for the same request
#     (target: at most 0.5). The test CA is trusted the way an installed CA
#     is: in a hashed certificate directory for vorn, inside the system bundle
#     for curl, which reads its bundle at every start.
#  2. `vorn logs ID` on a 50 MB answer: peak memory as a multiple of the body
#     size (target: at most 4) and decoding and printing speed (target: at
#     least 100 MB/s).
#
#   bench/http.sh
set -euo pipefail
cd "$(dirname "$0")/.."

logs_mb=50
source bench/common.sh

# A test CA and a server certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=vorn bench CA" -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -subj "/CN=127.0.0.1" -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null
mkdir "$work/certs"
cp "$work/ca.pem" "$work/certs/"
openssl rehash "$work/certs" 2>/dev/null || c_rehash "$work/certs" >/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" >"$work/bundle.pem"

start_service --cert "$work/server.pem" --key "$work/server.key" --logs-mb 1
https_port=$port
start_service --logs-mb "$logs_mb"
http_port=$port
status_url="https://127.0.0.1:$https_port/api/v1/vorn-jobs/job-1/status"

hyperfine -N --warmup 5 --min-runs 50 --export-csv "$work/status.csv" \
  --command-name vorn \
  "env -u SSL_CERT_FILE SSL_CERT_DIR=$work/certs $vorn --api https://127.0.0.1:$https_port --token T status job-1" \
  --command-name curl \
  "curl -s --cacert $work/bundle.pem -H 'Authorization: Bearer T' $status_url" >/dev/null 2>&1

awk -F, '
  NR == 1 { next }
  { mean[$1] = $2 }
  END {
    ratio = mean["vorn"] / mean["curl"]
    printf "status over HTTPS: vorn %.2f ms, curl %.2f ms, ratio %.2f (target <= 0.50): %s\n",
      mean["vorn"] * 1000, mean["curl"] * 1000, ratio, (ratio <= 0.5 ? "met" : "NOT met")
  }' "$work/status.csv"

# Logs: best of three runs.
body_bytes=$(curl -s "http://127.0.0.1:$http_port/api/v1/vorn-jobs/job-1/logs" | wc -c)
best_seconds=""
peak_kb=0
for _ in 1 2 3; do
  /usr/bin/time -f "%M %e" -o "$work/time.txt" \
    "$vorn" --api "http://127.0.0.1:$http_port" --token T logs job-1 >/dev/null
  read -r kb seconds <"$work/time.txt"
  ((kb > peak_kb)) && peak_kb=$kb
  if [[ -z $best_seconds ]] || awk "BEGIN { exit !($seconds < $best_seconds) }"; then
    best_seconds=$seconds
  fi
done
awk -v bytes="$body_bytes" -v kb="$peak_kb" -v s="$best_seconds" 'BEGIN {
  mb = bytes / 1e6
  memory = kb * 1024 / bytes
  speed = s > 0 ? mb / s : 1e9
  printf "logs of %.1f MB: peak memory %.1f MB = %.2f x body (target <= 4): %s\n",
    mb, kb * 1024 / 1e6, memory, (memory <= 4 ? "met" : "NOT met")
  printf "logs of %.1f MB: %.2f s = %.0f MB/s (target >= 100): %s\n",
    mb, s, speed, (speed >= 100 ? "met" : "NOT met")
}'
