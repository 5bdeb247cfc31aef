#!/usr/bin/env bash
# Packaging test (as root, on a machine without a running systemd):
#   1. builds the package with scripts/package.sh and inspects it (dpkg-deb -I, -c): control
#      fields, Depends, conffile, every file with its mode and owner, a hardened stripped binary;
#   2. checks the unit offline: systemd-analyze security (exposure at most 2.0) and verify, and
#      that TimeoutStopSec leaves room for the drain timeout of the settings file; runs lintian
#      (no errors);
#   3. installs it, fills in the settings as an operator would and reinstalls it (the edit must
#      stay), then runs the installed service inside the unit's sandbox (testing/unit_sandbox.py:
#      dynamic user, read-only system, seccomp filters with MemoryDenyWriteExecute) against the
#      local S3 server and the platform stand-in until it has converted a recording of every
#      kind, one of them encrypted, and stops it with SIGTERM (exit 0, working directory gone);
#   4. removes the package (settings kept), purges it and checks that nothing of it is left.
# Usage: scripts/package_test.sh [OUTDIR]   (default: $RC_PACKAGE_BUILD_DIR/out, build-package/out)
# Environment: RC_TEST_S3_* name the S3 server (else testing/servers.sh starts or reuses one),
#              RC_PACKAGE_BUILD_DIR, RC_JOBS as for scripts/package.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
# The package is installed machine-wide: a second run of this test on the machine (another
# clone's CI) waits here until the first has purged it.
lock=/run/lock/record-converter-package-test.lock
[ -d /run/lock ] || lock=${TMPDIR:-/tmp}/record-converter-package-test.lock
exec 9>>"$lock"
if ! flock -n 9; then
  echo "package_test: waiting for the package test that runs on this machine already"
  flock 9
fi
BUILD=${RC_PACKAGE_BUILD_DIR:-build-package}
OUT=${1:-$BUILD/out}
NAME=record-converter
UNIT=/lib/systemd/system/$NAME.service
SETTINGS=/etc/$NAME/$NAME.env
PY=/usr/bin/python3  # Debian's, which has the seccomp module
SERVICE_UID=61875  # in systemd's range of dynamic users
WORK=$(mktemp -d "${TMPDIR:-/tmp}/rc-package-test.XXXXXX")
SERVICE_PID=""
STANDIN_PID=""
PRIVATE_EXISTED=0
[ -d /var/lib/private ] && PRIVATE_EXISTED=1

fail() { echo "package_test: FAIL: $*" >&2; exit 1; }
step() { echo "=== package_test: $*"; }
ok() { echo "    ok: $*"; }

installed() { dpkg-query -W -f='${Status}' "$NAME" 2>/dev/null | grep -q 'install ok installed'; }
# dpkg refuses to wait for a lock that another installation holds: try again for a while.
dpkg_retry() {
  for _ in $(seq 60); do
    if dpkg "$@" >"$WORK/dpkg.log" 2>&1; then return 0; fi
    grep -q 'lock' "$WORK/dpkg.log" || { cat "$WORK/dpkg.log" >&2; return 1; }
    sleep 2
  done
  cat "$WORK/dpkg.log" >&2
  return 1
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$SERVICE_PID" ]; then
    kill -KILL -- "-$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
  if [ -n "$STANDIN_PID" ]; then
    kill -TERM "$STANDIN_PID" 2>/dev/null || true
    wait "$STANDIN_PID" 2>/dev/null || true
  fi
  if dpkg-query -W "$NAME" >/dev/null 2>&1; then dpkg_retry --purge "$NAME" || true; fi
  [ "$PRIVATE_EXISTED" = 1 ] || rmdir /var/lib/private 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    echo "package_test: logs kept in $WORK" >&2
  else
    rm -rf "$WORK"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[ "$(id -u)" -eq 0 ] || fail "must run as root (it installs the package)"
if dpkg-query -W "$NAME" >/dev/null 2>&1; then
  fail "$NAME is already installed here; purge it first (dpkg --purge $NAME)"
fi

step "building the package"
start=$SECONDS
bash scripts/package.sh "$OUT"
VERSION=$(sed -n 's/^project(record_converter VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
ARCH=$(dpkg --print-architecture)
DEB=$(cd "$OUT" && pwd)/${NAME}_${VERSION}_${ARCH}.deb
[ -f "$DEB" ] || fail "no $DEB"
ok "$(basename "$DEB") in $((SECONDS - start)) s"

step "control data (dpkg-deb -I)"
dpkg-deb -I "$DEB" >"$WORK/info"
field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = "$NAME" ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version is $(field Version), the project's is $VERSION"
[ "$(field Architecture)" = "$ARCH" ] || fail "Architecture is $(field Architecture)"
depends=$(field Depends)
# The libraries the binary links (as dpkg-shlibdeps names them) and the ffmpeg it runs.
for want in 'libc6 (>= ' 'libstdc++6 (>= ' 'libgrpc++' 'libprotobuf' 'libssl3 (>= ' \
            'libcurl4 (>= ' 'libfmt9 (>= ' 'ffmpeg'; do
  case ", $depends" in *", $want"*) ;; *) fail "Depends lacks $want: $depends" ;; esac
