// Test helpers: the HTTP server running on a free port of 127.0.0.1's interfaces, a client for
// it, and raw-socket exchanges for requests no well-behaved client sends.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "internal/record_converter/http/server.h"
#include "platform/libs/posix/unique_fd.h"
#include "tools/pkg/healthCheck/log_capture_for_test.h"

namespace rc::http::testutil {

inline constexpr char kNodeID[] = "0b7e5a8e-3d2c-4f61-9a4e-2f1c8d9b7a65";

// What the router printed to its plain log.
class PrintCapture {
 public:
  router::PrintFunc Func() {
    return [this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(text);
    };
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class RunningServer {
 public:
  struct Setup {
    std::shared_ptr<healthcheck::MonitoredService> consul;
    std::shared_ptr<healthcheck::MonitoredService> s3;
    router::Options options;
    std::string version = "1.2.3";
    // Extra routes, added before serving.
    std::function<void(router::Router&)> routes;
    // Builds the server instead of NewWithComponents (then consul, s3 and options are unused).
    std::function<errors::Result<std::unique_ptr<Server>>(const config::Config&,
                                                          logger::SugaredLogger)>
        build;
  };

  explicit RunningServer(Setup setup) {
    cfg_.ServiceNodeID = kNodeID;
    cfg_.ServiceVersion = setup.version;
    cfg_.HTTP.Port = 0;
    setup.options.print = print_.Func();
    auto built = setup.build
                     ? setup.build(cfg_, logs_.log)
                     : NewWithComponents(cfg_, logs_.log, setup.consul, setup.s3, setup.options);
    EXPECT_TRUE(built.ok()) << built.error().text();
    server_ = std::move(built).value();
    if (setup.routes) setup.routes(server_->Router());
    errors::Error err = server_->Listen();
    EXPECT_TRUE(err.ok()) << err.text();
    serving_ = std::thread([this] { serve_error_ = server_->Serve(); });
  }

  ~RunningServer() {
    server_->Shutdown();
    serving_.join();
    EXPECT_TRUE(serve_error_.ok()) << serve_error_.text();
  }

  int Port() const { return server_->Port(); }
  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", Port());
    c->set_url_encode(false);  // targets go out byte for byte
    c->set_read_timeout(20, 0);
    return c;
  }
  std::string Printed() { return print_.Text(); }
  healthcheck::testutil::Logs& Logs() { return logs_; }

 private:
  config::Config cfg_;
  healthcheck::testutil::Logs logs_;
  PrintCapture print_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  errors::Error serve_error_;
};

// A connected TCP socket to 127.0.0.1:port; -1 on failure.
inline int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Received {
  std::string bytes;
  bool closed_by_server = false;  // end of stream or reset before the time limit
};

// Reads until the server closes the connection or `limit` passes.
inline Received ReadUntilClosed(int fd,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Received r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      r.closed_by_server = true;
      return r;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
}

// Sends request bytes on a fresh connection and returns everything the server sent back.
inline Received RawExchange(int port, std::string_view request) {
  const posix::UniqueFd fd(Dial(port));
  EXPECT_TRUE(fd);
  if (!fd) return {};
  SendAll(fd.get(), request);  // the server may stop reading early; what it answered still counts
  return ReadUntilClosed(fd.get());
}

}  // namespace rc::http::testutil
