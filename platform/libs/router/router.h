// A small HTTP/1.1 router and server of its own, with cpp-httplib's Request and Response as the
// data types handlers see.
//
// Routing: paths are matched exactly and case-sensitively against the path as sent (no prefix
// matches, no trailing-slash redirects, no percent-decoding). For a path that has routes:
//   - a registered method runs its handler;
//   - OPTIONS answers 204 with an Allow header naming OPTIONS and the registered methods;
//   - any other method (HEAD included) answers 405 {"message":"Method Not Allowed"} with Allow.
// Every other path runs the not-found handler (default: 404 {"message":"Not Found"}).
// Middleware wraps every handler chosen this way, the not-found, method-not-allowed and OPTIONS
// handlers included; the first middleware added is the outermost.
//
// A handler returns an error when it could not answer; if it wrote nothing, the router answers
// 500 {"message":"Internal Server Error"}. An exception that escapes every middleware is caught
// at the edge and answered the same way: one request never takes the process down.
//
// Serving: Listen binds TCP on every interface (IPv6 and IPv4 where the host has IPv6), Serve
// runs one event loop (epoll) until Shutdown. Waiting costs no thread: a connection sits in the
// loop until its request head is complete, and only a complete request reaches a handler, on a
// pool of worker threads, or on the loop itself for routes added on the event-loop lane (cheap,
// never-blocking answers such as liveness, which a slow handler on the workers then cannot
// delay). Untrusted clients are kept in check: the request head must be complete within a
// deadline and a byte limit, an idle keep-alive connection is closed after a time-out, an answer
// must be taken within a time-out, and the open connections are capped in total and per peer
// address; at a cap the oldest connection waiting for a request is closed to make room (a new
// connection is refused only when none waits). Request bodies are never read (no route takes
// one): a request that announces a body is answered and its connection closed; a repeated or
// invalid Content-Length, or one beside Transfer-Encoding, is answered 400 and closed. Range and
// compression negotiation are ignored; answers go out as written.
//
// Routes, middleware and settings are fixed before Serve; the router is then safe for any number
// of concurrent requests. Shutdown may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "platform/libs/router/context.h"

namespace rc::router {

class EventLoop;

using Handler = std::function<errors::Error(Context&)>;
using Middleware = std::function<Handler(Handler next)>;

// Where a route's handler runs.
enum class Lane {
  kWorkers,    // on the worker pool: may block (remote checks)
  kEventLoop,  // on the event loop: must answer at once and never block
};

struct Options {
  // The router's plain log; empty means standard output (one write per text).
  PrintFunc print;
  // A new connection must deliver its whole request head within this time; on a kept-alive
  // connection the time runs from the first byte of the next request.
  std::chrono::milliseconds request_head_deadline{5000};
  // The most bytes of a request head; a longer one is answered 400 and the connection closed.
  std::size_t max_request_head_bytes = 64 << 10;
  // An answer that the client does not take within this time ends its connection.
  std::chrono::milliseconds write_timeout{5000};
  // An idle keep-alive connection is closed after this time or after this many requests.
  std::chrono::milliseconds keep_alive_timeout{5000};
  std::size_t keep_alive_max_requests = 100;
  // Worker threads running handlers of the worker lane; requests beyond them queue (at most one
  // per connection).
  std::size_t worker_threads = 16;
  // The most open connections: in total (further bounded by the descriptor limit, less a reserve
  // for the rest of the process), and from one peer address.
  std::size_t max_connections = 10000;
  std::size_t max_connections_per_peer = 256;
  // The most bytes of incomplete request heads held over all connections; a connection whose
  // bytes would pass it is closed.
  std::size_t max_buffered_head_bytes = 32 << 20;
};

class Router {
 public:
  explicit Router(Options options = {});
  ~Router();  // Shuts down; Serve must have returned before the router is destroyed.

  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void GET(const std::string& path, Handler handler, Lane lane = Lane::kWorkers);
  void Add(const std::string& method, const std::string& path, Handler handler,
           Lane lane = Lane::kWorkers);
  void Use(Middleware middleware);
  // The not-found handler, and the router's own 405 and OPTIONS answers, run on the event loop:
  // a replacement must answer at once and never block.
  void SetNotFoundHandler(Handler handler);

  // Binds and listens on TCP port (0 picks a free one) on every interface. Errors read like
  // "listen tcp :8080: bind: address already in use".
  errors::Error Listen(int port);
  // The bound port; 0 before Listen succeeded.
  int Port() const { return port_.load(); }
  // Writes the notice of the listening address to the plain log, then accepts and serves
  // connections until Shutdown (returns the empty error) or until the event loop fails for good
  // (returns that error). Transient accept failures (aborted connections, descriptor
  // exhaustion) are waited out. Waits for the requests being handled, and the delivery of their
  // answers, before returning.
  errors::Error Serve();
  // Stops accepting and ends connections that wait for a request; requests being handled finish
  // and are answered with "Connection: close". Idempotent; callable from any thread.
  void Shutdown();

 private:
  struct Route {
    Handler handler;
    Lane lane = Lane::kWorkers;
  };

  // Routes the request to its handler, middleware applied; never throws.
  void Dispatch(const httplib::Request& request, httplib::Response& response) const;
  // The lane the request's handler runs on.
  Lane LaneOf(const httplib::Request& request) const;
  Handler Find(const Context& c) const;
  void Print(std::string_view text) const;

  Options options_;
  PrintFunc print_;
  std::map<std::string, std::map<std::string, Route>, std::less<>> routes_;  // path → method
  std::vector<Middleware> middleware_;
  Handler not_found_;
  std::unique_ptr<EventLoop> loop_;
  std::atomic<int> port_{0};
};

}  // namespace rc::router
