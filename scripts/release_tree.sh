#!/usr/bin/env bash
# Configures the Release tree that the package is made from: optimised, no sanitizers, with
# Debian's hardening flags (PIE, full RELRO, bind-now, fortified sources, stack protector) and no
# debug information (the packaged binary is stripped anyway). CI builds its tests that run the
# executable in the same tree, so that what they run is what ships.
# Usage: scripts/release_tree.sh BUILD_DIR   Environment: RC_WERROR (default OFF).
set -euo pipefail
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: scripts/release_tree.sh BUILD_DIR" >&2
  exit 2
fi
build=$1
cd "$(dirname "$0")/.."
buildflag() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g \
    dpkg-buildflags --get "$1"
}
cppflags=$(buildflag CPPFLAGS)
generator=()
if [ ! -e "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DRC_SANITIZE= -DRC_WERROR="${RC_WERROR:-OFF}" \
  -DCMAKE_C_FLAGS="$cppflags $(buildflag CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$cppflags $(buildflag CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(buildflag LDFLAGS)" >/dev/null
