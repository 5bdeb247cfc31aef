// A Clock for tests: its time moves only when the test advances it. Advance wakes every wait
// whose deadline it reached; AwaitWaiters lets a test wait until the code under test is blocked
// on the clock, so that events can be ordered without sleeping:
//
//   auto clock = std::make_shared<clock::FakeClock>();
//   ... start the code under test with clock ...
//   ASSERT_TRUE(clock->AwaitWaiters(1));  // it is in its pause now
//   clock->Advance(5s);                   // the pause ends
//
// Thread-safe. Waits on it need no real time: a deadline is reached only through Advance.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <stop_token>

#include "platform/libs/clock/clock.h"
#include "platform/libs/locks/mutex.h"
#include "platform/libs/locks/thread_annotations.h"

namespace rc::clock {

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary point far from the steady clock's epoch, so that Now() minus a
  // duration stays a valid time.
  FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() const override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 std::stop_token stop, TimePoint deadline, const Predicate& ready) override;

  // Moves the time forward by d (not below zero) and wakes the waits whose deadline it reached.
  void Advance(Duration d);

  // Waits blocked on the clock right now (a wait counts from its start to its end, also while
  // its deadline has passed but it has not yet taken its lock back).
  size_t Waiters() const;
  // Waits started on the clock so far, ended or not.
  int64_t WaitsStarted() const;
  // Blocks until at least n waits are blocked on the clock, at most limit of real time (a test
  // that would hang fails instead); false when limit ran out.
  bool AwaitWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Blocks until at least n waits have started in all, at most limit of real time; false when
  // limit ran out. A loop that waits once per round has finished round n-1 once its n-th wait
  // started: unlike AwaitWaiters, this does not count a wait that has been woken but not yet
  // returned.
  bool AwaitWaitsStarted(int64_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  struct Waiter {
    TimePoint deadline;
    std::condition_variable_any* cv;
  };

  mutable locks::Mutex mu_;
  TimePoint now_ GUARDED_BY(mu_);
  // The blocked waits; each entry lives on its waiter's stack and is removed under mu_ before
  // the wait returns, so Advance may notify its cv while it holds mu_.
  std::list<Waiter*> waiters_ GUARDED_BY(mu_);
  int64_t started_ GUARDED_BY(mu_) = 0;
  mutable std::condition_variable_any waitersChanged_;
};

}  // namespace rc::clock
