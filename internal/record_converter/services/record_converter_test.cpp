#include "internal/record_converter/services/record_converter.h"
#include "internal/record_converter/services/record_converter_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "internal/record_converter/services/fakes_for_test.h"
#include "internal/record_converter/services/memory_estimate.h"
#include "internal/record_converter/services/task_fixture_for_test.h"

namespace rc::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using services::testing::MakeTask;
using services::testing::Sample;
using services::testing::WriteFile;

// The service as the application makes it, its loop started through Start and ended through
// StopFetching; its parts have tests of their own (scheduler_test.cpp, task_pipeline_test.cpp).
class ServiceTest : public testing::TaskFixture {
 protected:
  void TearDown() override {
    StopScheduler();
    TaskFixture::TearDown();
  }

  std::shared_ptr<recordConverterService> Service() {
    if (!service_) {
      service_ = std::make_shared<recordConverterService>(cfg_, pool_, repo_,
                                                          testing::MakeLogger(sink_), clock_);
    }
    return service_;
  }
  void StartScheduler() {
    auto svc = Service();
    scheduler_ = std::thread([svc] { EXPECT_TRUE(svc->Start().ok()); });
  }
  void StopScheduler() {
    if (scheduler_.joinable()) {
      service_->StopFetching();
      scheduler_.join();
    }
  }
  // Runs one task worker to its end.
  void Work(const clients::Task& task) {
    auto counter = std::make_shared<std::atomic<int32_t>>(1);
    Service()->RunTaskWorker(task, pool_->vazureza, counter);
    EXPECT_EQ(counter->load(), 0);
  }

  std::shared_ptr<recordConverterService> service_;
  std::thread scheduler_;
};

TEST_F(ServiceTest, Mp4RecordingsAreRegisteredUnchanged) {
  cfg_.RecordConverter.SupportEncryptedRecords = false;  // looked at only when converting
  auto plain = MakeTask("t1", "org/ev/rec.mp4");
  auto sealed = MakeTask("t2", "org/ev/rec2.mp4.enc");
  sealed.FileEncKey = "aabb";
  sealed.FileEncIv = "ccdd";
  sealed.RecordEndAt = clients::TimePoint{};  // absent: the epoch
  pool_->vazureza->Enqueue(plain);
  pool_->vazureza->Enqueue(sealed);
  StartScheduler();
  ASSERT_TRUE(pool_->vazureza->WaitForUpdates(2));
  StopScheduler();

  auto records = pool_->vazureza->Records();
  ASSERT_EQ(records.size(), 2u);
  std::sort(records.begin(), records.end(),
            [](auto& a, auto& b) { return a.convert_task_id < b.convert_task_id; });
  EXPECT_EQ(records[0].s3_file_path, "org/ev/rec.mp4");
  EXPECT_EQ(records[0].event_id, "event-1");
  EXPECT_EQ(records[0].start_at, plain.RecordStartAt);
  EXPECT_EQ(records[0].end_at, plain.RecordEndAt);
  EXPECT_EQ(records[0].file_enc_key, "");
  EXPECT_EQ(records[1].s3_file_path, "org/ev/rec2.mp4.enc");
  EXPECT_EQ(records[1].file_enc_key, "aabb");
  EXPECT_EQ(records[1].file_enc_iv, "ccdd");
  EXPECT_EQ(records[1].end_at, clients::TimePoint{});
  for (const auto& u : pool_->vazureza->Updates()) {
    EXPECT_EQ(u.status, clients::TaskStatus::job_success);
    EXPECT_EQ(u.error_text, "");
  }
  EXPECT_TRUE(repo_->Gets().empty()) << "nothing is downloaded";
  EXPECT_EQ(pool_->vazureza->LastOrg(), "org-1");
  EXPECT_TRUE(pool_->vazureza->LastOnCloud());
  EXPECT_TRUE(sink_->Has("info", "doesn't need convert task org/ev/rec.mp4"));
  EXPECT_TRUE(sink_->Has("info", "Record converter service waiting for new tasks"));
}

