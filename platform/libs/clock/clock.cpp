#include "platform/libs/clock/clock.h"

namespace rc::clock {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 std::stop_token stop, TimePoint deadline, const Predicate& ready) override {
    if (deadline == TimePoint::max()) return cv.wait(lock, std::move(stop), ready);
    return cv.wait_until(lock, std::move(stop), deadline, ready);
  }
};

// Never destroyed: threads may still be waiting on it while the process exits.
Clock& Steady() {
  static Clock* const kSteady = new SteadyClock();
  return *kSteady;
}

}  // namespace

bool Clock::WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                    std::stop_token stop, Duration timeout, const Predicate& ready) {
  return WaitUntil(cv, lock, std::move(stop), Now() + timeout, ready);
}

bool Clock::SleepFor(std::stop_token stop, Duration d) {
  // Nothing else notifies these: only the deadline or the stop ends the wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  const TimePoint deadline = Now() + d;
  WaitUntil(cv, lock, std::move(stop), deadline, [] { return false; });
  return Now() >= deadline;
}

std::shared_ptr<Clock> Real() {
  static const auto* const kReal = new std::shared_ptr<Clock>(&Steady(), [](Clock*) {});
  return *kReal;
}

Clock& OrReal(const std::shared_ptr<Clock>& clock) { return clock ? *clock : Steady(); }

}  // namespace rc::clock
