// For operators, end to end through the record_converter binary against the S3 server
// (RC_TEST_S3_*), the platform and Consul stand-ins and the real ffmpeg: a real Prometheus
// scraping GET /metrics during a run, and the drain on shutdown.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/child_process_for_test.h"
#include "internal/record_converter/services/media_for_test.h"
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
using app::testing::Which;
using app::testing::WriteFile;
using nlohmann::json;

const char kOrg[] = "org-ops";

// ffmpeg's stand-in first in PATH: notes each start, waits the seconds of ffmpeg.delay, then runs
// the real ffmpeg. ffmpeg gets no environment to speak of, so its settings are files beside bin/.
const char kFfmpegWrapper[] = R"sh(#!/bin/sh
d="${0%/bin/ffmpeg}"
echo started >> "$d/ffmpeg.log"
sleep "$(cat "$d/ffmpeg.delay" 2>/dev/null || echo 0)"
exec "$(cat "$d/ffmpeg.real")" "$@"
)sh";

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const app::testing::TestS3 server = app::testing::TestS3FromEnvironment();
    ASSERT_TRUE(server.complete()) << app::testing::TestS3::kMissing;
    s3Server_ = server;
    realFfmpeg_ = Which("ffmpeg");
    ASSERT_FALSE(realFfmpeg_.empty()) << "ffmpeg is not installed";
    auto client = s3::Client::New(server.ClientOptions());
    ASSERT_TRUE(client.ok()) << client.error().text();
    s3_ = *client;
    bucket_ = "rc-ops-" + text::HexEncode(*crypto::RandBytes(4));
    ASSERT_TRUE(s3_->MakeBucket(bucket_).ok()) << "S3 server at " << server.endpoint << " unusable";

    char tmpl[] = "/tmp/rc-ops-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    workingDir_ = tmp_ + "/records";
    WriteFile(tmp_ + "/bin/ffmpeg", kFfmpegWrapper);
    WriteFile(tmp_ + "/ffmpeg.real", realFfmpeg_);
    fs::permissions(tmp_ + "/bin/ffmpeg", fs::perms(0755));

    auto platform = platform_standin::Standin::Start({});
    ASSERT_TRUE(platform.ok()) << platform.error().text();
    platform_ = std::move(*platform);
    evnt::Event e;
    e.set_id("ev-1");
    e.set_orgid(kOrg);
    platform_->SetEvent(e);
    httpPort_ = FreePort();
  }

  void TearDown() override {
    app::testing::Kill(child_);
    app::testing::KillGroup(child_);
    app::testing::Kill(prometheus_);
    const std::string err = Stderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    if (platform_) platform_->Shutdown();
    if (!HasFailure()) fs::remove_all(tmp_);
  }

  void Put(const std::string& key, const std::string& data) {
    const std::string path = tmp_ + "/upload.tmp";
    WriteFile(path, data);
    auto src = s3::FileSource::Open(path);
    ASSERT_TRUE(src.ok());
    auto put = s3_->PutObject(bucket_, key, **src, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(put.ok()) << put.error().text();
  }

  std::string Sample(const std::string& kind) {
    const std::string path = tmp_ + "/sample" + kind;
    errors::Error err = services::testing::MakeMedia(kind, path);
    EXPECT_TRUE(err.ok()) << err.text();
    return Slurp(path);
  }

  void Enqueue(const std::string& id, const std::string& key) {
    platform_standin::QueuedTask q;
    q.Task.set_id(id);
    q.Task.set_event_id("ev-1");
    q.Task.set_s3_source_path(key);
    q.OrganizationID = kOrg;
    platform_->Enqueue(q);
  }

  void StartService(const std::map<std::string, std::string>& overrides = {}) {
    std::map<std::string, std::string> env = {
        {"MAX_TASKS_PROCESSING_COUNT", "2"},
        {"ORGANIZATION", kOrg},
        {"LARQ_RECORD_CONVERTER_VERSION", "v9.8.7"},
        {"PATH", tmp_ + "/bin:" + Env("PATH")},
    };
    for (const auto& [k, v] : overrides) env[k] = v;
    // The wrapper's delay is not the service's setting.
    WriteFile(tmp_ + "/ffmpeg.delay", env.count("RC_FFMPEG_DELAY") ? env["RC_FFMPEG_DELAY"] : "0");
    env.erase("RC_FFMPEG_DELAY");
    child_ =
        app::testing::Spawn({RC_RECORD_CONVERTER},
                            app::testing::ServiceEnvironment(
                                {platform_->Address(), s3Server_.endpoint, s3Server_.access_key,
                                 s3Server_.secret_key, bucket_, workingDir_, httpPort_},
                                env),
                            tmp_ + "/stdout", tmp_ + "/stderr", /*ownGroup=*/true);
    ASSERT_GT(child_.pid, 0);
  }

  std::string Stderr() { return Slurp(tmp_ + "/stderr"); }

  httplib::Client Http(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2);
    c.set_read_timeout(10);
    return c;
  }

  bool WaitForHttp() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto res = Http(httpPort_).Get("/healthCheck"); res && res->status == 204) return true;
      if (app::testing::WaitFor(child_, 0ms)) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  int FfmpegStarts() {
    std::ifstream in(tmp_ + "/ffmpeg.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  std::map<std::string, vazureza::RecordConvertTaskUpdateStatusRequest> Reports() {
    std::map<std::string, vazureza::RecordConvertTaskUpdateStatusRequest> out;
    for (const auto& u : platform_->StatusUpdates()) out[u.id()] = u;
    return out;
  }

  // Exit status, or -1 when the process did not exit normally within timeout.
  int ExitStatus(std::chrono::seconds timeout) {
    auto status = app::testing::WaitFor(child_, timeout);
    if (!status) return -1;
    child_.pid = -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  app::testing::TestS3 s3Server_;
  std::string realFfmpeg_, bucket_, tmp_, workingDir_;
  std::shared_ptr<s3::Client> s3_;
  std::unique_ptr<platform_standin::Standin> platform_;
  int httpPort_ = 0;
  Child child_;
  Child prometheus_;
};

// The value of one series in the exposition text; nullopt when absent.
std::optional<double> Series(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

TEST_F(OperationsTest, PrometheusScrapesTheServiceDuringARun) {
  const std::string prometheus = Which("prometheus");
  ASSERT_FALSE(prometheus.empty()) << "prometheus is not installed (Debian package prometheus)";
  const std::string promtool = Which("promtool");
  ASSERT_FALSE(promtool.empty());

  Put("ops/ev1/a.ts", Sample(".ts"));
  Put("ops/ev1/b.webm", Sample(".webm"));
  Put("ops/ev2/c.ts", Sample(".ts"));
  Put("ops/ev2/ready.mp4", Sample(".mp4"));
  Put("ops/bad/rec.avi", Sample(".mkv"));
  const std::map<std::string, std::string> tasks = {
      {"a", "ops/ev1/a.ts"},          {"b", "ops/ev1/b.webm"},    {"c", "ops/ev2/c.ts"},
      {"ready", "ops/ev2/ready.mp4"}, {"avi", "ops/bad/rec.avi"}, {"missing", "ops/bad/none.ts"}};
  for (const auto& [id, key] : tasks) Enqueue(id, key);

  // Prometheus on loopback, scraping the service every second from its own start.
  const int promPort = FreePort();
  WriteFile(tmp_ + "/prometheus.yml",
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "scrape_configs:\n  - job_name: record_converter\n    static_configs:\n"
            "      - targets: ['127.0.0.1:" +
                std::to_string(httpPort_) + "']\n");
  std::vector<std::string> env = {"PATH=" + Env("PATH")};
  prometheus_ = app::testing::Spawn({prometheus, "--config.file=" + tmp_ + "/prometheus.yml",
                                     "--storage.tsdb.path=" + tmp_ + "/tsdb",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                                    env, tmp_ + "/prometheus.out", tmp_ + "/prometheus.err");
  ASSERT_GT(prometheus_.pid, 0);

  StartService({{"SCANNING_FOR_NEW_TASKS_TIME_SEC", "1"}, {"RC_FFMPEG_DELAY", "0"}});
  ASSERT_TRUE(WaitForHttp()) << Stderr();
  ASSERT_TRUE(WaitUntil([&] { return platform_->StatusUpdates().size() >= tasks.size(); }, 180s))
      << Stderr();
  auto reports = Reports();
  size_t succeeded = 0;
  for (const auto& [id, r] : reports) succeeded += r.status() == vazureza::job_success;
  ASSERT_EQ(succeeded, 4u);

  // The exposition itself: its content type, promtool's check, the counts of this run.
  auto c = Http(httpPort_);
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string text = res->body;
  WriteFile(tmp_ + "/metrics.prom", text);
  auto [checked, checkOut] = app::testing::RunCommand(
      {"/bin/sh", "-c", promtool + " check metrics < " + tmp_ + "/metrics.prom 2>&1"},
      tmp_ + "/promtool");
  EXPECT_EQ(checked, 0) << checkOut;
  const std::map<std::string, double> expected = {
      {"record_converter_build_info{version=\"v9.8.7\"}", 1},
      {"record_converter_tasks_in_flight", 0},
      {"record_converter_tasks_total{outcome=\"job_success\"}", 4},
      {"record_converter_tasks_total{outcome=\"error\"}", 2},
      {"record_converter_task_duration_seconds_count{kind=\"ts\"}",
       3},  // two converted, one missing
      {"record_converter_task_duration_seconds_count{kind=\"webm\"}", 1},
      {"record_converter_task_duration_seconds_count{kind=\"mp4\"}", 1},
      {"record_converter_task_duration_seconds_count{kind=\"other\"}", 1},
      {"record_converter_ffmpeg_runs_total{result=\"ok\"}", 3},
      {"record_converter_ffmpeg_runs_total{result=\"failed\"}", 0},
      {"record_converter_stage_duration_seconds_count{stage=\"convert\"}", 3},
      {"record_converter_stage_duration_seconds_count{stage=\"upload\"}", 3},
      {"record_converter_upload_attempts_total", 3},
      {"record_converter_grpc_calls_total{method=\"RecordCreate\",code=\"OK\"}", 4},
      {"record_converter_grpc_calls_total{method=\"RecordConvertTaskUpdateStatus\",code=\"OK\"}",
       6},
  };
  for (const auto& [series, want] : expected) EXPECT_EQ(Series(text, series), want) << series;
  EXPECT_GT(*Series(text, "record_converter_s3_bytes_total{direction=\"download\"}"), 0);
  EXPECT_GT(*Series(text, "record_converter_s3_bytes_total{direction=\"upload\"}"), 0);
  EXPECT_GE(*Series(text, "process_open_fds"), 3);
  // The purge loop of the cleaner runs every CLEANING_TIME_SEC (60 s here): not yet.
  EXPECT_EQ(Series(text, "record_converter_cleaner_purges_total{result=\"ok\"}"), 0);

  // Other methods: like every other route.
  auto post = c.Post("/metrics", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "OPTIONS, GET");
  auto options = c.Options("/metrics");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->get_header_value("Allow"), "OPTIONS, GET");

  // What Prometheus scraped: the successes counted by the service, through its query API.
  auto prom = Http(promPort);
  std::string lastAnswer;
  const bool seen = WaitUntil(
      [&] {
        auto q = prom.Get(
            "/api/v1/query",
            httplib::Params{{"query", "record_converter_tasks_total{outcome=\"job_success\"}"}},
            httplib::Headers{});
        if (!q || q->status != 200) return false;
        lastAnswer = q->body;
        json j = json::parse(q->body, nullptr, false);
        if (!j.is_object() || j["status"] != "success") return false;
        const json& result = j["data"]["result"];
        if (result.size() != 1) return false;
        return result[0]["value"][1] == std::to_string(succeeded) &&
               result[0]["metric"]["job"] == "record_converter";
      },
      60s);
  EXPECT_TRUE(seen) << lastAnswer << "\n" << Slurp(tmp_ + "/prometheus.err");

  ::kill(child_.pid, SIGTERM);
  EXPECT_EQ(ExitStatus(30s), 0) << Stderr();
}

// A task in flight at SIGTERM finishes and reports; nothing is fetched after the signal; the
// Consul entry is gone before the task ends; readiness fails meanwhile while liveness answers.
TEST_F(OperationsTest, DrainLetsTheTaskInFlightFinish) {
  auto consul = standin::StandinProcess::Start();
  ASSERT_TRUE(consul.ok()) << consul.error().text();
  Put("ops/ev3/slow.webm", Sample(".webm"));
  Put("ops/ev3/late.ts", Sample(".ts"));
  Enqueue("slow", "ops/ev3/slow.webm");
  StartService({{"SCANNING_FOR_NEW_TASKS_TIME_SEC", "1"},
                {"RC_FFMPEG_DELAY", "4"},
                {"SHUTDOWN_DRAIN_TIMEOUT_SEC", "120"},
                {"CONSUL_ENABLED", "true"},
                {"CONSUL_AGENT_HTTP_ADDR", (*consul)->address()},
                {"CONSUL_SERVICE_CHECK_ENDPOINT", "/ping"}});
  ASSERT_TRUE(WaitForHttp()) << Stderr();
  ASSERT_TRUE(WaitUntil([&] { return FfmpegStarts() == 1; }, 60s)) << Stderr();
  auto registered = [&] { return (*consul)->Stats()["services"].size() == 1; };
  ASSERT_TRUE(registered()) << (*consul)->Stats().dump();
  auto c = Http(httpPort_);
  auto ready = c.Get("/api/v1/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;

  const size_t fetches = platform_->FetchRequests().size();
  ::kill(child_.pid, SIGTERM);
  Enqueue("late", "ops/ev3/late.ts");  // waiting while the instance drains: not for it

  // Out of Consul while the task is still running.
  ASSERT_TRUE(WaitUntil([&] { return !registered(); }, 10s)) << Stderr();
  EXPECT_TRUE(platform_->StatusUpdates().empty()) << "the Consul entry went only after the task";
  ready = c.Get("/api/v1/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(json::parse(ready->body),
            json::parse(R"({"status":"FAIL","health":{"errors":["shutting down"]}})"));
  auto live = c.Get("/api/v1/health");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_TRUE(platform_->StatusUpdates().empty()) << "the task ended before the checks above";

  EXPECT_EQ(ExitStatus(120s), 0) << Stderr();
  auto reports = Reports();
  ASSERT_EQ(reports.count("slow"), 1u) << Stderr();
  EXPECT_EQ(reports["slow"].status(), vazureza::job_success) << reports["slow"].error();
  EXPECT_EQ(reports.count("late"), 0u);
  EXPECT_EQ(platform_->FetchRequests().size(), fetches) << "fetched after the signal";
  EXPECT_EQ((*consul)->Deregistrations().size(), 1u);
  EXPECT_FALSE(fs::exists(workingDir_));
  const std::string err = Stderr();
  EXPECT_NE(err.find("shutdown drain begins: 1 tasks in flight, waiting up to 120 s"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("shutdown drain complete: no tasks in flight"), std::string::npos) << err;
}

// The drain ends early on a second signal, on its timeout, and does not happen on SIGABRT; the
// specified shutdown follows in every case (the task left in progress, the directory removed).
TEST_F(OperationsTest, DrainEndsEarlyOrNotAtAll) {
  struct Case {
    const char* what;
    int first;
    int second;  // 0: none
    const char* timeout;
    const char* logged;  // nullptr: no drain at all
  } cases[] = {
      {"second signal", SIGTERM, SIGTERM, "300",
       "shutdown drain cut short by a signal: 1 tasks in flight are left"},
      {"SIGINT then SIGABRT", SIGINT, SIGABRT, "300",
       "shutdown drain cut short by a signal: 1 tasks in flight are left"},
      {"timeout", SIGINT, 0, "2", "shutdown drain timed out: 1 tasks in flight are left"},
      {"SIGABRT does not drain", SIGABRT, 0, "300", nullptr},
  };
  Put("ops/ev4/slow.webm", Sample(".webm"));
  int started = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Enqueue(std::string("slow-") + k.what, "ops/ev4/slow.webm");
    StartService({{"RC_FFMPEG_DELAY", "120"},
                  {"SHUTDOWN_DRAIN_TIMEOUT_SEC", k.timeout},
                  {"SCANNING_FOR_NEW_TASKS_TIME_SEC", "1"}});
    ++started;
    ASSERT_TRUE(WaitUntil([&] { return FfmpegStarts() == started; }, 60s)) << Stderr();
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(child_.pid, k.first);
    if (k.second != 0) {
      ASSERT_TRUE(WaitUntil(
          [&] { return Stderr().find("shutdown drain begins") != std::string::npos; }, 10s));
      ::kill(child_.pid, k.second);
    }
    EXPECT_EQ(ExitStatus(60s), 0) << Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s);
    const std::string err = Stderr();
    if (k.logged) {
      EXPECT_NE(err.find(k.logged), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("shutdown drain"), std::string::npos) << err;
    }
    EXPECT_TRUE(platform_->StatusUpdates().empty()) << "the unfinished task is left in progress";
    EXPECT_FALSE(fs::exists(workingDir_));
    app::testing::KillGroup(child_);  // the abandoned ffmpeg stand-in's sleep
  }
}

TEST(DrainSettingTest, RefusedAtStartUp) {
  const std::pair<const char*, const char*> cases[] = {
      {"-3", "config error: config error: SHUTDOWN_DRAIN_TIMEOUT_SEC must not be negative: -3\n"},
      {"ten",
       "config error: config error: env: parse error on field \"ShutdownDrainTimeoutSec\" of type "
       "\"int\": strconv.ParseInt: parsing \"ten\": invalid syntax\n"},
  };
  char tmpl[] = "/tmp/rc-ops-cfg-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  for (const auto& [value, line] : cases) {
    SCOPED_TRACE(value);
    auto env = app::testing::ServiceEnvironment(
        {"127.0.0.1:1", "127.0.0.1:1", "a", "s", "b", tmp + "/w", 1},
        {{"SHUTDOWN_DRAIN_TIMEOUT_SEC", value}});
    Child c = app::testing::Spawn({RC_RECORD_CONVERTER}, env, tmp + "/out", tmp + "/err");
    ASSERT_GT(c.pid, 0);
    auto status = app::testing::WaitFor(c, 30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    const std::string err = Slurp(tmp + "/err");
    EXPECT_TRUE(err.ends_with(" " + std::string(line))) << err;
  }
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace rc::app
