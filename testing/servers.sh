#!/usr/bin/env bash
# Starts and stops the servers that the tests need, all on 127.0.0.1.
# Source it, then call start_test_servers / stop_test_servers. start_test_servers exports the
# RC_TEST_* variables that the tests read.
RC_TESTING_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

start_test_servers() {
  if [ -x "$RC_TESTING_DIR/rgw/rgw.sh" ]; then
    # shellcheck source=/dev/null
    eval "$("$RC_TESTING_DIR/rgw/rgw.sh" start)"
  fi
  export RC_TEST_SERVERS_UP=1
}

# The same, in the background: the S3 server comes up while the caller builds.
# wait_test_servers then waits for it and exports what start_test_servers would have.
start_test_servers_background() {
  RC_TEST_SERVERS_ENV=$(mktemp)
  RC_TEST_SERVERS_PID=""
  if [ -x "$RC_TESTING_DIR/rgw/rgw.sh" ]; then
    "$RC_TESTING_DIR/rgw/rgw.sh" start >"$RC_TEST_SERVERS_ENV" &
    RC_TEST_SERVERS_PID=$!
  fi
}

wait_test_servers() {
  if [ -n "${RC_TEST_SERVERS_PID:-}" ]; then
    wait "$RC_TEST_SERVERS_PID" || { echo "servers: the S3 server did not start" >&2; return 1; }
    RC_TEST_SERVERS_PID=""
    # shellcheck source=/dev/null
    eval "$(cat "$RC_TEST_SERVERS_ENV")"
  fi
  rm -f "$RC_TEST_SERVERS_ENV"
  export RC_TEST_SERVERS_UP=1
}

stop_test_servers() {
  # A start still in progress ends first, so that what it started is stopped.
  if [ -n "${RC_TEST_SERVERS_PID:-}" ]; then wait "$RC_TEST_SERVERS_PID" 2>/dev/null || true; fi
  if [ -x "$RC_TESTING_DIR/rgw/rgw.sh" ]; then
    "$RC_TESTING_DIR/rgw/rgw.sh" stop || true
  fi
}
