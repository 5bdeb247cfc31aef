// The state of one EventLoop::Serve call (private to the router; see event_loop.h and router.h
// for the behaviour). Used by the loop thread only: each turn (Run) handles the events epoll
// reported and the deadlines that passed, then frees the connections closed during it.
//
// Its work falls in two parts, each in a source of its own:
// - serve_loop.cpp, the loop itself: waiting for events, accepting connections under the caps
//   (total, per peer, out of descriptors), the deadlines, and stopping;
// - serve_requests.cpp, one connection's requests: reading heads, dispatching to the event-loop
//   lane or the worker pool, writing answers, keep-alive, lingering after a closing answer.
// A connection's own state (buffers, phase, descriptor) is a Connection (connection.h), indexed
// by a ConnectionTable (connection_table.h).
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/libs/errors/errors.h"
#include "platform/libs/router/connection.h"
#include "platform/libs/router/connection_table.h"
#include "platform/libs/router/event_loop.h"
#include "platform/libs/router/worker_pool.h"

namespace rc::router {

// epoll tags of the loop's own descriptors; connections count up from kFirstConnection.
inline constexpr uint64_t kListenTag = 0;
inline constexpr uint64_t kStopTag = 1;
inline constexpr uint64_t kDoneTag = 2;
inline constexpr uint64_t kFirstConnection = 16;

class EventLoop::Loop {
 public:
  // epoll_fd holds the owner's listening, stop and done descriptors; pool runs the worker lane.
  Loop(EventLoop& owner, int epoll_fd, WorkerPool& pool);

  // Runs until stopped and every connection is gone; returns a failure of the loop itself.
  errors::Error Run(const std::string& address);

 private:
  using State = Connection::State;

  enum class Written {
    kPending,  // waiting for the client to take the rest
    kEnded,    // the connection is closed or closing
    kReady,    // sent; the connection waits for its next request
  };

  // The loop (serve_loop.cpp).

  // Milliseconds until the next deadline or the end of an accept pause; -1: none.
  int WaitMs() const;
  // Ends the connection. The object stays valid until the turn is over; callers that go on
  // with it check closed().
  void Close(Connection& c) { conns_.Close(c); }
  // Closes the connection given, the oldest of those waiting; false when there is none.
  bool Evict(Connection* oldest);
  // Accepts what waits in the listener's queue, within the caps. An error only when accepting
  // itself fails for good.
  errors::Error Accept(const std::string& address);
  // Whether a connection waits in the listener's queue (asked without making a descriptor).
  bool ConnectionPending() const;
  void PauseAccept();
  void ResumeAccept();
  // Closes connections whose deadline passed, and resumes a paused accept.
  void Expire();
  // Stops accepting and ends every connection that is not handling a request or answering.
  void Stop();

  // One connection's requests (serve_requests.cpp).

  // The events epoll reported for connection id, by the connection's phase.
  void OnEvent(uint64_t id, uint32_t events);
  // False when the interest could not be set (the connection is then closed).
  bool SetInterest(Connection& c, uint32_t events);
  void Read(Connection& c);
  // Takes the requests out of the received bytes while their heads are complete: answers those
  // of the event-loop lane at once, and hands the first of the worker lane to the pool.
  void Advance(Connection& c);
  // Hands the request to the worker pool.
  void Handle(Connection& c, httplib::Request request);
  void Refuse(Connection& c, int status);
  Written Answer(Connection& c, std::string bytes);
  // Sends what is left of the answer. When it is all sent the connection either ends or goes
  // back to reading; the caller then runs Advance for requests already received.
  Written Write(Connection& c);
  void Linger(Connection& c);
  void DiscardUnreadInput(Connection& c);
  // Answers that workers finished.
  void Finished();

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

}  // namespace rc::router
