# shellcheck shell=bash
# Shared helpers of the benchmark scripts (sourced, not run). The caller sets `set -euo pipefail`,
# changes to the repository root and calls bench_init first.
#
#   bench_init NAME          scratch directory $work (kept on failure or with RC_BENCH_KEEP=1) and
#                            a clean-up on exit that stops everything started through this file
#   bench_build TARGET...    Release tree $build (RC_BENCH_BUILD, default build-bench), RC_JOBS jobs
#   bench_s3                 the S3 server of RC_TEST_S3_* or one started here; awscli environment,
#                            s3 (awscli), s3_curl / s3_curl_cmd (curl --aws-sigv4) and a fresh
#                            bucket $bucket
#   bench_standin CONFIG [NAME]
#                            the platform stand-in on a free port; sets $grpc and $standin_state
#   bench_converter NAME MAX [VAR=VALUE...]
#                            starts record_converter in a session of its own against $grpc and
#                            $bucket; sets $converter_pid and records it for the clean-up
#   timed_cmd FILE CMD...    runs CMD under GNU time; appends "wall user sys peak_rss_kib" to FILE
#   proc_cpu PID             "own_user+sys reaped_children_user+sys" CPU seconds of a live process

hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
elapsed() { calc "$2 - $1"; }
free_port() { python3 "$(dirname "${BASH_SOURCE[0]}")/../testing/free_port.py"; }
# Busy and total CPU ticks of the whole machine, to tell how loaded a step kept it.
ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8 }' /proc/stat; }
busy() {  # $1, $2 = ticks before and after; prints the share of all CPUs that was busy
  set -- $1 $2
  calc "100 * ($3 - $1) / ($4 - $2 + 0.000001)"
}
# CPU seconds used so far by the storage server's daemons (radosgw, ceph-osd, ceph-mon): those of
# the gateway named by RC_TEST_S3_LOG_DIR (rgw.sh's) when set, so that other gateways on the
# machine do not count; else every such daemon.
storage_cpu() {
  local hz pids
  hz=$(getconf CLK_TCK)
  if [ -n "${RC_TEST_S3_LOG_DIR:-}" ]; then
    pids=$(pgrep -d ' ' -f -- "-c $(dirname "$RC_TEST_S3_LOG_DIR")/ceph.conf" || true)
  else
    pids=$(pgrep -d ' ' -x 'radosgw|ceph-osd|ceph-mon' || true)
  fi
  [ -n "$pids" ] || { echo 0; return; }
  for p in $pids; do cat "/proc/$p/stat" 2>/dev/null; done |
    awk -v hz="$hz" '{ sub(/^.*\) /, ""); t += $12 + $13 } END { printf "%.2f", t / hz }'
}
# CPU seconds of a process itself and of the children it has reaped (utime+stime, cutime+cstime).
proc_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f %.2f\n", ($12 + $13) / hz, ($14 + $15) / hz }' "/proc/$1/stat"
}
peak_rss_kib() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

timed_cmd() {
  local file=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -a -o "$file" "$@"
}

