#include "platform/libs/curl/handle_pool.h"

#include <utility>

namespace rc::curl {

HandlePool::HandlePool(size_t max_idle) : max_idle_(max_idle) {
  locks::MutexLock lock(mu_);
  idle_.reserve(max_idle_);
}

HandlePool::Lease HandlePool::Acquire() {
  {
    locks::MutexLock lock(mu_);
    if (!idle_.empty()) {
      EasyHandle handle = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(handle));
    }
  }
  return Lease(*this, EasyHandle::New());
}

void HandlePool::Release(EasyHandle handle) noexcept {
  if (!handle) return;
  // Forget the options of the transfer (they point at its buffers and callbacks); the
  // connections stay open for the next one.
  handle.Reset();
  {
    locks::MutexLock lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(handle));
      return;
    }
  }
  // The pool is full: handle is cleaned up here, outside the lock.
}

size_t HandlePool::idle() const {
  locks::MutexLock lock(mu_);
  return idle_.size();
}

}  // namespace rc::curl
