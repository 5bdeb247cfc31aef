// Many clients at once: every request is answered right, crashes included, and the health
// caches are shared safely.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/record_converter/http/server.h"
#include "internal/record_converter/http/test_server_for_tests.h"
#include "tools/pkg/healthCheck/consul_health_check.h"
#include "tools/pkg/healthCheck/s3_health_check.h"

// libcpp-httplib is not built for ThreadSanitizer: the guard of its function-local statics
// (the set of request methods, first filled by whichever request comes first) is invisible to
// it, so reads of those statics from other threads look like races. Interceptor calls made from
// inside that library are ignored; our own code, handlers included, stays fully checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace http {
namespace {

using namespace std::chrono_literals;
using healthcheck::HCStatus;
using testutil::RunningServer;

TEST(HttpServerConcurrency, ManyClientsAtOnce) {
  std::atomic<int> consul_calls{0};
  std::atomic<int> s3_calls{0};
  healthcheck::testutil::Logs logs;
  RunningServer::Setup setup;
  setup.consul = healthcheck::NewConsulHealthCheckService(
      [&]() -> errors::Error {
        ++consul_calls;
        std::this_thread::sleep_for(2ms);
        return errors::Error::New("agent down");  // never cached: asked on every request
      },
      HCStatus::kWarn, logs.log);
  setup.s3 = healthcheck::NewS3HealthCheckService(
      [&] {
        ++s3_calls;
        std::this_thread::sleep_for(2ms);
        return true;
      },
      HCStatus::kFail, logs.log);
  setup.options.worker_threads = 8;
  setup.routes = [](router::Router& r) {
    r.GET("/boom", [](router::Context&) -> errors::Error { throw std::runtime_error("boom"); });
  };
  RunningServer server(std::move(setup));

  struct Probe {
    std::string method;
    std::string target;
    int status;
  };
  const std::vector<Probe> probes = {
      {"GET", "/api/v1/ready", 200},
      {"GET", std::string("/ping?service_node_id=") + testutil::kNodeID, 204},
      {"GET", "/ping?service_node_id=x", 400},
      {"GET", "/boom", 500},
      {"GET", "/nothing", 404},
      {"POST", "/healthCheck", 405},
      {"GET", "/app-healthcheck", 200},
  };
  constexpr int kThreads = 12;
  constexpr int kRounds = 10;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      auto client = server.Client();
      client->set_keep_alive(t % 2 == 0);  // half reuse their connection
      for (int i = 0; i < kRounds; ++i) {
        const Probe& p = probes[(t + i) % probes.size()];
        httplib::Request req;
        req.method = p.method;
        req.path = p.target;
        auto res = client->send(req);
        if (!res || res->status != p.status) ++wrong;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(consul_calls, 0);
  EXPECT_GT(s3_calls, 0);
}

TEST(HttpServerConcurrency, ShutdownEndsIdleKeepAliveConnections) {
  auto server = std::make_unique<RunningServer>(RunningServer::Setup{});
  int fd = testutil::Dial(server->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testutil::SendAll(fd, "GET /healthCheck HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string answer;
  char buf[1024];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    answer.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 204", 0), 0u) << answer;
  EXPECT_NE(answer.find("Keep-Alive:"), std::string::npos) << answer;

  // The connection now idles in keep-alive; shutting down must end it rather than wait.
  std::thread stopper([&] { server.reset(); });
  auto r = testutil::ReadUntilClosed(fd);
  stopper.join();
  ::close(fd);
  EXPECT_EQ(r.bytes, "");
  EXPECT_TRUE(r.closed_by_server);
}

}  // namespace
}  // namespace http
