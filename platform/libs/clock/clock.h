// The time the service waits on: steady time, and waits on a condition variable that end at a
// deadline of that time. The service takes a Clock wherever it waits on time, so that tests can
// put a FakeClock (clock/fake_clock.h) there and move time themselves instead of sleeping; the
// default is Real(), the steady clock, with the standard library's waits unchanged.
//
//   locks::MutexLock lock(mu_);
//   clock_->WaitFor(cv_, lock.native(), stop, period, [&]() REQUIRES(mu_) { return stop_; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace rc::clock {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  // Reads the state the waiter waits for, under the waiter's lock. It must not use the clock.
  using Predicate = std::function<bool()>;

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // Waits on cv with lock held (the mutex that guards what ready reads) until ready() is true,
  // stop is requested or this clock reaches deadline, whichever comes first; whoever changes
  // what ready reads notifies cv. Returns ready() as of the end, with lock held again. A default
  // std::stop_token never stops the wait; TimePoint::max() is no deadline.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         std::stop_token stop, TimePoint deadline, const Predicate& ready) = 0;

  // WaitUntil(Now() + timeout).
  bool WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
               std::stop_token stop, Duration timeout, const Predicate& ready);

  // Sleeps for d, cut short when stop is requested; true when the whole of d passed.
  bool SleepFor(std::stop_token stop, Duration d);
};

// The steady clock, shared by the whole process.
std::shared_ptr<Clock> Real();

// *clock, or Real() when clock is null: where a clock is an optional setting.
Clock& OrReal(const std::shared_ptr<Clock>& clock);

}  // namespace rc::clock
