#!/usr/bin/env bash
# Image test (as root): the OCI image in a real container runtime.
#   1. builds the image with scripts/image.sh (from the package's Release tree: nothing is
#      compiled again when scripts/package_test.sh ran before) and inspects the archive: labels,
#      user, entrypoint, no settings or secrets in it, no package caches or apt, the packaged
#      binary unchanged, the package installed at the project's version;
#   2. checks the Kubernetes manifests against the image (testing/check_manifests.py) and runs
#      the image once with the manifests' environment to see the service accept it;
#   3. loads the image into podman and runs it read-only, as the image's non-root user, with no
#      capabilities, no new privileges, a tmpfs for WORKING_DIR and the host's network, against
#      the local S3 server and the platform and Consul stand-ins (scripts/stack.sh) on 127.0.0.1;
#      converts recordings of every kind, one encrypted, and checks the records, the outcomes,
#      the objects, the process's user and capabilities, the probe paths of the manifests and
#      the metrics;
#   4. stops the container with SIGTERM while a conversion runs: the drain lets it finish and
#      report, readiness fails meanwhile, exit status 0 within the drain timeout.
# Everything it starts (container, image store, stand-ins, servers) goes at the end, whatever
# fails.
#
# On these machines podman runs containers with runc (crun refuses the v1 cgroup hierarchy
# here), with explicit --ulimit nofile and nproc (podman's defaults are above what a container
# may set here) and with the host's network. The image store is the test's own,
# under its scratch directory, so nothing is left in the machine's.
#
# Usage: scripts/image_test.sh [OUTDIR]   (default: build-package/image)
# Environment: RC_IMAGE_TEST_ARCHIVE tests that archive (its .deb beside it) instead of building
#              one; RC_TEST_S3_* name the S3 server (else testing/servers.sh starts one, stopped at
#              the end), RC_PACKAGE_BUILD_DIR and RC_JOBS as for scripts/package.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "image_test: FAIL: $*" >&2; exit 1; }
# What is missing fails at once, before anything is made.
[ "$(id -u)" -eq 0 ] || fail "must run as root (the image build and the container runtime need it)"
for tool in podman runc; do
  command -v "$tool" >/dev/null ||
    fail "$tool not found: this test needs a container runtime (podman with runc; bash scripts/install-deps.sh installs them)"
done
python3 -c 'import yaml' 2>/dev/null || fail "python3-yaml missing (bash scripts/install-deps.sh)"
BUILD=${RC_PACKAGE_BUILD_DIR:-build-package}
OUT=${1:-$BUILD/image}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/rc-image-test.XXXXXX")
CTR=rc-image-test-$$
PODMAN_UP=0
STACK_UP=0
OWN_SERVERS=0

step() { echo "=== image_test: $* ($((SECONDS - START)) s)"; }
ok() { echo "    ok: $*"; }
START=$SECONDS

PODMAN=(podman --root "$WORK/storage" --runroot "$WORK/run" --tmpdir "$WORK/podman-tmp"
        --storage-driver overlay --cgroup-manager cgroupfs --events-backend file --runtime runc)
pm() { "${PODMAN[@]}" "$@"; }
stack() { RC_STACK_DIR=$WORK/stack RC_STACK_BUILD=$BUILD bash scripts/stack.sh "$@"; }

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ "$PODMAN_UP" = 1 ]; then
    if [ "$status" -ne 0 ] && pm container exists "$CTR" 2>/dev/null; then
      pm logs "$CTR" >"$WORK/container.log" 2>&1 || true
      echo "image_test: last lines of the container's log:" >&2
      tail -n 15 "$WORK/container.log" >&2 || true
    fi
    timeout 60 "${PODMAN[@]}" rm -f -a -t 0 >/dev/null 2>&1 || true
    timeout 60 "${PODMAN[@]}" rmi -a -f >/dev/null 2>&1 || true
    timeout 60 "${PODMAN[@]}" system reset -f >/dev/null 2>&1 || true
  fi
  [ "$STACK_UP" = 1 ] && { stack down >/dev/null 2>&1 || true; }
  [ "$OWN_SERVERS" = 1 ] && { stop_test_servers >/dev/null 2>&1 || true; }
  # Whatever the runtime left mounted under the scratch directory (deepest first), and any
  # process still running from it (conmon of a container that did not go).
  local m pid
  for m in $(awk -v w="$WORK" '$5 ~ "^"w {print $5}' /proc/self/mountinfo | sort -r); do
    umount -l "$m" 2>/dev/null || true
  done
  for pid in $(pgrep -f "$WORK" 2>/dev/null || true); do
    [ "$pid" != $$ ] && kill -KILL "$pid" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ]; then
    # Logs kept, the image store gone (it holds the unpacked image).
    rm -rf "$WORK/storage" "$WORK/run" "$WORK/podman-tmp" 2>/dev/null || true
    echo "image_test: logs kept in $WORK" >&2
  else
    rm -rf "$WORK"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

