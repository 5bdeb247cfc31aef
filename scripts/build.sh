#!/usr/bin/env bash
# Configures and builds into a build directory.
# Usage: scripts/build.sh [BUILD_DIR] [TARGET...]
# Environment: RC_SANITIZE ("", "address,undefined", "thread"), RC_WERROR (ON/OFF),
#              RC_BUILD_TYPE (default RelWithDebInfo), RC_DEBUG_FLAGS (Debug flags, default -g),
#              RC_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="${RC_BUILD_TYPE:-RelWithDebInfo}" \
  -DRC_SANITIZE="${RC_SANITIZE:-}" -DRC_WERROR="${RC_WERROR:-OFF}" \
  -DCMAKE_CXX_FLAGS_DEBUG="${RC_DEBUG_FLAGS:--g}" >/dev/null
cmake --build "$dir" -j "${RC_JOBS:-$(nproc)}" "${targets[@]}"
