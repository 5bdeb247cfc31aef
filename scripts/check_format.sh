#!/usr/bin/env bash
# Checks that the C++ files follow .clang-format, except the files listed in
# scripts/format_pending.txt (written before the style was set down; see .clang-format).
# Usage: scripts/check_format.sh   Environment: CLANG_FORMAT (default clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
pending=scripts/format_pending.txt
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' | grep -vxF -f <(grep -v '^#' "$pending") || true)
# A listed file that is gone or already formatted should leave the list, so that it stays checked.
stale=()
while IFS= read -r f; do
  case "$f" in '#'* | '') continue ;; esac
  if [ ! -e "$f" ] || "$clang_format" --dry-run -Werror "$f" >/dev/null 2>&1; then stale+=("$f"); fi
done <"$pending"
if [ ${#stale[@]} -gt 0 ]; then
  echo "check_format: note: remove from $pending (gone or already formatted): ${stale[*]}" >&2
fi
status=0
if ! printf '%s\0' "${files[@]}" | xargs -0 "$clang_format" --dry-run -Werror; then
  echo "check_format: run $clang_format -i on the files above" >&2
  status=1
fi
[ "$status" -ne 0 ] || echo "check_format: ${#files[@]} files formatted"
exit "$status"