NAME=record-converter
VERSION=$(sed -n 's/^project(record_converter VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
ARCH=$(dpkg --print-architecture)

if [ -n "${RC_IMAGE_TEST_ARCHIVE:-}" ]; then
  step "testing the image $RC_IMAGE_TEST_ARCHIVE (not building one)"
  ARCHIVE=$RC_IMAGE_TEST_ARCHIVE
  OUT=$(dirname "$ARCHIVE")
else
  step "building the image"
  ARCHIVE=$(bash scripts/image.sh "$OUT" | tail -n 1)
fi
DEB=$(cd "$OUT" && pwd)/${NAME}_${VERSION}_${ARCH}.deb
[ -f "$ARCHIVE" ] && [ -f "$DEB" ] || fail "no image archive or package in $OUT"
ok "$(basename "$ARCHIVE"): $(du -m "$ARCHIVE" | cut -f1) MiB"

step "the archive: configuration, labels, contents"
dpkg-deb --fsys-tarfile "$DEB" | tar -xOf - ./usr/bin/record_converter >"$WORK/packaged_binary"
python3 - "$ARCHIVE" "$WORK" "$VERSION" "$(git rev-parse HEAD)" <<'PY' || fail "the image archive"
import hashlib, json, sys, tarfile
archive, work, version, head = sys.argv[1:5]
bad = []
outer = tarfile.open(archive)
blob = lambda d: outer.extractfile("blobs/sha256/" + d.split(":", 1)[1])
index = json.load(outer.extractfile("index.json"))
manifest = json.load(blob(index["manifests"][0]["digest"]))
config = json.load(blob(manifest["config"]["digest"]))
c = config["config"]
json.dump(c, open(f"{work}/image-config.json", "w"))
labels = c.get("Labels", {})
if labels.get("org.opencontainers.image.version") != version:
    bad.append(f"version label {labels.get('org.opencontainers.image.version')} is not {version}")
if labels.get("org.opencontainers.image.revision", "").split("-")[0] != head:
    bad.append(f"revision label {labels.get('org.opencontainers.image.revision')} is not HEAD {head}")
if not labels.get("org.opencontainers.image.source"):
    bad.append("no source label")
user = c.get("User", "")
if not user.split(":")[0].isdigit() or user.split(":")[0] == "0":
    bad.append(f"User {user!r} is not a numeric non-root uid")
if c.get("Entrypoint") != ["/usr/bin/record_converter"]:
    bad.append(f"Entrypoint {c.get('Entrypoint')}")
if c.get("StopSignal") != "SIGTERM":
    bad.append(f"StopSignal {c.get('StopSignal')}")
# Settings come from the environment of each deployment: the image carries none but its own.
names = sorted(e.split("=", 1)[0] for e in c.get("Env", []))
if names != ["LARQ_RECORD_CONVERTER_VERSION", "PATH", "WORKING_DIR"]:
    bad.append(f"the image sets {names}")
# The layer: no caches, no apt, no documentation beyond copyrights; the packaged binary as is.
layer = manifest["layers"][0]
members = {}
with tarfile.open(fileobj=blob(layer["digest"]), mode="r|gz") as t:
    for m in t:
        name = m.name.lstrip("./")
        members[name] = m
        if name == "usr/bin/record_converter":
            members["binary-sha"] = hashlib.sha256(t.extractfile(m).read()).hexdigest()
        elif name == "var/lib/dpkg/status":
            members["status"] = t.extractfile(m).read().decode()
        elif name == "var/lib/record-converter":
            members["workdir"] = (m.uid, m.gid, m.mode & 0o7777)
packaged = hashlib.sha256(open(f"{work}/packaged_binary", "rb").read()).hexdigest()
if members.get("binary-sha") != packaged:
    bad.append("usr/bin/record_converter differs from the package's")
for name in members:
    if name.startswith(("etc/apt", "var/cache/apt", "var/lib/apt", "var/cache/fontconfig/")) \
            or (name.startswith(("usr/share/man/", "usr/share/info/", "var/log/"))
                and not members[name].isdir()) or name.endswith(".deb") \
            or name in ("usr/bin/apt-get", "usr/bin/apt", "etc/resolv.conf", "etc/hostname") \
            or (name.startswith("usr/share/doc/") and members[name].isfile()
                and not name.endswith("/copyright")):
        bad.append(f"the image holds {name}")
        break
# Nothing of the build host's paths: only the file system's standard top level.
top = {n.split("/", 1)[0] for n in members if n and n not in ("binary-sha", "status", "workdir")}
standard = {"bin", "boot", "dev", "etc", "home", "lib", "lib32", "lib64", "libx32", "media", "mnt",
            "opt", "proc", "root", "run", "sbin", "srv", "sys", "tmp", "usr", "var"}
if top - standard:
    bad.append(f"the image's top level holds {sorted(top - standard)}")
status = members.get("status", "")
entry = next((p for p in status.split("\n\n") if p.startswith("Package: record-converter\n")), "")
if "Status: install ok installed" not in entry or f"\nVersion: {version}\n" not in entry:
    bad.append(f"record-converter {version} is not installed in the image")
if "\nPackage: ffmpeg\n" not in "\n" + status:
    bad.append("ffmpeg is not installed in the image")
uid, gid = (int(x) for x in user.split(":")) if ":" in user else (-1, -1)
if members.get("workdir") != (uid, gid, 0o700):
    bad.append(f"var/lib/record-converter is {members.get('workdir')}, not the user's own, 0700")
for b in bad:
    print(f"    {b}", file=sys.stderr)
print(f"    {len(members)} entries, {config['rootfs']['diff_ids'][0][:19]}...; user {user}")
sys.exit(1 if bad else 0)
PY
IMAGE_USER=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["User"])' "$WORK/image-config.json")
ok "labels, user $IMAGE_USER, environment, contents; the binary is the package's"

