// A small HTTP/1.1 router and server on cpp-httplib's request parser and response writer.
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
// accepts connections until Shutdown, serving them on a fixed pool of worker threads with HTTP
// keep-alive. Untrusted clients are kept in check: a request's line and headers must arrive
// within a deadline and a byte limit, each read and write waits at most a time-out, idle
// connections are closed, and connections beyond a maximum are closed at once. Request bodies
// are never read (no route takes one): a request that announces a body is answered and its
// connection closed. Range and compression negotiation are ignored; answers go out as written.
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

namespace router {

using Handler = std::function<errors::Error(Context&)>;
using Middleware = std::function<Handler(Handler next)>;

struct Options {
  // The router's plain log; empty means standard output (one write per text).
  PrintFunc print;
  // Longest wait for the next bytes of a request, and for a write to make progress.
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  // The request line and all headers must have arrived within this time and this many bytes.
  std::chrono::milliseconds request_head_deadline{10000};
  std::size_t max_request_head_bytes = 1 << 20;
  // An idle keep-alive connection is closed after this time or after this many requests.
  std::chrono::milliseconds keep_alive_timeout{5000};
  std::size_t keep_alive_max_requests = 100;
  // Worker threads serving connections, and the most connections open or waiting for a worker.
  std::size_t worker_threads = 32;
  std::size_t max_connections = 1024;
};

class Router {
 public:
  explicit Router(Options options = {});
  ~Router();  // Shuts down; Serve must have returned before the router is destroyed.

  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void GET(const std::string& path, Handler handler);
  void Add(const std::string& method, const std::string& path, Handler handler);
  void Use(Middleware middleware);
  void SetNotFoundHandler(Handler handler);

  // Binds and listens on TCP port (0 picks a free one) on every interface. Errors read like
  // "listen tcp :8080: bind: address already in use".
  errors::Error Listen(int port);
  // The bound port; 0 before Listen succeeded.
  int Port() const { return port_.load(); }
  // Writes the notice of the listening address to the plain log, then accepts and serves
  // connections until Shutdown (returns the empty error) or until accepting fails for good
  // (returns that error). Transient accept failures (aborted connections, descriptor
  // exhaustion) are waited out. Waits for the connections being served before returning.
  errors::Error Serve();
  // Stops accepting and ends idle connections; requests in progress finish. Idempotent.
  void Shutdown();

 private:
  class Engine;
  friend class Engine;

  // Routes the request to its handler, middleware applied; never throws.
  void Dispatch(const httplib::Request& request, httplib::Response& response) const;
  Handler Find(const Context& c) const;
  void Print(std::string_view text) const;

  Options options_;
  PrintFunc print_;
  std::map<std::string, std::map<std::string, Handler>, std::less<>> routes_;  // path → method
  std::vector<Middleware> middleware_;
  Handler not_found_;
  std::unique_ptr<Engine> engine_;
  std::atomic<int> port_{0};
};

}  // namespace router
