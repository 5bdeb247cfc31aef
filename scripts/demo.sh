#!/usr/bin/env bash
# One-command demo on a fresh Debian 12 machine (as root or with sudo):
#
#   bash scripts/demo.sh
#
# Installs the packages, builds the service and the platform stand-in, starts a local S3 server
# (Ceph RADOS Gateway) and the stand-in of the records, key management and event services on
# 127.0.0.1, makes sample recordings of every kind with ffmpeg (one of them encrypted the way the
# platform stores recordings), uploads them, queues a conversion task for each, runs
# record_converter until every task has been reported, prints the records it created with their
# object keys and the outcome of every task, and stops everything it started, also when it fails
# or is interrupted.
#
# Settings: RC_DEMO_BUILD (build directory, default build-demo), RC_JOBS (parallel build jobs),
# RC_DEMO_KEEP=1 keeps the scratch directory with all logs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${RC_DEMO_BUILD:-build-demo}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/rc-demo.XXXXXX")
RGW_STATE="$WORK/rgw.env"
BUCKET=records-demo
ORG=demo-org
CONVERTER_PID=""
STANDIN_PID=""
RGW_STARTED=0

say() { printf '\033[1m==> %s\033[0m\n' "$*"; }
die() { echo "demo: $*" >&2; exit 1; }

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$CONVERTER_PID" ] && kill -0 "$CONVERTER_PID" 2>/dev/null; then
    kill -TERM "$CONVERTER_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$CONVERTER_PID" 2>/dev/null || break; sleep 0.1; done
  fi
  # The converter runs in a process group of its own: whatever is left of it (an ffmpeg it
  # started, or the converter itself if it did not stop) ends here.
  [ -n "$CONVERTER_PID" ] && kill -KILL -- "-$CONVERTER_PID" 2>/dev/null || true
  if [ -n "$STANDIN_PID" ]; then
    kill -TERM "$STANDIN_PID" 2>/dev/null || true
    wait "$STANDIN_PID" 2>/dev/null || true
  fi
  if [ "$RGW_STARTED" = 1 ]; then
    RC_RGW_STATE="$RGW_STATE" testing/rgw/rgw.sh stop >/dev/null 2>&1 || true
  fi
  if { [ "$status" -ne 0 ] && [ "$status" -ne 130 ] && [ "$status" -ne 143 ]; } ||
     [ "${RC_DEMO_KEEP:-0}" = 1 ]; then
    echo "demo: logs kept in $WORK" >&2
  else
    rm -rf "$WORK"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
free_port() { python3 "$ROOT/testing/free_port.py"; }

say "installing packages"
bash scripts/install-deps.sh demo

