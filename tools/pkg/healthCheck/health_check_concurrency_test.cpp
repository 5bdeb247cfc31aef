#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tools/pkg/healthCheck/consul_health_check.h"
#include "tools/pkg/healthCheck/extended_health_check.h"
#include "tools/pkg/healthCheck/log_capture_for_test.h"
#include "tools/pkg/healthCheck/s3_health_check.h"

namespace rc::healthcheck {
namespace {

using namespace std::chrono_literals;
using testutil::Logs;

// A check that waits until every check of the request has started: it can only pass when the
// checks run at the same time.
class RendezvousComponent : public MonitoredService {
 public:
  RendezvousComponent(std::string name, std::atomic<int>& started, int total)
      : name_(std::move(name)), started_(started), total_(total) {}
  errors::Error Check() override {
    ++started_;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (started_.load() < total_) {
      if (std::chrono::steady_clock::now() > give_up) return errors::Error::New("ran alone");
      std::this_thread::sleep_for(1ms);
    }
    return {};
  }
  HCStatus ErrorStatus() const override { return HCStatus::kFail; }
  ComponentName Name() const override { return name_; }

 private:
  std::string name_;
  std::atomic<int>& started_;
  int total_;
};

TEST(ExtendedHealthCheckConcurrency, ChecksOfOneRequestRunInParallel) {
  Logs logs;
  std::atomic<int> started{0};
  ExtendedHealthCheckService agg(logs.log,
                                 {std::make_shared<RendezvousComponent>("Consul", started, 2),
                                  std::make_shared<RendezvousComponent>("S3", started, 2)});
  HCResponse r = agg.Evaluate();
  EXPECT_EQ(r.ToJSON().dump(), R"({"status":"OK","health":{"Consul":true,"S3":true,"errors":[]}})");
}

TEST(ExtendedHealthCheckConcurrency, ConcurrentRequestsShareTheCachesSafely) {
  Logs logs;
  std::atomic<int> consul_calls{0};
  std::atomic<int> s3_calls{0};
  auto consul = NewConsulHealthCheckService(
      [&]() -> errors::Error {
        ++consul_calls;
        return {};
      },
      HCStatus::kWarn, logs.log);
  auto s3 = NewS3HealthCheckService(
      [&] {
        ++s3_calls;
        return true;
      },
      HCStatus::kFail, logs.log);
  ExtendedHealthCheckService agg(logs.log, {consul, s3});

  std::vector<std::thread> threads;
  threads.reserve(8);
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) ok += agg.Evaluate().Status == HCStatus::kOK;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 160);
  // Requests that found the cache empty at the same moment may all ask; later ones may not.
  EXPECT_GE(consul_calls, 1);
  EXPECT_LE(consul_calls, 8);
  EXPECT_GE(s3_calls, 1);
  EXPECT_LE(s3_calls, 8);
}

}  // namespace
}  // namespace rc::healthcheck
