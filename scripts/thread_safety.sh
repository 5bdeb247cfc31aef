#!/usr/bin/env bash
# Clang's thread-safety analysis over the service's sources that lock: every member annotated GUARDED_BY
# (platform/libs/locks) is used only under its lock, every REQUIRES is met. Syntax only, no objects:
# cheap enough for every CI run. First proves that the annotations are live (a known fault must
# be reported), so a broken macro header cannot pass silently.
# Usage: scripts/thread_safety.sh   Environment: RC_JOBS (default: nproc), CXX_CLANG (clang++-16: its libstdc++ support has std::source_location).
set -euo pipefail
cd "$(dirname "$0")/.."
clang=${CXX_CLANG:-clang++-16}
flags=(-std=c++20 -fsyntax-only -I. -Wthread-safety -Werror)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
probe=$work/probe.cpp
cat >"$probe" <<'CPP'
#include "platform/libs/locks/mutex.h"
struct Counter {
  locks::Mutex mu;
  int n GUARDED_BY(mu) = 0;
  void Add() { ++n; }
};
CPP
if "$clang" "${flags[@]}" "$probe" 2>/dev/null; then
  echo "thread_safety: an unguarded write to a GUARDED_BY member was not reported" >&2
  exit 1
fi

# The headers generated from the protocol schemas, as the build makes them.
gen=$work/gen
mkdir -p "$gen"
(cd protos && protoc -I. --cpp_out="$gen" --grpc_out="$gen" \
  --plugin=protoc-gen-grpc="$(command -v grpc_cpp_plugin)" */*.proto)
flags+=(-I"$gen")

# The sources that lock: those that include the annotated mutex, or a header that does (a
# member's accesses live in its class's own source, which includes the class's header).
lockers=$(git ls-files -- '*.h' | xargs grep -l '"platform/libs/locks/mutex.h"' || true)
pattern='"platform/libs/locks/mutex.h"'
for h in $lockers; do pattern+="|\"$h\""; done
mapfile -t sources < <(git ls-files -- platform tools internal pkg config cmd |
  grep '\.cpp$' | grep -v '_test\.cpp$' | xargs grep -lE "$pattern")
echo "thread_safety: ${#sources[@]} files"
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 4 -P "${RC_JOBS:-$(nproc)}" "$clang" "${flags[@]}"
echo "thread_safety: clean"
