#!/usr/bin/env bash
# Put and get of one large object (default 1 GiB) with the service's S3 client against
# `/usr/bin/aws s3 cp` (Debian's awscli) and against one plain PUT / GET by `curl --aws-sigv4`,
# on the same server in the same run, with the CPU seconds (user + system) and the peak resident
# memory of each. Targets: at least the speed of awscli and of curl; peak RSS flat and under 32 MiB.
#
# Usage: bench/s3_transfer.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]   (defaults: build-bench, 1024, 2)
# Uses the server named by RC_TEST_S3_*; without them it starts testing/rgw/rgw.sh and stops it
# at the end. Scratch files go to $TMPDIR (default /tmp) and are removed. Each round runs the
# six transfers in turn (ours, awscli and curl alternate); the best of the rounds is reported.
# When the server has an HTTPS endpoint too (RC_TEST_S3_TLS_ENDPOINT and RC_TEST_S3_CA_FILE, as
# rgw.sh gives), each round also puts and gets over HTTPS with ours and with curl. Ours runs with
# the service's own transfer options (internal/app/s3_upload_options.h): over plain HTTP each body
# goes under the check S3_UPLOAD_CHECK=auto picks on this machine (aws-chunked, each chunk signed
# by its SHA-256 as it is sent, where the CPU has SHA-256 instructions; else a signed Content-MD5,
# hashed before it is sent), parts of 16 MiB above 128 MiB, while curl is told to send it
# unsigned in one PUT; over HTTPS both send it unsigned, TLS protecting
# it, as a deployment with HTTPS storage does. RC_BENCH_* (see bench/s3_transfer_bench.cpp) change
# our client's options for experiments.
# The machine is shared with the gateway and its cluster (and perhaps with other work), so the
# figures are for comparison within one run, not absolute.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
build=${1:-build-bench}
size_mib=${2:-1024}
rounds=${3:-2}
AWS=/usr/bin/aws

[ -x "$AWS" ] || { echo "s3_transfer.sh: $AWS not found (Debian package awscli)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "s3_transfer.sh: /usr/bin/time not found (Debian package time)" >&2; exit 1; }

if [ ! -x "$build/bench/s3_transfer_bench" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target s3_transfer_bench -j "${RC_JOBS:-2}" >/dev/null
tool=$build/bench/s3_transfer_bench

own_server=0
if [ -z "${RC_TEST_S3_ENDPOINT:-}" ]; then
  eval "$(testing/rgw/rgw.sh start)"
  own_server=1
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/s3_bench.XXXXXX")
cleanup() {
  rm -rf "$scratch"
  if [ "$own_server" = 1 ]; then testing/rgw/rgw.sh stop; fi
}
trap cleanup EXIT

# awscli configured by environment only (no profile files), proxies off like the client.
export AWS_ACCESS_KEY_ID=$RC_TEST_S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$RC_TEST_S3_SECRET_KEY
export AWS_DEFAULT_REGION=dc1 AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
export NO_PROXY='*' no_proxy='*'

bucket="rc-bench-$$-$(date +%s)"
"$tool" mb "$bucket"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$scratch/in"

# Runs a command under /usr/bin/time; prints "seconds peak_rss_kib cpu_seconds".
measure() {
  /usr/bin/time -f '%e %M %U %S' -o "$scratch/time" "$@" >/dev/null
  awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$scratch/time"
}

best() { sort -n | head -n 1; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs; object ${size_mib} MiB; server $RC_TEST_S3_ENDPOINT"
: >"$scratch/results"
steps=("ours put" "aws put" "curl put" "ours get" "aws get" "curl get")
tls=0
if [ -n "${RC_TEST_S3_TLS_ENDPOINT:-}" ] && [ -n "${RC_TEST_S3_CA_FILE:-}" ]; then
  tls=1
  steps+=("ours-tls put" "curl-tls put" "ours-tls get" "curl-tls get")
fi
for round in $(seq 1 "$rounds"); do
  for step in "${steps[@]}"; do
    # shellcheck disable=SC2086
    set -- $step
    rm -f "$scratch/out"
    case "$step" in
      "ours put") r=$(measure "$tool" put "$bucket" ours.bin "$scratch/in") ;;
      "aws put") r=$(measure "$AWS" --endpoint-url "http://$RC_TEST_S3_ENDPOINT" --no-progress s3 cp "$scratch/in" "s3://$bucket/aws.bin") ;;
      "curl put") s3_curl_cmd put curl.bin "$scratch/in"; r=$(measure "${CURL_CMD[@]}") ;;
      "ours get") r=$(measure "$tool" get "$bucket" ours.bin "$scratch/out") ;;
      "aws get") r=$(measure "$AWS" --endpoint-url "http://$RC_TEST_S3_ENDPOINT" --no-progress s3 cp "s3://$bucket/aws.bin" "$scratch/out") ;;
      "curl get") s3_curl_cmd get curl.bin "$scratch/out"; r=$(measure "${CURL_CMD[@]}") ;;
      "ours-tls put") r=$(RC_BENCH_TLS=1 measure "$tool" put "$bucket" ours-tls.bin "$scratch/in") ;;
      "curl-tls put") s3_curl_cmd put curl-tls.bin "$scratch/in" tls; r=$(measure "${CURL_CMD[@]}") ;;
      "ours-tls get") r=$(RC_BENCH_TLS=1 measure "$tool" get "$bucket" ours-tls.bin "$scratch/out") ;;
      "curl-tls get") s3_curl_cmd get curl-tls.bin "$scratch/out" tls; r=$(measure "${CURL_CMD[@]}") ;;
    esac
    if [ "$2" = get ]; then
      cmp -s "$scratch/in" "$scratch/out" || { echo "s3_transfer.sh: $step: downloaded bytes differ" >&2; exit 1; }
    fi
    echo "$r" | awk -v mib="$size_mib" -v what="round $round: $step" \
      '{printf "%s: %.2f s, %.0f MB/s, CPU %.2f s, peak RSS %d KiB\n", what, $1, mib*1048576/$1/1e6, $3, $2}'
    echo "$1 $2 $r" >>"$scratch/results"
  done
