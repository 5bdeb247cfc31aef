/*
 * Decides after each failed request whether a call may go on, and draws the random pause before
 * the next one, from the attempt count and the time since the first failure.
 */
#include "platform/libs/s3/retrier.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace rc::s3::internal {

std::chrono::milliseconds Retrier::Pause(const RetryPolicy& policy, int attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t cap = policy.max_delay.count();
  int64_t limit = policy.base_delay.count();
  // Doubling stops at the cap, so a high attempt can't overflow: with 200 ms and a cap of 5000,
  // attempt 6 reaches 6400 and is cut to 5000.
  for (int i = 1; i < attempt && limit < cap; ++i) limit *= 2;
  limit = std::min(limit, cap);
  if (limit <= 0) return std::chrono::milliseconds(0);
  // Full jitter: clients that failed together come back spread over the whole interval.
  std::uniform_int_distribution<int64_t> pause(0, limit);
  return std::chrono::milliseconds(pause(rng));
}

std::optional<std::chrono::milliseconds> Retrier::Next() {
  ++attempts_;
  auto now = Clock::now();
  if (!first_failure_) first_failure_ = now;
  if (policy_.max_attempts > 0 && attempts_ >= policy_.max_attempts) return std::nullopt;
  auto pause = Pause(policy_, attempts_);
  // The pause counts against the budget, so no pause is begun that would outlast it.
  if (now + pause - *first_failure_ >= policy_.budget) return std::nullopt;
  return pause;
}

}  // namespace rc::s3::internal
