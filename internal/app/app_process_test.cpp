// The record_converter binary as a process: Consul registration against the Consul agent
// stand-in, the HTTP endpoints, and the fatal start-up paths (Consul unreachable, HTTP port
// taken, bucket missing after registration). Needs the S3 server (RC_TEST_S3_*).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/child_process_for_test.h"
#include "platform/libs/s3/s3.h"
#include "platform/libs/text/hex.h"
#include "testing/consul_standin/standin_process.h"
#include "testing/platform_standin/standin.h"
#include "tools/pkg/crypto/keychain.h"

namespace rc::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::Child;
using app::testing::Env;
using app::testing::FreePort;
using app::testing::Slurp;
using nlohmann::json;

class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const app::testing::TestS3 server = app::testing::TestS3FromEnvironment();
    ASSERT_TRUE(server.complete()) << app::testing::TestS3::kMissing;
    endpoint_ = server.endpoint;
    accessKey_ = server.access_key;
    secretKey_ = server.secret_key;
    auto client = s3::Client::New(server.ClientOptions());
    ASSERT_TRUE(client.ok()) << client.error().text();
    bucket_ = "rc-appproc-" + text::HexEncode(*crypto::RandBytes(4));
    ASSERT_TRUE((*client)->MakeBucket(bucket_).ok()) << "S3 server at " << endpoint_ << " unusable";

    char tmpl[] = "/tmp/rc-appproc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    workingDir_ = tmp_ + "/records";

    auto platform = platform_standin::Standin::Start({});
    ASSERT_TRUE(platform.ok()) << platform.error().text();
    platform_ = std::move(*platform);
    auto consul = standin::StandinProcess::Start();
    ASSERT_TRUE(consul.ok()) << consul.error().text();
    consul_ = std::move(*consul);
    httpPort_ = FreePort();
  }

  void TearDown() override {
    app::testing::Kill(child_);
    // Under the sanitizers the service reports its own faults on standard error.
    const std::string err = Stderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    app::testing::KillGroup(child_);
    if (platform_) platform_->Shutdown();
    if (!HasFailure()) fs::remove_all(tmp_);
  }

  std::vector<std::string> ServiceEnv(const std::map<std::string, std::string>& overrides = {}) {
    std::map<std::string, std::string> env = {
        {"CONSUL_ENABLED", "true"},
        {"CONSUL_AGENT_HTTP_ADDR", consul_->address()},
        {"CONSUL_SERVICE_CHECK_ENDPOINT", "/ping"},
        {"LARQ_RECORD_CONVERTER_VERSION", "v1.2.3"},
        {"ORGANIZATION", "org-appproc"},
    };
    for (const auto& [k, v] : overrides) env[k] = v;
    return app::testing::ServiceEnvironment(
        {platform_->Address(), endpoint_, accessKey_, secretKey_, bucket_, workingDir_, httpPort_},
        env);
  }

  void StartService(const std::map<std::string, std::string>& overrides = {}) {
    child_ = app::testing::Spawn({RC_RECORD_CONVERTER}, ServiceEnv(overrides), tmp_ + "/stdout",
                                 tmp_ + "/stderr", /*ownGroup=*/true);
    ASSERT_GT(child_.pid, 0);
  }

  std::string Stderr() { return Slurp(tmp_ + "/stderr"); }

  // The JSON records on standard error (other lines skipped).
  std::vector<json> Records() {
    std::vector<json> out;
    std::istringstream in(Stderr());
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }

  // Waits for a record that matches; null when the process ended or the time ran out first.
  std::optional<json> WaitForRecord(const std::function<bool(const json&)>& match,
                                    std::chrono::seconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const auto& r : Records()) {
        if (match(r)) return r;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
  }

  static bool IsRegisteredRecord(const json& r) {
    return r.value("consul-service-instance", "") == "registered";
  }

  // Exit status after the process ended on its own, or -1 when it did not exit within timeout.
  int ExitStatus(std::chrono::seconds timeout = 30s) {
    auto status = app::testing::WaitFor(child_, timeout);
    if (!status) return -1;
    child_.pid = -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  httplib::Client Http() {
    httplib::Client c("127.0.0.1", httpPort_);
    c.set_connection_timeout(2);
    c.set_read_timeout(10);
    return c;
  }

  // Waits until the service's HTTP server answers.
  bool WaitForHttp(std::chrono::seconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto c = Http();
      if (auto res = c.Get("/healthCheck"); res && res->status == 204) return true;
      if (app::testing::WaitFor(child_, 0ms)) return false;  // the service died
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  json StandinService(const std::string& id) {
    json stats = consul_->Stats();
    if (!stats.is_object()) return nullptr;
    for (const auto& s : stats["services"]) {
      if (s["ID"] == id) return s;
    }
    return nullptr;
  }

  std::string endpoint_, accessKey_, secretKey_, bucket_, tmp_, workingDir_;
  int httpPort_ = 0;
  std::unique_ptr<platform_standin::Standin> platform_;
  std::unique_ptr<standin::StandinProcess> consul_;
  Child child_;
};

TEST_F(AppProcessTest, RegistersPassesItsCheckAndDeregistersOnceAtSigterm) {
  fs::create_directories(workingDir_ + "/leftover");
  fs::permissions(workingDir_,
                  fs::perms(0700));  // whatever the umask: others' directories are refused
  std::ofstream(workingDir_ + "/leftover/part.ts") << "partial";
  StartService();

  auto registered = WaitForRecord(IsRegisteredRecord);
  ASSERT_TRUE(registered) << Stderr();
  EXPECT_EQ((*registered)["level"], "info");
  EXPECT_EQ((*registered)["msg"], "");
  const std::string id = registered->value("node_id", "");
  ASSERT_EQ(id.size(), 36u) << registered->dump();

  json regs = consul_->Stats()["registrations"];
  ASSERT_EQ(regs.size(), 1u) << regs.dump();
  EXPECT_EQ(regs[0]["ID"], id);
  EXPECT_EQ(regs[0]["Name"], "record-converter");
  EXPECT_EQ(regs[0]["Address"], "127.0.0.1");
  EXPECT_EQ(regs[0]["Port"], httpPort_);
  EXPECT_EQ(regs[0]["Tags"], json::array({"version-v1.2.3"}));
  const std::string checkUrl =
      "http://127.0.0.1:" + std::to_string(httpPort_) + "/ping?service_node_id=" + id;
  EXPECT_EQ(regs[0]["Check"]["HTTP"], checkUrl);

  // The stand-in really calls the check URL (first run within half the 5 s interval) and the
  // service answers it 204. Registration comes before the HTTP server listens, so a first run
  // may find nobody there: wait for one that passes.
  ASSERT_TRUE(WaitForHttp()) << Stderr();
  json check;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    json svc = StandinService(id);
    ASSERT_TRUE(svc.is_object()) << consul_->Stats().dump();
    check = svc["Checks"]["service:" + id];
    if (check.value("Status", "") == "passing" && !check.value("Output", "").empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(check.value("Status", ""), "passing") << check.dump();
  EXPECT_NE(check.value("Output", "").find(checkUrl + ": 204"), std::string::npos) << check.dump();

  // The registration library reports its passes through a callback the application points at
  // the service's counter: at least the first pass is counted as "ok".
  auto metrics = Http().Get("/metrics");
  ASSERT_TRUE(metrics) << Stderr();
  const std::string okPasses = "record_converter_consul_registration_passes_total{result=\"ok\"} ";
  const size_t at = metrics->body.find(okPasses);
  ASSERT_NE(at, std::string::npos) << metrics->body;
  EXPECT_GE(std::stoi(metrics->body.substr(at + okPasses.size())), 1) << metrics->body;

  ::kill(child_.pid, SIGTERM);
  EXPECT_EQ(ExitStatus(), 0) << Stderr();
  json deregs = consul_->Deregistrations();
  ASSERT_EQ(deregs.size(), 1u) << deregs.dump();
  EXPECT_EQ(deregs[0]["ServiceID"], id);
  EXPECT_EQ(deregs[0]["Node"], "consul-standin");
  EXPECT_TRUE(StandinService(id).is_null());
  EXPECT_FALSE(fs::exists(workingDir_));
  bool completeLogged = false;
  for (const auto& r : Records()) {
    if (r.value("msg", "") == "deregister service " + id + " complete") completeLogged = true;
  }
  EXPECT_TRUE(completeLogged) << Stderr();
}

TEST_F(AppProcessTest, EndpointsAnswerThroughTheBinary) {
  StartService();
  auto registered = WaitForRecord(IsRegisteredRecord);
  ASSERT_TRUE(registered) << Stderr();
  const std::string id = registered->value("node_id", "");
  ASSERT_TRUE(WaitForHttp()) << Stderr();
  auto c = Http();

  auto health = c.Get("/healthCheck");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 204);
  EXPECT_EQ(health->body, "");

  auto ping = c.Get("/ping?service_node_id=" + id);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 204);
  EXPECT_EQ(ping->body, "");

  const std::string notEqual =
      "\"service_node_id is not equal to executed one in this instance\"\n";
  for (const std::string& path : std::vector<std::string>{
           "/ping?service_node_id=00000000-0000-4000-8000-000000000000", "/ping",
           "/ping?service_node_id=" + id.substr(0, 35), "/ping?service_node_id=" + id + "x"}) {
    SCOPED_TRACE(path);
    auto wrong = c.Get(path);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400);
    EXPECT_EQ(wrong->body, notEqual);
  }

  auto info = c.Get("/service-info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->body,
            "{\"stand\":\"prod\",\"version\":{\"Major\":1,\"Minor\":2,\"Patch\":3},"
            "\"rawVersion\":\"v1.2.3\"}\n");
  EXPECT_EQ(info->get_header_value("Content-Type").rfind("application/json", 0), 0u);

  auto ready = c.Get("/api/v1/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
  json body = json::parse(ready->body, nullptr, false);
  EXPECT_EQ(body["status"], "OK") << ready->body;
  EXPECT_EQ(body["health"], json({{"Consul", true}, {"S3", true}, {"errors", json::array()}}))
      << ready->body;
  EXPECT_GE(consul_->Requests("GET /v1/agent/self"), 1);

  auto missing = c.Get("/api/v1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "{\"code\":404,\"message\":\"Method not found\"}\n");
}

// Standard output with no reader: the lines written there are lost, the service runs on.
TEST_F(AppProcessTest, StandardOutputWithoutReaderDoesNotEndTheService) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);  // nobody will ever read
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string errPath = tmp_ + "/stderr";
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> env = ServiceEnv({{"CONSUL_ENABLED", "false"}});
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(RC_RECORD_CONVERTER), nullptr};
  // The child inherits a low soft descriptor limit, which it is to raise.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit low = own;
  low.rlim_cur = std::min<rlim_t>(own.rlim_max, 512);
  ::setrlimit(RLIMIT_NOFILE, &low);
  const int spawned = posix_spawn(&child_.pid, RC_RECORD_CONVERTER, &fa, &attr, argv, envp.data());
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_EQ(spawned, 0);
  child_.group = child_.pid;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);

  // Its version line and the server's notice went to the pipe; it still answers.
  ASSERT_TRUE(WaitForHttp()) << "the service ended: " << Stderr();
  auto c = Http();
  auto health = c.Get("/healthCheck");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 204);
  EXPECT_FALSE(app::testing::WaitFor(child_, 0ms)) << Stderr();

  // Its descriptor limit was raised to the hard limit for the HTTP server's connections.
  std::istringstream limits(Slurp("/proc/" + std::to_string(child_.pid) + "/limits"));
  std::string soft, hard;
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream(line.substr(std::string("Max open files").size())) >> soft >> hard;
    }
  }
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);

  ::kill(child_.pid, SIGTERM);
  EXPECT_EQ(ExitStatus(), 0) << Stderr();
}

