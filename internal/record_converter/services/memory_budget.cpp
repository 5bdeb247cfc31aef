/*
 * Keeps two sums under one mutex: what tasks in flight are estimated to want and what running
 * conversions hold. A claim adds to the first when admitted and leaves it when destroyed; in
 * between, Acquire and Release move its share in and out of the second. Waiters queue in order,
 * and changes that may let one in wake them all, since only the front one may go.
 */
#include "internal/record_converter/services/memory_budget.h"

#include <algorithm>
#include <mutex>

namespace rc::services {

MemoryBudget::MemoryBudget(Bytes budget) : budget_(std::max<Bytes>(0, budget)) {}

Bytes MemoryBudget::Held() const {
  locks::MutexLock lock(mu_);
  return held_;
}

Bytes MemoryBudget::Wanted() const {
  locks::MutexLock lock(mu_);
  return wanted_;
}

bool MemoryBudget::HasRoom() const { return !enabled() || Wanted() < budget_; }

std::unique_ptr<MemoryBudget::Claim> MemoryBudget::Admit(Bytes estimate) {
  std::unique_ptr<Claim> claim(new Claim(this, enabled() ? std::max<Bytes>(0, estimate) : 0));
  if (enabled()) {
    locks::MutexLock lock(mu_);
    wanted_ += claim->estimate_;
  }
  return claim;
}

MemoryBudget::Claim::~Claim() {
  if (!budget_->enabled()) return;
  Release();
  locks::MutexLock lock(budget_->mu_);
  budget_->wanted_ -= estimate_;
}

void MemoryBudget::Claim::Estimate(Bytes estimate) {
  if (!budget_->enabled()) return;
  estimate = std::max<Bytes>(0, estimate);
  locks::MutexLock lock(budget_->mu_);
  // Adds only the difference, so 300 raised to 500 adds 200. Room already held keeps its size
  // until the next Acquire.
  budget_->wanted_ += estimate - estimate_;
  estimate_ = estimate;
}

std::optional<Bytes> MemoryBudget::Claim::Acquire(const std::stop_token& stop) {
  if (!budget_->enabled()) return Bytes{0};
  // Comes before the lock because Release locks mu_ itself; a claim still holding room could
  // otherwise wait for itself.
  Release();
  MemoryBudget& b = *budget_;
  locks::MutexLock lock(b.mu_);
  b.waiting_.push_back(this);
  // One that needs more than the budget waits to be alone and holds all of it.
  const Bytes want = std::min(estimate_, b.budget_);
  const bool fits = b.changed_.wait(lock.native(), stop, [&]() REQUIRES(b.mu_) {
    return b.waiting_.front() == this && (b.running_ == 0 || b.held_ + want <= b.budget_);
  });
  b.waiting_.remove(this);
  // The next in line may fit now, or be first now that this one gave up.
  b.changed_.notify_all();
  if (!fits) return std::nullopt;
  held_ = want;
  holding_ = true;
  b.held_ += held_;
  ++b.running_;
  return held_;
}

void MemoryBudget::Claim::Release() {
  if (!budget_->enabled() || !holding_) return;
  {
    locks::MutexLock lock(budget_->mu_);
    budget_->held_ -= held_;
    --budget_->running_;
  }
  held_ = 0;
  holding_ = false;
  budget_->changed_.notify_all();
}

}  // namespace rc::services
