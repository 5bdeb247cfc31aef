// Idle libcurl easy handles kept for reuse, so that transfers reuse the handles' open
// connections, DNS cache and TLS sessions.
//
// Thread-safe: any number of threads may acquire and release at once. A handle is on loan to one
// thread at a time (libcurl handles are not thread-safe). At most max_idle handles wait in the
// pool; one released beyond that is cleaned up (its connections closed). Handles on loan are not
// counted: as many transfers as ask run at once, each on its own handle.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <vector>

#include "platform/libs/curl/easy_handle.h"
#include "platform/libs/locks/mutex.h"

namespace rc::curl {

class HandlePool {
 public:
  // A handle on loan; it goes back to its pool when the lease ends. Holds nothing when libcurl
  // could not make a handle (check before use).
  class Lease {
   public:
    ~Lease() { pool_->Release(std::move(handle_)); }
    // The moved-from lease holds nothing.
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        pool_->Release(std::move(handle_));
        pool_ = other.pool_;
        handle_ = std::move(other.handle_);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    CURL* get() const { return handle_.get(); }
    explicit operator bool() const { return static_cast<bool>(handle_); }

   private:
    friend class HandlePool;
    Lease(HandlePool& pool, EasyHandle handle) : pool_(&pool), handle_(std::move(handle)) {}
    HandlePool* pool_;  // never null
    EasyHandle handle_;
  };

  explicit HandlePool(size_t max_idle);
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // The most recently released idle handle, or a new one when none waits. Either way it has
  // libcurl's default options (idle handles are reset when released). Every lease must end
  // before the pool does.
  Lease Acquire();

  // Handles waiting in the pool.
  size_t idle() const;
  size_t max_idle() const { return max_idle_; }

 private:
  // Resets handle and keeps it when fewer than max_idle wait; cleans it up otherwise.
  void Release(EasyHandle handle) noexcept;

  const size_t max_idle_;
  mutable locks::Mutex mu_;
  std::vector<EasyHandle> idle_ GUARDED_BY(mu_);  // capacity max_idle_: keeping never allocates
};

}  // namespace rc::curl