TEST_F(AppProcessTest, ConsulUnreachableAtStartIsFatal) {
  StartService({{"CONSUL_AGENT_HTTP_ADDR", "127.0.0.1:" + std::to_string(FreePort())}});
  ASSERT_EQ(ExitStatus(), 1) << Stderr();
  auto records = Records();
  ASSERT_FALSE(records.empty()) << Stderr();
  EXPECT_EQ(records.back()["level"], "fatal") << Stderr();
  EXPECT_NE(records.back().value("msg", ""), "") << Stderr();
  for (const auto& r : records) EXPECT_FALSE(IsRegisteredRecord(r)) << r.dump();
  EXPECT_EQ(consul_->Stats()["registrations"].size(), 0u);
}

TEST_F(AppProcessTest, HttpPortTakenIsFatal) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(httpPort_));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  StartService({{"CONSUL_ENABLED", "false"}});
  int status = ExitStatus();
  ::close(fd);
  ASSERT_EQ(status, 1) << Stderr();
  // Other threads may still log while the fatal record is written: look for it among them.
  std::optional<json> fatal;
  for (const auto& r : Records()) {
    if (r.value("level", "") == "fatal") fatal = r;
  }
  ASSERT_TRUE(fatal) << Stderr();
  EXPECT_NE(fatal->value("msg", ""), "") << Stderr();
}

TEST_F(AppProcessTest, BucketMissingAfterRegistrationExitsWithoutDeregistering) {
  const std::string missing = bucket_ + "-missing";
  StartService({{"S3_BUCKET_NAME", missing}});
  ASSERT_EQ(ExitStatus(), 1) << Stderr();
  const std::string err = Stderr();
  EXPECT_NE(err.find("bucket " + missing + " does not exist"), std::string::npos) << err;
  std::optional<json> registered;
  for (const auto& r : Records()) {
    if (IsRegisteredRecord(r)) registered = r;
  }
  ASSERT_TRUE(registered) << err;
  // The registration stays behind: nothing deregisters it on a failed start.
  EXPECT_EQ(consul_->Deregistrations().size(), 0u);
  EXPECT_TRUE(StandinService(registered->value("node_id", "")).is_object())
      << consul_->Stats().dump();
}

}  // namespace
}  // namespace rc::app
