#!/usr/bin/env bash
# Installs the Debian packages the project needs, by purpose. Idempotent.
#
#   bash scripts/install-deps.sh demo   # build and run the service and its demo (scripts/demo.sh)
#   bash scripts/install-deps.sh        # everything: the demo's, plus the tests', CI's and packaging's
set -euo pipefail

purpose=${1:-all}

# Building and running the service, its stand-ins and the local S3 server: what the demo needs.
DEMO_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config
  # libraries (GoogleTest and Benchmark: the build configures its tests and benchmarks too)
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libssl-dev openssl libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # runtime and the local S3 server (Ceph RADOS Gateway)
  ffmpeg ceph-mon ceph-osd radosgw ceph-common
  procps iproute2 curl ca-certificates python3
)

# The tests, CI's checks, the package and the image.
CI_PACKAGES=(
  # the ASan+UBSan and TSan trees, the fuzz targets (libFuzzer) and the thread-safety check:
  # clang-16's std::source_location works with libstdc++ 12
  clang-16 libclang-rt-16-dev
  clang-format   # the style check, scripts/check_format.sh
  clang-tidy-22  # scripts/tidy.sh (bookworm-security)
  awscli time    # the stack, benchmarks and the package and image tests
  # recordings as other recorders write them, for the tests' fixtures
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good mkvtoolnix opus-tools
  # packaging and its test
  dpkg-dev lintian systemd python3-seccomp
  # metrics checks: promtool and a Prometheus server in the tests
  prometheus
  # the OCI image (mmdebstrap from Debian's archive) and its test in podman; runc, as crun
  # refuses the cgroup hierarchy of these machines; catatonit, the init of the pod's infra
  # container under `podman kube play`; the manifests' check reads YAML
  mmdebstrap gpg debian-archive-keyring podman runc catatonit python3-yaml
  # the manifests' schema check (scripts/check_k8s.sh): node, and npm for its packages
  nodejs
)

case "$purpose" in
  demo) PACKAGES=("${DEMO_PACKAGES[@]}") ;;
  all) PACKAGES=("${DEMO_PACKAGES[@]}" "${CI_PACKAGES[@]}") ;;
  *) echo "usage: install-deps.sh [demo|all]" >&2; exit 2 ;;
esac
# Debian's npm only where no npm came with the machine's nodejs (some builds of nodejs carry
# their own, which Debian's package would clash with).
if [ "$purpose" = all ] && ! command -v npm >/dev/null; then
  PACKAGES+=(npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
# clang-tidy 22 comes from bookworm-security; a machine whose sources lack it gets 16, which
# judges the tree the same, in about four times the time. The policy is read whole before grep
# looks at it: a pipe into grep -q would kill apt-cache with SIGPIPE at the first match, and
# pipefail would then take a present candidate for a missing one.
for i in "${!missing[@]}"; do
  if [ "${missing[$i]}" = clang-tidy-22 ] &&
    ! grep -q 'Candidate: [0-9]' <<<"$(apt-cache policy clang-tidy-22 2>/dev/null)"; then
    echo "install-deps: clang-tidy-22 not in this machine's sources; installing clang-tidy-16"
    missing[$i]=clang-tidy-16
  fi
done
# Packages such as prometheus and ceph ship daemons that their maintainer scripts would start,
# listening on every interface; the tests start what they need themselves, on 127.0.0.1. While
# installing, Debian's policy hook refuses every service start (unless the machine has its own).
POLICY=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
  own_policy=1
fi
status=0
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
[ "$own_policy" -eq 0 ] || $SUDO rm -f "$POLICY"
[ "$status" -eq 0 ] || exit "$status"
echo "install-deps: done"
