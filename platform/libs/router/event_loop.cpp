/*
 * Owns the listening socket and two eventfds, and drives one epoll loop over them. Listen has to
 * succeed before Serve, which registers the three descriptors, builds the worker pool and passes
 * control to Loop::Run until that returns or throws. Other threads wake the loop through the
 * eventfds: Shutdown writes one, while Finished queues a worker's answer under done_mu_ and then
 * writes the other.
 */
#include "platform/libs/router/event_loop.h"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <exception>

#include "platform/libs/posix/error.h"
#include "platform/libs/router/internal/serve_loop.h"
#include "platform/libs/router/listener.h"
#include "platform/libs/router/worker_pool.h"

namespace rc::router {

EventLoop::EventLoop(const Options& options, Callbacks callbacks)
    : options_(options), callbacks_(std::move(callbacks)) {
  // A failed eventfd leaves its holder empty; the constructor stays silent and Serve reports it.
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
    // The tags lie below kFirstConnection, so no connection id can be mistaken for one of these
    // descriptors.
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
  // Only the first call writes; repeated calls return here.
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof(one));
}

void EventLoop::Finished(uint64_t id, std::string bytes) {
  {
    // Queue first, signal second: a loop woken by the write then finds the entry. The lock is
    // released before the write so the woken loop need not wait for it.
    locks::MutexLock lock(done_mu_);
    done_.emplace_back(id, std::move(bytes));
  }
  uint64_t one = 1;
  // The result can be ignored when the counter is full, because the descriptor is then readable
  // already.
  [[maybe_unused]] ssize_t n = ::write(done_fd_.get(), &one, sizeof(one));
}

}  // namespace rc::router
