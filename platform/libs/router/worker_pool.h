// The worker threads of the event loop (internal to the router): they run the handlers of the
// worker lane, so that a handler that blocks never holds the loop up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/libs/locks/mutex.h"

namespace rc::router {

// Runs posted jobs, first posted first, on a fixed number of threads; the destructor finishes
// every posted job before it returns.
class WorkerPool {
 public:
  // Starts threads (at least one). Fewer threads than asked still serve; throws
  // std::system_error when none can be started.
  explicit WorkerPool(size_t threads);
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job for the next free thread; callable from any thread.
  void Post(std::function<void()> job);

 private:
  void Run();

  locks::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace rc::router
