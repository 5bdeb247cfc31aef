// The repetition rules of one call of the S3 client (internal; s3.h states them): how many
// failed requests a call may make, the budget of time from its first failure, and the pauses of
// full jitter between them. Used by Transport::Execute, the object stream, the multipart upload
// and the aborter.
#pragma once

#include <chrono>
#include <optional>

#include "platform/libs/s3/s3.h"

namespace rc::s3::internal {

// The repetition rules of one call (s3.h): counts the failed requests and keeps the budget.
class Retrier {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Retrier(const RetryPolicy& policy) : policy_(policy) {}

  // After a failed request that is worth repeating: the pause before the next one, or nothing
  // when the call must give up (attempt count or budget spent).
  std::optional<std::chrono::milliseconds> Next();
  // The last request moved bytes of the object: count and budget start afresh.
  void Progressed() {
    attempts_ = 0;
    first_failure_.reset();
  }
  // Requests that failed since the start or the last progress.
  int attempts() const { return attempts_; }

  // Full jitter: uniform in [0, min(max_delay, base_delay * 2^(attempt-1))].
  static std::chrono::milliseconds Pause(const RetryPolicy& policy, int attempt);

 private:
  RetryPolicy policy_;
  int attempts_ = 0;
  std::optional<Clock::time_point> first_failure_;
};

}  // namespace rc::s3::internal