bench_init() {
  [ -x /usr/bin/time ] || { echo "$1: /usr/bin/time not found (Debian package time)" >&2; exit 1; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/rc-$1-bench.XXXXXX")
  build=${RC_BENCH_BUILD:-build-bench}
  BENCH_CONVERTERS=()
  BENCH_STANDIN=""
  BENCH_OWN_RGW=0
  bucket=""
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

bench_stop_converter() {  # $1 = pid; SIGTERM, then whatever is left of its process group
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

bench_cleanup() {
  local status=$? pid
  trap - EXIT INT TERM
  for pid in "${BENCH_CONVERTERS[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  bench_stop_standin
  if [ -n "$bucket" ] && [ "$status" -eq 0 ]; then
    s3 s3 rm --recursive --only-show-errors "s3://$bucket" >/dev/null 2>&1 || true
    s3 s3 rb "s3://$bucket" >/dev/null 2>&1 || true
  fi
  [ "$BENCH_OWN_RGW" = 1 ] && RC_RGW_STATE="$work/rgw.env" testing/rgw/rgw.sh stop >/dev/null 2>&1 || true
  if [ "$status" -eq 0 ] && [ "${RC_BENCH_KEEP:-0}" != 1 ]; then rm -rf "$work"; else echo "bench: scratch kept in $work" >&2; fi
  exit "$status"
}

bench_build() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "${RC_JOBS:-2}" --target "$@" >/dev/null
}

bench_s3() {
  if [ -z "${RC_TEST_S3_ENDPOINT:-}" ]; then
    BENCH_OWN_RGW=1
    eval "$(RC_RGW_STATE="$work/rgw.env" testing/rgw/rgw.sh start)"
  fi
  AWS=/usr/bin/aws
  [ -x "$AWS" ] || { echo "bench: $AWS not found (Debian package awscli)" >&2; exit 1; }
  # awscli configured by the environment only (no profile files), proxies off like the client.
  export AWS_ACCESS_KEY_ID="$RC_TEST_S3_ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$RC_TEST_S3_SECRET_KEY"
  export AWS_DEFAULT_REGION=dc1 AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null
  export AWS_SHARED_CREDENTIALS_FILE=/dev/null NO_PROXY='*' no_proxy='*'
  bucket="rc-bench-$(hex <(head -c 4 /dev/urandom))"
  s3 s3 mb "s3://$bucket" >/dev/null
}
s3() { "$AWS" --endpoint-url "http://$RC_TEST_S3_ENDPOINT" "$@"; }
# One plain PUT (-T FILE) or GET (-o FILE) of s3://$bucket/KEY with curl's own SigV4 signing; the
# payload is sent unsigned, which is what curl does for S3 uploads. s3_curl_cmd only sets the
# command line in CURL_CMD, so that GNU time can run curl itself.
s3_curl_cmd() {  # put|get KEY FILE [tls]
  local op=$1 key=$2 file=$3 io url="http://$RC_TEST_S3_ENDPOINT"
  if [ "$op" = put ]; then io=(-T "$file" -o /dev/null); else io=(-o "$file"); fi
  [ "${4:-}" = tls ] && { url="https://$RC_TEST_S3_TLS_ENDPOINT"; io+=(--cacert "$RC_TEST_S3_CA_FILE"); }
  CURL_CMD=(curl -sS --fail --aws-sigv4 "aws:amz:${AWS_DEFAULT_REGION}:s3"
    --user "$RC_TEST_S3_ACCESS_KEY:$RC_TEST_S3_SECRET_KEY" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD"
    "${io[@]}" "$url/$bucket/$key")
}
s3_curl() { s3_curl_cmd "$@"; "${CURL_CMD[@]}"; }

bench_standin() {  # CONFIG [NAME]; a running stand-in is stopped first
  local name=${2:-standin}
  bench_stop_standin
  standin_state="$work/$name.state.json"
  "$build/testing/platform_standin/platform_standin" --admin-port -1 --config "$1" \
    --state-file "$standin_state" >"$work/$name.out" 2>"$work/$name.err" &
  BENCH_STANDIN=$!
  for _ in $(seq 100); do grep -q '^grpc_port=' "$work/$name.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^grpc_port=' "$work/$name.out" || { cat "$work/$name.err" >&2; echo "bench: the stand-in did not start" >&2; exit 1; }
  grpc="127.0.0.1:$(sed -n 's/^grpc_port=//p' "$work/$name.out")"
}
bench_stop_standin() {
  [ -n "$BENCH_STANDIN" ] || return 0
  kill -TERM "$BENCH_STANDIN" 2>/dev/null || true
  wait "$BENCH_STANDIN" 2>/dev/null || true
  BENCH_STANDIN=""
}

bench_converter() {
  local name=$1 max=$2
  shift 2
  env -i PATH="$PATH" HOME="${HOME:-/root}" \
    MAX_TASKS_PROCESSING_COUNT="$max" SCANNING_FOR_NEW_TASKS_TIME_SEC=1 CLEANING_TIME_SEC=3600 \
    SUPPORT_ENCRYPTED_RECORDS=true WORKING_DIR="$work/$name.records" NET_INTERFACE_NAME=lo \
    USE_NET_INTERFACE_LISTENERS=false HTTP_HOST=127.0.0.1 HTTP_PORT="$(free_port)" \
    GRPC_CLIENTS_POOL_CAPACITY=1 VAZUREZA_GW_ADDRESSES="$grpc" VAZUREZA_GW_USE_TLS=false \
    KMS_ADDRESSES="$grpc" EVENT_SERVICE_ADDRESSES="$grpc" S3_API_URL="$RC_TEST_S3_ENDPOINT" \
    S3_ACCESS_KEY="$RC_TEST_S3_ACCESS_KEY" S3_SECRET_KEY="$RC_TEST_S3_SECRET_KEY" S3_BUCKET_NAME="$bucket" \
    S3_USE_SSL=false S3_INSECURE_SKIP_VERIFY=false CONSUL_ENABLED=false CONSUL_AGENT_HTTP_ADDR= \
    CONSUL_TOKEN= CONSUL_SERVICE_GROUP=rc CONSUL_SERVICE_CHECK_PROTOCOL=http \
    CONSUL_SERVICE_CHECK_ENDPOINT=/healthCheck ORGANIZATION=bench-org IS_ON_CLOUD=false "$@" \
    setsid "$build/cmd/record_converter/record_converter" >"$work/$name.out" 2>"$work/$name.log" </dev/null &
  converter_pid=$!
  BENCH_CONVERTERS+=("$converter_pid")
}
