#include "platform/libs/router/event_loop.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/libs/posix/error.h"
#include "platform/libs/router/connection_table.h"
#include "platform/libs/router/listener.h"
#include "platform/libs/router/request_head.h"
#include "platform/libs/router/worker_pool.h"

namespace router {
namespace {

using namespace std::chrono_literals;

// epoll tags of the loop's own descriptors; connections count up from kFirstConnection.
constexpr uint64_t kListenTag = 0;
constexpr uint64_t kStopTag = 1;
constexpr uint64_t kDoneTag = 2;
constexpr uint64_t kFirstConnection = 16;

// After a closing answer the client's unread bytes are read and discarded for a moment, so that
// closing with them unread does not turn into a reset that destroys the answer in flight.
constexpr auto kLingerTime = 1s;
constexpr size_t kLingerBytes = 4 << 20;
// Out of descriptors with nothing to evict: accepting pauses this long.
constexpr auto kAcceptPause = 100ms;

// Descriptors kept for the rest of the process (storage and Consul clients, gRPC, ffmpeg pipes,
// files) when the connection cap is derived from the descriptor limit.
size_t DescriptorReserve(size_t limit) { return std::max<size_t>(64, limit / 8); }

size_t ConnectionCap(const Options& o) {
  size_t cap = std::max<size_t>(1, o.max_connections);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    size_t limit = static_cast<size_t>(rl.rlim_cur);
    size_t reserve = DescriptorReserve(limit);
    cap = std::min(cap, limit > reserve + 16 ? limit - reserve : 16);
  }
  return cap;
}

// The peer's address as text, IPv4-mapped IPv6 addresses as plain IPv4.
std::string PeerKey(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof(text));
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    }
  }
  return text;
}

}  // namespace

// The state of one Serve call; used by the loop thread only. Each turn handles the events that
// epoll reported and the deadlines that passed, then frees the connections closed during it.
class EventLoop::Loop {
 public:
  Loop(EventLoop& owner, int epoll_fd, WorkerPool& pool)
      : owner_(owner),
        o_(owner.options_),
        epoll_(epoll_fd),
        pool_(pool),
        cap_(ConnectionCap(owner.options_)),
        keep_alive_seconds_(std::max<long>(
            1, std::chrono::duration_cast<std::chrono::seconds>(o_.keep_alive_timeout).count())),
        keep_alive_max_(std::max<size_t>(1, o_.keep_alive_max_requests)),
        conns_(kFirstConnection, o_.max_buffered_head_bytes) {}

