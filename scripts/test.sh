#!/usr/bin/env bash
# Builds, starts the servers the tests need (on 127.0.0.1) and runs the tests.
# Usage: scripts/test.sh            normal build in build/
#        RC_SANITIZE=address,undefined scripts/test.sh build-asan
#        RC_SANITIZE=thread scripts/test.sh build-tsan -L concurrency
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
bash scripts/build.sh "$dir"

own_servers=0
if [ -z "${RC_TEST_SERVERS_UP:-}" ]; then
  # shellcheck source=/dev/null
  source testing/servers.sh
  start_test_servers
  own_servers=1
  trap stop_test_servers EXIT
fi
cd "$dir"
ctest --output-on-failure --timeout 600 -j "${RC_TEST_JOBS:-2}" "$@"
