#include "testing/faultproxy/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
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

namespace rc::faultproxy {
namespace {

constexpr int kTickMs = 50;

// Runs fn when it goes out of scope.
struct scope_end {
  std::function<void()> fn;
  ~scope_end() { fn(); }
};
constexpr size_t kChunk = size_t{64} * 1024;

SSL_CTX* ServerContext(const TlsIdentity& id, std::string& why) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    why = "SSL_CTX_new failed";
    return nullptr;
  }
  BIO* certs = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
  X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
  bool ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  while (ok) {
    X509* more = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
    if (more == nullptr) break;
    if (SSL_CTX_add_extra_chain_cert(ctx, more) != 1) {
      X509_free(more);
      ok = false;
    }
  }
  BIO_free(certs);
  ERR_clear_error();
  BIO* keys = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keys, nullptr, nullptr, nullptr);
  BIO_free(keys);
  ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!ok) {
    why = "unusable certificate or key";
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

// One proxied connection: the client's socket (with TLS when terminating it) and the server's.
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

// Follows the requests in the bytes a client sends: a head, then as many body bytes as its
// Content-Length says, then the next head.
class FaultProxy::RequestLog {
 public:
  RequestLog(FaultProxy& proxy, int id) : proxy_(proxy), id_(id) {}

  void Feed(const char* data, size_t n) {
    while (n > 0 && !off_) {
      if (body_left_ > 0) {
        size_t take = static_cast<size_t>(std::min<int64_t>(body_left_, static_cast<int64_t>(n)));
        body_left_ -= static_cast<int64_t>(take);
        data += take;
        n -= take;
        continue;
      }
      const size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
      const size_t take = std::min(n, kMaxHead - head_.size());
      head_.append(data, take);
      const size_t end = head_.find("\r\n\r\n", from);
      if (end == std::string::npos) {
        if (head_.size() >= kMaxHead) off_ = true;
        data += take;
        n -= take;
        continue;
      }
      // What came after the head goes round again, as body or next head.
      const size_t used = end + 4 - (head_.size() - take);
      head_.resize(end + 4);
      Parse();
      head_.clear();
      data += used;
      n -= used;
    }
  }

 private:
  static constexpr size_t kMaxHead = 65536;

  void Parse() {
    const size_t line_end = head_.find("\r\n");
    std::string first = head_.substr(0, line_end);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.rfind(' ');
    std::string method = first.substr(0, sp1);
    std::string target = sp1 == std::string::npos || sp2 <= sp1
                             ? std::string("?")
                             : first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string lower = head_;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    int64_t length = 0;
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoll(lower.c_str() + at + 17, nullptr, 10);
    }
    if (lower.find("\r\ntransfer-encoding:") != std::string::npos) off_ = true;
    body_left_ = std::max<int64_t>(0, length);
    proxy_.Logged(std::to_string(id_) + " " + method + " " + target + " " +
                  std::to_string(body_left_));
  }

  FaultProxy& proxy_;
  const int id_;
  std::string head_;
  int64_t body_left_ = 0;
  bool off_ = false;
};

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
  if (log_.load() != nullptr) requests = std::make_unique<RequestLog>(*this, id);
  int64_t sent[2] = {0, 0};
  scope_end ends{[&] {
    if (requests) {
      Logged(std::to_string(id) + " end " + std::to_string(sent[0]) + " " +
             std::to_string(sent[1]));
    }
  }};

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

void FaultProxy::ServeDelayed(Conn& c, uint64_t epoch, std::chrono::milliseconds delay, int id) {
  using SteadyClock = std::chrono::steady_clock;
  struct Held {
    SteadyClock::time_point due;
    std::string bytes;  // empty: the sender closed its side
  };
  // One direction: what its reader took and its writer has not passed on yet.
  struct Lane {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Held> held;  // guarded by mu
    size_t bytes = 0;       // guarded by mu
    int64_t sent = 0;       // written by the lane's writer only
  };
  std::atomic<bool> broken{false};
  Lane lanes[2];  // 0: client to server, 1: server to client
  std::unique_ptr<RequestLog> requests;
  if (log_.load() != nullptr) requests = std::make_unique<RequestLog>(*this, id);
  auto gone = [&] { return stopping_.load() || broken.load() || epoch_.load() != epoch; };
  auto fail = [&] {
    broken.store(true);
    for (Lane& lane : lanes) {
      std::lock_guard lock(lane.mu);
      lane.cv.notify_all();
    }
  };
  auto reader = [&](int side) {
    const int from = side == 0 ? c.client : c.server;
    Lane& lane = lanes[side];
    std::vector<char> buf(kChunk);
    for (;;) {
      if (gone()) return fail();
      if (stalled_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs / 5));
        continue;
      }
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, kTickMs) <= 0) continue;
      const int64_t rate = throttle_.load();
      const size_t want =
          rate > 0 ? static_cast<size_t>(std::clamp<int64_t>(rate / 20, 1, kChunk)) : kChunk;
      const ssize_t n = ::recv(from, buf.data(), want, 0);
      std::unique_lock lock(lane.mu);
      lane.held.push_back(Held{SteadyClock::now() + delay,
                               n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : ""});
      lane.cv.notify_all();
      if (n <= 0) return;
      lane.bytes += static_cast<size_t>(n);
      lane.cv.wait(lock, [&] { return lane.bytes <= kDelayWindow || broken.load(); });
      lock.unlock();
      if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / rate));
    }
  };
  auto writer = [&](int side) {
    const int to = side == 0 ? c.server : c.client;
    Lane& lane = lanes[side];
    for (;;) {
      Held next;
      {
        std::unique_lock lock(lane.mu);
        lane.cv.wait(lock, [&] { return !lane.held.empty() || broken.load(); });
        if (broken.load()) return;
        const auto due = lane.held.front().due;
        if (lane.cv.wait_until(lock, due, [&] { return broken.load(); })) return;
        next = std::move(lane.held.front());
        lane.held.pop_front();
        lane.bytes -= next.bytes.size();
        lane.cv.notify_all();
      }
      if (next.bytes.empty()) {
        ::shutdown(to, SHUT_WR);  // the other side closed: pass the end on
        return;
      }
      if (!Conn::WriteAll(to, next.bytes.data(), next.bytes.size())) return fail();
      if (side == 0) {
        to_server_ += static_cast<int64_t>(next.bytes.size());
        if (requests) requests->Feed(next.bytes.data(), next.bytes.size());
      } else {
        to_client_ += static_cast<int64_t>(next.bytes.size());
      }
      lane.sent += static_cast<int64_t>(next.bytes.size());
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.emplace_back(reader, 0);
    threads.emplace_back(reader, 1);
    threads.emplace_back(writer, 0);
  } catch (const std::system_error&) {
    fail();
  }
  if (!broken.load()) writer(1);
  // The server's end was passed on to the client: nothing more is wanted from either side.
  fail();
  for (auto& t : threads) t.join();
  if (requests) {
    Logged(std::to_string(id) + " end " + std::to_string(lanes[0].sent) + " " +
           std::to_string(lanes[1].sent));
  }
}

}  // namespace rc::faultproxy
