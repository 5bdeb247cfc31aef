#include "internal/record_converter/services/cleaner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/config.h"
#include "internal/record_converter/services/fakes_for_test.h"
#include "platform/libs/clock/fake_clock.h"

namespace rc::services {
namespace {

using namespace std::chrono_literals;
using services::testing::CapturingSink;
using services::testing::FakePool;

class CleanerTest : public ::testing::Test {
 protected:
  // Starts the cleaner with a period of one second on the fake clock.
  std::unique_ptr<CleanerService> Start() {
    cfg_.RecordConverter.CleaningTimeSec = 1;
    return NewCleanerService(cfg_, pool_, testing::MakeLogger(sink_), clock_);
  }
  // Lets n periods pass, each once the cleaner waits for it: n purges.
  void Periods(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock_->AwaitWaitsStarted(i + 1));
      clock_->Advance(1s);
      ASSERT_TRUE(pool_->vazureza->WaitForPurges(i + 1));
    }
  }

  config::Config cfg_;
  std::shared_ptr<FakePool> pool_ = std::make_shared<FakePool>();
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>();
};

TEST_F(CleanerTest, PurgesEveryPeriodAndLogsTheCountAtDebug) {
  pool_->vazureza->SetPurge(-3);
  {
    auto cleaner = Start();
    Periods(3);
  }  // destroying the cleaner stops its loop
  EXPECT_EQ(clock_->Waiters(), 0u);
  clock_->Advance(1h);
  EXPECT_EQ(pool_->vazureza->Purges(), 3);
  EXPECT_EQ(sink_->Count("debug", "Cleaning convert tasks..."), 3);
  EXPECT_EQ(sink_->Count("debug", "Were cleaned -3 expired convert tasks"), 3);
  EXPECT_TRUE(sink_->Messages("info").empty());
  EXPECT_TRUE(sink_->Messages("error").empty());
}

TEST_F(CleanerTest, AFailedPurgeIsLoggedAndTheLoopGoesOn) {
  pool_->vazureza->SetPurge(0, errors::Error::New("rpc error: code = DeadlineExceeded desc = x"));
  auto cleaner = Start();
  Periods(3);
  cleaner.reset();
  EXPECT_EQ(sink_->Count("error", "rpc error: code = DeadlineExceeded desc = x"), 3);
  EXPECT_EQ(sink_->Count("debug", "Were cleaned 0 expired convert tasks"), 0);
}

TEST_F(CleanerTest, TheFirstPurgeComesOnePeriodAfterTheStartAndTheNextAPeriodAfterIt) {
  auto cleaner = Start();
  ASSERT_TRUE(clock_->AwaitWaitsStarted(1));
  clock_->Advance(999ms);
  // Still within the first period: the cleaner is in the same wait, and has purged nothing.
  EXPECT_EQ(clock_->WaitsStarted(), 1);
  EXPECT_EQ(pool_->vazureza->Purges(), 0);
  clock_->Advance(1ms);
  ASSERT_TRUE(pool_->vazureza->WaitForPurges(1));
  // The next period counts from the end of the purge: the loop waits once more before it.
  ASSERT_TRUE(clock_->AwaitWaitsStarted(2));
  EXPECT_EQ(pool_->vazureza->Purges(), 1);
  EXPECT_EQ(sink_->Count("debug", "Were cleaned 0 expired convert tasks"), 1);
  clock_->Advance(1s);
  ASSERT_TRUE(pool_->vazureza->WaitForPurges(2));
}

TEST_F(CleanerTest, CleanIsOneRequest) {
  cfg_.RecordConverter.CleaningTimeSec = 3600;
  auto cleaner = NewCleanerService(cfg_, pool_, testing::MakeLogger(sink_));
  pool_->vazureza->SetPurge(7);
  EXPECT_TRUE(cleaner->clean().ok());
  EXPECT_EQ(pool_->vazureza->Purges(), 1);
  EXPECT_TRUE(sink_->Has("debug", "Were cleaned 7 expired convert tasks"));
  pool_->vazureza->SetPurge(0, errors::Error::New("boom"));
  EXPECT_EQ(cleaner->clean().text(), "boom");
}

}  // namespace
}  // namespace rc::services
