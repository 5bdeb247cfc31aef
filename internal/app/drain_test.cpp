#include "internal/app/drain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <string>

#include "internal/record_converter/metrics/metrics.h"
#include "internal/record_converter/services/fakes_for_test.h"
#include "platform/libs/clock/fake_clock.h"

namespace rc::app {
namespace {

using namespace std::chrono_literals;

sigset_t NoSignals() {
  sigset_t set;
  sigemptyset(&set);
  return set;
}

// The drain's time-out is counted on its clock: with a fake one, it ends exactly when the test
// moves the time past it, and the tasks finishing first end it earlier.
TEST(DrainTest, EndsAtTheTimeoutOnItsClockOrWhenTheTasksFinish) {
  auto clock = std::make_shared<clock::FakeClock>();
  const sigset_t signals = NoSignals();
  std::atomic<bool> finished{false};
  std::atomic<int> asked{0};
  auto drain = std::async(std::launch::async, [&] {
    return WaitForDrain(
        signals, 30s, [&] { return ++asked, finished.load(); }, clock);
  });
  // It keeps asking while the time stands still short of the timeout.
  while (asked.load() < 3) ASSERT_EQ(drain.wait_for(10ms), std::future_status::timeout);
  clock->Advance(29s);
  const int before = asked.load();
  while (asked.load() < before + 2) ASSERT_EQ(drain.wait_for(10ms), std::future_status::timeout);
  clock->Advance(1s);
  ASSERT_EQ(drain.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(drain.get(), DrainEnd::kTimedOut);

  finished = true;
  EXPECT_EQ(WaitForDrain(
                signals, 30s, [&] { return finished.load(); }, clock),
            DrainEnd::kFinished);
}

double AbandonedCount(const std::string& stage) {
  const std::string series = "record_converter_tasks_abandoned_total{stage=\"" + stage + "\"} ";
  std::istringstream in(metrics::Expose());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(series, 0) == 0) return std::stod(line.substr(series.size()));
  }
  ADD_FAILURE() << series << "not exposed";
  return -1;
}

// Each task the drain leaves behind is named at Error with its stage and counted by it; nothing
// is written when none is left.
TEST(DrainTest, AbandonedTasksAreLoggedAndCountedByStage) {
  auto sink = std::make_shared<services::testing::CapturingSink>();
  const logger::SugaredLogger log = services::testing::MakeLogger(sink);
  const auto now = std::chrono::steady_clock::now();
  const double convertBefore = AbandonedCount("convert");
  const double waitingBefore = AbandonedCount("waiting_for_memory");

  ReportAbandonedTasks(log, {}, now);
  EXPECT_TRUE(sink->Records().empty());

  ReportAbandonedTasks(log,
                       {{"t1", "org/ev/a.webm", services::TaskStage::kConvert, now - 61500ms},
                        {"t2", "org/ev/b.webm", services::TaskStage::kWaitingForMemory, now - 2s},
                        {"t3", "org/ev/c.ts", services::TaskStage::kConvert, now}},
                       now);
  const auto records = sink->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].value("level", ""), "error");
  EXPECT_EQ(records[0].value("msg", ""),
            "task t1 abandoned at shutdown in stage convert, 61500 ms after its fetch; the "
            "records service's expiry hands it out again");
  EXPECT_EQ(records[0].value("task_id", ""), "t1");
  EXPECT_EQ(records[0].value("stage", ""), "convert");
  EXPECT_EQ(records[0].value("s3_path", ""), "org/ev/a.webm");
  EXPECT_EQ(records[1].value("stage", ""), "waiting_for_memory");
  EXPECT_EQ(records[1].value("task_id", ""), "t2");
  EXPECT_EQ(records[2].value("s3_path", ""), "org/ev/c.ts");
  EXPECT_EQ(AbandonedCount("convert"), convertBefore + 2);
  EXPECT_EQ(AbandonedCount("waiting_for_memory"), waitingBefore + 1);
}

}  // namespace
}  // namespace rc::app
