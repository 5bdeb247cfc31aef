#include "internal/app/drain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/libs/clock/fake_clock.h"

namespace app {
namespace {

using namespace std::chrono_literals;

sigset_t NoSignals() {
  sigset_t set;
  sigemptyset(&set);
  return set;
}

// The drain's time-out is counted on its clock: with a fake one, it ends exactly when the test
// moves the time past it, and the tasks finishing first end it earlier.
TEST(DrainTest, EndsAtTheTimeoutOnItsClockOrWhenTheTasksFinish) {
  auto clock = std::make_shared<clocks::FakeClock>();
  const sigset_t signals = NoSignals();
  std::atomic<bool> finished{false};
  std::atomic<int> asked{0};
  auto drain = std::async(std::launch::async, [&] {
    return WaitForDrain(
        signals, 30s, [&] { return ++asked, finished.load(); }, clock);
  });
  // It keeps asking while the time stands still short of the timeout.
  while (asked.load() < 3) ASSERT_EQ(drain.wait_for(10ms), std::future_status::timeout);
  clock->Advance(29s);
  const int before = asked.load();
  while (asked.load() < before + 2) ASSERT_EQ(drain.wait_for(10ms), std::future_status::timeout);
  clock->Advance(1s);
  ASSERT_EQ(drain.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(drain.get(), DrainEnd::kTimedOut);

  finished = true;
  EXPECT_EQ(WaitForDrain(
                signals, 30s, [&] { return finished.load(); }, clock),
            DrainEnd::kFinished);
}

}  // namespace
}  // namespace app