done
ok "Depends: $depends"
conffiles=$(dpkg-deb --ctrl-tarfile "$DEB" | tar -xOf - ./conffiles)
[ "$conffiles" = "$SETTINGS" ] || fail "conffiles: '$conffiles'"
for s in postinst prerm postrm; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$s +#!/bin/sh" "$WORK/info" ||
    fail "maintainer script $s missing or not executable"
done
ok "conffile $conffiles; postinst, prerm, postrm"

step "contents (dpkg-deb -c)"
dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k3 >"$WORK/files"
cat >"$WORK/files.expected" <<EOF
-rw-r----- root/root ./etc/$NAME/$NAME.env
-rw-r--r-- root/root ./lib/systemd/system/$NAME.service
-rwxr-xr-x root/root ./usr/bin/record_converter
-rw-r--r-- root/root ./usr/share/doc/$NAME/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/$NAME/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/$NAME
-rw-r--r-- root/root ./usr/share/man/man1/record_converter.1.gz
EOF
diff -u "$WORK/files.expected" "$WORK/files" || fail "unexpected contents (expected - / found +)"
if dpkg-deb -c "$DEB" | awk '$1 ~ /^d/' | grep -v ' root/root ' | grep -q .; then
  fail "a directory not owned by root"
fi
ok "$(wc -l <"$WORK/files") files, modes and owners as expected"

X=$WORK/extracted
dpkg-deb -x "$DEB" "$X"
bin=$X/usr/bin/record_converter
readelf -h "$bin" | grep -q 'Type: *DYN' || fail "the binary is not position-independent"
readelf -d "$bin" | grep -q 'FLAGS.*BIND_NOW' || fail "the binary is not linked with -z now"
readelf -lW "$bin" | grep -q GNU_RELRO || fail "the binary has no RELRO segment"
if readelf -SW "$bin" | grep -q '\.debug_\|\.symtab'; then fail "the binary is not stripped"; fi
ok "binary: PIE, full RELRO, stripped"
unit=$X$UNIT
grep -q "^Environment=LARQ_RECORD_CONVERTER_VERSION=$VERSION\$" "$unit" ||
  fail "the unit does not publish version $VERSION"
grep -q "^EnvironmentFile=$SETTINGS\$" "$unit" || fail "the unit does not read $SETTINGS"

step "the unit, offline (systemd-analyze)"
security=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) ||
  { echo "$security" >&2; fail "systemd-analyze security failed"; }
