#!/usr/bin/env bash
# Builds, starts the servers the tests need (on 127.0.0.1) and runs the tests.
# Usage: scripts/test.sh [BUILD_DIR [CTEST_ARGS...]]
#   scripts/test.sh                                          normal build in build/, every test
#   RC_SANITIZE=address,undefined scripts/test.sh build-asan
#   RC_SANITIZE=thread RC_BUILD_TARGET=concurrency_tests scripts/test.sh build-tsan -L concurrency
#   RC_TEST_DIR=platform/libs/s3 scripts/test.sh build-dev   one directory's targets and tests
# RC_NO_BUILD=1 runs the tests of a tree built already (CI times its builds apart).
# RC_TEST_DIR builds only what that directory's targets need (a Ninja tree, as scripts/build.sh
# makes) and runs only the tests declared there: the inner loop after a change.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
sub=${RC_TEST_DIR:+/${RC_TEST_DIR%/}}
if [ -z "${RC_NO_BUILD:-}" ]; then
  if [ -n "$sub" ]; then
    # shellcheck disable=SC2086
    bash scripts/build.sh "$dir" "${sub#/}/all"
  else
    # shellcheck disable=SC2086
    bash scripts/build.sh "$dir" ${RC_BUILD_TARGET:-}
  fi
fi

if [ -z "${RC_TEST_SERVERS_UP:-}" ]; then
  # shellcheck source=/dev/null
  source testing/servers.sh
  start_test_servers
  trap stop_test_servers EXIT
fi
export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$PWD/testing/tsan-grpc.supp halt_on_error=1 second_deadlock_stack=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"
cd "$dir$sub"
ctest --output-on-failure --timeout 600 -j "${RC_TEST_JOBS:-2}" "$@"