  // Runs until stopped and every connection is gone; returns a failure of the loop itself.
  errors::Error Run(const std::string& address) {
    std::array<epoll_event, 256> events;
    while (!(stopped_ && conns_.empty())) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), WaitMs());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Error::New(
            fmt::format("serve {}: epoll_wait: {}", address, posix::ErrnoText(errno)));
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kListenTag) {
          if (!stopped_) {
            if (errors::Error err = Accept(address); !err.ok()) return err;
          }
        } else if (tag == kStopTag) {
          Stop();
        } else if (tag == kDoneTag) {
          Finished();
        } else {
          OnEvent(tag, events[i].events);
        }
      }
      Expire();
      conns_.FreeClosed();
    }
    return {};
  }

 private:
  using State = Connection::State;

  int WaitMs() const {
    std::optional<TimePoint> next = conns_.NextDeadline();
    if (accept_paused_ && (!next || resume_at_ < *next)) next = resume_at_;
    if (!next) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
  }

  // Ends the connection. The object stays valid until the turn is over; callers that go on
  // with it check closed().
  void Close(Connection& c) { conns_.Close(c); }

  // False when the interest could not be set (the connection is then closed).
  bool SetInterest(Connection& c, uint32_t events) {
    if (c.interest() == events) return true;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id();
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd(), &ev) != 0) {
      Close(c);
      return false;
    }
    c.set_interest(events);
    return true;
  }

  // Closes the connection given, the oldest of those waiting; false when there is none.
  bool Evict(Connection* oldest) {
    if (oldest == nullptr) return false;
    Close(*oldest);
    return true;
  }

  errors::Error Accept(const std::string& address) {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage addr{};
      socklen_t len = sizeof(addr);
      int fd = ::accept4(owner_.listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return {};
        if (IsTransientAcceptError(err)) continue;
        if (IsResourceAcceptError(err)) {
          // The kernel takes the descriptor before it looks at the queue, so at the limit accept
          // fails even when nobody waits: making room then would end a connection (often the
          // one just accepted) for no one.
          if (!ConnectionPending()) return {};
          // Out of descriptors or memory: make room, or pause accepting for a moment.
          if (!Evict(conns_.OldestWaiting())) PauseAccept();
          return {};
        }
        return errors::Error::New(
            fmt::format("accept tcp {}: accept: {}", address, posix::ErrnoText(err)));
      }
      UniqueFd owned(fd);
      std::string key = PeerKey(addr);
      if (conns_.PeerCount(key) >= std::max<size_t>(1, o_.max_connections_per_peer)) {
        if (!Evict(conns_.OldestWaiting(key))) continue;  // refused: every one is busy
      }
      if (conns_.size() >= cap_ && !Evict(conns_.OldestWaiting())) continue;

      Connection& c = conns_.Add(std::move(owned), std::move(key));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = c.id();
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd(), &ev) != 0) {
        Close(c);
        continue;
      }
      c.set_interest(EPOLLIN);
      // The whole head of the first request must arrive within the deadline from now.
      c.set_head_started();
      conns_.SetDeadline(c, Clock::now() + o_.request_head_deadline);
      conns_.SetWaiting(c, true);
    }
    return {};
  }

  // Whether a connection waits in the listener's queue (asked without making a descriptor).
  bool ConnectionPending() const {
    pollfd p{owner_.listen_fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  void PauseAccept() {
    epoll_event ev{};
    ev.data.u64 = kListenTag;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, owner_.listen_fd_.get(), &ev);
    accept_paused_ = true;
    resume_at_ = Clock::now() + kAcceptPause;
  }

  void ResumeAccept() {
    accept_paused_ = false;
    if (stopped_) return;  // the listener has left the epoll set
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenTag;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, owner_.listen_fd_.get(), &ev);
  }

  void OnEvent(uint64_t id, uint32_t events) {
    Connection* c = conns_.Find(id);
    if (c == nullptr) return;  // closed earlier in this turn
    try {
      switch (c->state()) {
        case State::kReading: Read(*c); break;
        case State::kHandling:
          // Only errors and hang-ups are watched while the handler runs; its answer is dropped.
          if (events & (EPOLLERR | EPOLLHUP)) Close(*c);
          break;
        case State::kWriting:
          if (Write(*c) == Written::kReady) Advance(*c);
          break;
        case State::kLingering: DiscardUnreadInput(*c); break;
      }
    } catch (...) {
      // Out of memory while serving one connection ends that connection only.
      if (!c->closed()) Close(*c);
    }
  }

  void Read(Connection& c) {
    const size_t limit = o_.max_request_head_bytes + 1;  // one more byte tells "too long"
    if (c.input().size() < limit) {
      std::array<char, 16384> buf;
      size_t n = 0;
      switch (c.Receive(buf.data(), std::min(buf.size(), limit - c.input().size()), n)) {
        case Connection::Received::kNothing: return;
        case Connection::Received::kFailed: Close(c); return;
        case Connection::Received::kEnd:
          c.set_peer_done();
          // Nothing more will come: stop watching for input, or the end of stream keeps firing.
          if (!SetInterest(c, 0)) return;
          break;
        case Connection::Received::kData:
          if (!conns_.Buffer(c, buf.data(), n)) {
            Close(c);
            return;
          }
          break;
      }
    }
    Advance(c);
  }

  // Takes the requests out of the received bytes while their heads are complete: answers those of
  // the event-loop lane at once, and hands the first of the worker lane to the pool.
  void Advance(Connection& c) {
    for (;;) {
      if (!c.head_started() && !c.input().empty()) {
        c.set_head_started();  // the first byte of a kept-alive connection's next request
        conns_.SetDeadline(c, Clock::now() + o_.request_head_deadline);
      }
      const size_t end = c.FindHeadEnd();
      if (end == std::string::npos || end > o_.max_request_head_bytes) {
        c.MarkScanned();
        if (c.input().size() > o_.max_request_head_bytes) {
          Refuse(c, 400);
        } else if (int refusal = c.CheckRequestLine(); refusal != 0) {
          Refuse(c, refusal);  // no need to wait for the rest (HTTP/0.9, garbage)
        } else if (c.peer_done()) {
          Close(c);
        }
        return;
      }
      ParsedHead head = ParseRequestHead(std::string_view(c.input()).substr(0, end));
      conns_.Consume(c, end);
      if (head.refusal != 0) {
        Refuse(c, head.refusal);
        return;
      }
      conns_.SetWaiting(c, false);
      conns_.ClearDeadline(c);
      if (head.has_body) conns_.Consume(c);  // its bytes are no request
      c.set_close_after(head.close || head.has_body || owner_.stopping_.load() ||
                        c.served() + 1 >= keep_alive_max_);
      head.request.remote_addr = c.peer();

      if (owner_.callbacks_.lane(head.request) != Lane::kEventLoop) {
        Handle(c, std::move(head.request));
        return;
      }
      httplib::Response response;
      owner_.callbacks_.dispatch(head.request, response);
      if (Answer(c, SerializeResponse(head.request.method, response, c.close_after(),
                                      keep_alive_seconds_, keep_alive_max_)) != Written::kReady) {
        return;
      }
    }
  }

  // Hands the request to the worker pool.
  void Handle(Connection& c, httplib::Request request) {
    c.StartHandling();
    if (!SetInterest(c, 0)) return;
    pool_.Post([owner = &owner_, id = c.id(), close = c.close_after(), request = std::move(request),
                seconds = keep_alive_seconds_, max = keep_alive_max_] {
      std::string bytes;
      try {
        httplib::Response response;
        owner->callbacks_.dispatch(request, response);
        bytes = SerializeResponse(request.method, response, close || owner->stopping_.load(),
                                  seconds, max);
      } catch (...) {
        bytes.clear();  // out of memory: the connection is closed unanswered
      }
      owner->Finished(id, std::move(bytes));
    });
  }

  void Refuse(Connection& c, int status) {
    conns_.Consume(c);
    c.set_close_after(true);
    Answer(c, RefusalResponse(status));
  }

  enum class Written {
    kPending,  // waiting for the client to take the rest
    kEnded,    // the connection is closed or closing
    kReady,    // sent; the connection waits for its next request
  };

  Written Answer(Connection& c, std::string bytes) {
    conns_.SetWaiting(c, false);
    c.StartAnswer(std::move(bytes));
    conns_.SetDeadline(c, Clock::now() + o_.write_timeout);
    return Write(c);
  }

  // Sends what is left of the answer. When it is all sent the connection either ends or goes back
  // to reading; the caller then runs Advance for requests already received.
  Written Write(Connection& c) {
    switch (c.SendAnswer()) {
      case Connection::Sent::kBlocked:
        return SetInterest(c, EPOLLOUT) ? Written::kPending : Written::kEnded;
      case Connection::Sent::kFailed: Close(c); return Written::kEnded;
      case Connection::Sent::kAll: break;
    }
    if (c.close_after() || stopped_) {
      Linger(c);
      return Written::kEnded;
    }
    c.AwaitNextRequest();
    conns_.SetDeadline(c, Clock::now() + o_.keep_alive_timeout);
    conns_.SetWaiting(c, true);
    if (!c.peer_done() && !SetInterest(c, EPOLLIN)) return Written::kEnded;
    return Written::kReady;
  }

  void Linger(Connection& c) {
    conns_.Consume(c);
    if (c.peer_done()) {
      Close(c);
      return;
    }
    c.ShutdownWrite();
    conns_.SetDeadline(c, Clock::now() + std::min<Clock::duration>(kLingerTime, o_.write_timeout));
    if (SetInterest(c, EPOLLIN)) DiscardUnreadInput(c);
  }

  void DiscardUnreadInput(Connection& c) {
    if (!c.DiscardUnreadInput(kLingerBytes)) Close(c);
  }

  // Answers that workers finished.
  void Finished() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t r = ::read(owner_.done_fd_.get(), &count, sizeof(count));
    std::vector<std::pair<uint64_t, std::string>> done;
    {
      locks::MutexLock lock(owner_.done_mu_);
      done.swap(owner_.done_);
    }
    for (auto& [id, bytes] : done) {
      Connection* c = conns_.Find(id);
      if (c == nullptr || c->state() != State::kHandling) continue;  // the client left meanwhile
      try {
        if (bytes.empty()) {
          Close(*c);
        } else if (Answer(*c, std::move(bytes)) == Written::kReady) {
          Advance(*c);  // pipelined requests, or the client is gone
        }
      } catch (...) {
        if (!c->closed()) Close(*c);
      }
    }
  }

  // Closes connections whose deadline passed, and resumes a paused accept.
  void Expire() {
    const TimePoint now = Clock::now();
    if (accept_paused_ && resume_at_ <= now) ResumeAccept();
    while (Connection* c = conns_.PopExpired(now)) Close(*c);
  }

  // Stops accepting and ends every connection that is not handling a request or answering.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, owner_.listen_fd_.get(), nullptr);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, owner_.stop_fd_.get(), nullptr);
    for (uint64_t id : conns_.Ids()) {
      Connection* c = conns_.Find(id);
      if (c->state() == State::kReading || c->state() == State::kLingering) Close(*c);
    }
  }

  EventLoop& owner_;
  const Options& o_;
  const int epoll_;
  WorkerPool& pool_;
  const size_t cap_;
  const long keep_alive_seconds_;
  const size_t keep_alive_max_;

  ConnectionTable conns_;
  bool stopped_ = false;
  bool accept_paused_ = false;
  TimePoint resume_at_{};
};

