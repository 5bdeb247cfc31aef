#!/usr/bin/env bash
# A local stack to run record_converter against by hand, all on 127.0.0.1:
#
#   scripts/stack.sh up          starts an S3 server (Ceph RADOS Gateway, testing/rgw/rgw.sh) with
#                                the bucket "records", the platform stand-in (records, key
#                                management and event services; testing/platform_standin) and
#                                the Consul stand-in (testing/consul_standin); they keep running,
#                                detached, until "down"
#   scripts/stack.sh env         prints an env file that `record_converter -env FILE` runs with
#   scripts/stack.sh queue [--encrypted] FILE...
#                                uploads each local recording and queues a conversion task for
#                                it; --encrypted stores the file after it as the platform stores
#                                encrypted recordings (AES-256-OFB under a record key, the key
#                                sealed under the organisation's master key)
#   scripts/stack.sh state       prints the stand-in's state (tasks handed out, records created,
#                                outcomes reported) as JSON
#   scripts/stack.sh down        stops everything "up" started and removes its files; also after
#                                a failed "up"
#
# Environment: RC_STACK_DIR (its files, default ${TMPDIR:-/tmp}/rc-stack-<uid>);
#   RC_STACK_BUILD (build tree of the stand-ins, built there when missing; default build);
#   ports on 127.0.0.1, 0 meaning any free one: RC_STACK_S3_PORT (7480), RC_STACK_GRPC_PORT
#   (9090), RC_STACK_ADMIN_PORT (9091, the stand-in's admin HTTP), RC_STACK_CONSUL_PORT (8500),
#   RC_STACK_HTTP_PORT (8080, the service's HTTP_PORT in the env file);
#   RC_STACK_ORG (organisation of the tasks, default local-org), RC_STACK_BUCKET (default
#   records); RC_TEST_S3_ENDPOINT, RC_TEST_S3_ACCESS_KEY, RC_TEST_S3_SECRET_KEY: use that S3
#   server instead of starting one (the tests' gateway); RC_JOBS (build jobs).
set -euo pipefail
CALLER_PWD=$PWD  # FILE arguments are the caller's
cd "$(dirname "$0")/.."
ROOT=$PWD
DIR=${RC_STACK_DIR:-${TMPDIR:-/tmp}/rc-stack-$(id -u)}
STATE=$DIR/stack.state

die() { echo "stack: $*" >&2; exit 1; }
say() { echo "stack: $*" >&2; }
usage() {
  echo "usage: scripts/stack.sh up | down | env | state | queue [--encrypted] FILE..." >&2
  exit 2
}

need() {  # tools...
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || die "$t not found (run: bash scripts/install-deps.sh)"
  done
}

AWS=/usr/bin/aws
[ -x "$AWS" ] || AWS=aws
s3() {
  AWS_ACCESS_KEY_ID=$S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_SECRET_KEY AWS_DEFAULT_REGION=dc1 \
    AWS_EC2_METADATA_DISABLED=true "$AWS" --endpoint-url "http://$S3_ENDPOINT" "$@"
}

port_free() {  # port
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
PY
}
free_port() { python3 "$ROOT/testing/free_port.py"; }
holder() {  # port: who listens there, when ss can tell
  ss -Hltnp "sport = :$1" 2>/dev/null | sed -n 's/.*users:((\("[^"]*"\).*/ (held by \1)/p' | head -n 1
}

