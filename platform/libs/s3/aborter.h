// The background aborts of failed multipart uploads (internal): a failed upload's parts stay
// stored, and billed, until the storage confirms the abort, which may be down right then.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/libs/clock/clock.h"
#include "platform/libs/locks/mutex.h"
#include "platform/libs/s3/s3.h"
#include "platform/libs/s3/transport.h"

namespace rc::s3::internal {

class Aborter {
 public:
  explicit Aborter(std::shared_ptr<Transport> transport);
  // Stop(), dropping the list.
  ~Aborter();
  Aborter(const Aborter&) = delete;
  Aborter& operator=(const Aborter&) = delete;

  // Queues the abort of an upload; returns at once. The thread starts with the first abort.
  void Add(PendingAbort upload);

  // Ends the thread (cancelling a request in flight), tries each abort not confirmed once more
  // within last_try in all, and returns the uploads whose abort was still not confirmed,
  // given-up ones included. Later Adds are only recorded.
  std::vector<PendingAbort> Stop(std::chrono::milliseconds last_try = std::chrono::milliseconds(0));

 private:
  struct Item {
    PendingAbort upload;
    int attempts = 0;
    clock::Clock::TimePoint first;  // on the transport's clock
    clock::Clock::TimePoint next;
  };

  void Run();
  // One DELETE, cancelled once *cancel turns true; true when the storage confirmed that the
  // upload is gone.
  bool AbortOnce(const PendingAbort& upload, const std::atomic<bool>* cancel);
  // One last DELETE of each upload, all within last_try; returns those not confirmed.
  std::vector<PendingAbort> LastTry(std::vector<PendingAbort> uploads,
                                    std::chrono::milliseconds last_try);

  const std::shared_ptr<Transport> transport_;
  std::atomic<bool> cancel_{false};
  locks::Mutex mu_;
  std::condition_variable_any changed_;
  std::vector<Item> queue_ GUARDED_BY(mu_);
  std::vector<PendingAbort> abandoned_ GUARDED_BY(mu_);  // given up after abort_retry_for
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread worker_;  // started under mu_
};

}  // namespace rc::s3::internal
