#!/usr/bin/env bash
# Configures and builds into a build directory.
# Usage: scripts/build.sh [BUILD_DIR] [TARGET...]
# Environment: RC_SANITIZE ("", "address,undefined", "thread"), RC_WERROR (ON/OFF),
#              RC_BUILD_TYPE (default RelWithDebInfo), RC_DEBUG_FLAGS (Debug flags, default -g),
#              RC_COMPILER (gcc, the default, or clang: clang-16), RC_JOBS.
# A new tree is generated for Ninja (it starts a target's compiles before the libraries it links
# are archived, which keeps both cores busy); a tree made before keeps its generator.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
targets=()
for t in "$@"; do targets+=(--target "$t"); done
config=()
if [ ! -e "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then config+=(-G Ninja); fi
case "${RC_COMPILER:-gcc}" in
  gcc) ;;
  clang) config+=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16) ;;
  *) echo "build: RC_COMPILER is gcc or clang, not ${RC_COMPILER}" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${config[@]}" -DCMAKE_BUILD_TYPE="${RC_BUILD_TYPE:-RelWithDebInfo}" \
  -DRC_SANITIZE="${RC_SANITIZE:-}" -DRC_WERROR="${RC_WERROR:-OFF}" \
  -DCMAKE_CXX_FLAGS_DEBUG="${RC_DEBUG_FLAGS:--g}" >/dev/null
cmake --build "$dir" -j "${RC_JOBS:-$(nproc)}" "${targets[@]}"
