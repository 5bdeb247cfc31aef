// The server as the application builds it: on the real S3 client and Consul wrapper, against
// stand-in S3 and Consul endpoints on 127.0.0.1 (and ports where nothing listens).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/record_converter/http/server.h"
#include "internal/record_converter/http/server_for_test.h"
#include "platform/libs/s3/s3.h"
#include "tools/pkg/consul/consul.h"

namespace rc::http {
namespace {

using testutil::RunningServer;

// A port on 127.0.0.1 where nothing listens (just released).
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A tiny HTTP endpoint on 127.0.0.1 that answers like the outside system would.
class Endpoint {
 public:
  explicit Endpoint(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    server_.set_keep_alive_max_count(1);  // no idle connections to wait for at the end
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Endpoint() {
    server_.stop();
    thread_.join();
  }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// S3 storage that knows no bucket: a location request is answered with NoSuchBucket.
Endpoint FakeS3() {
  return Endpoint([](httplib::Server& s) {
    s.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchBucket</Code>"
          "<Message>The specified bucket does not exist</Message></Error>",
          "application/xml");
    });
  });
}

// A Consul agent that describes itself.
Endpoint FakeConsulAgent() {
  return Endpoint([](httplib::Server& s) {
    s.Get("/v1/agent/self", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"Config":{"Datacenter":"dc1","NodeName":"n1"}})", "application/json");
    });
  });
}

std::shared_ptr<s3::Client> S3At(const std::string& endpoint) {
  s3::Options o;
  o.endpoint = endpoint;
  o.access_key = "key";
  o.secret_key = "secret";
  auto c = s3::Client::New(o);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? c.value() : nullptr;
}

std::shared_ptr<consul::Consul> ConsulAt(const std::string& address) {
  consul::Settings s;
  s.Address = address;
  auto c = consul::Consul::Connect(s, healthcheck::testutil::Logs().log);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? c.value() : nullptr;
}

RunningServer::Setup Build(const std::shared_ptr<s3::Client>& s3_client,
                           const std::shared_ptr<consul::Consul>& consul) {
  RunningServer::Setup setup;
  setup.build = [s3_client, consul](const config::Config& cfg, logger::SugaredLogger log) {
    return New(cfg, std::move(log), s3_client, consul);
  };
  return setup;
}

nlohmann::json Ready(const RunningServer& server, int& status) {
  auto res = server.Client()->Get("/api/v1/ready");
  EXPECT_TRUE(res);
  if (!res) return {};
  status = res->status;
  return nlohmann::json::parse(res->body);
}

TEST(HttpServerNew, ReadinessOnRealClients) {
  Endpoint s3 = FakeS3();
  Endpoint agent = FakeConsulAgent();
  const int nowhere = ClosedPort();
  const std::string nowhere_address = fmt::format("127.0.0.1:{}", nowhere);

  {
    RunningServer server(Build(S3At(s3.Address()), ConsulAt(agent.Address())));
    int status = 0;
    auto body = Ready(server, status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body.dump(), R"({"health":{"Consul":true,"S3":true,"errors":[]},"status":"OK"})");
    auto app = server.Client()->Get("/app-healthcheck");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->status, 200);
  }
  {
    RunningServer server(Build(S3At(s3.Address()), ConsulAt(nowhere_address)));
    int status = 0;
    auto body = Ready(server, status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["status"], "WARN");
    EXPECT_EQ(body["health"]["Consul"], false);
    ASSERT_EQ(body["health"]["errors"].size(), 1u);
    const std::string text = body["health"]["errors"][0];
    const std::string expected_start = fmt::format(
        "Consul: consul health check failed: Get \"http://{}/v1/agent/self\": ", nowhere_address);
    EXPECT_EQ(text.substr(0, expected_start.size()), expected_start) << text;

    auto records = server.Logs().sink->Records();
    bool logged = false;
    for (const auto& r : records) {
      logged |= r.value("logger", "") == "ConsulHealthCheck" && r.value("level", "") == "error";
    }
    EXPECT_TRUE(logged);
  }
  {
    RunningServer server(Build(S3At(nowhere_address), ConsulAt(agent.Address())));
    int status = 0;
    auto body = Ready(server, status);
    EXPECT_EQ(status, 504);
    EXPECT_EQ(
        body.dump(),
        R"({"health":{"Consul":true,"S3":false,"errors":["S3: s3 connection failed"]},"status":"FAIL"})");
    auto app = server.Client()->Get("/app-healthcheck");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->status, 500);
    EXPECT_EQ(app->body, "\"s3 connection failed\"\n");
  }
  {
    // Consul disabled and no S3 client: nothing to check, so ready with no components at all.
    RunningServer server(Build(nullptr, nullptr));
    int status = 0;
    auto body = Ready(server, status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body.dump(), R"({"health":{"errors":[]},"status":"OK"})");
    auto app = server.Client()->Get("/app-healthcheck");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->status, 500);
    EXPECT_EQ(app->body, "\"component not initialized\"\n");
  }
}

}  // namespace
}  // namespace rc::http
