// Readiness against the real S3 server (Ceph RADOS Gateway started by testing/servers.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/record_converter/http/server.h"
#include "internal/record_converter/http/server_for_test.h"
#include "platform/libs/s3/s3.h"

namespace rc::http {
namespace {

using testutil::RunningServer;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(HttpServerRGW, S3ReachableMakesTheServiceReady) {
  if (Env("RC_TEST_S3_ENDPOINT").empty()) GTEST_SKIP() << "RC_TEST_S3_ENDPOINT not set";
  s3::Options o;
  o.endpoint = Env("RC_TEST_S3_ENDPOINT");
  o.access_key = Env("RC_TEST_S3_ACCESS_KEY");
  o.secret_key = Env("RC_TEST_S3_SECRET_KEY");
  auto client = s3::Client::New(o);
  ASSERT_TRUE(client.ok()) << client.error().text();

  RunningServer::Setup setup;
  setup.build = [c = client.value()](const config::Config& cfg, logger::SugaredLogger log) {
    return New(cfg, std::move(log), c, nullptr);
  };
  RunningServer server(std::move(setup));
  auto ready = server.Client()->Get("/api/v1/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "{\"status\":\"OK\",\"health\":{\"S3\":true,\"errors\":[]}}\n");
  auto app = server.Client()->Get("/app-healthcheck");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->status, 200);
  EXPECT_EQ(app->body, "\"\"\n");
}

}  // namespace
}  // namespace rc::http