EventLoop::EventLoop(const Options& options, Callbacks callbacks)
    : options_(options), callbacks_(std::move(callbacks)) {
  stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  done_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

EventLoop::~EventLoop() = default;

errors::Error EventLoop::Listen(int port) {
  if (listen_fd_) return errors::Error::New("listen: already listening");
  auto listener = ListenTCP(port);
  if (!listener.ok()) return listener.error();
  listen_fd_ = std::move(listener->fd);
  ipv6_ = listener->ipv6;
  port_.store(listener->port);
  return {};
}

errors::Error EventLoop::Serve() {
  if (!stop_fd_ || !done_fd_) return errors::Error::New("serve: cannot create the wake-up events");
  if (!listen_fd_) return errors::Error::New("serve: not listening");
  const std::string address = fmt::format("{}:{}", ipv6_ ? "[::]" : "0.0.0.0", port_.load());
  callbacks_.print(fmt::format("http server started on {}\n", address));

  errors::Error result;
  try {
    UniqueFd epoll_fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_fd) {
      return errors::Error::New(
          fmt::format("serve {}: epoll_create1: {}", address, posix::ErrnoText(errno)));
    }
    for (auto [fd, tag] :
         {std::pair{listen_fd_.get(), kListenTag}, std::pair{stop_fd_.get(), kStopTag},
          std::pair{done_fd_.get(), kDoneTag}}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = tag;
      if (::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        return errors::Error::New(
            fmt::format("serve {}: epoll_ctl: {}", address, posix::ErrnoText(errno)));
      }
    }
    // The pool outlives the loop's connections: it finishes the jobs of connections that were
    // closed while their handler ran before it is destroyed.
    WorkerPool pool(options_.worker_threads);
    Loop loop(*this, epoll_fd.get(), pool);
    result = loop.Run(address);
  } catch (const std::exception& e) {
    result = errors::Error::New(fmt::format("serve {}: {}", address, e.what()));
  }
  listen_fd_.reset();
  return result;
}

void EventLoop::Shutdown() {
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof(one));
}

void EventLoop::Finished(uint64_t id, std::string bytes) {
  {
    locks::MutexLock lock(done_mu_);
    done_.emplace_back(id, std::move(bytes));
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(done_fd_.get(), &one, sizeof(one));
}

}  // namespace router
