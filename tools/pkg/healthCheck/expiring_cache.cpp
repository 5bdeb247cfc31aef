#include "tools/pkg/healthCheck/expiring_cache.h"

#include <utility>

namespace rc::healthcheck {

Clock SteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

ExpiringCache::ExpiringCache(Clock clock) : clock_(clock ? std::move(clock) : SteadyClock()) {}

void ExpiringCache::Set(const std::string& key, std::chrono::steady_clock::duration ttl) {
  auto expiry = clock_() + ttl;
  locks::MutexLock lock(mu_);
  expiry_[key] = expiry;
}

bool ExpiringCache::Has(const std::string& key) {
  auto now = clock_();
  locks::MutexLock lock(mu_);
  auto it = expiry_.find(key);
  if (it == expiry_.end()) return false;
  if (now >= it->second) {
    expiry_.erase(it);
    return false;
  }
  return true;
}

}  // namespace rc::healthcheck
