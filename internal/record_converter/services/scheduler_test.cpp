#include "internal/record_converter/services/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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

using namespace std::chrono_literals;
using testing::MakeTask;

// A task's course as the test sets it; without one, a task is registered as it is and reported
// job_success through its client, as a recording that needs no converting is.
class FakeCourse : public TaskCourse {
 public:
  using Body =
      std::function<bool(const clients::Task&, const clients::VazurezaClient&, const TaskAccount&)>;
  explicit FakeCourse(Body body = nullptr) : body_(std::move(body)) {}

  bool RunTask(const clients::Task& task, const std::shared_ptr<clients::VazurezaClient>& client,
               std::chrono::steady_clock::time_point /*fetched*/,
               const TaskAccount& account) override {
    if (body_) return body_(task, *client, account);
    if (!client
             ->RecordCreate(task.S3SourcePath, task.EventId, task.Id, task.RecordStartAt,
                            task.RecordEndAt, task.FileEncKey, task.FileEncIv)
             .ok()) {
      return false;
    }
    return client->RecordConvertTaskUpdateStatus(task.Id, "", clients::TaskStatus::job_success)
        .ok();
  }
  void TaskNotStarted(const clients::VazurezaClient& client, const clients::Task& task,
                      const errors::Error& err,
                      std::chrono::steady_clock::time_point /*fetched*/) override {
    (void)client.RecordConvertTaskUpdateStatus(task.Id, err.text(), clients::TaskStatus::error);
  }

 private:
  const Body body_;
};

class SchedulerTest : public testing::TaskFixture {
 protected:
  void TearDown() override {
    StopScheduler();
    TaskFixture::TearDown();
  }

  std::shared_ptr<Scheduler> Sched() {
    if (!scheduler_) {
      scheduler_ = std::make_shared<Scheduler>(cfg_, pool_, testing::MakeLogger(sink_), clock_);
    }
    return scheduler_;
  }
  void StartScheduler() {
    auto scheduler = Sched();
    auto course = course_;
    loop_ = std::jthread(
        [scheduler, course](const std::stop_token& stop) { scheduler->Run(stop, course); });
  }
  void StopScheduler() {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
  }

  std::shared_ptr<FakeCourse> course_ = std::make_shared<FakeCourse>();
  std::shared_ptr<Scheduler> scheduler_;
  std::jthread loop_;
};

TEST_F(SchedulerTest, NeverMoreWorkersThanTheLimitAndNoFetchWhileFull) {
  cfg_.RecordConverter.MaxTasksProcessingCount = 2;
  cfg_.RecordConverter.ScanningForNewTasksTimeSec = 1;
  for (int i = 0; i < 5; ++i)
    pool_->vazureza->Enqueue(MakeTask("t" + std::to_string(i), "a/b/r.mp4"));
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, most = 0;
  pool_->vazureza->SetCreateGate([&] {
    std::unique_lock lock(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inside;
  });
  StartScheduler();
  Pass();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside == 2; }));
  }
  EXPECT_EQ(Sched()->TasksInFlight(), 2);
  // Both slots are taken: passes keep going but must not call the records service.
  for (int i = 0; i < 3; ++i) Pass();
  EXPECT_EQ(pool_->vazureza->Fetches(), 2);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(PassUntil([&] { return pool_->vazureza->Updates().size() == 5; }));
  StopScheduler();
  EXPECT_EQ(most, 2);
  EXPECT_EQ(pool_->vazureza->Records().size(), 5u);
  EXPECT_EQ(pool_->vazureza->LastOrg(), "org-1");
  EXPECT_TRUE(pool_->vazureza->LastOnCloud());
}