// By cost, a conversion's end, and the end of a task that succeeded however short it was, start
// the next pass without waiting out the pause; the conversion's estimate falls to its upload's.
TEST_F(ServiceTest, ByCostTheEndOfAConversionBringsTheNextPassForward) {
  cfg_.RecordConverter.MaxTasksProcessingCores = 1;
  cfg_.RecordConverter.MaxTasksProcessingCount = 2;
  cfg_.RecordConverter.ScanningForNewTasksTimeSec = 4;
  pool_->vazureza->SetClock(clock_);
  repo_->Put("a/b/first.webm", Sample(".webm"));
  pool_->vazureza->Enqueue(MakeTask("first", "a/b/first.webm"));
  pool_->vazureza->Enqueue(MakeTask("second", "a/b/second.mp4"));
  pool_->vazureza->Enqueue(MakeTask("third", "a/b/third.mp4"));
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  pool_->vazureza->SetCreateGate([&] {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  });
  StartScheduler();
  Pass();  // fetches the transcode, whose estimate is above the whole budget
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return inside == 2; }));
    // The transcode has only its registration left and the first MP4 came in beside it, in the
    // second slot; the third task waits for a slot.
    EXPECT_EQ(service_->CostInFlight(), kUploadCost + kRegisteredCost);
    EXPECT_EQ(pool_->vazureza->Fetches(), 2);
    open = true;
  }
  cv.notify_all();
  // No pause of 4 s passed on the clock: the conversion's end and the first registration's
  // success brought the passes that fetched the others.
  ASSERT_TRUE(pool_->vazureza->WaitForUpdates(3));
  StopScheduler();
  auto times = pool_->vazureza->FetchTimes();
  ASSERT_GE(times.size(), 3u);
  EXPECT_EQ(times[1], times[0]);
  EXPECT_EQ(times[2], times[0]);
  for (const auto& u : pool_->vazureza->Updates()) EXPECT_EQ(u.error_text, "") << u.task_id;
  EXPECT_EQ(service_->CostInFlight(), 0);
}

TEST_F(ServiceTest, FailuresAreReportedAndFreeTheirSlot) {
  cfg_.RecordConverter.MaxTasksProcessingCount = 1;
  pool_->vazureza->Enqueue(MakeTask("bad", "org/ev/rec.WEBM"));
  pool_->vazureza->Enqueue(MakeTask("missing", "org/ev/none.ts"));
  pool_->vazureza->Enqueue(MakeTask("fine", "org/ev/ok.mp4"));
  repo_->Put("org/ev/rec.WEBM", "whatever");
  StartScheduler();
  ASSERT_TRUE(pool_->vazureza->WaitForUpdates(3));
  StopScheduler();
  auto updates = pool_->vazureza->Updates();
  EXPECT_EQ(updates[0].task_id, "bad");
  EXPECT_EQ(updates[0].status, clients::TaskStatus::error);
  EXPECT_EQ(updates[0].error_text, "unknown file type");
  EXPECT_EQ(updates[1].error_text,
            "S3 error: NoSuchKey: The specified key does not exist.: file not found");
  EXPECT_EQ(updates[2].status, clients::TaskStatus::job_success);
  EXPECT_TRUE(sink_->Has("error", "unknown file type"));
  EXPECT_EQ(pool_->vazureza->Records().size(), 1u);
}

