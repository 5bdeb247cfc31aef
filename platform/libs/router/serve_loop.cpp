#include "platform/libs/router/internal/serve_loop.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/libs/posix/error.h"
#include "platform/libs/router/listener.h"

namespace rc::router {
namespace {

using namespace std::chrono_literals;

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

EventLoop::Loop::Loop(EventLoop& owner, int epoll_fd, WorkerPool& pool)
    : owner_(owner),
      o_(owner.options_),
      epoll_(epoll_fd),
      pool_(pool),
      cap_(ConnectionCap(owner.options_)),
      keep_alive_seconds_(std::max<long>(
          1, std::chrono::duration_cast<std::chrono::seconds>(o_.keep_alive_timeout).count())),
      keep_alive_max_(std::max<size_t>(1, o_.keep_alive_max_requests)),
      conns_(kFirstConnection, o_.max_buffered_head_bytes) {}

errors::Error EventLoop::Loop::Run(const std::string& address) {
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

int EventLoop::Loop::WaitMs() const {
  std::optional<TimePoint> next = conns_.NextDeadline();
  if (accept_paused_ && (!next || resume_at_ < *next)) next = resume_at_;
  if (!next) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
}

bool EventLoop::Loop::Evict(Connection* oldest) {
  if (oldest == nullptr) return false;
  Close(*oldest);
  return true;
}

errors::Error EventLoop::Loop::Accept(const std::string& address) {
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

bool EventLoop::Loop::ConnectionPending() const {
  pollfd p{owner_.listen_fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void EventLoop::Loop::PauseAccept() {
  epoll_event ev{};
  ev.data.u64 = kListenTag;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, owner_.listen_fd_.get(), &ev);
  accept_paused_ = true;
  resume_at_ = Clock::now() + kAcceptPause;
}

void EventLoop::Loop::ResumeAccept() {
  accept_paused_ = false;
  if (stopped_) return;  // the listener has left the epoll set
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenTag;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, owner_.listen_fd_.get(), &ev);
}

void EventLoop::Loop::Expire() {
  const TimePoint now = Clock::now();
  if (accept_paused_ && resume_at_ <= now) ResumeAccept();
  while (Connection* c = conns_.PopExpired(now)) Close(*c);
}

void EventLoop::Loop::Stop() {
  if (stopped_) return;
  stopped_ = true;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, owner_.listen_fd_.get(), nullptr);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, owner_.stop_fd_.get(), nullptr);
  for (uint64_t id : conns_.Ids()) {
    Connection* c = conns_.Find(id);
    if (c->state() == State::kReading || c->state() == State::kLingering) Close(*c);
  }
}

}  // namespace rc::router