say "building record_converter and the platform stand-in ($BUILD)"
# Ninja (a demo package) keeps both cores of a small machine busy; a tree made before keeps its
# generator.
generator=()
if [ ! -e "$BUILD/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S . -B "$BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >"$WORK/cmake.log" 2>&1 || { cat "$WORK/cmake.log" >&2; die "cmake failed"; }
cmake --build "$BUILD" -j "${RC_JOBS:-$(nproc)}" --target record_converter platform_standin \
  >"$WORK/build.log" 2>&1 || { tail -n 40 "$WORK/build.log" >&2; die "build failed"; }
CONVERTER="$BUILD/cmd/record_converter/record_converter"
STANDIN="$BUILD/testing/platform_standin/platform_standin"

say "starting the local S3 server (Ceph RADOS Gateway on 127.0.0.1)"
unset RC_TEST_S3_ENDPOINT RC_TEST_S3_ACCESS_KEY RC_TEST_S3_SECRET_KEY
RGW_STARTED=1
rgw=$(RC_RGW_STATE="$RGW_STATE" testing/rgw/rgw.sh start) || die "the S3 server did not start"
eval "$rgw"
[ -n "${RC_TEST_S3_ENDPOINT:-}" ] || die "the S3 server did not report its address"
S3="$RC_TEST_S3_ENDPOINT"
# curl signs its S3 requests itself (Signature Version 4), so the demo needs no S3 client package.
# Debian 12's curl (7.88) does not send the payload's hash, which the gateway needs to check the
# signature: the request says it leaves the payload unsigned (the loopback needs no more).
s3() {  # s3 [CURL ARGUMENT...] PATH: one signed request to the S3 server
  local path=${*: -1}
  curl -sS --fail --aws-sigv4 "aws:amz:dc1:s3" --user "$RC_TEST_S3_ACCESS_KEY:$RC_TEST_S3_SECRET_KEY" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "${@:1:$#-1}" "http://$S3/$path"
}
s3 -X PUT "$BUCKET" >/dev/null

say "making sample recordings with ffmpeg"
SAMPLES="$WORK/samples"
mkdir -p "$SAMPLES"
video=(-f lavfi -i "testsrc2=duration=3:size=320x240:rate=25" -f lavfi -i "sine=frequency=440:duration=3")
ff() { ffmpeg -hide_banner -loglevel error -y "$@" </dev/null; }
ff "${video[@]}" -c:v libx264 -preset veryfast -c:a aac -shortest -f mpegts "$SAMPLES/meeting.ts"
ff "${video[@]}" -c:v libvpx -deadline realtime -c:a libopus -shortest -f webm "$SAMPLES/camera.webm"
ff "${video[@]}" -c:v libvpx -deadline realtime -c:a libopus -shortest -f matroska "$SAMPLES/screen.mkv"
ff -f lavfi -i "sine=frequency=330:duration=3" -c:a libopus -f ogg "$SAMPLES/voice.ogg"
ff "${video[@]}" -c:v libx264 -preset veryfast -c:a aac -shortest -f mp4 "$SAMPLES/ready.mp4"

# The platform's encryption: the recording in AES-256-OFB under a record key, the record key and
# vector each in AES-256-CBC under the organisation's master key, kept as hex texts.
openssl rand 32 >"$WORK/master.key"
openssl rand 16 >"$WORK/master.iv"
MK=$(hex "$WORK/master.key")
MIV=$(hex "$WORK/master.iv")
openssl rand 32 >"$WORK/record.key"
openssl rand 16 >"$WORK/record.iv"
seal() {  # $1 = plain file; prints the hex text of its CBC encryption under the master key
  openssl enc -aes-256-cbc -K "$MK" -iv "$MIV" -in "$1" -out "$1.sealed"
  hex "$1.sealed"
}
KEY_TEXT=$(seal "$WORK/record.key")
IV_TEXT=$(seal "$WORK/record.iv")
openssl enc -aes-256-ofb -K "$(hex "$WORK/record.key")" -iv "$(hex "$WORK/record.iv")" \
  -in "$SAMPLES/camera.webm" -out "$SAMPLES/camera.webm.enc"
openssl enc -aes-256-ofb -K "$(hex "$WORK/record.key")" -iv "$(hex "$WORK/record.iv")" \
  -in "$SAMPLES/ready.mp4" -out "$SAMPLES/archive.mp4.enc"

say "uploading them to s3://$BUCKET"
# id|object key|local file|encrypted
TASKS="meeting|demo-org/conf-1/meeting.ts|meeting.ts|no
camera|demo-org/conf-1/camera.webm|camera.webm|no
screen|demo-org/conf-2/screen.mkv|screen.mkv|no
voice|demo-org/conf-2/voice.ogg|voice.ogg|no
ready|demo-org/conf-3/ready.mp4|ready.mp4|no
archive|demo-org/conf-3/archive.mp4.enc|archive.mp4.enc|yes
secret|demo-org/conf-4/camera.webm.enc|camera.webm.enc|yes
missing|demo-org/conf-5/missing.webm||no"
while IFS='|' read -r id key file enc; do
  [ -z "$file" ] || s3 -T "$SAMPLES/$file" "$BUCKET/$key" >/dev/null
done <<<"$TASKS"

say "starting the platform stand-in (records, key management, events on 127.0.0.1)"
{
  echo '{"master_keys": {"'"$ORG"'": {"key": "'"$MK"'", "init_vector": "'"$MIV"'"}},'
  echo ' "events": [{"ID": "conf-1", "OrgID": "'"$ORG"'"}, {"ID": "conf-2", "OrgID": "'"$ORG"'"},'
  echo '            {"ID": "conf-3", "OrgID": "'"$ORG"'"}, {"ID": "conf-4", "OrgID": "'"$ORG"'"},'
  echo '            {"ID": "conf-5", "OrgID": "'"$ORG"'"}],'
  echo ' "tasks": ['
  first=1
  while IFS='|' read -r id key file enc; do
    event=$(echo "$key" | cut -d/ -f2)
    k=""; v=""
    if [ "$enc" = yes ]; then k=$KEY_TEXT; v=$IV_TEXT; fi
    [ $first = 1 ] || echo ','
    first=0
    printf '  {"id": "%s", "event_id": "%s", "s3_source_path": "%s", "file_enc_key": "%s",' "$id" "$event" "$key" "$k"
    printf ' "file_enc_iv": "%s", "record_start_at": "2024-05-01T10:00:00Z",' "$v"
    printf ' "record_end_at": "2024-05-01T11:00:00Z", "organization_id": "%s"}' "$ORG"
  done <<<"$TASKS"
  echo ']}'
} >"$WORK/standin.json"
TASK_COUNT=$(grep -c . <<<"$TASKS")
"$STANDIN" --admin-port -1 --config "$WORK/standin.json" --state-file "$WORK/state.json" \
  >"$WORK/standin.out" 2>"$WORK/standin.err" &
STANDIN_PID=$!
for _ in $(seq 100); do grep -q '^grpc_port=' "$WORK/standin.out" 2>/dev/null && break; sleep 0.1; done
GRPC_PORT=$(sed -n 's/^grpc_port=//p' "$WORK/standin.out")
[ -n "$GRPC_PORT" ] || { cat "$WORK/standin.err" >&2; die "the stand-in did not start"; }

say "running record_converter"
cat >"$WORK/demo.env" <<ENV
MAX_TASKS_PROCESSING_COUNT=2
SCANNING_FOR_NEW_TASKS_TIME_SEC=1
CLEANING_TIME_SEC=10
SUPPORT_ENCRYPTED_RECORDS=true
WORKING_DIR=$WORK/records
NET_INTERFACE_NAME=lo
USE_NET_INTERFACE_LISTENERS=false
HTTP_HOST=127.0.0.1
HTTP_PORT=$(free_port)
GRPC_CLIENTS_POOL_CAPACITY=2
VAZUREZA_GW_ADDRESSES=127.0.0.1:$GRPC_PORT
VAZUREZA_GW_USE_TLS=false
KMS_ADDRESSES=127.0.0.1:$GRPC_PORT
EVENT_SERVICE_ADDRESSES=127.0.0.1:$GRPC_PORT
S3_API_URL=$S3
S3_ACCESS_KEY=$RC_TEST_S3_ACCESS_KEY
S3_SECRET_KEY=$RC_TEST_S3_SECRET_KEY
S3_BUCKET_NAME=$BUCKET
S3_USE_SSL=false
S3_INSECURE_SKIP_VERIFY=false
CONSUL_ENABLED=false
CONSUL_AGENT_HTTP_ADDR=
CONSUL_TOKEN=
CONSUL_SERVICE_GROUP=record-converter
CONSUL_SERVICE_CHECK_PROTOCOL=http
CONSUL_SERVICE_CHECK_ENDPOINT=/healthCheck
LOG_LEVEL=info
LOG_APPLICATION_NAME=record-converter-demo
LARQ_RECORD_CONVERTER_VERSION=demo
ORGANIZATION=$ORG
IS_ON_CLOUD=false
ENV
# A session (and process group) of its own, so that the clean-up can end anything it leaves.
setsid "$CONVERTER" -env "$WORK/demo.env" >"$WORK/converter.out" 2>"$WORK/converter.log" </dev/null &
CONVERTER_PID=$!

reported() {
  python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["status_updates"]))' \
    "$WORK/state.json" 2>/dev/null || echo 0
}
deadline=$((SECONDS + 600))
last=-1
while :; do
  n=$(reported)
  [ "$n" != "$last" ] && echo "    $n of $TASK_COUNT tasks reported" && last=$n
  [ "$n" -ge "$TASK_COUNT" ] && break
  kill -0 "$CONVERTER_PID" 2>/dev/null || { tail -n 20 "$WORK/converter.log" >&2; die "record_converter stopped"; }
  [ $SECONDS -lt $deadline ] || die "tasks not reported within 10 minutes"
  sleep 0.5