// A downloaded task whose estimate does not fit beside what runs waits, on the board as waiting
// for memory, and converts once the room is there; its shares are gone when it ends.
TEST_F(ServiceTest, ADownloadedTaskWaitsForRoomInTheMemoryBudget) {
  cfg_.RecordConverter.MemoryBudgetMB = 1500;
  MemoryBudget& budget = Service()->memory_budget();
  std::stop_source never;
  auto running = budget.Admit(1450 * kMiB);
  ASSERT_EQ(running->Acquire(never.get_token()), 1450 * kMiB);

  repo_->Put("A/B/talk.ogg", Sample(".ogg"));
  const clients::Task task = MakeTask("t-wait", "A/B/talk.ogg");
  TaskAccount account;
  account.memory = budget.Admit(MemoryByKey(task.S3SourcePath, 2));
  auto counter = std::make_shared<std::atomic<int32_t>>(1);
  auto worker = std::async(std::launch::async, [&] {
    return Service()->RunTaskWorker(task, pool_->vazureza, counter,
                                    std::chrono::steady_clock::now(), std::move(account));
  });
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  std::vector<TaskProgress> board;
  for (;;) {
    board = Service()->TasksInProgress();
    if (board.size() == 1 && board[0].stage == TaskStage::kWaitingForMemory) break;
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the task never waited for memory";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(board[0].id, "t-wait");
  EXPECT_EQ(Service()->MemoryInFlight(), 1450 * kMiB);
  EXPECT_EQ(Service()->MemoryWanted(), 1450 * kMiB + kLightConversionMemory);
  ASSERT_EQ(worker.wait_for(200ms), std::future_status::timeout);

  running.reset();
  ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(worker.get()) << LastError();
  EXPECT_EQ(counter->load(), 0);
  EXPECT_TRUE(Service()->TasksInProgress().empty());
  EXPECT_EQ(Service()->MemoryWanted(), 0);
  EXPECT_EQ(Service()->MemoryInFlight(), 0);
}

TEST_F(ServiceTest, UnreachedReportsStopAtTheirTimeAndAtTheShutdown) {
  // Past REPORT_RETRY_TIMEOUT_SEC the record's failure is the task's outcome.
  cfg_.RecordConverter.ReportRetryTimeoutSec = 3;
  pool_->vazureza->FailUnreached(/*creates=*/1000, /*updates=*/0);
  std::thread worker([&] { Work(MakeTask("late", "org/ev/rec.mp4")); });
  ASSERT_TRUE(clock_->AwaitWaitsStarted(1));
  clock_->Advance(3s);
  worker.join();
  EXPECT_EQ(pool_->vazureza->CreateCalls(), 2);
  ASSERT_EQ(pool_->vazureza->Updates().size(), 1u);
  EXPECT_EQ(pool_->vazureza->Updates()[0].status, clients::TaskStatus::error);
  EXPECT_EQ(LastError(), testing::FakeVazureza::Unreached().text());

  // The shutdown ends the pauses at once, and the abandoned task is not reported.
  cfg_.RecordConverter.ReportRetryTimeoutSec = 60;
  service_ = nullptr;
  NewClock();
  std::thread abandoned([&] { Work(MakeTask("abandoned", "org/ev/rec.mp4")); });
  ASSERT_TRUE(clock_->AwaitWaitsStarted(1));
  ASSERT_TRUE(Service()->DeleteAllRecordsDir().ok());
  abandoned.join();
  EXPECT_EQ(pool_->vazureza->CreateCalls(), 3);
  EXPECT_EQ(pool_->vazureza->Updates().size(), 1u);

  // 0: a call that reached no server is not repeated.
  cfg_.RecordConverter.ReportRetryTimeoutSec = 0;
  service_ = nullptr;
  NewClock();
  Work(MakeTask("never", "org/ev/rec.mp4"));
  EXPECT_EQ(pool_->vazureza->CreateCalls(), 4);
  EXPECT_EQ(pool_->vazureza->Updates().size(), 2u);
}

TEST_F(ServiceTest, DeleteAllRecordsDir) {
  EXPECT_TRUE(Service()->DeleteAllRecordsDir().ok()) << "a missing directory is no error";
  WriteFile(WD() + "/A/B/x.ts", "x");
  service_ = nullptr;
  EXPECT_TRUE(Service()->DeleteAllRecordsDir().ok());
  EXPECT_FALSE(fs::exists(WD()));
}

TEST_F(ServiceTest, AfterTheShutdownRemovedTheFilesFailuresAreLoggedButNotReported) {
  ASSERT_TRUE(Service()->DeleteAllRecordsDir().ok());
  Work(MakeTask("abandoned", "org/ev/none.ts"));
  EXPECT_TRUE(pool_->vazureza->Updates().empty()) << LastError();
  EXPECT_TRUE(sink_->Has("error", "working directory is being removed")) << "still logged";
}

TEST_F(ServiceTest, UseHandsTheServiceToTheWrapper) {
  std::shared_ptr<RecordConverterService> seen;
  auto result = Service()->Use([&](std::shared_ptr<RecordConverterService> s) {
    seen = s;
    return s;
  });
  // The wrapper gets the same object and no copy, and what it returns is handed back unchanged.
  EXPECT_EQ(seen.get(), Service().get());
  EXPECT_EQ(result.get(), Service().get());
}

}  // namespace
}  // namespace rc::services
