#!/usr/bin/env bash
# Hostile input to the small parsers (see bench/parsers_bench.cpp): time of decoding an S3 error
# body of 1 MiB of "&" against plain text of the same size (target: the same order, ratio under
# 3), and peak RSS of decoding the costliest Consul answers within the limits (target: under
# 64 MiB).
# Usage: bench/parsers.sh [BUILD_DIR]   (default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
if [ ! -x "$build/bench/parsers_bench" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target parsers_bench -j "${RC_JOBS:-2}" >/dev/null
"$build/bench/parsers_bench" xml 5
for shape in flat keys cap deep; do "$build/bench/parsers_bench" consul $shape; done
