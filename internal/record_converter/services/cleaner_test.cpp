#include "internal/record_converter/services/cleaner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/config.h"
#include "internal/record_converter/services/test_fakes.h"

namespace services {
namespace {

using namespace std::chrono_literals;
using services::testing::CapturingSink;
using services::testing::FakePool;

class CleanerTest : public ::testing::Test {
 protected:
  config::Config cfg_;
  std::shared_ptr<FakePool> pool_ = std::make_shared<FakePool>();
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
};

TEST_F(CleanerTest, PurgesEveryPeriodAndLogsTheCountAtDebug) {
  cfg_.RecordConverter.CleaningTimeSec = 0;
  pool_->vazureza->SetPurge(-3);
  {
    auto cleaner = NewCleanerService(cfg_, pool_, testing::MakeLogger(sink_));
    ASSERT_TRUE(pool_->vazureza->WaitForPurges(3));
  }  // destroying the cleaner stops its loop
  int purges = pool_->vazureza->Purges();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool_->vazureza->Purges(), purges);
  EXPECT_GE(sink_->Count("debug", "Cleaning convert tasks..."), 3);
  EXPECT_GE(sink_->Count("debug", "Were cleaned -3 expired convert tasks"), 3);
  EXPECT_TRUE(sink_->Messages("info").empty());
  EXPECT_TRUE(sink_->Messages("error").empty());
}

TEST_F(CleanerTest, AFailedPurgeIsLoggedAndTheLoopGoesOn) {
  cfg_.RecordConverter.CleaningTimeSec = 0;
  pool_->vazureza->SetPurge(0, errors::Error::New("rpc error: code = DeadlineExceeded desc = x"));
  auto cleaner = NewCleanerService(cfg_, pool_, testing::MakeLogger(sink_));
  ASSERT_TRUE(pool_->vazureza->WaitForPurges(3));
  cleaner.reset();
  EXPECT_GE(sink_->Count("error", "rpc error: code = DeadlineExceeded desc = x"), 2);
  EXPECT_EQ(sink_->Count("debug", "Were cleaned 0 expired convert tasks"), 0);
}

TEST_F(CleanerTest, TheFirstPurgeComesOnePeriodAfterTheStart) {
  cfg_.RecordConverter.CleaningTimeSec = 1;
  auto cleaner = NewCleanerService(cfg_, pool_, testing::MakeLogger(sink_));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pool_->vazureza->Purges(), 0);
  ASSERT_TRUE(pool_->vazureza->WaitForPurges(1, 3s));
  // The line is written after the purge call returns: give the loop a moment to write it.
  for (int i = 0; i < 300 && !sink_->Has("debug", "Were cleaned 0 expired convert tasks"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sink_->Count("debug", "Were cleaned 0 expired convert tasks"), 1);
}

TEST_F(CleanerTest, CleanIsOneRequest) {
  cfg_.RecordConverter.CleaningTimeSec = 3600;
  auto cleaner = NewCleanerService(cfg_, pool_, testing::MakeLogger(sink_));
  pool_->vazureza->SetPurge(7);
  EXPECT_FALSE(cleaner->clean());
  EXPECT_EQ(pool_->vazureza->Purges(), 1);
  EXPECT_TRUE(sink_->Has("debug", "Were cleaned 7 expired convert tasks"));
  pool_->vazureza->SetPurge(0, errors::Error::New("boom"));
  EXPECT_EQ(cleaner->clean().text(), "boom");
}

}  // namespace
}  // namespace services
