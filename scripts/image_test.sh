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
#      report, readiness fails meanwhile, exit status 0 within the drain timeout;
#   5. runs the Deployment's pod of deploy/kubernetes/record-converter.yaml with `podman kube
#      play` (testing/pod_manifest.py renders it: the host's network, the stack's addresses in its
#      ConfigMap, the storage keys in its Secret): the security context applied (uid and gid,
#      no capabilities, no new privileges, seccomp, read-only root), the pod's CPU and memory
#      limits read by the service, the probe paths answering, a task converted, and `podman pod
#      stop` draining a conversion in flight to exit status 0 within the grace period;
#   6. runs the image under the manifest's memory and CPU limits and settings and queues more
#      heavy transcodes (4K, 4096x2304, 5K, 1080p60) than fit in its memory at once: no kernel
#      OOM kill in the container's group, the container alive, every task ends with one report
#      (converted, or failed with the memory bound's reason), the conversions' bounds within the
#      budget the service derived from its limit, ffmpeg's threads those of the CPU limit.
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
for tool in podman runc catatonit; do
  command -v "$tool" >/dev/null ||
    fail "$tool not found: this test needs a container runtime (podman with runc, and catatonit for the pods' infra containers; bash scripts/install-deps.sh installs them)"
done
python3 -c 'import yaml' 2>/dev/null || fail "python3-yaml missing (bash scripts/install-deps.sh)"
BUILD=${RC_PACKAGE_BUILD_DIR:-build-package}
OUT=${1:-$BUILD/image}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/rc-image-test.XXXXXX")
CTR=rc-image-test-$$
LOG_CTR=$CTR  # the container whose log a failure shows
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
    if [ "$status" -ne 0 ] && pm container exists "$LOG_CTR" 2>/dev/null; then
      pm logs "$LOG_CTR" >"$WORK/container.log" 2>&1 || true
      echo "image_test: last lines of the log of $LOG_CTR:" >&2
      tail -n 15 "$WORK/container.log" >&2 || true
    fi
    timeout 60 "${PODMAN[@]}" pod rm -f -a -t 0 >/dev/null 2>&1 || true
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
# A long recording for the drains (a few seconds of conversion), and the heavy ones of the memory
# test (8 s each, quick to encode), made in the background meanwhile, each at once. libvpx on one
# thread each: its row threads wait for each other spinning, and on a busy machine a 5K encode
# then took 68 s and 500 s of CPU instead of 10 s.
ff -f lavfi -i "testsrc2=duration=30:size=960x540:rate=30" -f lavfi -i "sine=frequency=440:duration=30" \
  -c:v libvpx -threads 1 -deadline realtime -cpu-used 8 -c:a libopus -shortest -f webm "$S/long.webm"
make_bg() {  # NAME FFMPEG-ARGS...: $S/NAME.webm, or $S/NAME.failed
  local name=$1
  shift
  { timeout -s KILL 240 ffmpeg -hide_banner -loglevel error -nostdin -y "$@" -f webm "$S/$name.part" &&
      mv "$S/$name.part" "$S/$name.webm" || touch "$S/$name.failed"; } >>"$WORK/made.log" 2>&1 &
}
wait_made() {  # NAME...
  local deadline=$((SECONDS + 240)) n
  for n in "$@"; do
    until [ -f "$S/$n.webm" ]; do
      [ ! -f "$S/$n.failed" ] || { cat "$WORK/made.log" >&2; fail "making the recording $n failed"; }
      [ $SECONDS -lt $deadline ] || fail "the recording $n not made within 240 s"
      sleep 0.2
    done
  done
}
heavy() {  # NAME SIZE RATE ENCODER
  make_bg "$1" -f lavfi -i "testsrc2=duration=8:size=$2:rate=$3" -f lavfi -i "sine=frequency=440:duration=8" \
    -c:v "$4" -threads 1 -deadline realtime -cpu-used 8 -b:v 4M -c:a libopus -shortest
}
HEAVY=(uhd-vp8 uhd-vp9 dci-vp9 5k-vp8 fhd60-vp8)
heavy uhd-vp8 3840x2160 30 libvpx
heavy uhd-vp9 3840x2160 30 libvpx-vp9
heavy dci-vp9 4096x2304 30 libvpx-vp9
heavy 5k-vp8 5120x2880 30 libvpx
heavy fhd60-vp8 1920x1080 60 libvpx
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

