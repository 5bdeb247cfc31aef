// Test helper of the service's tests (scheduler, task pipeline, the service): sample recordings,
// tasks, files, the records service's key chain, and a fixture with the fakes of
// fakes_for_test.h, a fake clock and a temporary working directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "internal/record_converter/grpc/clients/task.h"
#include "internal/record_converter/metrics/metrics.h"
#include "internal/record_converter/services/fakes_for_test.h"
#include "internal/record_converter/services/media_for_test.h"
#include "platform/libs/clock/fake_clock.h"
#include "tools/pkg/crypto/aes/encrypter.h"
#include "tools/pkg/crypto/bytes.h"

namespace rc::services::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// One sample per kind, made once for the whole test binary.
inline const std::string& Sample(const std::string& kind) {
  static std::mutex mu;
  static std::map<std::string, std::string> samples;
  std::lock_guard lock(mu);
  auto it = samples.find(kind);
  if (it != samples.end()) return it->second;
  std::string path =
      std::filesystem::temp_directory_path() / ("rc-sample-" + std::to_string(::getpid()) + kind);
  errors::Error err = MakeMedia(kind, path);
  EXPECT_TRUE(err.ok()) << err.text();
  std::string data = ReadFile(path);
  std::filesystem::remove(path);
  return samples[kind] = data;
}

inline clients::Task MakeTask(std::string id, std::string key) {
  clients::Task t;
  t.Id = std::move(id);
  t.EventId = "event-1";
  t.S3SourcePath = std::move(key);
  t.RecordStartAt =
      clients::TimePoint(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(5);
  t.RecordEndAt = clients::TimePoint(std::chrono::seconds(1700000600));
  return t;
}

inline crypto::Keychain RandomKeychain(size_t keyLen = 32) {
  auto k = crypto::NewRandomKeychain(keyLen, 16);
  return *k;
}

// data under AES-OFB with k (its own inverse).
inline std::string Ofb(const crypto::Keychain& k, const std::string& data) {
  auto ofb = aes::NewEncrypter("ofb", k);
  return *crypto::EncryptBytes(*ofb, data);
}

// The count of record_converter_grpc_call_retries_total{method}, process-wide.
inline int64_t Retries(const std::string& method) {
  std::string text = metrics::Expose();
  std::string series = "record_converter_grpc_call_retries_total{method=\"" + method + "\"} ";
  size_t at = text.find(series);
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + series.size()));
}

// A temporary directory with WORKING_DIR inside, the settings of two slots, no pause and
// encrypted recordings taken, and the fakes.
class TaskFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rc-service-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    cfg_.RecordConverter.WorkingDir = tmp_ + "/records";
    cfg_.RecordConverter.MaxTasksProcessingCount = 2;
    cfg_.RecordConverter.ScanningForNewTasksTimeSec = 0;
    cfg_.RecordConverter.SupportEncryptedRecords = true;
    cfg_.S3.SaveAttempts = 3;
    cfg_.Organization = "org-1";
    cfg_.IsOnCloud = true;
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  // A fresh fake clock for what is made next.
  void NewClock() {
    clock_ = std::make_shared<clock::FakeClock>();
    pauses_ = 0;
  }
  // Ends the scheduler's current pause once it has begun, and returns when the pass after it has
  // ended (the next pause has begun). The scheduler waits on the clock only in its pauses.
  void Pass() {
    ASSERT_TRUE(clock_->AwaitWaitsStarted(pauses_ + 1));
    ++pauses_;
    clock_->Advance(std::chrono::seconds(cfg_.RecordConverter.ScanningForNewTasksTimeSec));
    ASSERT_TRUE(clock_->AwaitWaitsStarted(pauses_ + 1));
  }
  // Passes until cond holds, for at most 60 s of real time (the workers run in real time).
  bool PassUntil(const std::function<bool()>& cond) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      Pass();
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return true;
  }

  std::string WD() const { return cfg_.RecordConverter.WorkingDir; }
  std::string LastError() const {
    auto updates = pool_->vazureza->Updates();
    return updates.empty() ? "<no update>" : updates.back().error_text;
  }
  // Sets up the master key chain and returns the task's key texts for a record keychain.
  std::pair<std::string, std::string> SealRecordKey(const crypto::Keychain& recordKey) {
    pool_->events->SetOrg("event-1", "org-1");
    pool_->kms->SetKey("org-1", master_);
    auto cbc = aes::NewEncrypter("cbc", master_);
    auto sealed = crypto::EncryptKeychain(*cbc, recordKey);
    return {sealed->KeyHexString(), sealed->InitVectorHexString()};
  }

  std::string tmp_;
  config::Config cfg_;
  std::shared_ptr<FakePool> pool_ = std::make_shared<FakePool>();
  std::shared_ptr<FakeRepository> repo_ = std::make_shared<FakeRepository>();
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>();
  int64_t pauses_ = 0;  // the scheduler's pauses that Pass ended
  crypto::Keychain master_ = RandomKeychain();
};

}  // namespace rc::services::testing