step "the Kubernetes manifests against the image"
python3 testing/check_manifests.py --manifests deploy/kubernetes \
  --image-config "$WORK/image-config.json" --version "$VERSION" >"$WORK/manifests.json" ||
  fail "the manifests do not fit the image"
mget() { python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))[sys.argv[2]]; print(v)' "$WORK/manifests.json" "$1"; }
LIVENESS=$(mget liveness)
READINESS=$(mget readiness)
METRICS=$(mget metrics)
ok "liveness $LIVENESS, readiness $READINESS, metrics $METRICS, drain $(mget drain) s < grace $(mget grace) s"

step "loading the image into podman (runc)"
mkdir -p "$WORK/podman-tmp"
PODMAN_UP=1
pm info >"$WORK/podman-info.log" 2>&1 || { tail -n 5 "$WORK/podman-info.log" >&2; fail "podman does not work here"; }
pm load -q -i "$ARCHIVE" >"$WORK/load.log" 2>&1 || { cat "$WORK/load.log" >&2; fail "podman load failed"; }
IMAGE=localhost/$NAME:$VERSION
pm image exists "$IMAGE" || fail "podman load did not make $IMAGE"
ok "$IMAGE loaded"

# Explicit limits, within the machine's hard ones: podman's defaults (and on these machines also
# some values below the hard limits) are refused when runc sets them.
cap() { local h=$1; [ "$h" = unlimited ] || [ "$h" -gt "$2" ] && h=$2; echo "$h"; }
NOFILE=$(cap "$(ulimit -Hn)" 16384)
NPROC=$(cap "$(ulimit -Hu)" 4096)
SECURE=(--runtime runc --read-only --user "$IMAGE_USER" --cap-drop all
        --security-opt no-new-privileges --ulimit "nofile=$NOFILE:$NOFILE"
        --ulimit "nproc=$NPROC:$NPROC")
WORKMOUNT=$(dirname "$(mget working_dir)")

# The manifests' environment, Secret values replaced: the service must get past its
# configuration (without a network it then stops at the interface, as it has no eth0).
python3 -c '
import json, sys
for k, v in sorted(json.load(open(sys.argv[1]))["env"].items()):
    print(f"{k}={v}")' "$WORK/manifests.json" >"$WORK/manifests.env"
set +e
timeout 60 "${PODMAN[@]}" run --rm --network none "${SECURE[@]}" --env-file "$WORK/manifests.env" \
  --tmpfs "$WORKMOUNT:rw,size=16m,mode=0700,U" "$IMAGE" >"$WORK/manifests-run.log" 2>&1
