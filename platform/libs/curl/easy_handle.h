// Sole owner of one libcurl easy handle (CURL*): cleaned up when the owner goes.
//
// An easy handle keeps its connections and caches across transfers, also across Reset(); reusing
// handles (handle_pool.h) is what reuses connections.
#pragma once

#include <curl/curl.h>

#include <utility>

namespace rc::curl {

class EasyHandle {
 public:
  // Holds nothing.
  EasyHandle() = default;
  // Takes ownership of handle (may be null).
  explicit EasyHandle(CURL* handle) : handle_(handle) {}
  ~EasyHandle() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  EasyHandle(EasyHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  EasyHandle& operator=(EasyHandle&& other) noexcept {
    if (this != &other) {
      if (handle_ != nullptr) curl_easy_cleanup(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  // A new handle with libcurl's defaults (after GlobalInit); holds nothing when libcurl cannot
  // make one (out of memory, or the global set-up failed).
  static EasyHandle New();

  CURL* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Back to libcurl's defaults (every option, callback and pointer handed over before is
  // forgotten); open connections, the DNS cache and TLS sessions stay.
  void Reset() {
    if (handle_ != nullptr) curl_easy_reset(handle_);
  }

 private:
  CURL* handle_ = nullptr;
};

}  // namespace rc::curl
