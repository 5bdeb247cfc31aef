// A TCP proxy on 127.0.0.1 that injects storage faults between a client and a real server, for
// tests: an outage (connections refused, open ones reset), a stall (nothing moves either way),
// a throttle, a reset after some bytes, and ready-made 503 answers. Optionally it terminates
// TLS towards the client and speaks plain TCP to the server.
//
// One thread per connection (tests open few). Safe to steer from any thread while traffic
// flows; a fault applies to the connections open at that moment and to later ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "platform/libs/posix/unique_fd.h"

namespace faultproxy {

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
  // The next count connections get "503 SlowDown" to their first request, then are closed.
  void Answer503(int count);

  int64_t bytes_to_server() const { return to_server_.load(); }
  int connections() const { return accepted_.load(); }

 private:
  struct Conn;
  FaultProxy() = default;
  errors::Error Listen();
  void AcceptLoop();
  void Serve(int client_fd, uint64_t epoch, int64_t reset_after, bool answer_503);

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
  std::atomic<int> answer_503_{0};
  std::atomic<int64_t> to_server_{0};
  std::atomic<int> accepted_{0};

  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::vector<int> fds_;              // guarded by mu_: open sockets, shut down at the end
};

}  // namespace faultproxy
