// The memory the conversions in flight may use together, so that none of them makes the kernel
// kill inside the service's memory-limited control group.
//
// Each task carries an estimate of its ffmpeg's peak resident memory (memory_estimate.h), from
// its fetch to its end. Before its ffmpeg starts the task acquires room for that estimate: it
// waits, in the order the tasks came to wait, until the estimate fits beside what the conversions
// already running hold; a task whose estimate exceeds the whole budget waits until no conversion
// runs and then holds the whole budget. What a task holds is its ffmpeg's memory bound: a
// conversion that outgrows its estimate is ended by that bound, with its reason, and the bounds of
// the conversions running never add up to more than the budget.
//
// The scheduler fetches while the estimates of every task in flight (running or waiting) leave
// room in the budget: a pod whose tasks want more than it has fetches nothing more, and Wanted()
// over the budget is its saturation.
//
// With a budget of 0 the budget is off: nothing waits, nothing is counted. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>

#include "platform/libs/locks/mutex.h"
#include "platform/libs/locks/thread_annotations.h"

namespace rc::services {

using Bytes = int64_t;

class MemoryBudget {
 public:
  // budget: bytes the conversions running may hold together; 0 or less: off.
  explicit MemoryBudget(Bytes budget);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  bool enabled() const { return budget_ > 0; }
  Bytes budget() const { return budget_; }
  // What the conversions running hold.
  Bytes Held() const;
  // The estimates of every task in flight, running or waiting.
  Bytes Wanted() const;
  // Whether another task may be fetched: when off, always; else while Wanted() is below the budget.
  bool HasRoom() const;

  // One task's share, released when it is destroyed. Used by one thread at a time.
  class Claim {
   public:
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    Bytes estimate() const { return estimate_; }
    // Whether the budget it counts in is on: only then does an Acquire bound the conversion.
    bool budgeted() const { return budget_->enabled(); }
    // The task's estimate changed (ffprobe read the recording, a finished conversion refined it).
    void Estimate(Bytes estimate);
    // Waits for room for the estimate (see above) and holds it; returns what is held, the
    // conversion's bound. None when stop is requested first. When the budget is off, returns 0
    // (no bound from the budget) at once. Acquiring again first releases what is held.
    std::optional<Bytes> Acquire(const std::stop_token& stop);
    // The conversion ended: what it held is free again; its estimate stays wanted until the task
    // ends.
    void Release();

   private:
    friend class MemoryBudget;
    Claim(MemoryBudget* budget, Bytes estimate) : budget_(budget), estimate_(estimate) {}
    MemoryBudget* budget_;
    Bytes estimate_;
    Bytes held_ = 0;
    bool holding_ = false;
  };

  // Counts a fetched task at estimate. The budget must outlive the claim.
  std::unique_ptr<Claim> Admit(Bytes estimate);

 private:
  const Bytes budget_;
  mutable locks::Mutex mu_;
  std::condition_variable_any changed_;
  Bytes held_ GUARDED_BY(mu_) = 0;
  Bytes wanted_ GUARDED_BY(mu_) = 0;
  int64_t running_ GUARDED_BY(mu_) = 0;              // conversions holding room
  std::list<const Claim*> waiting_ GUARDED_BY(mu_);  // in the order they came; the first's turn
};

}  // namespace rc::services