echo "$security" | grep '✗' || true
exposure=$(echo "$security" | sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
[ -n "$exposure" ] || { echo "$security" >&2; fail "no exposure level in the report"; }
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0"
# The same limit as systemd-analyze's own threshold (exposure times ten).
systemd-analyze security --offline=yes --threshold=20 "$unit" >/dev/null 2>&1 ||
  fail "systemd-analyze security --threshold=20 refuses the unit"
ok "exposure $exposure (at most 2.0)"
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\{0,1\}$/\1/p' "$unit")
drain=$(sed -n 's/^SHUTDOWN_DRAIN_TIMEOUT_SEC=\([0-9]*\)$/\1/p' "$X$SETTINGS")
if [ -z "$stop" ] || [ -z "$drain" ]; then
  fail "TimeoutStopSec ($stop) or the drain timeout ($drain) not found"
fi
[ "$stop" -gt "$drain" ] || fail "TimeoutStopSec $stop is not above the drain timeout $drain"
grep -q '^KillMode=mixed$' "$unit" || fail "the unit's SIGTERM would reach the ffmpeg children too"
ok "TimeoutStopSec $stop s > drain $drain s; SIGTERM to the main process only"

step "lintian"
lintian --fail-on error --display-level '>=warning' --tag-display-limit 0 "$DEB" | tee "$WORK/lintian" ||
  fail "lintian reports errors"
ok "no errors ($(grep -c '^W: ' "$WORK/lintian" || true) warnings)"

step "install (dpkg -i)"
dpkg_retry -i "$DEB" || fail "dpkg -i failed"
installed || fail "not installed after dpkg -i"
[ "$(stat -c '%a %U:%G' "$SETTINGS")" = "640 root:root" ] ||
  fail "$SETTINGS is $(stat -c '%a %U:%G' "$SETTINGS")"
/usr/bin/record_converter -h >/dev/null 2>&1 || fail "the installed binary does not run"
# verify looks up the Documentation= manual page with man(1) when it is there.
man_check=yes
command -v man >/dev/null || man_check=no
verify=$(systemd-analyze verify --man="$man_check" "$UNIT" 2>&1) || { echo "$verify" >&2; fail "systemd-analyze verify failed"; }
[ -z "$verify" ] || { echo "$verify" >&2; fail "systemd-analyze verify complains"; }
ok "installed; settings 0640 root:root; systemd-analyze verify clean"

step "the installed service in the unit's sandbox"
if [ -z "${RC_TEST_S3_ENDPOINT:-}" ]; then
  # shellcheck source=/dev/null
  source testing/servers.sh
  start_test_servers
fi
[ -n "${RC_TEST_S3_ENDPOINT:-}" ] || fail "no S3 server (RC_TEST_S3_ENDPOINT)"
cmake --build "$BUILD" -j "${RC_JOBS:-$(nproc)}" --target platform_standin >/dev/null
AWS=/usr/bin/aws
export AWS_ACCESS_KEY_ID="$RC_TEST_S3_ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$RC_TEST_S3_SECRET_KEY"
export AWS_DEFAULT_REGION=dc1 AWS_EC2_METADATA_DISABLED=true
s3() { "$AWS" --endpoint-url "http://$RC_TEST_S3_ENDPOINT" "$@"; }
BUCKET=rc-package-test-$$
ORG=package-org
s3 s3 mb "s3://$BUCKET" >/dev/null

S=$WORK/samples
mkdir -p "$S"
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
video=(-f lavfi -i "testsrc2=duration=2:size=320x240:rate=25" -f lavfi -i "sine=frequency=440:duration=2")
ff "${video[@]}" -c:v libx264 -preset veryfast -c:a aac -shortest -f mpegts "$S/a.ts"
ff "${video[@]}" -c:v libvpx -deadline realtime -c:a libopus -shortest -f webm "$S/b.webm"
ff "${video[@]}" -c:v libvpx -deadline realtime -c:a libopus -shortest -f matroska "$S/c.mkv"
ff -f lavfi -i "sine=frequency=330:duration=2" -c:a libopus -f ogg "$S/d.ogg"
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
openssl rand 32 >"$S/master.key"; openssl rand 16 >"$S/master.iv"
openssl rand 32 >"$S/record.key"; openssl rand 16 >"$S/record.iv"
MK=$(hex "$S/master.key"); MIV=$(hex "$S/master.iv")
seal() { openssl enc -aes-256-cbc -K "$MK" -iv "$MIV" -in "$1" -out "$1.sealed" && hex "$1.sealed"; }
KEY_TEXT=$(seal "$S/record.key"); IV_TEXT=$(seal "$S/record.iv")
openssl enc -aes-256-ofb -K "$(hex "$S/record.key")" -iv "$(hex "$S/record.iv")" \
  -in "$S/b.webm" -out "$S/e.webm.enc"
# id|object key|file|encrypted
TASKS="ts|$ORG/ev-1/a.ts|a.ts|no
webm|$ORG/ev-1/b.webm|b.webm|no
mkv|$ORG/ev-1/c.mkv|c.mkv|no
ogg|$ORG/ev-1/d.ogg|d.ogg|no
enc|$ORG/ev-1/e.webm.enc|e.webm.enc|yes"
while IFS='|' read -r id key file enc; do
  s3 s3 cp --only-show-errors "$S/$file" "s3://$BUCKET/$key"
done <<<"$TASKS"
{
  printf '{"master_keys": {"%s": {"key": "%s", "init_vector": "%s"}},\n' "$ORG" "$MK" "$MIV"
  printf ' "events": [{"ID": "ev-1", "OrgID": "%s"}], "tasks": [' "$ORG"
  sep=""
  while IFS='|' read -r id key file enc; do
    k=""; v=""
    [ "$enc" = yes ] && { k=$KEY_TEXT; v=$IV_TEXT; }
    printf '%s\n  {"id": "%s", "event_id": "ev-1", "s3_source_path": "%s", "file_enc_key": "%s",' \
      "$sep" "$id" "$key" "$k"
    printf ' "file_enc_iv": "%s", "record_start_at": "2024-05-01T10:00:00Z",' "$v"
    printf ' "record_end_at": "2024-05-01T11:00:00Z", "organization_id": "%s"}' "$ORG"
    sep=","
  done <<<"$TASKS"
  printf ']}\n'
} >"$WORK/standin.json"
TASK_COUNT=$(grep -c . <<<"$TASKS")
"$BUILD/testing/platform_standin/platform_standin" --admin-port -1 --config "$WORK/standin.json" \
  --state-file "$WORK/state.json" >"$WORK/standin.out" 2>"$WORK/standin.err" &
STANDIN_PID=$!
for _ in $(seq 100); do grep -q '^grpc_port=' "$WORK/standin.out" 2>/dev/null && break; sleep 0.1; done
GRPC=127.0.0.1:$(sed -n 's/^grpc_port=//p' "$WORK/standin.out")
[ "$GRPC" != "127.0.0.1:" ] || { cat "$WORK/standin.err" >&2; fail "the stand-in did not start"; }
HTTP_PORT=$("$PY" testing/free_port.py)

# The operator's edit of the settings file; WORKING_DIR and the drain keep the packaged values.
set_setting() {  # NAME VALUE: uncomments or replaces the line of NAME
  grep -Eq "^#?$1=" "$SETTINGS" || fail "no line for $1 in $SETTINGS"
  sed -i -E "s|^#?$1=.*|$1=$2|" "$SETTINGS"
}
set_setting NET_INTERFACE_NAME lo
set_setting HTTP_PORT "$HTTP_PORT"
set_setting SCANNING_FOR_NEW_TASKS_TIME_SEC 1
set_setting SUPPORT_ENCRYPTED_RECORDS true
set_setting VAZUREZA_GW_ADDRESSES "$GRPC"
set_setting KMS_ADDRESSES "$GRPC"
set_setting EVENT_SERVICE_ADDRESSES "$GRPC"
set_setting S3_API_URL "$RC_TEST_S3_ENDPOINT"
set_setting S3_ACCESS_KEY "$RC_TEST_S3_ACCESS_KEY"
set_setting S3_SECRET_KEY "$RC_TEST_S3_SECRET_KEY"
set_setting S3_BUCKET_NAME "$BUCKET"
set_setting S3_USE_SSL false
set_setting ORGANIZATION "$ORG"
cp "$SETTINGS" "$WORK/settings.edited"
dpkg_retry -i "$DEB" || fail "reinstalling failed"
cmp -s "$SETTINGS" "$WORK/settings.edited" || fail "reinstalling replaced the edited settings"
ok "settings edited; kept by a reinstall"

# The sandbox must bite, or the run below shows nothing: writable executable memory and a packet
# socket are refused inside it.
probe=$("$PY" testing/unit_sandbox.py --unit "$UNIT" --uid "$SERVICE_UID" -- "$PY" -c '
import mmap, socket
try:
    mmap.mmap(-1, 4096, prot=mmap.PROT_WRITE | mmap.PROT_EXEC)
    print("wx-allowed")
except OSError:
    print("wx-refused")
try:
    socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    print("packet-allowed")
except OSError:
    print("packet-refused")
' 2>/dev/null | tr '\n' ' ')
[ "$probe" = "wx-refused packet-refused " ] || fail "the unit's sandbox is not in force: $probe"
ok "sandbox in force (writable executable memory and packet sockets refused)"

read -ra exec_start <<<"$(sed -n 's/^ExecStart=//p' "$UNIT")"
# A session of its own, so that a failed run's ffmpeg children end with it.
setsid "$PY" testing/unit_sandbox.py --unit "$UNIT" --uid "$SERVICE_UID" -- "${exec_start[@]}" \
  >"$WORK/service.out" 2>"$WORK/service.log" </dev/null &
SERVICE_PID=$!
reported() {
  "$PY" -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["status_updates"]))' \
    "$WORK/state.json" 2>/dev/null || echo 0
}
deadline=$((SECONDS + 300))
while [ "$(reported)" -lt "$TASK_COUNT" ]; do
  kill -0 "$SERVICE_PID" 2>/dev/null ||
    { tail -n 20 "$WORK/service.log" >&2; fail "the service stopped"; }
  [ $SECONDS -lt $deadline ] || { tail -n 20 "$WORK/service.log" >&2; fail "tasks not reported in 300 s"; }
  sleep 0.5
