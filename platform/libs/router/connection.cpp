#include "platform/libs/router/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "platform/libs/router/request_head.h"

namespace rc::router {

Connection::Connection(uint64_t id, posix::UniqueFd fd, std::string peer)
    : id_(id), fd_(std::move(fd)), peer_(std::move(peer)) {}

Connection::Received Connection::Receive(char* buf, size_t size, size_t& n) {
  ssize_t r;
  do {
    r = ::recv(fd_.get(), buf, size, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK ? Received::kNothing : Received::kFailed;
  if (r == 0) return Received::kEnd;
  n = static_cast<size_t>(r);
  return Received::kData;
}

size_t Connection::FindHeadEnd() { return router::FindHeadEnd(in_, scanned_); }

int Connection::CheckRequestLine() {
  if (line_checked_ || in_.find("\r\n") == std::string::npos) return 0;
  line_checked_ = true;
  return RequestLineRefusal(in_);
}

size_t Connection::Consume(size_t n) {
  n = std::min(n, in_.size());
  in_.erase(0, n);
  scanned_ = 0;
  line_checked_ = false;
  return n;
}

void Connection::StartAnswer(std::string bytes) {
  state_ = State::kWriting;
  out_ = std::move(bytes);
  out_pos_ = 0;
}

Connection::Sent Connection::SendAnswer() {
  while (out_pos_ < out_.size()) {
    ssize_t n = ::send(fd_.get(), out_.data() + out_pos_, out_.size() - out_pos_, MSG_NOSIGNAL);
    if (n > 0) {
      out_pos_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Sent::kBlocked;
    } else {
      return Sent::kFailed;
    }
  }
  out_.clear();
  out_.shrink_to_fit();
  ++served_;
  return Sent::kAll;
}

void Connection::AwaitNextRequest() {
  state_ = State::kReading;
  head_started_ = false;
}

void Connection::ShutdownWrite() {
  ::shutdown(fd_.get(), SHUT_WR);
  state_ = State::kLingering;
}

bool Connection::DiscardUnreadInput(size_t max_bytes) {
  std::array<char, 16384> sink;
  for (;;) {
    ssize_t n = ::recv(fd_.get(), sink.data(), sink.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    discarded_ += static_cast<size_t>(n);
    if (discarded_ > max_bytes) return false;
  }
}

void Connection::MarkClosed() {
  closed_ = true;
  fd_.reset();  // leaves the epoll set with it
}

}  // namespace rc::router
