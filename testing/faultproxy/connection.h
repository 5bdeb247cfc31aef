// One connection through the proxy (fault_proxy.cpp, delayed_forwarding.cpp): the client's
// socket, with TLS when the proxy terminates it, and the server's.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <mutex>

#include "testing/faultproxy/fault_proxy.h"

namespace rc::faultproxy {

// A forwarding loop looks at the proxy's state (outages, stalls, stops) at least this often, and
// moves at most kChunk bytes at once.
inline constexpr int kTickMs = 50;
inline constexpr size_t kChunk = size_t{64} * 1024;

struct FaultProxy::Conn {
  FaultProxy& proxy;
  int client = -1;
  int server = -1;
  SSL* ssl = nullptr;

  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    Close(client);
    Close(server);
  }

  void Close(int& fd) {
    if (fd < 0) return;
    std::lock_guard lock(proxy.mu_);
    proxy.fds_.erase(std::remove(proxy.fds_.begin(), proxy.fds_.end(), fd), proxy.fds_.end());
    ::close(fd);
    fd = -1;
  }

  // Both sides see a reset (RST), as when a server process dies.
  void Reset() {
    linger hard{1, 0};
    for (int fd : {client, server}) {
      if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    if (ssl != nullptr) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    Close(client);
    Close(server);
  }

  ssize_t ReadClient(char* buf, size_t n) {
    if (ssl == nullptr) return ::recv(client, buf, n, 0);
    int got = SSL_read(ssl, buf, static_cast<int>(n));
    return got > 0 ? got : -1;
  }

  bool WriteClient(const char* buf, size_t n) {
    if (ssl != nullptr) return SSL_write(ssl, buf, static_cast<int>(n)) == static_cast<int>(n);
    return WriteAll(client, buf, n);
  }

  static bool WriteAll(int fd, const char* buf, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, buf, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      buf += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
};

}  // namespace rc::faultproxy
