/*
 * Follows a client's byte stream across chunks of any size, switching between collecting a head
 * and skipping its body. Feed gathers bytes in head_ until the blank line, then Parse logs the
 * request and sets body_left_, which Feed counts down before it looks for the next head.
 */
#include "testing/faultproxy/request_log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace rc::faultproxy {

void RequestLog::Feed(const char* data, size_t n) {
  while (n > 0 && !off_) {
    if (body_left_ > 0) {
      size_t take = static_cast<size_t>(std::min<int64_t>(body_left_, static_cast<int64_t>(n)));
      body_left_ -= static_cast<int64_t>(take);
      data += take;
      n -= take;
      continue;
    }
    // Steps back 3 bytes, as the terminator may be split between chunks: "\r\n\r" in one, "\n" in
    // the next.
    const size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
    const size_t take = std::min(n, kMaxHead - head_.size());
    head_.append(data, take);
    const size_t end = head_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      if (head_.size() >= kMaxHead) off_ = true;
      data += take;
      n -= take;
      continue;
    }
    // What came after the head goes round again, as body or next head.
    const size_t used = end + 4 - (head_.size() - take);
    // Cut before Parse, so that body bytes are not searched for header lines.
    head_.resize(end + 4);
    Parse();
    head_.clear();
    data += used;
    n -= used;
  }
}

void RequestLog::Parse() {
  const size_t line_end = head_.find("\r\n");
  std::string first = head_.substr(0, line_end);
  const size_t sp1 = first.find(' ');
  const size_t sp2 = first.rfind(' ');
  std::string method = first.substr(0, sp1);
  std::string target = sp1 == std::string::npos || sp2 <= sp1
                           ? std::string("?")
                           : first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string lower = head_;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  int64_t length = 0;
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:"; strtoll skips the spaces after it.
    length = std::strtoll(lower.c_str() + at + 17, nullptr, 10);
  }
  if (lower.find("\r\ntransfer-encoding:") != std::string::npos) off_ = true;
  body_left_ = std::max<int64_t>(0, length);
  logged_(std::to_string(id_) + " " + method + " " + target + " " + std::to_string(body_left_));
}

}  // namespace rc::faultproxy
