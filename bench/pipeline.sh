#!/usr/bin/env bash
# End-to-end benchmark of the conversion pipeline: one encrypted MPEG-TS recording (1 GiB by
# default) through record_converter (download, decrypt, remux, encrypt, upload, record), compared
# in the same run with the same steps done by standard tools: `aws s3 cp` (Debian's awscli) down,
# `openssl enc -d -aes-256-ofb`, `ffmpeg` remux, `openssl enc -aes-256-ofb`, `aws s3 cp` up.
# Also reports the service's peak resident memory (VmHWM).
# Targets: service time at most 0.6 of the tools' sum; service peak RSS at most 32 MiB.
#
# Usage: bench/pipeline.sh [SIZE_MIB]   (default 1024)
# Uses the S3 server named by RC_TEST_S3_* when set, else starts one (testing/rgw/rgw.sh) and
# stops it afterwards. Env: RC_BENCH_BUILD (build directory, default build-bench), RC_JOBS,
# TMPDIR (scratch space: about 4 x SIZE).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
build=${RC_BENCH_BUILD:-build-bench}
work=$(mktemp -d "${TMPDIR:-/tmp}/rc-pipeline-bench.XXXXXX")
converter_pid=""
standin_pid=""
own_rgw=0

cleanup() {
  local status=$?
  [ -n "$converter_pid" ] && kill -KILL -- "-$converter_pid" 2>/dev/null || true
  if [ -n "$standin_pid" ]; then kill -TERM "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  [ "$own_rgw" = 1 ] && RC_RGW_STATE="$work/rgw.env" testing/rgw/rgw.sh stop >/dev/null 2>&1 || true
  if [ "$status" -eq 0 ] && [ "${RC_BENCH_KEEP:-0}" != 1 ]; then rm -rf "$work"; else echo "bench: scratch kept in $work" >&2; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
elapsed() { calc "$2 - $1"; }
# Busy and total CPU ticks of the whole machine, to tell how loaded the two sides kept it.
ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8 }' /proc/stat; }
busy() {  # $1, $2 = ticks before and after; prints the share of all CPUs that was busy
  set -- $1 $2
  calc "100 * ($3 - $1) / ($4 - $2 + 0.000001)"
}
# CPU seconds used so far by the storage server's daemons (radosgw, ceph-osd, ceph-mon).
storage_cpu() {
  local hz pids
  hz=$(getconf CLK_TCK)
  pids=$(pgrep -d ' ' -x 'radosgw|ceph-osd|ceph-mon' || true)
  [ -n "$pids" ] || { echo 0; return; }
  for p in $pids; do cat "/proc/$p/stat" 2>/dev/null; done |
    awk -v hz="$hz" '{ sub(/^.*\) /, ""); t += $12 + $13 } END { printf "%.2f", t / hz }'
}
timed() {  # $1 = label; rest = command. Prints and records the wall-clock seconds.
  local label=$1 t0 t1 c0 c1 s0 s1
  shift
  t0=$(now)
  c0=$(ticks)
  s0=$(storage_cpu)
  "$@"
  t1=$(now)
  c1=$(ticks)
  s1=$(storage_cpu)
  local s
  s=$(elapsed "$t0" "$t1")
  printf '    %-34s %7.2f s   CPUs %3.0f%% busy, storage server %5.2f CPU s\n' "$label" "$s" \
    "$(busy "$c0" "$c1")" "$(calc "$s1 - $s0")"
  tool_sum=$(calc "$tool_sum + $s")
}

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
s3() { "$AWS" --endpoint-url "http://$RC_TEST_S3_ENDPOINT" "$@"; }
bucket="rc-bench-$(hex <(head -c 4 /dev/urandom))"
s3 s3 mb "s3://$bucket" >/dev/null

echo "== preparing a ${size_mib} MiB encrypted TS recording"
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=25" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -c:v mpeg2video -b:v 60M -minrate 60M \
  -maxrate 60M -bufsize 4M -c:a mp2 -b:a 192k -f mpegts -fs "$((size_mib * 1024 * 1024))" \
  -y "$work/source.ts" </dev/null
