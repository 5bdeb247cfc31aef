#include "testing/faultproxy/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <system_error>
#include <utility>

#include "platform/libs/posix/error.h"
#include "platform/libs/scope/cleanup.h"
#include "testing/faultproxy/connection.h"
#include "testing/faultproxy/request_log.h"
#include "testing/faultproxy/server_tls.h"

namespace rc::faultproxy {
namespace {}  // namespace

std::unique_ptr<RequestLog> FaultProxy::NewRequestLog(int id) {
  return std::make_unique<RequestLog>([this](const std::string& line) { Logged(line); }, id);
}

void FaultProxy::SetDelay(std::chrono::milliseconds one_way) {
  delay_ms_.store(std::max<int64_t>(0, one_way.count()));
}

void FaultProxy::SetRequestLog(std::FILE* log) { log_.store(log); }

void FaultProxy::Logged(const std::string& line) {
  std::FILE* log = log_.load();
  if (log == nullptr) return;
  std::lock_guard lock(log_mu_);
  std::fprintf(log, "%s\n", line.c_str());
  std::fflush(log);
}

errors::Result<std::unique_ptr<FaultProxy>> FaultProxy::Start(const std::string& upstream,
                                                              const TlsIdentity* tls) {
  std::unique_ptr<FaultProxy> p(new FaultProxy());
  size_t colon = upstream.rfind(':');
  if (colon == std::string::npos)
    return errors::Error::New("upstream \"" + upstream + "\" must be host:port");
  p->upstream_host_ = upstream.substr(0, colon);
  const std::string_view port = std::string_view(upstream).substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p->upstream_port_);
  if (ec != std::errc() || end != port.data() + port.size()) p->upstream_port_ = 0;
  in_addr probe{};
  if (::inet_pton(AF_INET, p->upstream_host_.c_str(), &probe) != 1 || p->upstream_port_ <= 0) {
    return errors::Error::New("upstream \"" + upstream + "\" must be an IPv4 address and a port");
  }
  if (tls != nullptr) {
    std::string why;
    p->tls_ctx_ = ServerContext(*tls, why);
    if (p->tls_ctx_ == nullptr) return errors::Error::New("proxy TLS: " + why);
  }
  if (errors::Error err = p->Listen(); !err.ok()) return err;
  try {
    p->acceptor_ = std::thread([raw = p.get()] { raw->AcceptLoop(); });
  } catch (const std::system_error& e) {
    return errors::Error::New(std::string("proxy thread: ") + e.what());
  }
  return p;
}

