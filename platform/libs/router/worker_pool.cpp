#include "platform/libs/router/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace rc::router {

WorkerPool::WorkerPool(size_t threads) {
  try {
    for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) {
      threads_.emplace_back([this] { Run(); });
    }
  } catch (const std::system_error&) {
    if (threads_.empty()) throw;  // fewer threads than asked still serve
  }
}

WorkerPool::~WorkerPool() {
  {
    locks::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Post(std::function<void()> job) {
  {
    locks::MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      locks::MutexLock lock(mu_);
      cv_.wait(lock.native(), [this]() REQUIRES(mu_) { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace rc::router
