#!/usr/bin/env bash
# A throw-away S3 server for tests: a one-node Ceph cluster (one monitor, one bluestore OSD on a
# sparse file, no mgr, pools of size 1, no cephx) with a RADOS Gateway on 127.0.0.1, whose
# buckets live in region "dc1".
#
#   testing/rgw/rgw.sh start   starts it (or reuses the running one) and prints on stdout only
#                              shell lines to eval:
#                                export RC_TEST_S3_ENDPOINT=127.0.0.1:PORT
#                                export RC_TEST_S3_ACCESS_KEY=...
#                                export RC_TEST_S3_SECRET_KEY=...
#                                export RC_TEST_S3_LOG_DIR=...
#                                export RC_TEST_S3_TLS_ENDPOINT=127.0.0.1:PORT
#                                export RC_TEST_S3_CA_FILE=...
#                              the last two name the same gateway over HTTPS, with a self-signed
#                              certificate for 127.0.0.1 made at start (the CA file is that
#                              certificate)
#   testing/rgw/rgw.sh stop    stops every daemon by its pid and removes the temporary directory
#   testing/rgw/rgw.sh status  exit status 0 when it is running (prints the lines again)
#
# Everything else goes to log files under the temporary directory; on failure the script says
# on stderr where they are. Each daemon runs detached (own session, no terminal, output to its
# log), so a caller that waits for this script's output never waits for the daemons.
#
# Settings (environment): RC_RGW_STATE (state file, default ${TMPDIR:-/tmp}/rc-rgw-<uid>.env)
# names the instance; RC_RGW_PORT fixes the gateway's port (default: a free one).
set -euo pipefail

STATE=${RC_RGW_STATE:-${TMPDIR:-/tmp}/rc-rgw-$(id -u).env}
LOCK="$STATE.lock"
CEPH_TIMEOUT=20

die() {  # $1 = message, $2 = the log most likely to tell why (optional)
  echo "rgw.sh: $1" >&2
  if [ -n "${DIR:-}" ] && [ -d "${DIR:-}/log" ]; then
    echo "rgw.sh: logs are in $DIR/log (script: $DIR/log/rgw.sh.log)" >&2
    local why=${2:-$DIR/log/rgw.sh.log}
    echo "rgw.sh: last lines of $why:" >&2
    grep -v '^[[:space:]]*$' "$why" 2>/dev/null | tail -n 15 >&2 || true
  fi
  exit 1
}

log() { echo "$(date '+%H:%M:%S.%3N') $*" >>"$DIR/log/rgw.sh.log"; }

FREE_PORT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/free_port.py"
free_port() { python3 "$FREE_PORT"; }

