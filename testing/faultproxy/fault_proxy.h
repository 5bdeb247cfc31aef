// A TCP proxy on 127.0.0.1 that injects storage faults between a client and a real server, for
// tests: an outage (connections refused, open ones reset), a stall (nothing moves either way),
// a throttle, a reset after some bytes, and ready-made 503 answers. Optionally it terminates
// TLS towards the client and speaks plain TCP to the server.
//
// One thread per connection (tests open few; three with a delay). Safe to steer from any thread
// while traffic flows; a fault applies to the connections open at that moment and to later ones.
//
// For benchmarks it also models storage far away: a delay holds every chunk for that long in
// each direction (a round trip of twice the delay, the throttle still per connection), and a
// request log names each HTTP request a client sends (method, target, body bytes).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "platform/libs/posix/unique_fd.h"

namespace rc::faultproxy {

class RequestLog;  // request_log.h

struct TlsIdentity {
  std::string cert_pem;  // the certificate the proxy shows (its chain, leaf first)
  std::string key_pem;
};

class FaultProxy {
 public:
  // Listens on 127.0.0.1 (a free port) and forwards every connection to upstream "host:port".
  static errors::Result<std::unique_ptr<FaultProxy>> Start(const std::string& upstream,
                                                           const TlsIdentity* tls = nullptr);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string endpoint() const;  // "127.0.0.1:<port>"

  // Down: the listening socket closes (connects are refused) and open connections are reset.
  // Up: listening again on the same port.
  void SetDown(bool down);
  // Stalled: accepted connections stay open, but no byte moves either way.
  void SetStalled(bool stalled);
  // Bytes per second in each direction of each connection; 0 = unlimited.
  void SetThrottle(int64_t bytes_per_second);
  // The next connection is reset once it has carried this many bytes (both ways together).
  void ResetNextAfter(int64_t bytes);
  // The next connection has byte number offset of what the client sends (its request heads and
  // bodies together, from 0) inverted on the way to the server: a body corrupted in flight. Not
  // with a delay (SetDelay): such connections pass it on unchanged.
  void CorruptNextAt(int64_t offset);
  // The next count connections get "503 SlowDown" to their first request, then are closed.
  void Answer503(int count);
  // Connections accepted from now on hold each chunk this long in each direction before passing
  // it on (at most kDelayWindow bytes held per direction); 0 = none. Not with TLS towards the
  // client: such connections ignore it.
  void SetDelay(std::chrono::milliseconds one_way);
  static constexpr size_t kDelayWindow = size_t{8} << 20;
  // From now on every request head a client sends is written to log as one line,
  // "<connection> <METHOD> <target> <body bytes>", and each connection's end as
  // "<connection> end <bytes to server> <bytes to client>". Bodies sent chunked end the log of
  // their connection. null: no log. log must outlive the proxy or the next call.
  void SetRequestLog(std::FILE* log);

  int64_t bytes_to_server() const { return to_server_.load(); }
  int64_t bytes_to_client() const { return to_client_.load(); }
  int connections() const { return accepted_.load(); }

 private:
  struct Conn;
  FaultProxy() = default;
  errors::Error Listen();
  void AcceptLoop();
  void Serve(int client_fd, uint64_t epoch, int64_t reset_after, int64_t corrupt_at,
             bool answer_503, int id);
  // Serve's forwarding with a delay: one thread per direction reads, one writes when due.
  void ServeDelayed(Conn& c, uint64_t epoch, std::chrono::milliseconds delay, int id);
  void Logged(const std::string& line);
  // A follower of connection id's requests that writes to the request log.
  std::unique_ptr<RequestLog> NewRequestLog(int id);

  std::string upstream_host_;
  int upstream_port_ = 0;
  int port_ = 0;
  void* tls_ctx_ = nullptr;  // SSL_CTX*

  posix::UniqueFd listen_fd_;  // owned by the accepting thread once it runs
  std::atomic<bool> stopping_{false};
  std::atomic<bool> down_{false};
  std::atomic<uint64_t> epoch_{0};  // raised by every outage; older connections reset
  std::atomic<bool> stalled_{false};
  std::atomic<int64_t> throttle_{0};
  std::atomic<int64_t> reset_next_after_{-1};
  std::atomic<int64_t> corrupt_next_at_{-1};
  std::atomic<int> answer_503_{0};
  std::atomic<int64_t> to_server_{0};
  std::atomic<int64_t> to_client_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int64_t> delay_ms_{0};
  std::atomic<std::FILE*> log_{nullptr};
  std::mutex log_mu_;  // one line at a time

  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::vector<int> fds_;              // guarded by mu_: open sockets, shut down at the end
};

}  // namespace rc::faultproxy