TEST_F(SchedulerTest, PauseComesFirstAndAnEmptyQueueEndsThePass) {
  cfg_.RecordConverter.ScanningForNewTasksTimeSec = 1;
  cfg_.RecordConverter.MaxTasksProcessingCount = 3;
  StartScheduler();
  ASSERT_TRUE(clock_->AwaitWaitsStarted(1));
  clock_->Advance(999ms);
  EXPECT_EQ(clock_->WaitsStarted(), 1) << "the first pause is not over";
  EXPECT_EQ(pool_->vazureza->Fetches(), 0) << "the first poll comes one pause after start";
  clock_->Advance(1ms);
  ASSERT_TRUE(clock_->AwaitWaitsStarted(2));
  EXPECT_EQ(pool_->vazureza->Fetches(), 1) << "no second fetch in a pass after an empty answer";
  StopScheduler();
  EXPECT_TRUE(sink_->Has("debug", "no tasks found, waiting..."));
  EXPECT_TRUE(sink_->Has("info", "Record converter service waiting for new tasks"));
}

// With SCANNING_WHEN_TASK_ENDS the end of a task that ran a second or more starts the pass that
// fills its slot at once; shorter tasks, and every task without the setting, wait for the pause.
TEST_F(SchedulerTest, ATasksEndBringsTheNextPassForwardOnlyWhenAskedToAndAfterASecond) {
  struct Case {
    bool scan_when_task_ends;
    std::chrono::milliseconds task_runs;
    bool early;
  };
  for (const Case& c :
       {Case{true, 1200ms, true}, Case{false, 1200ms, false}, Case{true, 0ms, false}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.scan_when_task_ends << " " << c.task_runs.count() << " ms");
    cfg_.RecordConverter.ScanningForNewTasksTimeSec = 4;
    cfg_.RecordConverter.MaxTasksProcessingCount = 1;
    cfg_.RecordConverter.ScanningWhenTaskEnds = c.scan_when_task_ends;
    scheduler_.reset();
    NewClock();
    pool_->vazureza = std::make_shared<testing::FakeVazureza>();
    pool_->vazureza->SetClock(clock_);
    pool_->vazureza->Enqueue(MakeTask("first", "a/b/first.mp4"));
    pool_->vazureza->Enqueue(MakeTask("second", "a/b/second.mp4"));
    // A task runs taskRuns on the clock, while the scheduler is in the pause after its pass.
    pool_->vazureza->SetCreateGate([&] {
      ASSERT_TRUE(clock_->AwaitWaitsStarted(2));
      clock_->Advance(c.task_runs);
    });
    StartScheduler();
    Pass();  // fetches the first task
    if (c.early) {
      // Nothing but the task's own time moved the clock: the pause (4 s) is not over.
      ASSERT_TRUE(pool_->vazureza->WaitForUpdates(2));
    } else {
      ASSERT_TRUE(pool_->vazureza->WaitForUpdates(1));
      // The first worker has ended, its end told to the scheduler, once it let the scheduler go.
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      while (scheduler_.use_count() > 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(scheduler_.use_count(), 2);
      clock_->Advance(4s - c.task_runs - 1ms);
      EXPECT_EQ(clock_->WaitsStarted(), 2) << "a pass came before the pause was over";
      EXPECT_EQ(pool_->vazureza->Fetches(), 1) << "a pass came before the pause was over";
      clock_->Advance(1ms);
      ASSERT_TRUE(clock_->AwaitWaitsStarted(3));
      ASSERT_TRUE(pool_->vazureza->WaitForUpdates(2));
    }
    StopScheduler();
    auto times = pool_->vazureza->FetchTimes();
    ASSERT_GE(times.size(), 2u);
    // On the fake clock the second fetch comes exactly when the task ended, or the pause did.
    EXPECT_EQ(times[1] - times[0],
              c.early ? clock::Clock::Duration(c.task_runs) : clock::Clock::Duration(4s));
  }
}

// With MAX_TASKS_PROCESSING_CORES a pass keeps fetching while the estimates of the tasks in flight
// leave room, never more than MAX_TASKS_PROCESSING_COUNT; without it, one task per free slot.
TEST_F(SchedulerTest, ABudgetAdmitsTasksByTheirEstimatedCost) {
  struct Case {
    const char* name;
    int32_t cores;
    int32_t limit;
    std::vector<std::string> kinds;  // the queue, by extension
    int admitted;
  };
  const Case cases[] = {
      // A remux is estimated at a tenth of a core: ten fill a budget of one.
      {"remuxes fill the budget",
       1,
       20,
       {"ts", "ts", "ts", "ts", "ts", "ts", "ts", "ts", "ts", "ts", "ts", "ts"},
       10},
      {"the count stays the bound", 2, 3, {"ts", "ts", "ts", "ts", "ts"}, 3},
      {"a transcode leaves room for one more", 2, 8, {"webm", "webm", "ts"}, 2},
      {"a transcode takes a budget of one core", 1, 8, {"webm", "ts", "ts"}, 1},
      {"the last one admitted may pass it", 2, 8, {"ts", "webm", "ts"}, 2},
      {"one alone may cost more than the budget", 1, 8, {"mkv", "ogg"}, 1},
      {"audio", 2, 8, {"ogg", "ogg", "ogg"}, 2},
      {"no budget: the slots decide", 0, 2, {"webm", "webm", "webm"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.RecordConverter.MaxTasksProcessingCores = c.cores;
    cfg_.RecordConverter.MaxTasksProcessingCount = c.limit;
    cfg_.RecordConverter.ScanningForNewTasksTimeSec = 1;
    scheduler_.reset();
    NewClock();
    pool_->vazureza = std::make_shared<testing::FakeVazureza>();
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      pool_->vazureza->Enqueue(
          MakeTask("t" + std::to_string(i), "a/b/r" + std::to_string(i) + "." + c.kinds[i]));
    }
    // Every task waits in its course, so that nothing changes its estimate, and then fails.
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int inside = 0;
    course_ = std::make_shared<FakeCourse>(
        [&](const clients::Task& task, const clients::VazurezaClient& client, const TaskAccount&) {
          {
            std::unique_lock lock(mu);
            ++inside;
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
          }
          (void)client.RecordConvertTaskUpdateStatus(task.Id, "missing",
                                                     clients::TaskStatus::error);
          return false;
        });
    StartScheduler();
    Pass();
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside == c.admitted; }));
    }
    for (int i = 0; i < 2; ++i) Pass();
    EXPECT_EQ(pool_->vazureza->Fetches(), c.admitted);
    std::vector<std::string> kinds(c.kinds.begin(), c.kinds.begin() + c.admitted);
    MilliCores expected = 0;
    for (const std::string& k : kinds) expected += EstimateByKey("x." + k);
    EXPECT_EQ(scheduler_->ledger().InFlight(), c.cores > 0 ? expected : 0);
    EXPECT_EQ(scheduler_->ledger().budget(), MilliCores{c.cores} * 1000);
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    // Each task fails and frees its share.
    ASSERT_TRUE(PassUntil([&] { return pool_->vazureza->Updates().size() == c.kinds.size(); }));
    StopScheduler();
    EXPECT_EQ(scheduler_->ledger().InFlight(), 0);
  }
}