done

echo "== summary (best of $rounds; MB/s = 10^6 bytes/s; CPU = user + system seconds of the best round)"
for op in put get; do
  # The fastest round of each client: its seconds, its CPU seconds; and the largest peak RSS.
  row() { awk -v c="$1" -v op="$op" '$1==c && $2==op' "$scratch/results" | sort -k3,3n | head -n 1; }
  rss() { awk -v c="$1" -v op="$op" '$1==c && $2==op {print $4}' "$scratch/results" | sort -n | tail -n 1; }
  awk -v op="$op" -v mib="$size_mib" -v o="$(row ours)" -v a="$(row aws)" -v c="$(row curl)" \
      -v orss="$(rss ours)" -v arss="$(rss aws)" -v crss="$(rss curl)" 'BEGIN {
    split(o, O, " "); split(a, A, " "); split(c, C, " ")
    mb = mib * 1048576 / 1e6
    printf "%s: client %.0f MB/s, aws s3 cp %.0f MB/s, curl %.0f MB/s\n", op, mb / O[3], mb / A[3], mb / C[3]
    printf "%s: ratio to aws %.2f, ratio to curl %.2f (targets >= 1.00)\n", op, A[3] / O[3], C[3] / O[3]
    printf "%s: CPU client %.2f s, aws %.2f s, curl %.2f s\n", op, O[5], A[5], C[5]
    printf "%s: peak RSS client %d KiB (target < 32768), aws %d KiB, curl %d KiB\n", op, orss, arss, crss
  }'
  [ "$tls" = 1 ] || continue
  awk -v op="$op" -v mib="$size_mib" -v o="$(row ours-tls)" -v c="$(row curl-tls)" 'BEGIN {
    split(o, O, " "); split(c, C, " ")
    mb = mib * 1048576 / 1e6
    printf "%s over HTTPS: client %.0f MB/s, curl %.0f MB/s, ratio to curl %.2f (target >= 1.00); CPU client %.2f s, curl %.2f s\n",
      op, mb / O[3], mb / C[3], C[3] / O[3], O[5], C[5]
  }'
done
"$tool" rm "$bucket" ours.bin
"$tool" rm "$bucket" aws.bin
"$tool" rm "$bucket" curl.bin
if [ "$tls" = 1 ]; then
  "$tool" rm "$bucket" ours-tls.bin
  "$tool" rm "$bucket" curl-tls.bin
fi
"$tool" rb "$bucket"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
