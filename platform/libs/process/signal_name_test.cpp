/*
 * Checks table entries through the platform's signal constants, which would expose a shifted row,
 * and the numbered text for a signal past the table.
 */
#include "platform/libs/process/signal_name.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace rc::process {
namespace {

TEST(SignalNameTest, GoNames) {
  EXPECT_EQ(SignalName(SIGKILL), "killed");
  EXPECT_EQ(SignalName(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalName(SIGABRT), "aborted");
  EXPECT_EQ(SignalName(SIGBUS), "bus error");
  EXPECT_EQ(SignalName(SIGFPE), "floating point exception");
  EXPECT_EQ(SignalName(SIGUSR1), "user defined signal 1");
  EXPECT_EQ(SignalName(SIGSYS), "bad system call");
  // Real-time signals have no entry. glibc works SIGRTMIN out at run time, so the expected number
  // is computed, not written down.
  EXPECT_EQ(SignalName(SIGRTMIN + 2), "signal " + std::to_string(SIGRTMIN + 2));
}

}  // namespace
}  // namespace rc::process