# check_process CONTAINER: its process 1 is the service, as the image's user (uids and gids), with
# no capabilities, no new privileges and the runtime's seccomp filter; its root file system is
# read-only and WORKING_DIR the user's own.
check_process() {
  local ctr=$1 pid status want_uid=${IMAGE_USER%%:*} want_gid=${IMAGE_USER##*:}
  pid=$(pm inspect -f '{{.State.Pid}}' "$ctr")
  status=$(cat "/proc/$pid/status")
  field() { awk -v f="$1:" '$1 == f {$1 = ""; print substr($0, 2)}' <<<"$status"; }
  [ "$(field Uid)" = "$want_uid $want_uid $want_uid $want_uid" ] || fail "$ctr: the service runs with uids $(field Uid)"
  [ "$(field Gid)" = "$want_gid $want_gid $want_gid $want_gid" ] || fail "$ctr: the service runs with gids $(field Gid)"
  [ "$(field CapEff)" = 0000000000000000 ] && [ "$(field CapPrm)" = 0000000000000000 ] &&
    [ "$(field CapBnd)" = 0000000000000000 ] ||
    fail "$ctr: capabilities: effective $(field CapEff), permitted $(field CapPrm), bounding $(field CapBnd)"
  [ "$(field NoNewPrivs)" = 1 ] || fail "$ctr: no-new-privileges is not set"
  # 2: a seccomp filter (the runtime's default profile); 0 would be none.
  [ "$(field Seccomp)" = 2 ] || fail "$ctr: seccomp mode $(field Seccomp), not 2 (filter)"
  [ "$(tr '\0' ' ' <"/proc/$pid/cmdline")" = "/usr/bin/record_converter " ] ||
    fail "$ctr: process 1 is $(tr '\0' ' ' <"/proc/$pid/cmdline")"
  if pm exec "$ctr" /bin/sh -c ': >/probe' 2>/dev/null; then fail "$ctr: the root file system is writable"; fi
  pm exec "$ctr" /bin/sh -c "test -d '$(mget working_dir)' && test -O '$(mget working_dir)'" ||
    fail "$ctr: WORKING_DIR is not the service user's own directory on its volume"
  ok "$ctr: process 1 is record_converter as uid and gid $want_uid:$want_gid, no capabilities, no new privileges, seccomp filter; / read-only"
}
check_process "$CTR"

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
# Long enough to be running when the signal comes (seconds of conversion, so that readiness is
# seen failing meanwhile), short enough for the drain timeout.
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
# Outcomes of tasks: one line per id, "ID UPDATES STATUS RECORDS ERROR" (UPDATES the number of
# status reports, STATUS the last one's, RECORDS the records made for it).
outcomes() {  # ID...
  state >"$WORK/state.json"
  python3 - "$WORK/state.json" "$@" <<'PY'
import json, sys
state = json.load(open(sys.argv[1]))
for tid in sys.argv[2:]:
    u = [u for u in state["status_updates"] if u["id"] == tid]
    r = [r for r in state["records"] if r.get("convert_task_id") == tid]
    status = {4: "job_success", 5: "error"}.get(u[-1].get("status"), u[-1].get("status")) if u else "none"
    error = (u[-1].get("error") or "-").replace("\n", " ") if u else "-"
    print(tid, len(u), status, len(r), error)
PY
}
metric() {  # NAME: its value (one sample, no labels), empty when the service does not answer
  curl -s --max-time 5 "http://127.0.0.1:$HTTP_PORT$METRICS" 2>/dev/null |
    awk -v n="$1" '$1 == n {print $2; exit}'
}
queued_ids() { sed -n 's/^queued \([^:]*\):.*/\1/p' "$1"; }

step "the manifest's pod under podman kube play"
POD=rc-pod-$$
python3 testing/pod_manifest.py --manifest deploy/kubernetes/record-converter.yaml --image "$IMAGE" \
  --stack-env "$WORK/service.env" --name "$POD" --out "$WORK/pod" || fail "rendering the pod"
pget() { python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))[sys.argv[2]]; print(" ".join(v) if isinstance(v, list) else v)' "$WORK/pod/summary.json" "$1"; }
PCTR=$(pget container)
GRACE=$(pget grace)
PDRAIN=$(pget drain)
[ "$(pget user)" = "$IMAGE_USER" ] || fail "the pod runs as $(pget user), the image as $IMAGE_USER"
[ "$(pget seccomp)" = RuntimeDefault ] || fail "the pod's seccomp profile is $(pget seccomp), which this test does not check"
# podman kube play has no --ulimit: the containers' limits above become its defaults.
cat >"$WORK/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$NOFILE:$NOFILE", "nproc=$NPROC:$NPROC"]
[engine]
runtime = "runc"
EOF
pm secret create "$(pget secret)" "$WORK/pod/secret.json" >/dev/null || fail "creating the pod's Secret"
# podman 4.3 refuses a secret volume whose Secret is missing even when it is optional: an empty
# Secret stands for the one a cluster without TLS files lacks.
echo '{}' >"$WORK/empty-secret.json"
for name in $(pget optional_secret_volumes); do
  pm secret create "$name" "$WORK/empty-secret.json" >/dev/null || fail "creating the empty Secret $name"
