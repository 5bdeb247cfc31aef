// For the tests of this library: a small HTTP server on 127.0.0.1 (cpp-httplib, its own thread).
//   GET /body     kBodySize bytes of 'x', in many writes, with the header "X-Test: yes"
//   PUT /upload   answers with the number of body bytes it got
//   GET /headers  answers with the request's headers, one "Name: value" line each
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace rc::curl::testing {

inline constexpr size_t kBodySize = size_t{256} * 1024;

class TestServer {
 public:
  TestServer() {
    server_.Get("/body", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Test", "yes");
      res.set_content(std::string(kBodySize, 'x'), "application/octet-stream");
    });
    server_.Put("/upload", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    server_.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      std::string lines;
      for (const auto& [name, value] : req.headers)
        lines.append(name).append(": ").append(value).append("\n");
      res.set_content(lines, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0) << "cannot listen on 127.0.0.1";
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace rc::curl::testing