// By cost, a conversion's end brings the next pass forward: the room its estimate left is taken
// without waiting out the pause.
TEST_F(SchedulerTest, ByCostTheEndOfAConversionBringsThePassForward) {
  cfg_.RecordConverter.MaxTasksProcessingCores = 1;
  cfg_.RecordConverter.MaxTasksProcessingCount = 2;
  cfg_.RecordConverter.ScanningForNewTasksTimeSec = 4;
  pool_->vazureza->SetClock(clock_);
  // The first is a transcode, whose estimate takes the whole budget of one core: nothing else
  // comes in beside it until its conversion ends.
  pool_->vazureza->Enqueue(MakeTask("first", "a/b/first.webm"));
  pool_->vazureza->Enqueue(MakeTask("second", "a/b/second.mp4"));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  course_ = std::make_shared<FakeCourse>([&](const clients::Task& task,
                                             const clients::VazurezaClient& client,
                                             const TaskAccount& account) {
    if (task.Id == "first") {
      EXPECT_EQ(Sched()->ledger().InFlight(), EstimateByKey(task.S3SourcePath));
      account.cost->Update(kUploadCost);
      scheduler_->ConversionEnded();
      released.wait();
    }
    return client.RecordConvertTaskUpdateStatus(task.Id, "", clients::TaskStatus::job_success).ok();
  });
  Sched();
  StartScheduler();
  Pass();  // fetches the first task
  ASSERT_TRUE(pool_->vazureza->WaitForUpdates(1));
  EXPECT_EQ(pool_->vazureza->Updates()[0].task_id, "second");
  release.set_value();
  ASSERT_TRUE(pool_->vazureza->WaitForUpdates(2));
  StopScheduler();
  auto times = pool_->vazureza->FetchTimes();
  ASSERT_GE(times.size(), 2u);
  EXPECT_EQ(times[1], times[0]) << "no pause passed on the clock";
  EXPECT_EQ(scheduler_->ledger().InFlight(), 0);
}