random_text() {  # $1 = length, alphanumeric
  local out=""
  while [ ${#out} -lt "$1" ]; do
    out+=$(head -c 64 /dev/urandom | tr -dc 'A-Za-z0-9')
  done
  echo "${out:0:$1}"
}

# Runs a daemon in the foreground of its own detached session and records its pid.
spawn() {  # $1 = name, rest = command
  local name=$1
  shift
  setsid "$@" </dev/null >>"$DIR/log/$name.out" 2>&1 9>&- &
  echo $! >"$DIR/pids/$name.pid"
  log "started $name (pid $!): $*"
}

alive() {  # $1 = pid file
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

rgw_admin() { timeout 60 radosgw-admin -c "$DIR/ceph.conf" "$@" 2>>"$DIR/log/rgw.sh.log"; }

print_exports() {
  # shellcheck source=/dev/null
  . "$STATE"  # sets DIR, PORT, ACCESS_KEY, SECRET_KEY
  # shellcheck disable=SC2153
  echo "export RC_TEST_S3_ENDPOINT=127.0.0.1:$PORT"
  echo "export RC_TEST_S3_ACCESS_KEY=$ACCESS_KEY"
  echo "export RC_TEST_S3_SECRET_KEY=$SECRET_KEY"
  echo "export RC_TEST_S3_LOG_DIR=$DIR/log"
  if [ -n "${TLS_PORT:-}" ]; then
    echo "export RC_TEST_S3_TLS_ENDPOINT=127.0.0.1:$TLS_PORT"
    echo "export RC_TEST_S3_CA_FILE=$DIR/tls.crt"
  fi
}

gateway_answers() {  # $1 = port, $2 = scheme (default http)
  local code scheme=${2:-http}
  code=$(curl -s --noproxy '*' --cacert "$DIR/tls.crt" -o /dev/null -w '%{http_code}' --max-time 2 \
    "$scheme://127.0.0.1:$1/" || true)
  [ "$code" = 200 ] || [ "$code" = 403 ]
}

running() {
  [ -f "$STATE" ] || return 1
  # shellcheck source=/dev/null
  . "$STATE"
  [ -d "$DIR/pids" ] || return 1
  local f
  for f in "$DIR"/pids/*.pid; do alive "$f" || return 1; done
  gateway_answers "$PORT"
}

stop_instance() {  # $1 = "keep" to keep the directory (its logs)
  [ -f "$STATE" ] || return 0
  # shellcheck source=/dev/null
  . "$STATE"
  local f pid
  # The gateway first, the OSD, the monitor last.
  for f in "$DIR/pids/radosgw.pid" "$DIR/pids/osd.pid" "$DIR/pids/mon.pid"; do
    pid=$(cat "$f" 2>/dev/null) || continue
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  case "$DIR" in
    "${TMPDIR:-/tmp}"/rc-rgw.*) [ "${1:-}" = keep ] || rm -rf "$DIR" ;;
    *) echo "rgw.sh: not removing unexpected directory $DIR" >&2 ;;
  esac
  rm -f "$STATE"
}

start_instance() {
  DIR=$(mktemp -d "${TMPDIR:-/tmp}/rc-rgw.XXXXXX")
  mkdir -p "$DIR/log" "$DIR/pids" "$DIR/run" "$DIR/mon" "$DIR/osd"
  local fsid osd_uuid mon_port port tls_port access secret
  fsid=$(cat /proc/sys/kernel/random/uuid)
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  mon_port=$(free_port)
  port=${RC_RGW_PORT:-$(free_port)}
  tls_port=$(free_port)
  access=$(random_text 20 | tr '[:lower:]' '[:upper:]')
  secret=$(random_text 40)
  # Written first so that "stop" can clean up after a failed start.
  cat >"$STATE" <<EOF
DIR=$DIR
PORT=$port
TLS_PORT=$tls_port
ACCESS_KEY=$access
SECRET_KEY=$secret
EOF
  log "starting in $DIR: monitor on 127.0.0.1:$mon_port, gateway on 127.0.0.1:$port"

  cat >"$DIR/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind msgr1 = false
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc
run dir = $DIR/run
admin socket = $DIR/run/\$name.asok
log file = $DIR/log/\$name.log
keyring = $DIR/keyring
mon data = $DIR/mon
osd data = $DIR/osd
osd objectstore = bluestore
bluestore block create = true
bluestore block size = 21474836480
bluestore fsck on mkfs = false
osd memory target = 939524096
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon max pg per osd = 1000
mon warn on pool no redundancy = false
mon data avail warn = 2
mon data avail crit = 1

[mon]
paxos propose interval = 0.05
paxos min wait = 0.01

[client.rgw]
rgw frontends = beast endpoint=127.0.0.1:$port ssl_endpoint=127.0.0.1:$tls_port ssl_certificate=$DIR/tls.crt ssl_private_key=$DIR/tls.key
rgw data = $DIR/rgw
rgw realm = rc
rgw zonegroup = dc1
rgw zone = dc1-a
rgw dns name = 127.0.0.1
# Deleted and overwritten objects give their space back within a minute or two rather than after
# the default two hours, so that benchmarks of many GiB do not fill the OSD's sparse file.
rgw gc obj min wait = 60
rgw gc processor period = 60
EOF

  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout "$DIR/tls.key" \
    -out "$DIR/tls.crt" >>"$DIR/log/rgw.sh.log" 2>&1 || die "openssl req (gateway certificate) failed"
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$DIR/monmap" \
    >>"$DIR/log/rgw.sh.log" 2>&1 || die "monmaptool failed"
  ceph-mon -c "$DIR/ceph.conf" -i a --mkfs --monmap "$DIR/monmap" >>"$DIR/log/rgw.sh.log" 2>&1 ||
    die "ceph-mon --mkfs failed"
  spawn mon ceph-mon -c "$DIR/ceph.conf" -i a -f

  # The OSD: registered with the monitor, its bluestore made on a sparse file, then started.
  local id
  id=$(timeout "$CEPH_TIMEOUT" ceph -c "$DIR/ceph.conf" --connect-timeout 10 osd new "$osd_uuid" \
    2>>"$DIR/log/rgw.sh.log") || die "ceph osd new failed (monitor not answering?)"
  [ "$id" = 0 ] || die "unexpected OSD id '$id'"
  ceph-osd -c "$DIR/ceph.conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >>"$DIR/log/rgw.sh.log" 2>&1 ||
    die "ceph-osd --mkfs failed"
  spawn osd ceph-osd -c "$DIR/ceph.conf" -i 0 -f

  local up=0
  for _ in $(seq 1 300); do
    alive "$DIR/pids/osd.pid" || die "ceph-osd exited" "$DIR/log/osd.0.log"
    if timeout "$CEPH_TIMEOUT" ceph -c "$DIR/ceph.conf" --connect-timeout 10 osd dump 2>/dev/null |
      grep -q '^osd\.0 up'; then
      up=1
      break
    fi
    sleep 0.1
  done
  [ "$up" = 1 ] || die "OSD did not come up" "$DIR/log/osd.0.log"
  log "OSD up"

  # Realm, master zonegroup "dc1" (the region of the signatures) and master zone.
  rgw_admin realm create --rgw-realm=rc --default >/dev/null || die "realm create failed"
  rgw_admin zonegroup create --rgw-zonegroup=dc1 --api-name=dc1 --master --default \
    --endpoints="http://127.0.0.1:$port" >/dev/null || die "zonegroup create failed"
  rgw_admin zone create --rgw-zonegroup=dc1 --rgw-zone=dc1-a --master --default \
    --endpoints="http://127.0.0.1:$port" >/dev/null || die "zone create failed"
  rgw_admin period update --commit >/dev/null || die "period update failed"
  rgw_admin user create --uid=rc-test --display-name="record converter tests" \
    --access-key="$access" --secret-key="$secret" >/dev/null || die "user create failed"
  log "realm, zonegroup, zone and user made"

  spawn radosgw radosgw -c "$DIR/ceph.conf" -n client.rgw -f
  for _ in $(seq 1 600); do
    alive "$DIR/pids/radosgw.pid" || die "radosgw exited" "$DIR/log/client.rgw.log"
    if gateway_answers "$port" && gateway_answers "$tls_port" https; then
      log "gateway answers on 127.0.0.1:$port and over HTTPS on 127.0.0.1:$tls_port"
      return 0
    fi
    sleep 0.1
  done
  die "radosgw did not open 127.0.0.1:$port and 127.0.0.1:$tls_port" "$DIR/log/client.rgw.log"
}

cmd=${1:-}
case "$cmd" in
  start | stop | status) ;;
  *)
    echo "usage: $0 start|stop|status" >&2
    exit 2
    ;;
esac

for tool in ceph-mon ceph-osd radosgw radosgw-admin ceph monmaptool python3 curl setsid flock openssl; do
  command -v "$tool" >/dev/null || { echo "rgw.sh: $tool not found (run scripts/install-deps.sh)" >&2; exit 1; }
done

# One start or stop at a time per instance.
exec 9>"$LOCK"
flock 9

case "$cmd" in
  start)
    if running; then
      print_exports
      exit 0
    fi
    stop_instance  # leftovers of a dead instance
    DIR=""
    if ! (start_instance); then
      stop_instance keep
      exit 1
    fi
    print_exports
    ;;
  stop)
    stop_instance
    ;;
  status)
    running && print_exports
    ;;
esac
