#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/libs/logger/logger.h"
#include "tools/pkg/healthCheck/consul_health_check.h"
#include "tools/pkg/healthCheck/expiring_cache.h"
#include "tools/pkg/healthCheck/extended_health_check.h"
#include "tools/pkg/healthCheck/log_capture_for_test.h"
#include "tools/pkg/healthCheck/s3_health_check.h"

namespace rc::healthcheck {
namespace {

using namespace std::chrono_literals;

using testutil::Logs;

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<std::chrono::steady_clock::duration::rep> ticks{0};
  Clock AsClock() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
    };
  }
  void Advance(std::chrono::steady_clock::duration d) { ticks += d.count(); }
};

TEST(ExpiringCache, KeyExpiresAtItsOwnTime) {
  FakeClock clock;
  ExpiringCache cache(clock.AsClock());
  EXPECT_FALSE(cache.Has("s3"));
  cache.Set("s3", 10s);
  clock.Advance(10s - 1ns);
  EXPECT_TRUE(cache.Has("s3"));
  EXPECT_FALSE(cache.Has("consul"));
  clock.Advance(1ns);
  EXPECT_FALSE(cache.Has("s3"));
  cache.Set("s3", 10s);  // a new success starts a new period
  EXPECT_TRUE(cache.Has("s3"));
}

// Both components behave the same around their cache: a success is trusted for 10 seconds, a
// failure never is, and without a client nothing is asked.
struct ComponentCase {
  std::string name;
  std::function<std::shared_ptr<MonitoredService>(std::function<bool()> remote,
                                                  logger::SugaredLogger, Clock)>
      make;
};

class ComponentCacheTest : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(ComponentCacheTest, SuccessIsTrustedForTenSecondsFailureNever) {
  Logs logs;
  FakeClock clock;
  std::atomic<int> calls{0};
  std::atomic<bool> healthy{true};
  auto component = GetParam().make(
      [&] {
        ++calls;
        return healthy.load();
      },
      logs.log, clock.AsClock());

  EXPECT_TRUE(component->Check().ok());
  EXPECT_EQ(calls, 1);
  clock.Advance(9s);
  EXPECT_TRUE(component->Check().ok());
  EXPECT_EQ(calls, 1) << "asked again within 10 seconds";
  clock.Advance(1s);
  healthy = false;
  EXPECT_FALSE(component->Check().ok()) << "a stale success must not hide a failure";
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(component->Check().ok());
  EXPECT_EQ(calls, 3) << "a failure is not cached";
  healthy = true;
  EXPECT_TRUE(component->Check().ok());
  EXPECT_TRUE(component->Check().ok());
  EXPECT_EQ(calls, 4);
}

TEST_P(ComponentCacheTest, WithoutClientReturnsNotInitializedAndLogsNothing) {
  Logs logs;
  auto component = GetParam().make(nullptr, logs.log, {});
  errors::Error err = component->Check();
  EXPECT_TRUE(err == ErrComponentNotInitialized);
  EXPECT_EQ(err.text(), "component not initialized");
  EXPECT_TRUE(logs.sink->Records().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Components, ComponentCacheTest,
    ::testing::Values(
        ComponentCase{"Consul",
                      [](const std::function<bool()>& remote, const logger::SugaredLogger& log,
                         const Clock& clock) -> std::shared_ptr<MonitoredService> {
                        AgentSelfFunc self;
                        if (remote) {
                          self = [remote]() -> errors::Error {
                            return remote() ? errors::Error() : errors::Error::New("down");
                          };
                        }
                        return NewConsulHealthCheckService(self, HCStatus::kWarn, log, clock);
                      }},
        ComponentCase{"S3",
                      [](const std::function<bool()>& remote, const logger::SugaredLogger& log,
                         const Clock& clock) -> std::shared_ptr<MonitoredService> {
                        return NewS3HealthCheckService(ReachabilityProbeFunc(remote),
                                                       HCStatus::kFail, log, clock);
                      }}),
    [](const auto& info) { return info.param.name; });

TEST(ConsulHealthCheck, FailureWrapsCauseAndLogsItUnderItsName) {
  Logs logs;
  errors::Error cause =
      errors::Error::New("Get \"http://127.0.0.1:1/v1/agent/self\": Couldn't connect to server");
  auto component = NewConsulHealthCheckService([&] { return cause; }, HCStatus::kWarn, logs.log);
  EXPECT_EQ(component->Name(), "Consul");
  EXPECT_EQ(component->ErrorStatus(), HCStatus::kWarn);

  errors::Error err = component->Check();
  EXPECT_EQ(err.text(), "consul health check failed: " + cause.text());
  EXPECT_TRUE(errors::Is(err, cause));

  auto records = logs.sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["logger"], "ConsulHealthCheck");
  EXPECT_EQ(records[0]["msg"], cause.text());
}

