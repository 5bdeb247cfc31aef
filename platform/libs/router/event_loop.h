// The router's server (internal to the router): one epoll loop that accepts connections, reads
// request heads, enforces the deadlines and caps of Options and writes answers, plus a pool of
// worker threads that run the handlers of the worker lane. See router.h for the behaviour; the
// loop's state during Serve is an EventLoop::Loop (internal/serve_loop.h), each connection's own
// state a Connection (connection.h), kept in a ConnectionTable.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "platform/libs/locks/mutex.h"
#include "platform/libs/posix/unique_fd.h"
#include "platform/libs/router/router.h"

namespace rc::router {

using posix::UniqueFd;

class EventLoop {
 public:
  struct Callbacks {
    // Where the request's handler runs; called on the loop.
    std::function<Lane(const httplib::Request&)> lane;
    // Runs the handler; never throws. Called on the loop or on a worker, as lane says.
    std::function<void(const httplib::Request&, httplib::Response&)> dispatch;
    // The plain log, for the notice of the listening address.
    std::function<void(std::string_view)> print;
  };

  // options must outlive the loop.
  EventLoop(const Options& options, Callbacks callbacks);
  ~EventLoop();

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  errors::Error Listen(int port);
  int Port() const { return port_.load(); }
  // Serves until Shutdown (the empty error) or until the loop fails (that error). Never throws.
  errors::Error Serve();
  void Shutdown();

 private:
  class Loop;

  // Called by workers: the answer's bytes for connection id (empty: close it unanswered).
  void Finished(uint64_t id, std::string bytes);

  const Options& options_;
  Callbacks callbacks_;
  UniqueFd listen_fd_;
  UniqueFd stop_fd_;  // eventfd: Shutdown was called
  UniqueFd done_fd_;  // eventfd: a worker finished a request
  bool ipv6_ = false;
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};

  locks::Mutex done_mu_;
  std::vector<std::pair<uint64_t, std::string>> done_ GUARDED_BY(done_mu_);
};

}  // namespace rc::router
