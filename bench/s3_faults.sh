#!/usr/bin/env bash
# Storage faults timed (bench/s3_faults_bench.cpp): time to fail a download and an upload task
# against a storage that accepts connections and then stays silent, and which outages of the
# storage (connections refused and reset) an upload in flight rides out within one call.
#
# Usage: bench/s3_faults.sh [BUILD_DIR] [OUTAGE_SECONDS...]   (defaults: build-bench, 20 25 28 30 32 35)
# Uses the server named by RC_TEST_S3_*; without them it starts testing/rgw/rgw.sh and stops it
# at the end. Takes about 12 minutes: the figures are time limits, not speeds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
shift || true
outages=("$@")
[ ${#outages[@]} -gt 0 ] || outages=(20 25 28 30 32 35)

if [ ! -d "$build" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target s3_faults_bench -j "${RC_JOBS:-2}" >/dev/null

own_server=0
if [ -z "${RC_TEST_S3_ENDPOINT:-}" ]; then
  eval "$(testing/rgw/rgw.sh start)"
  own_server=1
fi
cleanup() {
  if [ "$own_server" = 1 ]; then testing/rgw/rgw.sh stop; fi
}
trap cleanup EXIT

"$build/bench/s3_faults_bench" silent outage "${outages[@]}"