TEST(S3HealthCheck, UnreachableIsANewErrorLoggedUnderHealthCheck) {
  Logs logs;
  auto component = NewS3HealthCheckService([] { return false; }, HCStatus::kFail, logs.log);
  EXPECT_EQ(component->Name(), "S3");
  EXPECT_EQ(component->ErrorStatus(), HCStatus::kFail);
  errors::Error err = component->Check();
  EXPECT_EQ(err.text(), "s3 connection failed");
  EXPECT_TRUE(err.cause().ok());

  auto records = logs.sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["logger"], "HealthCheck");
  EXPECT_EQ(records[0]["msg"], "s3 connection failed");
}

TEST(S3HealthCheck, ProbeThatThrowsCountsAsUnreachable) {
  Logs logs;
  auto component = NewS3HealthCheckService(
      []() -> bool { throw std::runtime_error("probe broke"); }, HCStatus::kFail, logs.log);
  EXPECT_EQ(component->Check().text(), "s3 connection failed");
}

// A component whose answer the test sets.
class FakeComponent : public MonitoredService {
 public:
  FakeComponent(std::string name, HCStatus on_error, errors::Error result)
      : name_(std::move(name)), on_error_(on_error), result_(std::move(result)) {}
  errors::Error Check() override { return result_; }
  HCStatus ErrorStatus() const override { return on_error_; }
  ComponentName Name() const override { return name_; }

 private:
  std::string name_;
  HCStatus on_error_;
  errors::Error result_;
};

std::shared_ptr<MonitoredService> Fake(std::string name, HCStatus on_error, errors::Error result) {
  return std::make_shared<FakeComponent>(std::move(name), on_error, std::move(result));
}

TEST(ExtendedHealthCheck, StatusWordsCodesAndBody) {
  const errors::Error down = errors::Error::New("down");
  struct Case {
    std::string what;
    std::vector<std::shared_ptr<MonitoredService>> components;
    int code;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"all healthy",
       {Fake("Consul", HCStatus::kWarn, {}), Fake("S3", HCStatus::kFail, {})},
       200,
       R"({"status":"OK","health":{"Consul":true,"S3":true,"errors":[]}})"},
      {"warn component fails",
       {Fake("Consul", HCStatus::kWarn, down), Fake("S3", HCStatus::kFail, {})},
       200,
       R"({"status":"WARN","health":{"Consul":false,"S3":true,"errors":["Consul: down"]}})"},
      {"fail component fails",
       {Fake("Consul", HCStatus::kWarn, {}), Fake("S3", HCStatus::kFail, down)},
       504,
       R"({"status":"FAIL","health":{"Consul":true,"S3":false,"errors":["S3: down"]}})"},
      {"not initialized leaves no trace, also wrapped",
       {Fake("Consul", HCStatus::kWarn, errors::Wrap(ErrComponentNotInitialized, "ctx")),
        Fake("S3", HCStatus::kFail, {})},
       200,
       R"({"status":"OK","health":{"S3":true,"errors":[]}})"},
      {"a text equal to not-initialized is still an error",
       {Fake("S3", HCStatus::kFail, errors::Error::New("component not initialized"))},
       504,
       R"({"status":"FAIL","health":{"S3":false,"errors":["S3: component not initialized"]}})"},
      {"no components", {}, 200, R"({"status":"OK","health":{"errors":[]}})"},
      {"keys in byte order, not insertion order",
       {Fake("b", HCStatus::kWarn, {}), Fake("a", HCStatus::kWarn, {}),
        Fake("Z", HCStatus::kWarn, {})},
       200,
       R"({"status":"OK","health":{"Z":true,"a":true,"b":true,"errors":[]}})"},
  };
  for (const auto& tc : cases) {
    Logs logs;
    ExtendedHealthCheckService agg(logs.log, tc.components);
    HCResponse r = agg.Evaluate();
    EXPECT_EQ(r.HTTPCode(), tc.code) << tc.what;
    EXPECT_EQ(r.ToJSON().dump(), tc.body) << tc.what;
  }
}

TEST(ExtendedHealthCheck, WarnNeverReplacesFailWhateverTheOrder) {
  const errors::Error down = errors::Error::New("down");
  for (int i = 0; i < 20; ++i) {
    Logs logs;
    ExtendedHealthCheckService agg(
        logs.log, {Fake("A", HCStatus::kFail, down), Fake("B", HCStatus::kWarn, down),
                   Fake("C", HCStatus::kWarn, down)});
    HCResponse r = agg.Evaluate();
    EXPECT_EQ(StatusText(r.Status), "FAIL");
    EXPECT_EQ(r.HTTPCode(), 504);
    EXPECT_EQ(r.Health["errors"].size(), 3u);
  }
}

TEST(ExtendedHealthCheck, NoComponentsIsLoggedAtWarn) {
  Logs logs;
  auto agg = NewExtendedHealthCheckService(logs.log, {});
  auto records = logs.sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["msg"], "No components provided to ExtendedHealthCheckService");
  EXPECT_EQ(agg->Evaluate().HTTPCode(), 200);
}

}  // namespace
}  // namespace rc::healthcheck
