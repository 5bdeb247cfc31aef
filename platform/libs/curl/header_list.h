// Sole owner of a libcurl header list (curl_slist) for CURLOPT_HTTPHEADER.
//
// Append copies the line into the list, so the list owns its entries: the caller's string may
// go at once. The list must outlive every transfer it was handed to (curl_easy_perform), and is
// freed with its owner.
//
// Running out of memory does not throw: the failed line is left out and the list remembers it
// (ok() turns false for good), so a request is built with a few Appends and checked once.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <utility>

namespace rc::curl {

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(head_); }
  HeaderList(HeaderList&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        ok_(std::exchange(other.ok_, true)) {}
  HeaderList& operator=(HeaderList&& other) noexcept;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // Adds a copy of line: "Name: value", "Name:" (drops a header libcurl would send) or "Name;"
  // (sends it empty). A line holding a NUL byte ends there, as libcurl reads it.
  void Append(const char* line);
  void Append(const std::string& line) { Append(line.c_str()); }

  // Every Append so far kept its line.
  bool ok() const { return ok_; }
  // Lines kept.
  size_t size() const { return size_; }
  // For CURLOPT_HTTPHEADER; null while empty. The list stays owned here.
  curl_slist* get() const { return head_; }

 private:
  curl_slist* head_ = nullptr;
  size_t size_ = 0;
  bool ok_ = true;
};

}  // namespace rc::curl
