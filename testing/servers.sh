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

stop_test_servers() {
  if [ -x "$RC_TESTING_DIR/rgw/rgw.sh" ]; then
    "$RC_TESTING_DIR/rgw/rgw.sh" stop || true
  fi
}
