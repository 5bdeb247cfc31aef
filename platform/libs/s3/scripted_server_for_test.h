// A scripted HTTP server on 127.0.0.1 for the S3 client's tests: behaviour that the real
// server cannot be made to show on demand (transient failures, broken transfers, silence).
// Each test gives a handler that sees every request (with its number, from 0) and answers with
// the bytes to write, a delay, pieces to trickle after them, or a closed connection. Also: the
// answers' text (Answer, ErrorBody), clients with short pauses for it (ClientFor, BudgetClient),
// and readers of what arrived (HeaderValue, ReadToEnd).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/libs/s3/s3.h"

namespace rc::s3::testing {

// One request as it came off the socket, after any TLS decryption; the body is the Content-Length
// bytes as sent, so aws-chunked framing would still be in it.
struct Received {
  std::string method;
  std::string target;  // path and query
  std::string head;    // whole request head, header names as sent
  std::string body;
};

struct Reply {
  std::string bytes;                   // written as is
  // When false, the connection stays open and serves the client's next request.
  bool close = false;                  // close the connection after writing
  std::chrono::milliseconds delay{0};  // wait before writing
  // Written after bytes, each piece after its pause (a trickle, or silence after a start).
  std::vector<std::pair<std::chrono::milliseconds, std::string>> then = {};
};

// A TLS server context with a fresh self-signed certificate for 127.0.0.1 (no CA knows it).
SSL_CTX* SelfSignedContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago, so that a clock slightly behind still accepts it, until an hour from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject, and signed with its own key below: a client that checks certificates
  // finds no authority for it.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to both, so the local ones are released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// One thread per connection; the handler sees every request with its number (from 0).
class ScriptedServer {
 public:
  using Handler = std::function<Reply(const Received&, int)>;

  // The handler runs on the connections' threads, without mu_ held: with several connections it
  // can be called concurrently and must guard what it shares, but it may call received().
  explicit ScriptedServer(Handler handler, bool tls = false) : handler_(std::move(handler)) {
    if (tls) tls_ = SelfSignedContext();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, read back below, so tests running in parallel don't
    // collide.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop and the threads it starts use listen_fd_ and tls_.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~ScriptedServer() {
    stopping_.store(true);
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Once the acceptor has ended, conns_ and workers_ gain no more entries, so the steps below
    // reach each connection and thread.
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      // Shut down, not closed: this wakes a worker blocked in a read, and the worker then closes
      // its own descriptor.
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    // stopping_ is set without mu_, but the lock was taken since: a worker that had still seen it
    // false is waiting by now, so this wake-up can't be missed.
    stop_cv_.notify_all();
    // Joined without mu_, which the workers need in Close to finish.
    for (auto& t : workers_) t.join();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Requests received completely, body included; one that breaks off earlier is not counted.
  int requests() const { return count_.load(); }
  // Counted at accept, before the TLS handshake, so a client that rejects the certificate still
  // counts. Fewer connections than requests shows reuse.
  int connections() const { return accepted_.load(); }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      // A connection accepted while the destructor runs is dropped here, before it gets a thread.
      if (stopping_.load()) {
        ::close(fd);
        return;
      }
      conns_.push_back(fd);
      accepted_++;
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        return Close(fd);
      }
    }
    ServeOn(fd, ssl);
    // ServeOn has already closed the descriptor; SSL_free releases only the TLS state, since
    // SSL_set_fd doesn't hand over ownership.
    if (ssl != nullptr) SSL_free(ssl);
  }

  void ServeOn(int fd, SSL* ssl) {
    auto recv = [&](char* b, size_t n) -> ssize_t {
      return ssl != nullptr ? SSL_read(ssl, b, static_cast<int>(n)) : ::recv(fd, b, n, 0);
    };
    auto send = [&](const std::string& bytes) {
      if (ssl != nullptr)
        SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      else
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    };
    // Lives across requests: bytes read past the end of one request are the start of the next.
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(chunk, sizeof chunk);
        if (n <= 0) return Close(fd);
        buf.append(chunk, static_cast<size_t>(n));
      }
      Received r;
      r.head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      // "PUT /b/k HTTP/1.1" has its blanks at 3 and 8, giving method "PUT" and the 4 characters
      // "/b/k" as target.
      size_t sp1 = r.head.find(' ');
      size_t sp2 = r.head.find(' ', sp1 + 1);
      r.method = r.head.substr(0, sp1);
      r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
      // Stays 0 when neither spelling below is found, and the request then counts as having no
      // body.
      size_t length = 0;
      // At a line's start: x-amz-decoded-content-length is another header.
      for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
        size_t p = r.head.find(name);
        if (p != std::string::npos)
          length = std::strtoul(r.head.c_str() + p + std::strlen(name), nullptr, 10);
      }
      while (buf.size() < length) {
        ssize_t n = recv(chunk, sizeof chunk);
        if (n <= 0) return Close(fd);
        buf.append(chunk, static_cast<size_t>(n));
      }
      r.body = buf.substr(0, length);
      buf.erase(0, length);
      // Numbered across all connections in order of completion. The number is drawn before the
      // lock, so with concurrent requests it need not be the index in received().
      int number = count_.fetch_add(1);
      {
        std::lock_guard lock(mu_);
        received_.push_back(r);
      }
      Reply reply = handler_(r, number);
      // Waits on stop_cv_ instead of sleeping, so a test can script a long silence and the
      // destructor still ends it at once. The wait releases mu_, leaving other connections free to
      // go on.
      if (reply.delay.count() > 0) {
        std::unique_lock lock(mu_);
        bool stopped = stop_cv_.wait_for(lock, reply.delay, [this] { return stopping_.load(); });
        lock.unlock();
        if (stopped) return Close(fd);
      }
      // Empty bytes with close set drop the connection without any answer.
      if (!reply.bytes.empty()) send(reply.bytes);
      for (const auto& [pause, piece] : reply.then) {
        std::unique_lock lock(mu_);
        bool stopped = stop_cv_.wait_for(lock, pause, [this] { return stopping_.load(); });
        lock.unlock();
        if (stopped) return Close(fd);
        // An empty piece is a pause only, for silence in the middle of an answer.
        if (!piece.empty()) send(piece);
      }
      if (reply.close) return Close(fd);
    }
  }

  // Closes and forgets the descriptor under one lock: otherwise the destructor could shut down a
  // number the system has since given to another socket.
  void Close(int fd) {
    std::lock_guard lock(mu_);
    ::close(fd);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
  }

  Handler handler_;
  // Null means plain HTTP.
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> count_{0};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  // Guards conns_, received_ and the growth of workers_, and is the mutex stop_cv_ waits with.
  std::mutex mu_;
  std::condition_variable stop_cv_;
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> workers_;
  std::vector<int> conns_;
  std::vector<Received> received_;
};

