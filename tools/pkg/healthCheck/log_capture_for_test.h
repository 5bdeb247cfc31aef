// Test helper: a logger whose JSON records are kept for inspection.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "platform/libs/logger/logger.h"

namespace rc::healthcheck::testutil {

// Parses each record on arrival and keeps it under mu_, because checks may log from several
// threads.
class CaptureSink : public logger::Sink {
 public:
  errors::Error Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu_);
    // With exceptions off, a record that is not valid JSON is kept as a discarded value instead of
    // throwing into the logger.
    records_.push_back(nlohmann::json::parse(record, nullptr, false));
    return {};
  }
  // Copies under the lock, so the caller can read while later records are still arriving.
  std::vector<nlohmann::json> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> records_;
};

struct Logs {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  // Must follow sink: members are initialized in declaration order and Make reads it.
  logger::SugaredLogger log = Make(sink);

  static logger::SugaredLogger Make(const std::shared_ptr<CaptureSink>& sink) {
    logger::Config cfg;
    cfg.Encoding = "json";
    cfg.Level = "debug";
    auto built = logger::NewLogger(cfg, sink, sink);
    EXPECT_TRUE(built.ok()) << built.error().text();
    return logger::SugaredLogger(built->BaseLogger());
  }
};

}  // namespace rc::healthcheck::testutil
