// An upload source over a string, for tests that store a body they know.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "platform/libs/s3/s3.h"

namespace rc::s3::testing {

class StringSource : public UploadSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  errors::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const override {
    if (offset >= static_cast<int64_t>(s_.size())) return size_t{0};
    size_t n = std::min(buf.size(), s_.size() - static_cast<size_t>(offset));
    std::memcpy(buf.data(), s_.data() + offset, n);
    return n;
  }

 private:
  std::string s_;
};

}  // namespace rc::s3::testing
