#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the project's sources as a build tree compiles them (its
# compile_commands.json; the generated protocol sources are left out). Exits non-zero on any
# finding. A source judged clean before is not judged again while neither it nor anything it
# includes, the compile command, .clang-tidy or the tool changed (scripts/tidy_cached.py keys
# the verdicts by the preprocessed source); RC_TIDY_CACHE=off judges every source.
# Its first line names the clang-tidy that judges the tree, e.g.
#   clang-tidy: Debian LLVM version 22.1.8 (/usr/bin/clang-tidy-22)
# Usage: scripts/tidy.sh BUILD_DIR [FILE_REGEX...]   (default: every source of the tree)
# Environment: RC_JOBS (default nproc), CLANG_TIDY (default clang-tidy-22, else clang-tidy-16),
#              CLANG (the builds' Clang, default clang++-16), RC_TIDY_CACHE (verdicts; default
#              ~/.cache/record-converter/tidy).
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: scripts/tidy.sh BUILD_DIR [FILE_REGEX...]" >&2
  exit 2
fi
build=$1
shift
cd "$(dirname "$0")/.."
root=$PWD
default_tidy=clang-tidy-22
command -v "$default_tidy" >/dev/null || default_tidy=clang-tidy-16  # see scripts/install-deps.sh
tidy=${CLANG_TIDY:-$default_tidy}
if ! tidy_path=$(command -v "$tidy"); then
  echo "tidy: $tidy not found (bash scripts/install-deps.sh installs it)" >&2
  exit 2
fi
# The version line of `clang-tidy --version` ("Debian LLVM version 22.1.8"). No pipe into an
# early-exiting reader: under pipefail its writer's SIGPIPE would fail the line.
tidy_version="version unknown"
while IFS= read -r line; do
  line=${line#"${line%%[![:space:]]*}"}
  if [[ $line == *[Vv]ersion* ]]; then
    tidy_version=$line
    break
  fi
done <<<"$("$tidy_path" --version 2>&1 || true)"
echo "clang-tidy: $tidy_version ($tidy_path)"
regexes=("$@")
[ ${#regexes[@]} -gt 0 ] || regexes=("^$root/(platform|internal|tools|pkg|config|cmd|testing|fuzz|bench)/")
cache=${RC_TIDY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/record-converter/tidy}
if [ "$cache" = off ]; then
  cache=$(mktemp -d)
  trap 'rm -rf "$cache"' EXIT
fi
python3 scripts/tidy_cached.py "$build" "$cache" "${RC_JOBS:-$(nproc)}" "$tidy_path" \
  "$(command -v "${CLANG:-clang++-16}")" "${regexes[@]}"