done
kube_start=$SECONDS
# (podman logs that it cannot reach systemd for the probes' health checks: this test probes
# from the host instead, as the kubelet does.)
timeout 120 env CONTAINERS_CONF="$WORK/containers.conf" "${PODMAN[@]}" kube play "$WORK/pod/pod.yaml" \
  >"$WORK/kube-play.log" 2>&1 || { cat "$WORK/kube-play.log" >&2; fail "podman kube play failed"; }
LOG_CTR=$PCTR
pm container exists "$PCTR" || fail "kube play made no container $PCTR"
prunning() { [ "$(pm inspect -f '{{.State.Running}}' "$PCTR" 2>/dev/null)" = true ]; }
restarts() { pm inspect -f '{{.RestartCount}}' "$PCTR" 2>/dev/null || echo "?"; }
# The startup probe: the liveness path answers within what the manifest's startupProbe allows.
deadline=$((SECONDS + $(pget startup_seconds)))
until case "$(http "$LIVENESS")" in 2??) true ;; *) false ;; esac; do
  [ "$(restarts)" = 0 ] || fail "the pod's container restarted ($(restarts) times) before it answered"
  [ $SECONDS -lt $deadline ] || fail "the startup probe's path $LIVENESS did not answer within $(pget startup_seconds) s"
  sleep 0.5
done
ok "pod $POD up: $LIVENESS answers after $((SECONDS - kube_start)) s (the startup probe allows $(pget startup_seconds) s)"
# The pod's resources reach the service: it reads them from its control group.
want_mib=$(( $(pget memory_limit) >> 20 ))
want_cpus=$(python3 -c 'import math,sys; print(math.ceil(float(sys.argv[1])))' "$(pget cpu_limit)")
pm logs "$PCTR" >"$WORK/pod.log" 2>&1 || true
grep -q "control group limits: memory $want_mib MiB, CPU $want_cpus (ffmpeg threads)" "$WORK/pod.log" ||
  { grep -i 'control group' "$WORK/pod.log" >&2; fail "the service in the pod did not read its limits (memory $want_mib MiB, CPU $want_cpus)"; }