# Each daemon runs detached in a session of its own, its pid recorded for "down".
spawn() {  # name command...
  local name=$1
  shift
  setsid "$@" </dev/null >"$DIR/$name.out" 2>"$DIR/$name.log" 9>&- &
  echo "$!" >"$DIR/$name.pid"
}
# Ends a recorded daemon, but only if that pid still runs the program it was started as.
stop_pid() {  # name program
  local pid
  pid=$(cat "$DIR/$1.pid" 2>/dev/null) || return 0
  rm -f "$DIR/$1.pid"
  [ -n "$pid" ] && tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q "$2" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
alive() {  # name
  local pid
  pid=$(cat "$DIR/$1.pid" 2>/dev/null) && [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

load_state() {
  [ -f "$STATE" ] || die "not up (no $STATE); run: bash scripts/stack.sh up"
  # shellcheck source=/dev/null
  . "$STATE"
}

do_down() {
  [ -d "$DIR" ] || return 0
  # shellcheck source=/dev/null
  [ -f "$STATE" ] && . "$STATE"
  stop_pid consul consul_standin
  stop_pid platform platform_standin
  if [ -f "$DIR/rgw.env" ]; then
    RC_RGW_STATE=$DIR/rgw.env testing/rgw/rgw.sh stop >/dev/null 2>&1 ||
      say "stopping the S3 server failed; see testing/rgw/rgw.sh"
  elif [ "${S3_OWN:-1}" = 0 ] && [ -n "${S3_ENDPOINT:-}" ] && [ -n "${BUCKET:-}" ]; then
    # Someone else's S3 server: only the bucket made for the stack goes.
    s3 s3 rb --force "s3://$BUCKET" >/dev/null 2>&1 || true
  fi
  rm -rf "$DIR"
}

do_up() {
  need python3 curl openssl setsid flock ss cmake "$AWS"
  local own_s3=1
  [ -n "${RC_TEST_S3_ENDPOINT:-}" ] && own_s3=0
  [ "$own_s3" = 0 ] || need ceph-mon ceph-osd radosgw radosgw-admin ceph monmaptool
  if [ -f "$STATE" ]; then
    if alive platform && alive consul &&
       { [ ! -f "$DIR/rgw.env" ] || RC_RGW_STATE=$DIR/rgw.env testing/rgw/rgw.sh status >/dev/null 2>&1; }; then
      say "already up ($DIR); bash scripts/stack.sh env prints its settings"
      return 0
    fi
    say "a stack in $DIR is partly down; clearing it first"
    do_down
  fi

  # Ports: each checked before anything starts, so that a taken one fails at once.
  local -A port=([S3]=${RC_STACK_S3_PORT:-7480} [GRPC]=${RC_STACK_GRPC_PORT:-9090}
                 [ADMIN]=${RC_STACK_ADMIN_PORT:-9091} [CONSUL]=${RC_STACK_CONSUL_PORT:-8500}
                 [HTTP]=${RC_STACK_HTTP_PORT:-8080})
  [ "$own_s3" = 1 ] || unset 'port[S3]'
  local k p taken=()
  for k in "${!port[@]}"; do
    p=${port[$k]}
    [[ "$p" =~ ^[0-9]+$ ]] && [ "$p" -le 65535 ] || die "RC_STACK_${k}_PORT: not a port: $p"
    if [ "$p" = 0 ]; then
      port[$k]=$(free_port)
    elif ! port_free "$p"; then
      taken+=("127.0.0.1:$p$(holder "$p") (RC_STACK_${k}_PORT chooses another)")
    fi
  done
  if [ ${#taken[@]} -gt 0 ]; then
    for p in "${taken[@]}"; do echo "stack: port taken: $p" >&2; done
    die "ports taken; nothing started"
  fi

  local build=${RC_STACK_BUILD:-build}
  case "$build" in /*) ;; *) build=$ROOT/$build ;; esac
  local platform=$build/testing/platform_standin/platform_standin
  local consul=$build/testing/consul_standin/consul_standin
  mkdir -p "$DIR"
  chmod 0700 "$DIR"
  if [ ! -x "$platform" ] || [ ! -x "$consul" ]; then
    say "building the stand-ins in $build"
    { [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release; } >"$DIR/build.log" 2>&1 &&
      cmake --build "$build" -j "${RC_JOBS:-$(nproc)}" --target platform_standin consul_standin \
        >>"$DIR/build.log" 2>&1 || { tail -n 30 "$DIR/build.log" >&2; die "building the stand-ins failed"; }
  fi

  # From here on a failure stops whatever was started.
  # shellcheck disable=SC2154  # status is the trap's own
  trap 'status=$?; if [ $status -ne 0 ]; then say "up failed; stopping what it started"; do_down; fi' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  ORG=${RC_STACK_ORG:-local-org}
  BUCKET=${RC_STACK_BUCKET:-records}
  if [ "$own_s3" = 1 ]; then
    say "starting the S3 server on 127.0.0.1:${port[S3]} (Ceph, about a minute)"
    local exports
    exports=$(RC_RGW_STATE=$DIR/rgw.env RC_RGW_PORT=${port[S3]} testing/rgw/rgw.sh start) ||
      die "the S3 server did not start (see the messages above)"
    eval "$exports"
  else
    # A shared server: a bucket of the stack's own.
    [ -n "${RC_STACK_BUCKET:-}" ] || BUCKET=records-stack-$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')
  fi
  S3_ENDPOINT=$RC_TEST_S3_ENDPOINT
  S3_ACCESS_KEY=$RC_TEST_S3_ACCESS_KEY
  S3_SECRET_KEY=$RC_TEST_S3_SECRET_KEY
  local mk miv
  mk=$(openssl rand -hex 32)
  miv=$(openssl rand -hex 16)
  cat >"$STATE" <<EOF
S3_OWN=$own_s3
S3_ENDPOINT=$S3_ENDPOINT
S3_ACCESS_KEY=$S3_ACCESS_KEY
S3_SECRET_KEY=$S3_SECRET_KEY
BUCKET=$BUCKET
ORG=$ORG
GRPC_PORT=${port[GRPC]}
ADMIN_PORT=${port[ADMIN]}
CONSUL_PORT=${port[CONSUL]}
HTTP_PORT=${port[HTTP]}
MASTER_KEY=$mk
MASTER_IV=$miv
EOF
  chmod 0600 "$STATE"
  s3 s3 mb "s3://$BUCKET" >"$DIR/bucket.log" 2>&1 || grep -q BucketAlreadyOwnedByYou "$DIR/bucket.log" ||
    { cat "$DIR/bucket.log" >&2; die "making the bucket $BUCKET failed"; }

  printf '{"master_keys": {"%s": {"key": "%s", "init_vector": "%s"}}}\n' "$ORG" "$mk" "$miv" >"$DIR/platform.json"
  spawn platform "$platform" --port "${port[GRPC]}" --admin-port "${port[ADMIN]}" \
    --config "$DIR/platform.json" --state-file "$DIR/platform-state.json"
  spawn consul "$consul" --port "${port[CONSUL]}"
  for _ in $(seq 100); do
    grep -q '^admin_port=' "$DIR/platform.out" 2>/dev/null && grep -q '^[0-9]' "$DIR/consul.out" 2>/dev/null && break
    alive platform || { cat "$DIR/platform.log" >&2; die "the platform stand-in did not start"; }
    alive consul || { cat "$DIR/consul.log" >&2; die "the Consul stand-in did not start"; }
    sleep 0.1
  done
  grep -q '^admin_port=' "$DIR/platform.out" || die "the platform stand-in did not report its ports"
  grep -q '^[0-9]' "$DIR/consul.out" || die "the Consul stand-in did not report its port"
  trap - EXIT
  say "up: S3 http://$S3_ENDPOINT (bucket $BUCKET), records/KMS/events gRPC 127.0.0.1:${port[GRPC]}, Consul 127.0.0.1:${port[CONSUL]}"
  say "next: bash scripts/stack.sh env >stack.env; record_converter -env stack.env"
}

do_env() {
  load_state
  cat <<EOF
# record_converter against the local stack ($DIR); made by scripts/stack.sh env
MAX_TASKS_PROCESSING_COUNT=2
SCANNING_FOR_NEW_TASKS_TIME_SEC=1
SCANNING_WHEN_TASK_ENDS=true
CLEANING_TIME_SEC=10
SUPPORT_ENCRYPTED_RECORDS=true
WORKING_DIR=$DIR/records
NET_INTERFACE_NAME=lo
USE_NET_INTERFACE_LISTENERS=false
HTTP_HOST=127.0.0.1
HTTP_PORT=$HTTP_PORT
GRPC_CLIENTS_POOL_CAPACITY=2
VAZUREZA_GW_ADDRESSES=127.0.0.1:$GRPC_PORT
VAZUREZA_GW_USE_TLS=false
KMS_ADDRESSES=127.0.0.1:$GRPC_PORT
EVENT_SERVICE_ADDRESSES=127.0.0.1:$GRPC_PORT
S3_API_URL=$S3_ENDPOINT
S3_ACCESS_KEY=$S3_ACCESS_KEY
S3_SECRET_KEY=$S3_SECRET_KEY
S3_BUCKET_NAME=$BUCKET
S3_USE_SSL=false
S3_INSECURE_SKIP_VERIFY=false
CONSUL_ENABLED=true
CONSUL_AGENT_HTTP_ADDR=127.0.0.1:$CONSUL_PORT
CONSUL_TOKEN=
CONSUL_SERVICE_GROUP=record-converter
CONSUL_SERVICE_CHECK_PROTOCOL=http
CONSUL_SERVICE_CHECK_ENDPOINT=/healthCheck
LOG_ENCODING=console
LOG_LEVEL=info
LOG_APPLICATION_NAME=record-converter
ORGANIZATION=$ORG
IS_ON_CLOUD=false
SHUTDOWN_DRAIN_TIMEOUT_SEC=30
EOF
}

do_state() {
  load_state
  curl -sf --max-time 10 "http://127.0.0.1:$ADMIN_PORT/state" | python3 -m json.tool ||
    die "the platform stand-in does not answer on 127.0.0.1:$ADMIN_PORT"
}

do_queue() {
  need python3 curl openssl "$AWS"
  load_state
  alive platform || die "the platform stand-in is not running; run: bash scripts/stack.sh down; bash scripts/stack.sh up"
  local encrypted=0 files=() flags=()
  for a in "$@"; do
    if [ "$a" = --encrypted ]; then
      encrypted=1
      continue
    fi
    case "$a" in /*) ;; *) a=$CALLER_PWD/$a ;; esac
    [ -f "$a" ] || die "no file $a"
    files+=("$a")
    flags+=("$encrypted")
    encrypted=0
  done
  [ ${#files[@]} -gt 0 ] || usage
  [ "$encrypted" = 0 ] || die "--encrypted must come before a FILE"
  local tmp i file base id event key keytext ivtext
  tmp=$(mktemp -d "$DIR/queue.XXXXXX")
  local events="" tasks="" sep=""
  for i in "${!files[@]}"; do
    file=${files[$i]}
    # Object keys and ids from the file's name, kept to characters that need no quoting.
    base=$(basename "$file" | tr -c 'A-Za-z0-9._\n-' '-')
    id=${base%%.*}-$(openssl rand -hex 3)
    event=ev-$id
    key=$ORG/$event/$base
    keytext=""
    ivtext=""
    if [ "${flags[$i]}" = 1 ]; then
      # The platform's encryption: the file in AES-256-OFB under a record key; the record key
      # and vector each in AES-256-CBC under the master key, as hex texts.
      local rk riv
      rk=$(openssl rand -hex 32)
      riv=$(openssl rand -hex 16)
      openssl enc -aes-256-ofb -K "$rk" -iv "$riv" -in "$file" -out "$tmp/$base.enc"
      keytext=$(printf '%s' "$rk" | xxd_r | openssl enc -aes-256-cbc -K "$MASTER_KEY" -iv "$MASTER_IV" | od -An -v -tx1 | tr -d ' \n')
      ivtext=$(printf '%s' "$riv" | xxd_r | openssl enc -aes-256-cbc -K "$MASTER_KEY" -iv "$MASTER_IV" | od -An -v -tx1 | tr -d ' \n')
      key=$key.enc
      s3 s3 cp --only-show-errors "$tmp/$base.enc" "s3://$BUCKET/$key" || die "uploading $file failed"
    else
      s3 s3 cp --only-show-errors "$file" "s3://$BUCKET/$key" || die "uploading $file failed"
    fi
    events+="$sep{\"ID\": \"$event\", \"OrgID\": \"$ORG\"}"
    tasks+="$sep{\"id\": \"$id\", \"event_id\": \"$event\", \"s3_source_path\": \"$key\","
    tasks+=" \"file_enc_key\": \"$keytext\", \"file_enc_iv\": \"$ivtext\","
    tasks+=" \"record_start_at\": \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\", \"record_end_at\": \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\","
    tasks+=" \"organization_id\": \"$ORG\"}"
    sep=", "
    echo "queued $id: s3://$BUCKET/$key$([ "${flags[$i]}" = 1 ] && echo " (encrypted)")"
  done
  rm -rf "$tmp"
  curl -sf --max-time 10 -XPOST "http://127.0.0.1:$ADMIN_PORT/config" \
    -d "{\"events\": [$events], \"tasks\": [$tasks]}" >/dev/null ||
    die "the platform stand-in refused the tasks"
}

# Hex text to bytes, without xxd (not in Debian's base system).
xxd_r() { python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read().strip()))'; }

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  up | down | env | state) [ $# -eq 0 ] || usage ;;
  queue) ;;
  *) usage ;;
esac
mkdir -p "$(dirname "$DIR")"
# One command at a time per stack.
exec 9>"$DIR.lock"
flock 9
case "$cmd" in
  up) do_up ;;
  down) do_down; say "down: nothing of the stack is left running" ;;
  env) do_env ;;
  state) do_state ;;
  queue) do_queue "$@" ;;
esac