openssl rand 32 >"$work/master.key"; openssl rand 16 >"$work/master.iv"
openssl rand 32 >"$work/record.key"; openssl rand 16 >"$work/record.iv"
MK=$(hex "$work/master.key"); MIV=$(hex "$work/master.iv")
RK=$(hex "$work/record.key"); RIV=$(hex "$work/record.iv")
openssl enc -aes-256-cbc -K "$MK" -iv "$MIV" -in "$work/record.key" -out "$work/record.key.sealed"
openssl enc -aes-256-cbc -K "$MK" -iv "$MIV" -in "$work/record.iv" -out "$work/record.iv.sealed"
openssl enc -aes-256-ofb -K "$RK" -iv "$RIV" -in "$work/source.ts" -out "$work/source.ts.enc"
rm "$work/source.ts"
bytes=$(stat -c %s "$work/source.ts.enc")
s3 s3 cp --only-show-errors "$work/source.ts.enc" "s3://$bucket/bench/ev/rec.ts.enc"
s3 s3 cp --only-show-errors "$work/source.ts.enc" "s3://$bucket/tools/ev/rec.ts.enc"
rm "$work/source.ts.enc"
sync
echo "    $bytes bytes; load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"

echo "== standard tools, one after the other"
tool_sum=0
mkdir -p "$work/tools"
timed "aws s3 cp (download)" s3 s3 cp --only-show-errors "s3://$bucket/tools/ev/rec.ts.enc" "$work/tools/rec.ts.enc"
timed "openssl enc -d -aes-256-ofb" openssl enc -d -aes-256-ofb -K "$RK" -iv "$RIV" -in "$work/tools/rec.ts.enc" -out "$work/tools/rec.ts"
timed "ffmpeg remux" ffmpeg -fflags +genpts+igndts -loglevel warning -i "$work/tools/rec.ts" -vcodec copy -acodec copy -threads 1 -y "$work/tools/rec.mp4" </dev/null
NK=$(openssl rand -hex 32); NIV=$(openssl rand -hex 16)
timed "openssl enc -aes-256-ofb" openssl enc -aes-256-ofb -K "$NK" -iv "$NIV" -in "$work/tools/rec.mp4" -out "$work/tools/rec.mp4.enc"
timed "aws s3 cp (upload)" s3 s3 cp --only-show-errors "$work/tools/rec.mp4.enc" "s3://$bucket/tools/ev/rec.mp4.enc"
printf '    %-34s %7.2f s\n' "sum" "$tool_sum"
rm -rf "$work/tools"
sync

echo "== record_converter"
cat >"$work/standin.json" <<JSON
{"master_keys": {"bench-org": {"key": "$MK", "init_vector": "$MIV"}},
 "events": [{"ID": "ev", "OrgID": "bench-org"}],
 "tasks": [{"id": "bench", "event_id": "ev", "s3_source_path": "bench/ev/rec.ts.enc",
            "file_enc_key": "$(hex "$work/record.key.sealed")", "file_enc_iv": "$(hex "$work/record.iv.sealed")",
            "organization_id": "bench-org"}]}
JSON
"$build/testing/platform_standin/platform_standin" --admin-port -1 --config "$work/standin.json" \
  --state-file "$work/state.json" >"$work/standin.out" 2>"$work/standin.err" &