code=$(http "$READINESS")
[ "$code" = 200 ] && grep -q '"status":"OK"' "$WORK/body" || fail "pod: readiness $READINESS answers $code $(cat "$WORK/body")"
live=$(http "$LIVENESS")
case "$live" in 2??) ;; *) fail "pod: liveness $LIVENESS answers $live" ;; esac
ok "the pod's limits read by the service (memory $want_mib MiB, CPU $want_cpus); startup and liveness $LIVENESS $live, readiness $READINESS 200 OK"

cp "$S/camera.webm" "$S/pod-camera.webm"
stack queue "$S/pod-camera.webm" >"$WORK/queued-pod" || fail "queueing a recording for the pod failed"
POD_ID=$(queued_ids "$WORK/queued-pod")
deadline=$((SECONDS + 120))
until [ "$(outcomes "$POD_ID" | cut -d' ' -f2)" != 0 ]; do
  prunning || fail "the pod's container stopped"
  [ $SECONDS -lt $deadline ] || fail "the pod's task $POD_ID not reported within 120 s"
  sleep 0.5
done
read -r _ n st rec err <<<"$(outcomes "$POD_ID")"
[ "$n $st $rec" = "1 job_success 1" ] || fail "the pod's task $POD_ID: $n report(s), $st, $rec record(s): $err"
ok "the pod converted $POD_ID: one report, job_success, one record"
# (After a task: the service makes WORKING_DIR on its volume for the first one.)
check_process "$PCTR"

# SIGTERM through the pod's stop, the grace period as its timeout (podman 4.3 leaves the
# container's own stop timeout at 10 s, whatever terminationGracePeriodSeconds says).
cp "$S/long.webm" "$S/pod-long.webm"
stack queue "$S/pod-long.webm" >"$WORK/queued-pod-long" || fail "queueing the long recording for the pod failed"
POD_LONG=$(queued_ids "$WORK/queued-pod-long")
deadline=$((SECONDS + 60))
until [ "$(metric record_converter_tasks_in_flight)" = 1 ]; do
  [ "$(outcomes "$POD_LONG" | cut -d' ' -f2)" = 0 ] || fail "the pod's long conversion ended before the signal; make it longer"
  [ $SECONDS -lt $deadline ] || fail "the pod did not take the long task within 60 s"
  sleep 0.2
done
stop_start=$SECONDS
timeout $((GRACE + 30)) "${PODMAN[@]}" pod stop -t "$GRACE" "$POD" >"$WORK/pod-stop.log" 2>&1 &
STOP_PID=$!
ready_during_drain=""
# Until the stop returns (the container has exited): its state reads "stopping", not running,
# from the signal on.
while kill -0 "$STOP_PID" 2>/dev/null; do
  [ -n "$ready_during_drain" ] || { c=$(http "$READINESS"); [ "$c" = 503 ] && ready_during_drain=503; }
  sleep 0.2
done
took=$((SECONDS - stop_start))
wait "$STOP_PID" || { cat "$WORK/pod-stop.log" >&2; fail "podman pod stop failed"; }
! prunning || fail "the pod's container still runs after its stop"
exit_code=$(pm inspect -f '{{.State.ExitCode}}' "$PCTR")
[ "$exit_code" = 0 ] || fail "the pod's container exited $exit_code after SIGTERM"
[ "$took" -le "$PDRAIN" ] || fail "the pod stopped after $took s, beyond its drain timeout of $PDRAIN s (grace $GRACE s)"
[ "$ready_during_drain" = 503 ] || fail "the pod's readiness did not answer 503 during the drain"
read -r _ n st rec err <<<"$(outcomes "$POD_LONG")"
[ "$n $st $rec" = "1 job_success 1" ] || fail "the pod's task in flight at SIGTERM: $n report(s), $st, $rec record(s): $err"
pm logs "$PCTR" >"$WORK/pod.log" 2>&1 || true
grep -q 'shutdown drain begins: 1 tasks in flight' "$WORK/pod.log" || fail "no drain in the pod's log"
[ "$(restarts)" = 0 ] || fail "the pod's container restarted $(restarts) times"
timeout 60 "${PODMAN[@]}" kube down "$WORK/pod/pod.yaml" >"$WORK/kube-down.log" 2>&1 ||
  { cat "$WORK/kube-down.log" >&2; fail "podman kube down failed"; }
