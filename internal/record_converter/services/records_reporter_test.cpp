/*
 * Checks when a RecordsReporter repeats a call, how long it pauses and when it gives up. The tests
 * run on a fake clock, so the pauses take no real time. Where a report is expected to pause, it
 * runs on a second thread while the test thread waits for the pause to start and then advances the
 * clock or requests the stop. Calls, warnings and started waits are then compared with exact
 * counts.
 */
#include "internal/record_converter/services/records_reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/record_converter/services/fakes_for_test.h"
#include "internal/record_converter/services/task_fixture_for_test.h"
#include "platform/libs/clock/fake_clock.h"

namespace rc::services {
namespace {

using namespace std::chrono_literals;
using testing::FakeVazureza;

// Reporters made within one test share the sink, the clock and the stop source, so a requested
// stop holds for all of them. GoogleTest builds a new fixture for each test, which starts these
// afresh.
class RecordsReporterTest : public ::testing::Test {
 protected:
  RecordsReporter Reporter(std::chrono::seconds timeout) {
    return RecordsReporter(timeout, testing::MakeLogger(sink_), abandoned_.get_token(), clock_);
  }
  // The pauses announced in the warnings, in ms.
  std::vector<std::string> Warnings() const { return sink_->Messages("warn"); }

  std::shared_ptr<testing::CapturingSink> sink_ = std::make_shared<testing::CapturingSink>();
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>();
  std::stop_source abandoned_;
};

TEST_F(RecordsReporterTest, ACallThatReachedTheServiceIsMadeOnce) {
  const errors::Error refused = errors::Error::New("rpc error: code = Internal desc = db");
  // Success and a refusal by the service take the same path: neither is ErrNotReached, so both
  // come back after one call with their text unchanged.
  for (const errors::Error& outcome : {errors::Error(), refused}) {
    SCOPED_TRACE(outcome.text());
    int calls = 0;
    errors::Error err = Reporter(60s).Report("RecordCreate", [&] {
      ++calls;
      return outcome;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(err.text(), outcome.text());
    EXPECT_EQ(clock_->WaitsStarted(), 0);
  }
  EXPECT_TRUE(Warnings().empty());
}

// Pauses of 0.5 s doubling up to 8 s; the last one is cut to what is left of the timeout, and a
// call at the timeout is the last.
TEST_F(RecordsReporterTest, PausesDoubleUpToEightSecondsWithinTheTimeout) {
  // Only the difference is checked at the end, so repeats counted earlier in the same process do
  // not matter.
  const int64_t before = testing::Retries("RecordConvertTaskUpdateStatus");
  int calls = 0;
  RecordsReporter reporter = Reporter(20s);
  auto reported = std::async(std::launch::async, [&] {
    return reporter.Report("RecordConvertTaskUpdateStatus", [&] {
      ++calls;
      return FakeVazureza::Unreached();
    });
  });
  // The first five pauses add up to 15.5 s, which leaves 4.5 s of the 20 s for the sixth instead
  // of another 8 s.
  const std::chrono::milliseconds pauses[] = {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 4500ms};
  for (size_t i = 0; i < std::size(pauses); ++i) {
    // The clock may move only once the reporter is in its pause. Advancing earlier would bring the
    // deadline closer before the pause is computed and so change its length.
    ASSERT_TRUE(clock_->AwaitWaitsStarted(static_cast<int64_t>(i) + 1));
    clock_->Advance(pauses[i]);
  }
  ASSERT_EQ(reported.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reported.get().text(), FakeVazureza::Unreached().text());
  // One call at the start and one after each of the six pauses; the seventh is made at 20 s, finds
  // the deadline reached and is not repeated. The plain counter can be read here because get() has
  // waited for the other thread's result.
  EXPECT_EQ(calls, 7);
  std::vector<std::string> want;
  for (auto p : pauses) {
    want.push_back(
        "RecordConvertTaskUpdateStatus did not reach the records service, repeating it "
        "in " +
        std::to_string(p.count()) + " ms: " + FakeVazureza::Unreached().text());
  }
  EXPECT_EQ(Warnings(), want);
  EXPECT_EQ(testing::Retries("RecordConvertTaskUpdateStatus") - before, 6);
}

TEST_F(RecordsReporterTest, NoRepeatWithoutATimeoutOrOnceTheTasksAreAbandoned) {
  int calls = 0;
  auto unreached = [&] {
    ++calls;
    return FakeVazureza::Unreached();
  };
  // With no timeout the deadline equals the start, so the first failure is returned without a
  // pause.
  EXPECT_FALSE(Reporter(0s).Report("RecordCreate", unreached).ok());
  EXPECT_EQ(calls, 1);

  // The shutdown ends a pause at once.
  RecordsReporter reporter = Reporter(60s);
  auto reported =
      std::async(std::launch::async, [&] { return reporter.Report("RecordCreate", unreached); });
  ASSERT_TRUE(clock_->AwaitWaitsStarted(1));
  // The clock is never advanced in this test, so only the stop request can end the pause.
  abandoned_.request_stop();
  ASSERT_EQ(reported.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reported.get().text(), FakeVazureza::Unreached().text());
  // One call came from the reporter without a timeout and one from this report; the interrupted
  // pause was followed by none.
  EXPECT_EQ(calls, 2);

  // And no call after it is repeated.
  EXPECT_FALSE(reporter.Report("RecordCreate", unreached).ok());
  EXPECT_EQ(calls, 3);
  // The last report saw the stop before it would have paused, so the single wait is still the one
  // that was interrupted.
  EXPECT_EQ(clock_->WaitsStarted(), 1);
}

TEST_F(RecordsReporterTest, TheReportsCarryTheTasksFields) {
  FakeVazureza vazureza;
  clients::Task task = testing::MakeTask("t1", "org/ev/rec.ts");
  RecordsReporter reporter = Reporter(60s);
  // The path differs from the task's source on purpose: the record must carry the .mp4 passed
  // here, not the task's .ts.
  ASSERT_TRUE(reporter.CreateRecord(vazureza, task, "org/ev/rec.mp4", "aabb", "ccdd").ok());
  ASSERT_TRUE(reporter.UpdateStatus(vazureza, "t1", "broken", clients::TaskStatus::error).ok());
  auto records = vazureza.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].s3_file_path, "org/ev/rec.mp4");
  EXPECT_EQ(records[0].event_id, "event-1");
  EXPECT_EQ(records[0].convert_task_id, "t1");
  EXPECT_EQ(records[0].start_at, task.RecordStartAt);
  EXPECT_EQ(records[0].end_at, task.RecordEndAt);
  EXPECT_EQ(records[0].file_enc_key, "aabb");
  EXPECT_EQ(records[0].file_enc_iv, "ccdd");
  auto updates = vazureza.Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].task_id, "t1");
  EXPECT_EQ(updates[0].error_text, "broken");
  EXPECT_EQ(updates[0].status, clients::TaskStatus::error);
}

}  // namespace
}  // namespace rc::services
