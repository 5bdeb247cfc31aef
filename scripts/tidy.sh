#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the project's sources as a build tree compiles them (its
# compile_commands.json; the generated protocol sources are left out). Exits non-zero on any
# finding.
# Usage: scripts/tidy.sh BUILD_DIR [FILE_REGEX...]   (default: every source of the tree)
# Environment: RC_JOBS (default nproc), CLANG_TIDY (default clang-tidy-16).
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: scripts/tidy.sh BUILD_DIR [FILE_REGEX...]" >&2
  exit 2
fi
build=$1
shift
cd "$(dirname "$0")/.."
root=$PWD
tidy=${CLANG_TIDY:-clang-tidy-16}
regexes=("$@")
[ ${#regexes[@]} -gt 0 ] || regexes=("^$root/(platform|internal|tools|pkg|config|cmd|testing|fuzz|bench)/")
"run-${tidy}" -clang-tidy-binary "$(command -v "$tidy")" -p "$build" -quiet \
  -j "${RC_JOBS:-$(nproc)}" "${regexes[@]}"