done

say "stopping record_converter (SIGTERM)"
kill -TERM "$CONVERTER_PID"
status=0
wait "$CONVERTER_PID" || status=$?
CONVERTER_PID_DONE=$CONVERTER_PID
CONVERTER_PID=""
kill -KILL -- "-$CONVERTER_PID_DONE" 2>/dev/null || true
echo "    exit status $status; working directory $( [ -e "$WORK/records" ] && echo "still there" || echo "removed")"

say "results"
python3 - "$WORK/state.json" <<'PY'
import json, sys
state = json.load(open(sys.argv[1]))
tasks = {t["id"]: t for t in state["fetched_tasks"]}
records = {r.get("convert_task_id"): r for r in state["records"]}
print(f"{'task':<9} {'source object':<36} {'outcome':<12} record object / error")
for u in state["status_updates"]:
    tid = u.get("id", "")
    src = tasks.get(tid, {}).get("s3_source_path", "")
    status = u.get("status", "")
    if status in ("job_success", 4):
        rec = records.get(tid, {})
        detail = rec.get("s3_file_path", "")
        if rec.get("file_enc_key"):
            detail += f"  (encrypted, key text {len(rec['file_enc_key'])} hex digits)"
        print(f"{tid:<9} {src:<36} {'job_success':<12} {detail}")
    else:
        print(f"{tid:<9} {src:<36} {'error':<12} {u.get('error', '')}")
PY
echo
echo "objects now in s3://$BUCKET:"
s3 "$BUCKET?list-type=2" | python3 -c '
import sys, xml.etree.ElementTree as ET
ns = {"s3": "http://s3.amazonaws.com/doc/2006-03-01/"}
for o in ET.parse(sys.stdin).getroot().findall("s3:Contents", ns):
    print("    %10s  %s" % (o.findtext("s3:Size", namespaces=ns), o.findtext("s3:Key", namespaces=ns)))'
[ "$status" -eq 0 ] || die "record_converter exited with status $status"
