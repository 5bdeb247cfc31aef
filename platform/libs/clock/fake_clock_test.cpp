#include "platform/libs/clock/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/libs/clock/clock.h"

namespace rc::clock {
namespace {

using namespace std::chrono_literals;

// One waiter: waits on the clock in a thread of its own for `flag` or its timeout.
class Waiter {
 public:
  Waiter(Clock& clock, Clock::Duration timeout, const std::stop_token& stop = {}) {
    result_ = std::async(std::launch::async, [this, &clock, timeout, stop] {
      std::unique_lock<std::mutex> lock(mu_);
      bool ready = clock.WaitFor(cv_, lock, stop, timeout, [this] { return flag_; });
      ended_ = true;
      return ready;
    });
  }
  void Set() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      flag_ = true;
    }
    cv_.notify_all();
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }
  // The wait's outcome; the waiter must end within a few seconds.
  std::optional<bool> Result() {
    if (result_.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool flag_ = false;
  bool ended_ = false;
  std::future<bool> result_;
};

TEST(FakeClockTest, TimeMovesOnlyWhenAdvanced) {
  FakeClock clock;
  const auto start = clock.Now();
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now() - start, 1500ms);
  clock.Advance(-1s);  // time never goes back
  EXPECT_EQ(clock.Now() - start, 1500ms);
}

TEST(FakeClockTest, AdvanceWakesExactlyTheWaitsWhoseDeadlineItReached) {
  FakeClock clock;
  Waiter soon(clock, 1s);
  Waiter later(clock, 5s);
  ASSERT_TRUE(clock.AwaitWaiters(2));
  EXPECT_EQ(clock.WaitsStarted(), 2);

  clock.Advance(999ms);
  clock.Advance(1ms);
  EXPECT_EQ(soon.Result(), false);  // timed out: its flag was never set
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(clock.Waiters(), 1u);  // the later one is still blocked
  EXPECT_FALSE(later.Ended());

  clock.Advance(4s);
  EXPECT_EQ(later.Result(), false);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClockTest, AWaitEndsEarlyOnItsConditionOrOnStop) {
  FakeClock clock;
  std::stop_source stop;
  Waiter notified(clock, 1h);
  Waiter stopped(clock, 1h, stop.get_token());
  ASSERT_TRUE(clock.AwaitWaiters(2));

  notified.Set();
  EXPECT_EQ(notified.Result(), true);
  stop.request_stop();
  EXPECT_EQ(stopped.Result(), false);
  EXPECT_EQ(clock.Waiters(), 0u);

  // A wait whose deadline has already passed, or whose condition holds, does not block.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_FALSE(clock.WaitFor(cv, lock, {}, 0s, [] { return false; }));
  EXPECT_TRUE(clock.WaitFor(cv, lock, {}, 1h, [] { return true; }));
  EXPECT_TRUE(lock.owns_lock());
}

TEST(FakeClockTest, SleepEndsAtItsDeadlineOrOnStop) {
  FakeClock clock;
  auto full = std::async(std::launch::async, [&] { return clock.SleepFor({}, 2s); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(2s);
  ASSERT_EQ(full.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(full.get());

  std::stop_source stop;
  auto cut = std::async(std::launch::async, [&] { return clock.SleepFor(stop.get_token(), 2s); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  stop.request_stop();
  ASSERT_EQ(cut.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(cut.get());
}

TEST(FakeClockTest, AwaitWaitersGivesUpAfterItsLimit) {
  FakeClock clock;
  EXPECT_FALSE(clock.AwaitWaiters(1, 20ms));
  EXPECT_TRUE(clock.AwaitWaiters(0, 20ms));
}

// Many waiters with scattered deadlines against one advancing thread: each wakes once its
// deadline is reached, none is lost (run under ThreadSanitizer too).
TEST(FakeClockTest, ManyWaitersAllEndAsTimeMoves) {
  FakeClock clock;
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 1; i <= 16; ++i) waiters.push_back(std::make_unique<Waiter>(clock, i * 10ms));
  ASSERT_TRUE(clock.AwaitWaiters(16));
  for (int i = 0; i < 16; ++i) clock.Advance(10ms);
  for (auto& w : waiters) EXPECT_EQ(w->Result(), false);
}

TEST(RealClockTest, WaitsEndAtTheirDeadlineOrCondition) {
  Clock& clock = *Real();
  EXPECT_EQ(&OrReal(nullptr), &clock);
  auto fake = std::make_shared<FakeClock>();
  EXPECT_EQ(&OrReal(fake), fake.get());

  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.WaitFor(cv, lock, {}, 20ms, [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_TRUE(clock.WaitFor(cv, lock, {}, 1h, [] { return true; }));

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock.SleepFor(stop.get_token(), 1h));
  // No deadline: only the condition or the stop ends it.
  EXPECT_TRUE(clock.WaitUntil(cv, lock, {}, Clock::TimePoint::max(), [] { return true; }));
  EXPECT_FALSE(
      clock.WaitUntil(cv, lock, stop.get_token(), Clock::TimePoint::max(), [] { return false; }));
  EXPECT_TRUE(clock.SleepFor({}, 1ms));
}

}  // namespace
}  // namespace rc::clock
