// The requests in the bytes a client sends through the proxy, for its request log: a head, then
// as many body bytes as its Content-Length says, then the next head. A head over 64 KiB or a
// chunked body ends the following (the connection's later requests go unlogged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace rc::faultproxy {

class RequestLog {
 public:
  // Each request's line, "<id> <method> <target> <body bytes>", goes to logged.
  RequestLog(std::function<void(const std::string&)> logged, int id)
      : logged_(std::move(logged)), id_(id) {}

  // Takes the next n bytes the client sent.
  void Feed(const char* data, size_t n);

 private:
  static constexpr size_t kMaxHead = 65536;

  // Logs the request whose head is head_ and sets the length of its body.
  void Parse();

  const std::function<void(const std::string&)> logged_;
  const int id_;
  std::string head_;
  int64_t body_left_ = 0;
  bool off_ = false;
};

}  // namespace rc::faultproxy
