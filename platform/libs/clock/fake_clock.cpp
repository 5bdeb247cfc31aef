#include "platform/libs/clock/fake_clock.h"

#include <algorithm>

namespace rc::clock {
namespace {

// The waiter's lock and the clock's mutex as one lock, taken in that order. The condition
// variable gives both up at once when it blocks, so an Advance (which notifies under the clock's
// mutex) cannot fall between the waiter's look at the time and its blocking.
class BothLocks {
 public:
  BothLocks(std::unique_lock<std::mutex>& outer, locks::Mutex& clock)
      : outer_(outer), clock_(clock) {}
  void lock() NO_THREAD_SAFETY_ANALYSIS {
    outer_.lock();
    clock_.Lock();
  }
  void unlock() NO_THREAD_SAFETY_ANALYSIS {
    clock_.Unlock();
    outer_.unlock();
  }

 private:
  std::unique_lock<std::mutex>& outer_;
  locks::Mutex& clock_;
};

}  // namespace

FakeClock::FakeClock() : now_(TimePoint() + std::chrono::hours(24 * 365)) {}

Clock::TimePoint FakeClock::Now() const {
  locks::MutexLock lock(mu_);
  return now_;
}

bool FakeClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          std::stop_token stop, TimePoint deadline, const Predicate& ready) {
  Waiter self{deadline, &cv};
  mu_.Lock();
  waiters_.push_back(&self);
  ++started_;
  waitersChanged_.notify_all();
  BothLocks both(lock, mu_);
  cv.wait(both, std::move(stop), [&]() REQUIRES(mu_) { return ready() || now_ >= deadline; });
  waiters_.remove(&self);
  waitersChanged_.notify_all();
  mu_.Unlock();
  return ready();
}

void FakeClock::Advance(Duration d) {
  locks::MutexLock lock(mu_);
  now_ += std::max(d, Duration::zero());
  for (Waiter* w : waiters_) {
    if (w->deadline <= now_) w->cv->notify_all();
  }
}

size_t FakeClock::Waiters() const {
  locks::MutexLock lock(mu_);
  return waiters_.size();
}

int64_t FakeClock::WaitsStarted() const {
  locks::MutexLock lock(mu_);
  return started_;
}

bool FakeClock::AwaitWaiters(size_t n, std::chrono::milliseconds limit) const {
  locks::MutexLock lock(mu_);
  return waitersChanged_.wait_for(lock.native(), limit,
                                  [&]() REQUIRES(mu_) { return waiters_.size() >= n; });
}

bool FakeClock::AwaitWaitsStarted(int64_t n, std::chrono::milliseconds limit) const {
  locks::MutexLock lock(mu_);
  return waitersChanged_.wait_for(lock.native(), limit,
                                  [&]() REQUIRES(mu_) { return started_ >= n; });
}

}  // namespace rc::clock