FaultProxy::~FaultProxy() {
  stopping_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  listen_fd_.reset();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (tls_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

std::string FaultProxy::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void FaultProxy::SetDown(bool down) {
  if (down) epoch_.fetch_add(1);
  down_.store(down);
}
void FaultProxy::SetStalled(bool stalled) { stalled_.store(stalled); }
void FaultProxy::SetThrottle(int64_t bytes_per_second) {
  throttle_.store(std::max<int64_t>(0, bytes_per_second));
}
void FaultProxy::ResetNextAfter(int64_t bytes) { reset_next_after_.store(bytes); }
void FaultProxy::CorruptNextAt(int64_t offset) { corrupt_next_at_.store(offset); }
void FaultProxy::Answer503(int count) { answer_503_.store(count); }

errors::Error FaultProxy::Listen() {
  posix::UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!owned) return errors::Error::New("proxy socket: " + posix::ErrnoText(errno));
  const int fd = owned.get();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    return errors::Error::New("proxy listen on 127.0.0.1:" + std::to_string(port_) + ": " +
                              posix::ErrnoText(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = std::move(owned);
  return errors::Error();
}

void FaultProxy::AcceptLoop() {
  while (!stopping_.load()) {
    if (down_.load()) {
      listen_fd_.reset();  // connects are refused from here on
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (!listen_fd_ && !Listen().ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
      continue;
    }
    pollfd p{listen_fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int id = accepted_.fetch_add(1) + 1;
    int64_t reset_after = reset_next_after_.exchange(-1);
    int64_t corrupt_at = corrupt_next_at_.exchange(-1);
    int left = answer_503_.load();
    bool answer = false;
    while (left > 0 && !(answer = answer_503_.compare_exchange_weak(left, left - 1))) {
    }
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    try {
      workers_.emplace_back([this, fd, e = epoch_.load(), reset_after, corrupt_at, answer, id] {
        Serve(fd, e, reset_after, corrupt_at, answer, id);
      });
    } catch (const std::system_error&) {
      fds_.pop_back();
      ::close(fd);
    }
  }
}

void FaultProxy::Serve(int client_fd, uint64_t epoch, int64_t reset_after, int64_t corrupt_at,
                       bool answer_503, int id) {
  Conn c{*this};
  c.client = client_fd;
  int one = 1;
  ::setsockopt(client_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (tls_ctx_ != nullptr) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
    SSL_set_fd(c.ssl, client_fd);
    if (SSL_accept(c.ssl) != 1) return;  // the client refused our certificate, say
  }
  if (answer_503) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{client_fd, POLLIN, 0};
      if ((c.ssl == nullptr || SSL_pending(c.ssl) == 0) && ::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = c.ReadClient(buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SlowDown</Code>"
        "<Message>Please reduce your request rate.</Message></Error>";
    std::string answer =
        "HTTP/1.1 503 Slow Down\r\nContent-Type: application/xml\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    c.WriteClient(answer.data(), answer.size());
    // Let the answer arrive before the unread rest of the request would reset the connection.
    ::shutdown(client_fd, SHUT_WR);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{client_fd, POLLIN, 0};
      if (::poll(&p, 1, kTickMs) > 0 && ::recv(client_fd, buf, sizeof buf, 0) <= 0) break;
    }
    return;
  }

  int server_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server_fd < 0) return;
  {
    std::lock_guard lock(mu_);
    fds_.push_back(server_fd);
  }
  c.server = server_fd;
  ::setsockopt(server_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, upstream_host_.c_str(), &addr.sin_addr);
  addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
  if (::connect(server_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return c.Reset();

  const std::chrono::milliseconds delay(delay_ms_.load());
  if (delay.count() > 0 && c.ssl == nullptr) return ServeDelayed(c, epoch, delay, id);
  std::unique_ptr<RequestLog> requests;
  if (log_.load() != nullptr) requests = NewRequestLog(id);
  int64_t sent[2] = {0, 0};
  scope::Cleanup ends([&] {
    if (requests) {
      Logged(std::to_string(id) + " end " + std::to_string(sent[0]) + " " +
             std::to_string(sent[1]));
    }
  });

  int64_t carried = 0;
  std::vector<char> buf(kChunk);
  while (!stopping_.load()) {
    if (epoch_.load() != epoch) return c.Reset();
    if (stalled_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs / 5));
      continue;
    }
    pollfd p[2] = {{c.client, POLLIN, 0}, {c.server, POLLIN, 0}};
    bool tls_ready = c.ssl != nullptr && SSL_pending(c.ssl) > 0;
    int ready = tls_ready ? 1 : ::poll(p, 2, kTickMs);
    if (ready <= 0) continue;
    int64_t rate = throttle_.load();
    size_t want =
        rate > 0 ? static_cast<size_t>(std::clamp<int64_t>(rate / 20, 1, kChunk)) : kChunk;
    for (int side = 0; side < 2; ++side) {
      bool readable = side == 0 ? (tls_ready || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                                : (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (!readable) continue;
      if (stalled_.load() || epoch_.load() != epoch) break;
      ssize_t n =
          side == 0 ? c.ReadClient(buf.data(), want) : ::recv(c.server, buf.data(), want, 0);
      if (n <= 0) return;  // one side closed: close the other
      if (side == 0 && corrupt_at >= sent[0] && corrupt_at < sent[0] + n) {
        buf[static_cast<size_t>(corrupt_at - sent[0])] ^= static_cast<char>(0xff);
      }
      bool written = side == 0 ? Conn::WriteAll(c.server, buf.data(), static_cast<size_t>(n))
                               : c.WriteClient(buf.data(), static_cast<size_t>(n));
      if (!written) return;
      if (side == 0) {
        to_server_ += n;
        if (requests) requests->Feed(buf.data(), static_cast<size_t>(n));
      } else {
        to_client_ += n;
      }
      sent[side] += n;
      carried += n;
      if (reset_after >= 0 && carried >= reset_after) return c.Reset();
      if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / rate));
    }
  }
}

}  // namespace rc::faultproxy
