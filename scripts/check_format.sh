#!/usr/bin/env bash
# Checks that every C++ file of the tree follows .clang-format.
# Usage: scripts/check_format.sh   Environment: CLANG_FORMAT (default clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
if ! printf '%s\0' "${files[@]}" | xargs -0 "$clang_format" --dry-run -Werror; then
  echo "check_format: run $clang_format -i on the files above" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files formatted"
