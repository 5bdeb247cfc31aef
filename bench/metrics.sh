#!/usr/bin/env bash
# The cost of the metrics: the time and size of one scrape of every family (process figures
# included), and the time of one recording alone and while another thread scrapes without pause.
# Target: a recording stays well under a microsecond while scraped, so tasks never wait for it.
# Usage: bench/metrics.sh [BUILD_DIR]   (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
if [ ! -x "$build/bench/metrics_bench" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target metrics_bench -j "${RC_JOBS:-2}" >/dev/null
fi
"$build/bench/metrics_bench"