// Content-Length comes from the body, so a broken transfer has to be built by cutting the result.
// Each line of extra_headers must bring its own "\r\n". Answer(200, "OK", "hi") has Content-Length
// 2 and ends in a blank line and "hi".
inline std::string Answer(int status, const std::string& reason, const std::string& body,
                          const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
         body;
}

inline std::string ErrorBody(const std::string& code, const std::string& message = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" +
         message + "</Message></Error>";
}

// Pauses stay tiny: with 4 attempts the three repetitions wait at most 1, 2 and 4 ms. Parts have
// the smallest size allowed, so a body one byte over 5 MiB already goes up as two parts.
inline std::shared_ptr<Client> ClientFor(const std::string& endpoint, int attempts = 4) {
  Options o;
  o.endpoint = endpoint;
  o.access_key = "AK";
  o.secret_key = "SK";
  o.retry.max_attempts = attempts;
  o.retry.base_delay = std::chrono::milliseconds(1);
  o.retry.max_delay = std::chrono::milliseconds(5);
  o.part_size = 5LL << 20;
  o.parallel_parts = 2;
  auto c = Client::New(o);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return *c;
}

// lower_name must be given in lower case. An absent header and an empty one both give the empty
// string.
inline std::string HeaderValue(const std::string& head, const std::string& lower_name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break keeps a name from matching inside a longer one. Lowering changes no
  // lengths, so the position also holds in head, from which the value is taken with its case
  // intact.
  size_t p = lower.find("\r\n" + lower_name + ":");
  if (p == std::string::npos) return {};
  p += 3 + lower_name.size();
  size_t e = head.find("\r\n", p);
  std::string v = head.substr(p, e - p);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// Reads r to its end, chunk bytes at a time, appending to got; the first read error, or none.
inline errors::Error ReadToEnd(ObjectReader& r, size_t chunk, std::string& got) {
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = r.Read(buf);
    // Bytes read before the error stay in got, so a test can check how far the stream came.
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    got.append(buf.data(), *n);
  }
}

// Leaves max_attempts at 0, so the budget alone ends the repetitions; the pauses are limited to
// 50, 100, then 200 ms each.
inline std::shared_ptr<Client> BudgetClient(
    const std::string& endpoint, std::chrono::milliseconds budget,
    std::chrono::milliseconds stall = std::chrono::seconds(30)) {
  Options o;
  o.endpoint = endpoint;
  o.access_key = "AK";
  o.secret_key = "SK";
  o.retry.base_delay = std::chrono::milliseconds(50);
  o.retry.max_delay = std::chrono::milliseconds(200);
  o.retry.budget = budget;
  o.stall_timeout = stall;
  auto c = Client::New(o);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return *c;
}

}  // namespace rc::s3::testing