status=$?
set -e
grep -q 'config error' "$WORK/manifests-run.log" && { cat "$WORK/manifests-run.log" >&2; fail "the service refuses the manifests' settings"; }
grep -q 'Network interface error: .*eth0' "$WORK/manifests-run.log" && [ "$status" = 1 ] ||
  { cat "$WORK/manifests-run.log" >&2; fail "with the manifests' settings: exit $status, not the expected stop at the interface"; }
ok "the service accepts the manifests' settings (stops at the absent eth0, exit 1)"

step "servers: S3, platform and Consul stand-ins on 127.0.0.1"
if [ -z "${RC_TEST_S3_ENDPOINT:-}" ]; then
  # shellcheck source=/dev/null
  source testing/servers.sh
  # A gateway of the test's own (not the machine's shared one), stopped at the end.
  export RC_RGW_STATE=$WORK/rgw.env
  OWN_SERVERS=1
  start_test_servers
fi
[ -n "${RC_TEST_S3_ENDPOINT:-}" ] || fail "no S3 server (RC_TEST_S3_ENDPOINT)"
STACK_UP=1
RC_STACK_S3_PORT=0 RC_STACK_GRPC_PORT=0 RC_STACK_ADMIN_PORT=0 RC_STACK_CONSUL_PORT=0 \
  RC_STACK_HTTP_PORT=0 RC_STACK_ORG=image-org stack up 2>"$WORK/stack-up.log" ||
  { cat "$WORK/stack-up.log" >&2; fail "scripts/stack.sh up failed"; }
stack env | grep -v '^WORKING_DIR=' >"$WORK/service.env"
# shellcheck source=/dev/null
HTTP_PORT=$(sed -n 's/^HTTP_PORT=//p' "$WORK/service.env")
DRAIN=$(sed -n 's/^SHUTDOWN_DRAIN_TIMEOUT_SEC=//p' "$WORK/service.env")
S3_ENDPOINT=$(sed -n 's/^S3_API_URL=//p' "$WORK/service.env")
BUCKET=$(sed -n 's/^S3_BUCKET_NAME=//p' "$WORK/service.env")
ok "stack up; the service's HTTP port $HTTP_PORT, drain $DRAIN s"

S=$WORK/samples
mkdir -p "$S"
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
video=(-f lavfi -i "testsrc2=duration=2:size=320x240:rate=25" -f lavfi -i "sine=frequency=440:duration=2")
ff "${video[@]}" -c:v libx264 -preset veryfast -c:a aac -shortest -f mpegts "$S/meeting.ts"
ff "${video[@]}" -c:v libvpx -deadline realtime -c:a libopus -shortest -f webm "$S/camera.webm"
ff "${video[@]}" -c:v libvpx -deadline realtime -c:a libopus -shortest -f matroska "$S/screen.mkv"
ff -f lavfi -i "sine=frequency=330:duration=2" -c:a libopus -f ogg "$S/voice.ogg"
ff "${video[@]}" -c:v libx264 -preset veryfast -c:a aac -shortest -f mp4 "$S/ready.mp4"
cp "$S/camera.webm" "$S/secret.webm"
stack queue "$S/meeting.ts" "$S/camera.webm" "$S/screen.mkv" "$S/voice.ogg" "$S/ready.mp4" \
  --encrypted "$S/secret.webm" >"$WORK/queued" || fail "queueing the recordings failed"
TASK_COUNT=$(wc -l <"$WORK/queued")
[ "$TASK_COUNT" = 6 ] || fail "queued $TASK_COUNT tasks, not 6"

step "running the image: read-only, user $IMAGE_USER, no capabilities, tmpfs for WORKING_DIR"
pm run -d --name "$CTR" --network host "${SECURE[@]}" --env-file "$WORK/service.env" \
  --tmpfs "$WORKMOUNT:rw,nosuid,nodev,noexec,size=512m,mode=0700,U" \
  "$IMAGE" >"$WORK/run.log" 2>&1 || { cat "$WORK/run.log" >&2; fail "podman run failed"; }
state() { stack state 2>/dev/null || echo '{}'; }
reported() {
  state | python3 -c 'import json,sys; print(len(json.load(sys.stdin).get("status_updates", [])))' 2>/dev/null || echo 0
}
running() { [ "$(pm inspect -f '{{.State.Running}}' "$CTR" 2>/dev/null)" = true ]; }
deadline=$((SECONDS + 300))
while [ "$(reported)" -lt "$TASK_COUNT" ]; do
  running || fail "the container stopped (exit $(pm inspect -f '{{.State.ExitCode}}' "$CTR" 2>/dev/null))"
  [ $SECONDS -lt $deadline ] || fail "tasks not reported within 300 s"
  sleep 1