done
"$PY" - "$WORK/state.json" "$TASK_COUNT" <<'PY' || fail "not every task converted"
import json, sys
state = json.load(open(sys.argv[1]))
bad = [u for u in state["status_updates"] if u.get("status") not in ("job_success", 4)]
for u in bad:
    print(f"    task {u.get('id')}: {u.get('status')} {u.get('error', '')}", file=sys.stderr)
records = {r.get("convert_task_id"): r for r in state["records"]}
missing = [t for t in ("ts", "webm", "mkv", "ogg", "enc") if t not in records]
if missing:
    print(f"    no record for {missing}", file=sys.stderr)
enc = records.get("enc", {})
if not enc.get("file_enc_key") or not enc.get("s3_file_path", "").endswith(".enc"):
    print(f"    the encrypted task's record is not encrypted: {enc}", file=sys.stderr)
    bad.append(enc)
sys.exit(1 if bad or missing else 0)
PY
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$HTTP_PORT/api/v1/health")" = 200 ] ||
  fail "the service's liveness endpoint does not answer 200"
working_dir=$(sed -n 's/^WORKING_DIR=//p' "$SETTINGS")
[ "$(stat -c %a "/var/lib/private/$NAME" 2>/dev/null)" = 700 ] ||
  fail "no state directory /var/lib/private/$NAME with mode 0700"
