// Helpers shared by the tests of this package: a logger that keeps its records, a plain-log
// collector and polling.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/libs/logger/logger.h"
#include "tools/pkg/consul/consul.h"

namespace rc::consul::testutil {

// Holds log records as the raw strings the logger writes. The mutex lets background threads log
// while a test reads, and readers get copies.
class CaptureSink : public logger::Sink {
 public:
  errors::Error Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.emplace_back(record);
    return {};
  }
  // Parsed records, optionally only those of one level.
  std::vector<nlohmann::json> Records(const std::string& level = "") const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& r : records_) {
      auto j = nlohmann::json::parse(r, nullptr, false);
      // Parsing runs with exceptions off, so a record that is not JSON is skipped and cannot end
      // the test.
      if (j.is_discarded()) continue;
      if (level.empty() || j.value("level", "") == level) out.push_back(j);
    }
    return out;
  }
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    // Records() takes the lock itself. Locking mu_ here as well would deadlock, since std::mutex
    // is not recursive.
    for (const auto& j : Records(level)) out.push_back(j.value("msg", ""));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

// Records() depends on the JSON encoding set here, and the debug level keeps the cache-refresh
// lines that tests look for.
inline logger::SugaredLogger NewTestLogger(std::shared_ptr<CaptureSink> sink) {
  logger::Config cfg;
  cfg.NodeID = "node-under-test";
  cfg.ServiceName = "record_converter";
  cfg.Level = "debug";
  cfg.Encoding = "json";
  cfg.DisableStacktrace = true;
  auto l = logger::NewLogger(cfg, std::move(sink));
  EXPECT_TRUE(l.ok()) << l.error().text();
  return logger::SugaredLogger(l->BaseLogger());
}

class PlainLines {
 public:
  // The returned function points back at this object, so the collector must outlive each Consul
  // record that holds it.
  PlainLog Sink() {
    return [this](std::string_view m) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(m);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls every 50 ms. The last check after the deadline catches a condition met during the final
// sleep, and gives a zero limit one try.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

}  // namespace rc::consul::testutil