done
state >"$WORK/state.json"
python3 - "$WORK/state.json" "$WORK/queued" >"$WORK/records.txt" <<'PY' || { cat "$WORK/records.txt" >&2; fail "the conversions"; }
import json, sys
state = json.load(open(sys.argv[1]))
queued = {}
for line in open(sys.argv[2]):
    # "queued ID: s3://BUCKET/KEY[ (encrypted)]"
    tid, rest = line[len("queued "):].split(": ", 1)
    key = rest.split()[0].split("/", 3)[3]
    queued[tid] = (key, "(encrypted)" in rest)
bad = []
updates = {u["id"]: u for u in state["status_updates"]}
records = {r.get("convert_task_id"): r for r in state["records"]}
want_ext = {"ts": ".mp4", "webm": ".mp4", "mkv": ".mp4", "ogg": ".mp3", "mp4": ".mp4"}
for tid, (key, enc) in queued.items():
    u = updates.get(tid)
    if not u or u.get("status") not in ("job_success", 4):
        bad.append(f"{tid}: outcome {u}")
        continue
    r = records.get(tid)
    if not r:
        bad.append(f"{tid}: no record")
        continue
    path = r.get("s3_file_path", "")
    src = key[:-4] if enc else key
    stem, ext = src.rsplit(".", 1)
    expected = src if ext == "mp4" else stem + want_ext[ext]
    if enc:
        expected += ".enc"
    if path != expected:
        bad.append(f"{tid}: record {path}, expected {expected}")
    if bool(r.get("file_enc_key")) != enc or bool(r.get("file_enc_iv")) != enc:
        bad.append(f"{tid}: record keys {'missing' if enc else 'present'}")
    print(path)
for b in bad:
    print(f"    {b}", file=sys.stderr)
sys.exit(1 if bad else 0)
PY
export AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_DEFAULT_REGION=dc1 AWS_EC2_METADATA_DISABLED=true
AWS_ACCESS_KEY_ID=$(sed -n 's/^S3_ACCESS_KEY=//p' "$WORK/service.env")
AWS_SECRET_ACCESS_KEY=$(sed -n 's/^S3_SECRET_KEY=//p' "$WORK/service.env")
/usr/bin/aws --endpoint-url "http://$S3_ENDPOINT" s3 ls --recursive "s3://$BUCKET" | awk '{print $3, $4}' >"$WORK/objects"
while read -r path; do
  size=$(awk -v k="$path" '$2 == k {print $1}' "$WORK/objects")
  [ -n "$size" ] && [ "$size" -gt 0 ] || fail "record $path: no such object in s3://$BUCKET"
done <"$WORK/records.txt"
ok "$TASK_COUNT tasks (ts, webm, mkv, ogg, mp4, encrypted webm): job_success, records and objects as expected"

pid=$(pm inspect -f '{{.State.Pid}}' "$CTR")
uid_line=$(awk '/^Uid:/ {print $2, $3, $4, $5}' "/proc/$pid/status")
cap_eff=$(awk '/^CapEff:/ {print $2}' "/proc/$pid/status")
cap_bnd=$(awk '/^CapBnd:/ {print $2}' "/proc/$pid/status")
nnp=$(awk '/^NoNewPrivs:/ {print $2}' "/proc/$pid/status")
want_uid=${IMAGE_USER%%:*}
[ "$uid_line" = "$want_uid $want_uid $want_uid $want_uid" ] || fail "the service runs with uids $uid_line"
[ "$cap_eff" = 0000000000000000 ] && [ "$cap_bnd" = 0000000000000000 ] || fail "capabilities: effective $cap_eff, bounding $cap_bnd"
[ "$nnp" = 1 ] || fail "no-new-privileges is not set"
[ "$(tr '\0' ' ' <"/proc/$pid/cmdline")" = "/usr/bin/record_converter " ] || fail "process 1 of the container is $(tr '\0' ' ' <"/proc/$pid/cmdline")"
if pm exec "$CTR" /bin/sh -c ': >/probe' 2>/dev/null; then fail "the root file system is writable"; fi
pm exec "$CTR" /bin/sh -c "test -d '$(mget working_dir)' && test -O '$(mget working_dir)'" ||
  fail "WORKING_DIR is not the service user's own directory on the tmpfs"
