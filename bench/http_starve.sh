#!/usr/bin/env bash
# HTTP starvation benchmark: latency of /ping and /healthCheck on new connections, first with
# nothing else held, then while 2,000 idle connections, 200 slowloris connections (a header byte a
# second) and 20 readiness requests waiting on a silent storage are held against the service
# (each re-opened as soon as the service closes it). Also the service's resident memory.
# Targets while held: p99 under 50 ms, max under 1 s, RSS under 64 MiB.
#
# Usage: bench/http_starve.sh [PROBES]   (default 500 per route and phase)
# The storage is a proxy in the load generator (bench/http_starve.py): it forwards to the S3
# server while the service starts, then accepts and never answers. Uses the S3 server named by
# RC_TEST_S3_* when set, else starts one (testing/rgw/rgw.sh). Env: RC_BENCH_BUILD (build
# directory, default build-bench), RC_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
probes=${1:-500}
build=${RC_BENCH_BUILD:-build-bench}
work=$(mktemp -d "${TMPDIR:-/tmp}/rc-http-starve.XXXXXX")
converter_pid=""
standin_pid=""
gen_pid=""
own_rgw=0

cleanup() {
  local status=$?
  [ -n "$gen_pid" ] && kill -TERM "$gen_pid" 2>/dev/null || true
  [ -n "$converter_pid" ] && kill -KILL -- "-$converter_pid" 2>/dev/null || true
  if [ -n "$standin_pid" ]; then kill -TERM "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  [ "$own_rgw" = 1 ] && RC_RGW_STATE="$work/rgw.env" testing/rgw/rgw.sh stop >/dev/null 2>&1 || true
  if [ "$status" -eq 0 ] && [ "${RC_BENCH_KEEP:-0}" != 1 ]; then rm -rf "$work"; else echo "bench: scratch kept in $work" >&2; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${RC_JOBS:-2}" --target record_converter platform_standin >/dev/null

if [ -z "${RC_TEST_S3_ENDPOINT:-}" ]; then
  own_rgw=1
  eval "$(RC_RGW_STATE="$work/rgw.env" testing/rgw/rgw.sh start)"
fi
AWS=/usr/bin/aws
[ -x "$AWS" ] || AWS=aws
export AWS_ACCESS_KEY_ID="$RC_TEST_S3_ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$RC_TEST_S3_SECRET_KEY"
export AWS_DEFAULT_REGION=dc1 AWS_EC2_METADATA_DISABLED=true
bucket="rc-bench-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
"$AWS" --endpoint-url "http://$RC_TEST_S3_ENDPOINT" s3 mb "s3://$bucket" >/dev/null

# The load generator first serves the storage proxy, then waits for the service's settings.
python3 bench/http_starve.py proxy-and-probe "$work/proxy.port" "$RC_TEST_S3_ENDPOINT" \
  "$work/service.args" -- --probes "$probes" &
gen_pid=$!
for _ in $(seq 100); do [ -s "$work/proxy.port" ] && break; sleep 0.1; done
proxy="127.0.0.1:$(cat "$work/proxy.port")"

echo '{}' >"$work/standin.json"
"$build/testing/platform_standin/platform_standin" --admin-port -1 --config "$work/standin.json" \
  --state-file "$work/state.json" >"$work/standin.out" 2>"$work/standin.err" &
standin_pid=$!
for _ in $(seq 100); do grep -q '^grpc_port=' "$work/standin.out" 2>/dev/null && break; sleep 0.1; done
grpc="127.0.0.1:$(sed -n 's/^grpc_port=//p' "$work/standin.out")"
port=$(python3 testing/free_port.py)
env -i PATH="$PATH" HOME="${HOME:-/root}" \
  MAX_TASKS_PROCESSING_COUNT=1 SCANNING_FOR_NEW_TASKS_TIME_SEC=1 CLEANING_TIME_SEC=3600 \
  SUPPORT_ENCRYPTED_RECORDS=false WORKING_DIR="$work/records" NET_INTERFACE_NAME=lo \
  USE_NET_INTERFACE_LISTENERS=false HTTP_HOST=127.0.0.1 HTTP_PORT="$port" \
  GRPC_CLIENTS_POOL_CAPACITY=1 VAZUREZA_GW_ADDRESSES="$grpc" VAZUREZA_GW_USE_TLS=false \
  KMS_ADDRESSES="$grpc" EVENT_SERVICE_ADDRESSES="$grpc" S3_API_URL="$proxy" \
  S3_ACCESS_KEY="$RC_TEST_S3_ACCESS_KEY" S3_SECRET_KEY="$RC_TEST_S3_SECRET_KEY" S3_BUCKET_NAME="$bucket" \
  S3_USE_SSL=false S3_INSECURE_SKIP_VERIFY=false CONSUL_ENABLED=false CONSUL_AGENT_HTTP_ADDR= \
  CONSUL_TOKEN= CONSUL_SERVICE_GROUP=rc CONSUL_SERVICE_CHECK_PROTOCOL=http \
  CONSUL_SERVICE_CHECK_ENDPOINT=/healthCheck ORGANIZATION=bench-org IS_ON_CLOUD=false LOG_LEVEL=debug \
  setsid "$build/cmd/record_converter/record_converter" >"$work/converter.out" 2>"$work/converter.log" </dev/null &
converter_pid=$!

node_id=""
for _ in $(seq 300); do
  kill -0 "$converter_pid" 2>/dev/null || { cat "$work/converter.log" >&2; exit 1; }
  node_id=$(grep -o '"node_id":"[0-9a-f-]*"' "$work/converter.log" 2>/dev/null | head -1 | cut -d'"' -f4 || true)
  [ -n "$node_id" ] && grep -q "http server started" "$work/converter.out" && break
  sleep 0.1
done
[ -n "$node_id" ] || { echo "bench: the service did not start" >&2; cat "$work/converter.log" >&2; exit 1; }
echo "== service pid $converter_pid, port $port; load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
echo "--port $port --pid $converter_pid --node-id $node_id" >"$work/service.args"
wait "$gen_pid"
gen_pid=""
kill -0 "$converter_pid" 2>/dev/null || { echo "bench: the service ended" >&2; cat "$work/converter.log" >&2; exit 1; }
"$AWS" --endpoint-url "http://$RC_TEST_S3_ENDPOINT" s3 rb "s3://$bucket" >/dev/null || true