LOG_CTR=$CTR
ok "pod stop: exit 0 after $took s (drain $PDRAIN s, grace $GRACE s); the task in flight finished and reported; readiness 503 meanwhile; no restart"

step "under the manifest's limits and settings: memory $(pget memory_limit_text), CPU $(pget cpu_limit)"
wait_made "${HEAVY[@]}"
MCTR=rc-image-test-mem-$$
LOG_CTR=$MCTR
MEM=$(pget memory_limit)
# The working volume on disk, as the manifest's emptyDir (a tmpfs would count in the memory).
mkdir -p "$WORK/memwork"
chown "$IMAGE_USER" "$WORK/memwork"
chmod 0700 "$WORK/memwork"
pm run -d --name "$MCTR" --network host "${SECURE[@]}" --memory "$MEM" --memory-swap "$MEM" \
  --cpus "$(pget cpu_limit)" --env-file "$WORK/pod/settings.env" -v "$WORK/memwork:$WORKMOUNT" \
  "$IMAGE" >"$WORK/run-mem.log" 2>&1 || { cat "$WORK/run-mem.log" >&2; fail "podman run under the limits failed"; }
mrunning() { [ "$(pm inspect -f '{{.State.Running}}' "$MCTR" 2>/dev/null)" = true ]; }
deadline=$((SECONDS + $(pget startup_seconds)))
until [ "$(http "$READINESS")" = 200 ]; do
  mrunning || fail "the container under the limits stopped before it was ready"
  [ $SECONDS -lt $deadline ] || fail "the container under the limits not ready within $(pget startup_seconds) s"
  sleep 0.5
done
pm logs "$MCTR" >"$WORK/mem.log" 2>&1 || true
grep -q "control group limits: memory $want_mib MiB, CPU $want_cpus (ffmpeg threads)" "$WORK/mem.log" ||
  { grep -i 'control group' "$WORK/mem.log" >&2; fail "the service under the limits did not read them (memory $want_mib MiB, CPU $want_cpus)"; }
mpid=$(pm inspect -f '{{.State.Pid}}' "$MCTR")
# The container's memory group as the host sees it (v1: the memory hierarchy; v2: the unified one).
cg_rel=$(awk -F: '$2 == "memory" {print $3}' "/proc/$mpid/cgroup")
if [ -n "$cg_rel" ]; then
  CG=/sys/fs/cgroup/memory$cg_rel
else
  CG=/sys/fs/cgroup$(awk -F: '$1 == "0" {print $3}' "/proc/$mpid/cgroup")
fi
[ -f "$CG/cgroup.procs" ] || fail "the container's memory group $CG is not on the host"
# What the service sees of its group (for the log).
pm exec "$MCTR" /bin/sh -c 'grep -E ":(memory|cpu[^:]*|):" /proc/self/cgroup; for f in memory/memory.limit_in_bytes cpu/cpu.cfs_quota_us cpu/cpu.cfs_period_us memory.max cpu.max; do [ -f "/sys/fs/cgroup/$f" ] && echo "/sys/fs/cgroup/$f: $(cat "/sys/fs/cgroup/$f")"; done' \
  2>&1 | sed 's/^/    inside: /' || true