ok "process 1 is record_converter as uid $want_uid, no capabilities, no new privileges; / read-only"

http() { curl -s -o "$WORK/body" -w '%{http_code}' --max-time 10 "http://127.0.0.1:$HTTP_PORT$1" || true; }
live=$(http "$LIVENESS")
case "$live" in 2??) ;; *) fail "liveness $LIVENESS answers $live" ;; esac
code=$(http "$READINESS")
[ "$code" = 200 ] && grep -q '"status":"OK"' "$WORK/body" || fail "readiness $READINESS answers $code $(cat "$WORK/body")"
code=$(http "$METRICS")
[ "$code" = 200 ] || fail "metrics $METRICS answers $code"
succeeded=$(sed -n 's/^record_converter_tasks_total{outcome="job_success"} \([0-9]*\)$/\1/p' "$WORK/body")
[ "$succeeded" = "$TASK_COUNT" ] || fail "record_converter_tasks_total{outcome=\"job_success\"} is '$succeeded', not $TASK_COUNT"
ok "the manifests' probe paths answer: liveness $live, readiness 200 OK; metrics count $succeeded successes"

step "SIGTERM during a conversion: the drain"
# Long enough to be running when the signal comes, short enough for the drain timeout.
ff -f lavfi -i "testsrc2=duration=12:size=960x540:rate=30" -f lavfi -i "sine=frequency=440:duration=12" \
  -c:v libvpx -deadline realtime -cpu-used 8 -c:a libopus -shortest -f webm "$S/long.webm"
stack queue "$S/long.webm" >"$WORK/queued-long" || fail "queueing the long recording failed"
LONG_ID=$(sed -n 's/^queued \([^:]*\):.*/\1/p' "$WORK/queued-long")
in_flight() {
  curl -s --max-time 5 "http://127.0.0.1:$HTTP_PORT$METRICS" |
    sed -n 's/^record_converter_tasks_in_flight \([0-9]*\)$/\1/p'
}
deadline=$((SECONDS + 60))
until [ "$(in_flight)" = 1 ]; do
  [ "$(reported)" -le "$TASK_COUNT" ] || fail "the long conversion ended before the signal; make it longer"
  [ $SECONDS -lt $deadline ] || fail "the long task was not taken within 60 s"
  sleep 0.2
done
stop_start=$SECONDS
pm kill --signal TERM "$CTR" >/dev/null
ready_during_drain=""
while running; do
  [ -n "$ready_during_drain" ] || { c=$(http "$READINESS"); [ "$c" = 503 ] && ready_during_drain=503; }
  [ $((SECONDS - stop_start)) -le $((DRAIN + 10)) ] || fail "still running $((SECONDS - stop_start)) s after SIGTERM (drain $DRAIN s)"
  sleep 0.2
done
took=$((SECONDS - stop_start))
exit_code=$(pm inspect -f '{{.State.ExitCode}}' "$CTR")
[ "$exit_code" = 0 ] || fail "exit status $exit_code after SIGTERM"
[ "$took" -le "$DRAIN" ] || fail "stopped after $took s, beyond the drain timeout of $DRAIN s"
[ "$ready_during_drain" = 503 ] || fail "readiness did not answer 503 during the drain"
state >"$WORK/state.json"
python3 - "$WORK/state.json" "$LONG_ID" <<'PY' || fail "the task in flight at SIGTERM did not finish"
import json, sys
state = json.load(open(sys.argv[1]))
u = [u for u in state["status_updates"] if u["id"] == sys.argv[2]]
r = [r for r in state["records"] if r.get("convert_task_id") == sys.argv[2]]
ok = len(u) == 1 and u[0].get("status") in ("job_success", 4) and len(r) == 1
print(f"    {sys.argv[2]}: {u} {len(r)} record(s)", file=sys.stderr if not ok else sys.stdout)
sys.exit(0 if ok else 1)
PY
# Into a file first: grep -q leaves at the first match, and with pipefail the writer's SIGPIPE
# would fail the pipeline whenever the log is longer than the pipe holds.
pm logs "$CTR" >"$WORK/drain.log" 2>&1 || true
grep -q 'shutdown drain begins: 1 tasks in flight' "$WORK/drain.log" || fail "no drain in the log"
ok "exit 0 after $took s (drain $DRAIN s); the task in flight finished and reported; readiness 503 meanwhile"
step "passed"
