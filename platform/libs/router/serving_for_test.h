// Test helpers of the router's tests: options that print nothing, and a router serving on a free
// loopback port for the life of an object.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>

#include <string>
#include <string_view>
#include <thread>

#include "platform/libs/router/router.h"

namespace rc::router {

inline Options Quiet() {
  Options o;
  o.print = [](std::string_view) {};
  return o;
}

// Listens on a free port and serves on a thread of its own until destroyed; a failure to listen
// or to serve fails the test.
class Serving {
 public:
  explicit Serving(Router& r) : r_(r) {
    EXPECT_TRUE(r_.Listen(0).ok());
    thread_ = std::thread([this] { err_ = r_.Serve(); });
  }
  ~Serving() {
    r_.Shutdown();
    thread_.join();
    EXPECT_TRUE(err_.ok()) << err_.text();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  int Port() const { return r_.Port(); }
  // One request without a body, on a connection of its own.
  httplib::Result Send(const std::string& method, const std::string& path) {
    httplib::Client c("127.0.0.1", r_.Port());
    httplib::Request req;
    req.method = method;
    req.path = path;
    return c.send(req);
  }

 private:
  Router& r_;
  std::thread thread_;
  errors::Error err_;
};

}  // namespace rc::router