standin_pid=$!
for _ in $(seq 100); do grep -q '^grpc_port=' "$work/standin.out" 2>/dev/null && break; sleep 0.1; done
grpc="127.0.0.1:$(sed -n 's/^grpc_port=//p' "$work/standin.out")"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
env -i PATH="$PATH" HOME="${HOME:-/root}" \
  MAX_TASKS_PROCESSING_COUNT=2 SCANNING_FOR_NEW_TASKS_TIME_SEC=1 CLEANING_TIME_SEC=3600 \
  SUPPORT_ENCRYPTED_RECORDS=true WORKING_DIR="$work/records" NET_INTERFACE_NAME=lo \
  USE_NET_INTERFACE_LISTENERS=false HTTP_HOST=127.0.0.1 HTTP_PORT="$port" \
  GRPC_CLIENTS_POOL_CAPACITY=1 VAZUREZA_GW_ADDRESSES="$grpc" VAZUREZA_GW_USE_TLS=false \
  KMS_ADDRESSES="$grpc" EVENT_SERVICE_ADDRESSES="$grpc" S3_API_URL="$RC_TEST_S3_ENDPOINT" \
  S3_ACCESS_KEY="$RC_TEST_S3_ACCESS_KEY" S3_SECRET_KEY="$RC_TEST_S3_SECRET_KEY" S3_BUCKET_NAME="$bucket" \
  S3_USE_SSL=false S3_INSECURE_SKIP_VERIFY=false CONSUL_ENABLED=false CONSUL_AGENT_HTTP_ADDR= \
  CONSUL_TOKEN= CONSUL_SERVICE_GROUP=rc CONSUL_SERVICE_CHECK_PROTOCOL=http \
  CONSUL_SERVICE_CHECK_ENDPOINT=/healthCheck ORGANIZATION=bench-org IS_ON_CLOUD=false \
  setsid "$build/cmd/record_converter/record_converter" >"$work/converter.out" 2>"$work/converter.log" </dev/null &
converter_pid=$!

count() {  # $1 = key of the state file's list
  python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))[sys.argv[2]]))' "$work/state.json" "$1" 2>/dev/null || echo 0
}
while [ "$(count fetched_tasks)" -eq 0 ]; do
  kill -0 "$converter_pid" 2>/dev/null || { cat "$work/converter.log" >&2; exit 1; }
  sleep 0.02
done
t0=$(now)
c0=$(ticks)
s0=$(storage_cpu)
# Polled with grep, not python: a poller that starts an interpreter every few milliseconds would
# take CPU time from the service it measures.
until grep -q '"/vazureza.Vazureza/RecordConvertTaskUpdateStatus"' "$work/state.json" 2>/dev/null; do
  kill -0 "$converter_pid" 2>/dev/null || { cat "$work/converter.log" >&2; exit 1; }
  sleep 0.02
done
t1=$(now)
c1=$(ticks)
s1=$(storage_cpu)
service=$(elapsed "$t0" "$t1")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$converter_pid/status")
# CPU seconds of the service itself and of its reaped children (ffmpeg).
cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f s own, %.2f s ffmpeg", ($12 + $13) / hz, ($14 + $15) / hz }' "/proc/$converter_pid/stat")
kill -TERM "$converter_pid"
wait "$converter_pid" || true
converter_pid=""
outcome=$(python3 -c 'import json,sys; u=json.load(open(sys.argv[1]))["status_updates"][0]; print(u.get("status"), u.get("error",""))' "$work/state.json")
# The service's own timeline, in seconds since the task was fetched.
python3 - "$work/converter.log" <<'PY' || true
import datetime, json, sys
t0 = None
for line in open(sys.argv[1]):
    try:
        rec = json.loads(line)
    except ValueError:
        continue
    ts = datetime.datetime.fromisoformat(rec["timestamp"].rstrip("Z")[:26])
    if rec["msg"].startswith("need convert task"):
        t0 = ts
    if t0 is not None:
        print("    %7.2f s  %s" % ((ts - t0).total_seconds(), rec["msg"][:110]))
PY
printf '    %-34s %s, storage server %.2f s\n' "service CPU" "$cpu" "$(calc "$s1 - $s0")"
printf '    %-34s %7.2f s   CPUs %3.0f%% busy (task fetched -> outcome reported: %s)\n' "end to end" "$service" "$(busy "$c0" "$c1")" "$outcome"

echo "== figures"
ratio=$(calc "$service / $tool_sum")
printf '    service / tools                     %7.3f   (target <= 0.6)\n' "$ratio"
printf '    service peak RSS (VmHWM)            %7.1f MiB (target <= 32)\n' "$(calc "$hwm / 1024")"
s3 s3 rm --recursive --only-show-errors "s3://$bucket" || true
s3 s3 rb "s3://$bucket" >/dev/null || true