[ "$(stat -c %u "$working_dir" 2>/dev/null)" = "$SERVICE_UID" ] ||
  fail "the service did not work in $working_dir as the dynamic user"
ok "$TASK_COUNT tasks converted and reported job_success (ts, webm, mkv, ogg, encrypted webm)"
kill -TERM "$SERVICE_PID"
status=0
wait "$SERVICE_PID" || status=$?
pid=$SERVICE_PID
SERVICE_PID=""
kill -KILL -- "-$pid" 2>/dev/null || true
[ "$status" -eq 0 ] || { tail -n 20 "$WORK/service.log" >&2; fail "exit status $status after SIGTERM"; }
[ -d "/var/lib/$NAME" ] || fail "the state directory went with the stop"
[ ! -e "$working_dir" ] || fail "$working_dir left after the stop"
ok "SIGTERM: exit 0, $working_dir removed"
kill -TERM "$STANDIN_PID" 2>/dev/null || true
wait "$STANDIN_PID" 2>/dev/null || true
STANDIN_PID=""
s3 s3 rb --force "s3://$BUCKET" >/dev/null || true

step "remove and purge"
dpkg_retry -r "$NAME" || fail "dpkg -r failed"
if [ -e /usr/bin/record_converter ] || [ -e "$UNIT" ]; then fail "files left after dpkg -r"; fi
[ -f "$SETTINGS" ] || fail "dpkg -r removed the settings (a conffile stays until purge)"
ok "removed; settings kept"
dpkg_retry --purge "$NAME" || fail "dpkg --purge failed"
dpkg-query -W "$NAME" >/dev/null 2>&1 && fail "dpkg still knows $NAME after the purge"
left=()
for p in /usr/bin/record_converter "$UNIT" "/etc/$NAME" "/var/lib/$NAME" "/var/lib/private/$NAME" \
         "/usr/share/doc/$NAME" /usr/share/man/man1/record_converter.1.gz \
         "/usr/share/lintian/overrides/$NAME" "/etc/systemd/system/$NAME.service" \
         "/var/lib/systemd/deb-systemd-helper-enabled/$NAME.service.dsh-also" \
         "/var/lib/systemd/deb-systemd-helper-masked/$NAME.service"; do
  [ -e "$p" ] || [ -L "$p" ] && left+=("$p")
done
[ ${#left[@]} -eq 0 ] || fail "left after the purge: ${left[*]}"
ok "purged; nothing left"
step "passed in $((SECONDS - start)) s"