TEST_F(SchedulerTest, AFetchErrorIsLoggedAndEndsThePass) {
  cfg_.RecordConverter.ScanningForNewTasksTimeSec = 1;
  cfg_.RecordConverter.MaxTasksProcessingCount = 3;
  pool_->vazureza->SetFetchError(errors::Error::New("rpc error: code = Unavailable desc = down"));
  StartScheduler();
  Pass();  // returns once the pass has ended: one fetch, and the error ended it
  StopScheduler();
  EXPECT_EQ(pool_->vazureza->Fetches(), 1);
  EXPECT_EQ(sink_->Messages("error"),
            std::vector<std::string>{"Vazureza error: rpc error: code = Unavailable desc = down"});
}

TEST_F(SchedulerTest, ALimitOfZeroNeverFetches) {
  cfg_.RecordConverter.ScanningForNewTasksTimeSec = 1;
  for (int limit : {0, -1}) {
    cfg_.RecordConverter.MaxTasksProcessingCount = limit;
    scheduler_.reset();
    NewClock();
    pool_->vazureza->Enqueue(MakeTask("t", "a/b/r.mp4"));
    StartScheduler();
    for (int i = 0; i < 3; ++i) Pass();
    StopScheduler();
    EXPECT_EQ(pool_->vazureza->Fetches(), 0) << limit;
  }
}

// A worker puts its task on the board for its whole course, and its end releases the task's
// shares and its slot, whatever the course decided.
TEST_F(SchedulerTest, AWorkersEndReleasesTheTasksSharesAndItsSlot) {
  cfg_.RecordConverter.MaxTasksProcessingCores = 1;
  cfg_.RecordConverter.MemoryBudgetMB = 1000;
  for (bool succeeds : {true, false}) {
    for (bool admitted : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "succeeds " << succeeds << ", admitted " << admitted);
      auto scheduler = Sched();
      const clients::Task task = MakeTask("t-" + std::to_string(succeeds), "a/b/r.webm");
      TaskAccount account;
      if (admitted) {
        account.cost = scheduler->ledger().Admit(EstimateByKey(task.S3SourcePath));
        account.memory = scheduler->memory_budget().Admit(kMiB);
      }
      std::vector<TaskProgress> seen;
      FakeCourse course(
          [&](const clients::Task&, const clients::VazurezaClient&, const TaskAccount& held) {
            seen = scheduler->TasksInProgress();
            EXPECT_NE(held.progress, nullptr);
            return succeeds;
          });
      auto counter = std::make_shared<std::atomic<int32_t>>(1);
      EXPECT_EQ(scheduler->RunWorker(course, task, pool_->vazureza, counter,
                                     std::chrono::steady_clock::now(), std::move(account)),
                succeeds);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].id, task.Id);
      EXPECT_EQ(counter->load(), 0);
      EXPECT_TRUE(scheduler->TasksInProgress().empty());
      EXPECT_EQ(scheduler->ledger().InFlight(), 0);
      EXPECT_EQ(scheduler->memory_budget().Wanted(), 0);
    }
  }
}

}  // namespace
}  // namespace rc::services
