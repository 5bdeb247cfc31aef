// The event loop's limits, over real loopback sockets: the head-size cap, the keep-alive request
// cap, the write time-out, and the pause of accepting when the process is out of descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/libs/posix/unique_fd.h"
#include "platform/libs/router/router.h"
#include "platform/libs/router/serving_for_test.h"

namespace rc::router {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Answer {
  std::string head;  // status line and headers, with the blank line
  std::string body;
  int Status() const { return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0; }
  bool Closes() const { return head.find("\r\nConnection: close\r\n") != std::string::npos; }
};

// A blocking loopback client whose reads give up at a deadline.
class Client {
 public:
  // A socket not yet connected; rcvbuf > 0 shrinks its receive buffer first.
  explicit Client(int rcvbuf = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_TRUE(fd_.valid()) << std::strerror(errno);
    if (rcvbuf > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  }
  bool Connect(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The next answer (head and Content-Length body); nullopt when the connection ends first or
  // nothing complete arrives within the wait.
  std::optional<Answer> Read(std::chrono::milliseconds wait = 10s) {
    const auto deadline = SteadyClock::now() + wait;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    Answer a{buf_.substr(0, end + 4), ""};
    buf_.erase(0, end + 4);
    size_t length = 0;
    if (size_t at = a.head.find("\r\nContent-Length: "); at != std::string::npos) {
      length = std::stoul(a.head.substr(at + 18));
    }
    while (buf_.size() < length) {
      if (!Fill(deadline)) return std::nullopt;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }
  // Reads until the server ends the connection (end of stream or reset) and returns the bytes
  // received on the way; nullopt when it is still open at the deadline.
  std::optional<size_t> ReadToEnd(std::chrono::milliseconds wait = 10s) {
    const auto deadline = SteadyClock::now() + wait;
    size_t total = buf_.size();
    buf_.clear();
    for (;;) {
      if (!Readable(deadline)) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return total;
      total += static_cast<size_t>(n);
    }
  }
  void Close() { fd_.reset(); }
  // Whether anything (bytes or the end) arrives within the wait.
  bool Hears(std::chrono::milliseconds wait) { return Readable(SteadyClock::now() + wait); }

 private:
  bool Readable(SteadyClock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }
  bool Fill(SteadyClock::time_point deadline) {
    if (!Readable(deadline)) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
    if (n <= 0) return n < 0 && errno == EINTR;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  posix::UniqueFd fd_;
  std::string buf_;
};

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// A GET head of exactly size bytes (size >= 40), padded with one header.
std::string HeadOfSize(size_t size) {
  const std::string start = "GET /a HTTP/1.1\r\nX: ";
  return start + std::string(size - start.size() - 4, 'x') + "\r\n\r\n";
}

TEST(EventLoop, RequestHeadSizeCap) {
  Options o = Quiet();
  o.max_request_head_bytes = 1024;
  o.request_head_deadline = 20s;  // a refusal must come from the cap, not from the deadline
  Router r(o);
  r.GET(
      "/a", [](Context& c) { return c.NoContent(204); }, Lane::kEventLoop);
  Serving s(r);

  struct Case {
    std::string what;
    std::string bytes;
    int status;
  };
  const std::string over = HeadOfSize(1025);
  for (const Case& tc : {
           Case{"at the cap", HeadOfSize(1024), 204},
           Case{"one byte over", over, 400},
           // Still incomplete when the cap is passed: refused without waiting for its end.
           Case{"incomplete", over.substr(0, over.size() - 4) + std::string(500, 'y'), 400},
       }) {
    SCOPED_TRACE(tc.what);
    Client c;
    ASSERT_TRUE(c.Connect(s.Port()));
    ASSERT_TRUE(c.Send(tc.bytes));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status(), tc.status);
    if (tc.status == 400) {
      EXPECT_EQ(a->head,
                "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      EXPECT_EQ(c.ReadToEnd(), 0u);
    } else {
      EXPECT_FALSE(a->Closes());
      ASSERT_TRUE(c.Send(Get("/a")));  // the connection goes on
      auto next = c.Read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->Status(), 204);
    }
  }
}

TEST(EventLoop, KeepAliveRequestCap) {
  Options o = Quiet();
  o.keep_alive_max_requests = 3;
  Router r(o);
  r.GET(
      "/loop", [](Context& c) { return c.NoContent(204); }, Lane::kEventLoop);
  r.GET("/worker", [](Context& c) { return c.NoContent(204); });
  Serving s(r);

  for (const std::string path : {"/loop", "/worker"}) {
    for (bool pipelined : {false, true}) {
      SCOPED_TRACE(path + (pipelined ? " pipelined" : " one by one"));
      Client c;
      ASSERT_TRUE(c.Connect(s.Port()));
      // One request more than the cap: the last one is never answered.
      if (pipelined) {
        ASSERT_TRUE(c.Send(Get(path) + Get(path) + Get(path) + Get(path)));
      }
      for (int i = 1; i <= 3; ++i) {
        if (!pipelined) {
          ASSERT_TRUE(c.Send(Get(path)));
        }
        auto a = c.Read();
        ASSERT_TRUE(a) << "request " << i;
        EXPECT_EQ(a->Status(), 204);
        EXPECT_EQ(a->Closes(), i == 3) << "request " << i;
        if (i < 3) {
          EXPECT_NE(a->head.find("Keep-Alive: timeout=5, max=3\r\n"), std::string::npos);
        }
      }
      if (!pipelined) (void)c.Send(Get(path));  // may fail: the server may have shut down
      EXPECT_EQ(c.ReadToEnd(), 0u) << "the connection ends after the third answer";
    }
  }
}

TEST(EventLoop, AnswerNotTakenWithinTheWriteTimeoutEndsTheConnection) {
  constexpr size_t kBig = 16 << 20;  // more than the socket buffers of both ends hold
  Options o = Quiet();
  o.write_timeout = 300ms;
  // With one connection per peer, a new one is refused while the unread answer holds the slot:
  // the first one answered tells that the slow connection is gone.
  o.max_connections_per_peer = 1;
  Router r(o);
  r.GET(
      "/big", [](Context& c) { return c.Blob(200, "text/plain", std::string(kBig, 'b')); },
      Lane::kEventLoop);
  r.GET(
      "/small", [](Context& c) { return c.NoContent(204); }, Lane::kEventLoop);
  Serving s(r);

  Client slow(4096);
  ASSERT_TRUE(slow.Connect(s.Port()));
  const auto sent = SteadyClock::now();
  ASSERT_TRUE(slow.Send(Get("/big")));
  // Probing starts once the answer is on its way: a connection that still waits for its request
  // would be evicted for the probe instead.
  ASSERT_TRUE(slow.Hears(10s));

  std::optional<Answer> probe;
  const auto deadline = sent + 20s;
  while (!probe && SteadyClock::now() < deadline) {
    Client c;
    ASSERT_TRUE(c.Connect(s.Port()));
    if (c.Send(Get("/small"))) probe = c.Read(5s);  // refused: the end comes at once
    if (!probe) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(probe) << "the slow connection was never closed";
  EXPECT_EQ(probe->Status(), 204);
  EXPECT_GE(SteadyClock::now() - sent, o.write_timeout) << "closed before its time-out";

  auto received = slow.ReadToEnd();
  ASSERT_TRUE(received);
  EXPECT_LT(*received, kBig) << "the whole answer went out: the time-out was never tested";
}

// Holds handlers back until opened; tells when the first one waits.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool AwaitWaiter(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [this] { return waiting_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool open_ = false;
};

// Lowers the soft descriptor limit to the lowest free descriptor, so that no new descriptor can
// be made in this process; restores the limit when destroyed.
class DescriptorsExhausted {
 public:
  // spare: how many descriptors can still be made (the lowest free ones).
  explicit DescriptorsExhausted(int spare = 0) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    EXPECT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free) + static_cast<rlim_t>(spare);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

TEST(EventLoop, OutOfDescriptorsPausesAcceptingAndServesTheOpenConnections) {
  Gate gate;
  Router r(Quiet());
  r.GET("/held", [&gate](Context& c) {
    gate.Wait();
    return c.Blob(200, "text/plain", "released");
  });
  r.GET(
      "/a", [](Context& c) { return c.NoContent(204); }, Lane::kEventLoop);
  Serving s(r);

  // A connection that is busy (its handler waits), so there is none to evict for room.
  Client busy;
  ASSERT_TRUE(busy.Connect(s.Port()));
  ASSERT_TRUE(busy.Send(Get("/held", "Connection: close\r\n")));
  ASSERT_TRUE(gate.AwaitWaiter(10s));

  // While no descriptor can be made the test only acts and notes what it saw: the sanitizers'
  // runtime needs a pipe to print some reports, gtest a stream to print a failure.
  struct Seen {
    bool limited = false;
    bool queued = false;
    bool heard_while_out = true;
    double cpu_seconds = 0;
    std::optional<Answer> held;
    std::optional<size_t> held_rest;
    std::optional<Answer> late;
  } seen;
  constexpr auto kWindow = 500ms;
  Client late;  // its descriptor is made while there are some
  {
    DescriptorsExhausted exhausted;
    seen.limited = exhausted.ok();
    // Queued by the kernel; accepting it fails with EMFILE.
    seen.queued = seen.limited && late.Connect(s.Port()) && late.Send(Get("/a"));
    if (seen.queued) {
      const double cpu_before = CpuSeconds();
      seen.heard_while_out = late.Hears(kWindow);
      seen.cpu_seconds = CpuSeconds() - cpu_before;
      // The open connection is still served; when it ends, its descriptor is free again.
      gate.Open();
      seen.held = busy.Read();
      seen.held_rest = busy.ReadToEnd();
      busy.Close();
      seen.late = late.Read();
    }
  }
  gate.Open();
  ASSERT_TRUE(seen.limited);
  ASSERT_TRUE(seen.queued);
  EXPECT_FALSE(seen.heard_while_out) << "accepted although out of descriptors";
  // Accepting pauses instead of retrying at once: the loop stays nearly idle meanwhile.
  EXPECT_LT(seen.cpu_seconds, 0.1 * std::chrono::duration<double>(kWindow).count())
      << "the loop spins on the failing accept";
  ASSERT_TRUE(seen.held);
  EXPECT_EQ(seen.held->body, "released");
  EXPECT_EQ(seen.held_rest, 0u);
  ASSERT_TRUE(seen.late) << "accepting never resumed";
  EXPECT_EQ(seen.late->Status(), 204);
}

TEST(EventLoop, TakingTheLastDescriptorEndsNoOtherConnection) {
  Router r(Quiet());
  r.GET(
      "/a", [](Context& c) { return c.NoContent(204); }, Lane::kEventLoop);
  Serving s(r);

  // An idle kept-alive connection: the first to go when a waiting client needs room.
  Client idle;
  ASSERT_TRUE(idle.Connect(s.Port()));
  ASSERT_TRUE(idle.Send(Get("/a")));
  ASSERT_TRUE(idle.Read());
  Client next;  // its descriptor is made while there are some
  bool limited = false, sent = false;
  std::optional<Answer> next_answer;
  {
    // Accepting `next` takes the last descriptor; the kernel then fails the following accept
    // although nobody else waits.
    DescriptorsExhausted exhausted(1);
    limited = exhausted.ok();
    sent = limited && next.Connect(s.Port()) && next.Send(Get("/a"));
    if (sent) next_answer = next.Read();
  }
  ASSERT_TRUE(limited);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(next_answer) << "the accepted connection was ended";
  EXPECT_EQ(next_answer->Status(), 204);
  ASSERT_TRUE(idle.Send(Get("/a")));
  auto again = idle.Read();
  ASSERT_TRUE(again) << "the idle connection was ended to make room for nobody";
  EXPECT_EQ(again->Status(), 204);
}

}  // namespace
}  // namespace rc::router