heavy_files=()
for h in "${HEAVY[@]}"; do heavy_files+=("$S/$h.webm"); done
stack queue "${heavy_files[@]}" >"$WORK/queued-heavy" 2>&1 || { cat "$WORK/queued-heavy" >&2; fail "queueing the heavy recordings failed"; }
mapfile -t HEAVY_IDS < <(queued_ids "$WORK/queued-heavy")
[ "${#HEAVY_IDS[@]}" = "${#HEAVY[@]}" ] || fail "queued ${#HEAVY_IDS[@]} heavy tasks, not ${#HEAVY[@]}"
headroom=$(sed -n 's/^MEMORY_HEADROOM_MB=//p' "$WORK/pod/settings.env")
ADMIN_PORT=$(sed -n 's/^ADMIN_PORT=//p' "$WORK/stack/stack.state")
# Watches until every task has reported (or the container ends, or 300 s): the metrics, the
# ffmpeg processes in the group, the group's memory; then checks the outcomes.
python3 - "$CG" "$mpid" "http://127.0.0.1:$HTTP_PORT$METRICS" "http://127.0.0.1:$ADMIN_PORT/state" \
  "$MEM" "${headroom:-128}" "$want_cpus" "${HEAVY_IDS[@]}" <<'PY' || fail "under the limits"
import json, os, re, sys, time, urllib.request
cg, pid, metrics_url, state_url, limit, headroom, cpus = sys.argv[1:8]
ids = sys.argv[8:]
limit, headroom, cpus = int(limit), int(headroom) << 20, int(cpus)
MiB = 1 << 20
bad = []

def get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.read().decode()
    except OSError:
        return None

def metrics():
    text = get(metrics_url) or ""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            try:
                out[name] = float(value)
            except ValueError:
                pass
    return out

def stat():
    try:
        with open(f"{cg}/memory.stat") as f:
            return dict((k, int(v)) for k, v in (l.split() for l in f))
    except OSError:
        return {}

threads = {}   # ffmpeg pid -> its -threads arguments (libx264 transcodes), or a problem
peak = {"in_flight": 0, "wanted": 0, "tasks": 0, "rss": 0}
waited = 0
budget = None
deadline = time.monotonic() + 300
state = None
while True:
    if not os.path.exists(f"/proc/{pid}"):
        bad.append("the container's process 1 ended during the conversions")
        break
    m = metrics()
    if m:
        budget = int(m.get("record_converter_tasks_memory_budget_bytes", 0))
        fl = m.get("record_converter_tasks_memory_in_flight_bytes", 0)
        wanted = m.get("record_converter_tasks_memory_wanted_bytes", 0)
        peak["in_flight"] = max(peak["in_flight"], fl)
        peak["wanted"] = max(peak["wanted"], wanted)
        peak["tasks"] = max(peak["tasks"], m.get("record_converter_tasks_in_flight", 0))
        waited += wanted > fl and fl > 0
    s = stat()
    peak["rss"] = max(peak["rss"], s.get("total_rss", s.get("anon", 0)))
    try:
        procs = open(f"{cg}/cgroup.procs").read().split()
    except OSError:
        procs = []
    for p in procs:
        if p in threads:
            continue
        try:
            argv = open(f"/proc/{p}/cmdline", "rb").read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == "ffmpeg" and "libx264" in argv:
            # One for each input's decoder and one for the encoder.
            vals = [argv[i + 1] for i, a in enumerate(argv[:-1]) if a == "-threads"]
            threads[p] = vals[0] if len(vals) == argv.count("-i") + 1 and len(set(vals)) == 1 \
                else f"{vals} (with {argv.count('-i')} inputs)"
    raw = get(state_url)
    if raw:
        state = json.loads(raw)
        if all(any(u["id"] == t for u in state["status_updates"]) for t in ids):
            break
    if time.monotonic() > deadline:
        bad.append("not every task reported within 300 s")
        break
    time.sleep(0.5)
