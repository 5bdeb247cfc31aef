// A small in-memory set of keys, each present until its own time of expiry. No default expiry
// and no periodic purge: an expired key reads as absent and is dropped when next looked at.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "platform/libs/locks/mutex.h"

namespace rc::healthcheck {

// Source of the current time; injectable so that expiry can be tested without waiting.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
// std::chrono::steady_clock::now.
Clock SteadyClock();

class ExpiringCache {
 public:
  // An empty clock means SteadyClock().
  explicit ExpiringCache(Clock clock = {});

  // Stores key until now + ttl (replacing an earlier expiry).
  void Set(const std::string& key, std::chrono::steady_clock::duration ttl);
  // The key was stored and has not expired.
  bool Has(const std::string& key);

 private:
  Clock clock_;
  locks::Mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> expiry_ GUARDED_BY(mu_);
};

}  // namespace rc::healthcheck
