#include "platform/libs/router/connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace router {
namespace {

using Clock = std::chrono::steady_clock;

int ToPollMs(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
}

// Waits until fd has the events or stop_fd (when >= 0) is readable. True only for fd.
bool WaitFor(int fd, short events, int stop_fd, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, ToPollMs(deadline - Clock::now()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (stop_fd >= 0 && (fds[1].revents & POLLIN)) return false;
    return fds[0].revents != 0;  // readiness, or an error/hang-up that the next call reports
  }
}

void AddressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), serv,
                    sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos) ip.erase(0, 7);
  port = std::atoi(serv);
}

class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, const Options& options, int stop_fd)
      : fd_(fd), o_(options), stop_fd_(stop_fd) {}

  // A new request starts: it gets the full head deadline and byte budget.
  void BeginRequest() {
    deadline_ = Clock::now() + o_.request_head_deadline;
    budget_ = o_.max_request_head_bytes;
  }
  bool HasBuffered() const { return pos_ < len_; }

  bool is_readable() const override {
    return HasBuffered() || WaitFor(fd_, POLLIN, stop_fd_, o_.read_timeout);
  }
  bool is_writable() const override { return WaitFor(fd_, POLLOUT, -1, o_.write_timeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (budget_ == 0) return -1;  // request head too large
    if (!HasBuffered()) {
      auto wait = std::min<Clock::duration>(o_.read_timeout, deadline_ - Clock::now());
      if (wait <= Clock::duration::zero()) return -1;  // too slow
      if (!WaitFor(fd_, POLLIN, stop_fd_, wait)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min({size, len_ - pos_, budget_});
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (!WaitFor(fd_, POLLOUT, -1, o_.write_timeout)) return -1;
      ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return -1;
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  const int fd_;
  const Options& o_;
  const int stop_fd_;
  std::array<char, 4096> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t budget_ = 0;
  Clock::time_point deadline_{};
};

bool AnnouncesBody(const httplib::Request& r) {
  if (r.has_header("Transfer-Encoding")) return true;
  return r.has_header("Content-Length") && r.get_header_value("Content-Length") != "0";
}

// Closes our side for writing and drains what the client still sends for a moment, so that an
// unread request body does not turn the close into a reset that destroys the answer in flight.
void LingeringClose(int fd, const Options& o) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + std::min<Clock::duration>(o.read_timeout,
                                                                 std::chrono::seconds(1));
  std::array<char, 4096> sink;
  size_t drained = 0;
  while (drained < (256u << 10) && WaitFor(fd, POLLIN, -1, deadline - Clock::now())) {
    ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

}  // namespace

void ServeConnection(int fd, const ProcessFunc& process, const Options& options, int stop_fd,
                     const std::atomic<bool>& stopping) noexcept {
  bool linger = false;
  try {
    ConnectionStream stream(fd, options, stop_fd);
    const size_t max_requests = std::max<size_t>(1, options.keep_alive_max_requests);
    for (size_t served = 0; served < max_requests && !stopping.load(); ++served) {
      if (!stream.HasBuffered() &&
          !WaitFor(fd, POLLIN, stop_fd, served == 0 ? options.read_timeout
                                                    : options.keep_alive_timeout)) {
        break;
      }
      stream.BeginRequest();
      bool parsed = false;
      bool body_unread = false;
      bool closed = false;
      const bool last = served + 1 == max_requests || stopping.load();
      bool ok = process(stream, last, closed, [&parsed, &body_unread](httplib::Request& r) {
        parsed = true;
        // Answers go out exactly as written: no partial content, no compression.
        r.ranges.clear();
        r.headers.erase("Accept-Encoding");
        if (AnnouncesBody(r)) {
          body_unread = true;
          r.headers.erase("Connection");
          r.headers.emplace("Connection", "close");
        }
      });
      linger = body_unread;
      // After a request that could not be parsed the stream's framing is lost.
      if (!ok || closed || !parsed || body_unread) break;
    }
  } catch (...) {
    // A broken connection only ends itself.
  }
  if (linger) LingeringClose(fd, options);
  ::close(fd);
}

}  // namespace router
