#!/usr/bin/env bash
# Builds the env-file parser's fuzz target with clang (libFuzzer, ASan, UBSan) and fuzzes it.
# Usage: fuzz/run.sh [SECONDS]   (default 30). Exits non-zero when an input crashes the parser;
# the crashing input is left in the build directory (crash-*).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
dir=${RC_FUZZ_BUILD_DIR:-build-fuzz}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S fuzz -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "${RC_JOBS:-2}" >/dev/null
# New inputs go to a scratch directory; the seed corpus in the tree is only read.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$dir/envfile_fuzz" -max_total_time="$seconds" -max_len=4096 -dict=fuzz/envfile.dict \
  -artifact_prefix="$dir/" -print_final_stats=1 "$work" fuzz/corpus/envfile