time.sleep(1)  # a second report of a task would come now
state = json.loads(get(state_url) or "{}") or state
m = metrics()
bound = "of memory (CONVERT_MEMORY_MB)"
converted = failed = 0
for t in ids:
    u = [u for u in state["status_updates"] if u["id"] == t]
    r = [r for r in state["records"] if r.get("convert_task_id") == t]
    st = [{4: "job_success", 5: "error"}.get(x.get("status"), x.get("status")) for x in u]
    if st == ["job_success"] and len(r) == 1:
        converted += 1
    elif st == ["error"] and bound in u[0].get("error", "") and not r:
        failed += 1
        print(f"    {t}: failed with the bound's reason: {u[0]['error']}")
    else:
        bad.append(f"{t}: reports {st}, {len(r)} record(s): {[x.get('error') for x in u]}")
mem_failures = int(m.get('record_converter_ffmpeg_failures_total{reason="memory"}', 0))
if mem_failures != failed:
    bad.append(f"record_converter_ffmpeg_failures_total{{reason=\"memory\"}} is {mem_failures}, {failed} tasks failed by the bound")
oom = dict(l.split() for l in open(f"{cg}/memory.oom_control")) if os.path.exists(f"{cg}/memory.oom_control") else {}
if not oom:  # v2
    oom = dict(l.split() for l in open(f"{cg}/memory.events"))
if int(oom.get("oom_kill", 0)) != 0:
    bad.append(f"the kernel's OOM killer struck {oom['oom_kill']} time(s) in the container's group")
# The budget: the limit less the service's own memory at start and the headroom.
if budget is None or not (limit - headroom - 256 * MiB <= budget <= limit - headroom):
    bad.append(f"record_converter_tasks_memory_budget_bytes is {budget}, not the limit {limit >> 20} MiB "
               f"less the headroom {headroom >> 20} MiB and the service's own memory")
elif peak["in_flight"] > budget:
    bad.append(f"the conversions held {peak['in_flight'] / MiB:.0f} MiB, above the budget {budget / MiB:.0f} MiB")
if not threads:
    bad.append("no libx264 transcode seen in the container's group")
elif set(threads.values()) != {str(cpus)}:
    bad.append(f"ffmpeg's threads {sorted(threads.values())}, not the CPU limit's {cpus} for "
               f"the encoder and each decoder")
usage = int(open(f"{cg}/memory.max_usage_in_bytes").read()) if os.path.exists(f"{cg}/memory.max_usage_in_bytes") else int(open(f"{cg}/memory.peak").read()) if os.path.exists(f"{cg}/memory.peak") else 0
print(f"    {converted} converted, {failed} failed by the bound; budget {(budget or 0) / MiB:.0f} MiB; "
      f"peaks: conversions' bounds {peak['in_flight'] / MiB:.0f} MiB, estimates wanted {peak['wanted'] / MiB:.0f} MiB "
      f"({waited} looks with tasks waiting for room), {peak['tasks']:.0f} tasks in flight, group RSS "
      f"{peak['rss'] / MiB:.0f} MiB, group usage (with page cache) {usage / MiB:.0f} MiB; "
      f"{len(threads)} transcodes, -threads {sorted(set(threads.values()))}; OOM kills {oom.get('oom_kill', 0)}")
for b in bad:
    print(f"    {b}", file=sys.stderr)
sys.exit(1 if bad else 0)
PY
mrunning || fail "the container under the limits is not running after the conversions"
[ "$(pm inspect -f '{{.State.OOMKilled}}' "$MCTR")" = false ] || fail "the container under the limits was OOM-killed"
timeout 60 "${PODMAN[@]}" rm -f -t 5 "$MCTR" >/dev/null 2>&1 || true
LOG_CTR=$CTR
ok "${#HEAVY_IDS[@]} heavy transcodes under $(pget memory_limit_text) and $(pget cpu_limit) CPUs: no OOM kill, the container alive, one report each"
step "passed"
