#include "internal/record_converter/services/record_converter.h"
#include "internal/record_converter/services/processing.h"
#include "internal/record_converter/services/record_converter_impl.h"
#include "internal/record_converter/services/record_keys.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "internal/record_converter/metrics/metrics.h"
#include "internal/record_converter/recording/recording_kind.h"
#include "internal/record_converter/services/fakes_for_test.h"
#include "internal/record_converter/services/media_for_test.h"
#include "internal/record_converter/services/memory_estimate.h"
#include "internal/record_converter/services/paths.h"
#include "platform/libs/clock/fake_clock.h"
#include "platform/libs/process/run.h"
#include "tools/pkg/crypto/aes/encrypter.h"
#include "tools/pkg/crypto/bytes.h"

namespace services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using services::testing::CapturingSink;
using services::testing::FakePool;
using services::testing::FakeRepository;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// One sample per kind, made once for the whole test binary.
const std::string& Sample(const std::string& kind) {
  static std::mutex mu;
  static std::map<std::string, std::string> samples;
  std::lock_guard lock(mu);
  auto it = samples.find(kind);
  if (it != samples.end()) return it->second;
  std::string path = fs::temp_directory_path() / ("rc-sample-" + std::to_string(::getpid()) + kind);
  errors::Error err = testing::MakeMedia(kind, path);
  EXPECT_TRUE(err.ok()) << err.text();
  std::string data = ReadFile(path);
  fs::remove(path);
  return samples[kind] = data;
}

clients::Task MakeTask(std::string id, std::string key) {
  clients::Task t;
  t.Id = std::move(id);
  t.EventId = "event-1";
  t.S3SourcePath = std::move(key);
  t.RecordStartAt =
      clients::TimePoint(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(5);
  t.RecordEndAt = clients::TimePoint(std::chrono::seconds(1700000600));
  return t;
}

crypto::Keychain RandomKeychain(size_t keyLen = 32) {
  auto k = crypto::NewRandomKeychain(keyLen, 16);
  return *k;
}

class ServiceTest : public ::testing::Test {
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
  void TearDown() override {
    StopScheduler();
    fs::remove_all(tmp_);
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
    scheduler_ = std::jthread([svc](const std::stop_token& stop) { svc->Run(stop); });
  }
  void StopScheduler() {
    if (scheduler_.joinable()) {
      scheduler_.request_stop();
      scheduler_.join();
    }
  }
  // A fresh fake clock for the next service (Service() takes it when it makes one).
  void NewClock() {
    clock_ = std::make_shared<clocks::FakeClock>();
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
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      Pass();
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return true;
  }
  // Runs one task worker to its end.
  void Work(const clients::Task& task) {
    auto counter = std::make_shared<std::atomic<int32_t>>(1);
    Service()->runTaskWorker(task, pool_->vazureza, counter);
    EXPECT_EQ(counter->load(), 0);
  }
  std::string WD() const { return cfg_.RecordConverter.WorkingDir; }
  std::string LastError() const {
    auto updates = pool_->vazureza->Updates();
    return updates.empty() ? "<no update>" : updates.back().errorText;
  }
  // Sets up the master key chain and returns the task's key texts for a record keychain.
  std::pair<std::string, std::string> SealRecordKey(const crypto::Keychain& recordKey) {
    pool_->events->SetOrg("event-1", "org-1");
    pool_->kms->SetKey("org-1", master_);
    auto cbc = aes::NewEncrypter("cbc", master_);
    auto sealed = crypto::EncryptKeychain(*cbc, recordKey);
    return {sealed->KeyHexString(), sealed->InitVectorHexString()};
  }
  static std::string Ofb(const crypto::Keychain& k, const std::string& data) {
    auto ofb = aes::NewEncrypter("ofb", k);
    return *crypto::EncryptBytes(*ofb, data);
  }

  std::string tmp_;
  config::Config cfg_;
  std::shared_ptr<FakePool> pool_ = std::make_shared<FakePool>();
  std::shared_ptr<FakeRepository> repo_ = std::make_shared<FakeRepository>();
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  std::shared_ptr<clocks::FakeClock> clock_ = std::make_shared<clocks::FakeClock>();
  int64_t pauses_ = 0;  // the scheduler's pauses that Pass ended
  std::shared_ptr<recordConverterService> service_;
  std::jthread scheduler_;
  crypto::Keychain master_ = RandomKeychain();
};

// ---- isNeedConvert ----

TEST(IsNeedConvertTest, OnlyMp4WithAtMostOneFurtherExtensionSkipsConversion) {
  struct Case {
    std::string key;
    bool want;
  } cases[] = {
      {"org/ev/rec.mp4", false},
      {"org/ev/rec.mp4.enc", false},
      {"rec.mp4", false},
      {"org/ev/rec.MP4", true},
      {"org/ev/rec.webm", true},
      {"org/ev/rec", true},
      {"org/v.mp4/rec", true},
      {"org/ev/rec.mp4.enc.x", true},
      {"org/ev/rec.ts.enc", true},
      {".mp4", false},
      {"", true},
  };
  for (const auto& c : cases) {
    clients::Task t;
    t.S3SourcePath = c.key;
    EXPECT_EQ(isNeedConvert(t), c.want) << c.key;
  }
}

// ---- scheduler ----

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
            [](auto& a, auto& b) { return a.convertTaskId < b.convertTaskId; });
  EXPECT_EQ(records[0].s3FilePath, "org/ev/rec.mp4");
  EXPECT_EQ(records[0].eventId, "event-1");
  EXPECT_EQ(records[0].startAt, plain.RecordStartAt);
  EXPECT_EQ(records[0].endAt, plain.RecordEndAt);
  EXPECT_EQ(records[0].fileEncKey, "");
  EXPECT_EQ(records[1].s3FilePath, "org/ev/rec2.mp4.enc");
  EXPECT_EQ(records[1].fileEncKey, "aabb");
  EXPECT_EQ(records[1].fileEncIv, "ccdd");
  EXPECT_EQ(records[1].endAt, clients::TimePoint{});
  for (const auto& u : pool_->vazureza->Updates()) {
    EXPECT_EQ(u.status, clients::TaskStatus::job_success);
    EXPECT_EQ(u.errorText, "");
  }
  EXPECT_TRUE(repo_->Gets().empty()) << "nothing is downloaded";
  EXPECT_EQ(pool_->vazureza->LastOrg(), "org-1");
  EXPECT_TRUE(pool_->vazureza->LastOnCloud());
  EXPECT_TRUE(sink_->Has("info", "doesn't need convert task org/ev/rec.mp4"));
  EXPECT_TRUE(sink_->Has("info", "Record converter service waiting for new tasks"));
}

TEST_F(ServiceTest, NeverMoreWorkersThanTheLimitAndNoFetchWhileFull) {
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
}

TEST_F(ServiceTest, PauseComesFirstAndAnEmptyQueueEndsThePass) {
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
}

// With SCANNING_WHEN_TASK_ENDS the end of a task that ran a second or more starts the pass that
// fills its slot at once; shorter tasks, and every task without the setting, wait for the pause.
TEST_F(ServiceTest, ATasksEndBringsTheNextPassForwardOnlyWhenAskedToAndAfterASecond) {
  struct Case {
    bool scanWhenTaskEnds;
    std::chrono::milliseconds taskRuns;
    bool early;
  };
  for (const Case& c :
       {Case{true, 1200ms, true}, Case{false, 1200ms, false}, Case{true, 0ms, false}}) {
    SCOPED_TRACE(::testing::Message() << c.scanWhenTaskEnds << " " << c.taskRuns.count() << " ms");
    cfg_.RecordConverter.ScanningForNewTasksTimeSec = 4;
    cfg_.RecordConverter.MaxTasksProcessingCount = 1;
    cfg_.RecordConverter.ScanningWhenTaskEnds = c.scanWhenTaskEnds;
    service_.reset();
    NewClock();
    pool_->vazureza = std::make_shared<testing::FakeVazureza>();
    pool_->vazureza->SetClock(clock_);
    pool_->vazureza->Enqueue(MakeTask("first", "a/b/first.mp4"));
    pool_->vazureza->Enqueue(MakeTask("second", "a/b/second.mp4"));
    // A task runs taskRuns on the clock, while the scheduler is in the pause after its pass.
    pool_->vazureza->SetCreateGate([&] {
      ASSERT_TRUE(clock_->AwaitWaitsStarted(2));
      clock_->Advance(c.taskRuns);
    });
    StartScheduler();
    Pass();  // fetches the first task
    if (c.early) {
      // Nothing but the task's own time moved the clock: the pause (4 s) is not over.
      ASSERT_TRUE(pool_->vazureza->WaitForUpdates(2));
    } else {
      ASSERT_TRUE(pool_->vazureza->WaitForUpdates(1));
      // The first worker has ended, its end told to the scheduler, once it let the service go.
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      while (service_.use_count() > 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(service_.use_count(), 2);
      clock_->Advance(4s - c.taskRuns - 1ms);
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
              c.early ? clocks::Clock::Duration(c.taskRuns) : clocks::Clock::Duration(4s));
  }
}

// With MAX_TASKS_PROCESSING_CORES a pass keeps fetching while the estimates of the tasks in flight
// leave room, never more than MAX_TASKS_PROCESSING_COUNT; without it, one task per free slot.
TEST_F(ServiceTest, ABudgetAdmitsTasksByTheirEstimatedCost) {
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
    service_.reset();
    NewClock();
    pool_->vazureza = std::make_shared<testing::FakeVazureza>();
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      pool_->vazureza->Enqueue(
          MakeTask("t" + std::to_string(i), "a/b/r" + std::to_string(i) + "." + c.kinds[i]));
    }
    // Every task waits at its download, so that nothing it does changes its estimate.
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int inside = 0;
    repo_->SetGetGate([&](const std::string&) {
      std::unique_lock lock(mu);
      ++inside;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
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
    EXPECT_EQ(service_->CostInFlight(), c.cores > 0 ? expected : 0);
    EXPECT_EQ(service_->CostBudget(), MilliCores{c.cores} * 1000);
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    // The recordings are missing from storage: each task fails and frees its share.
    ASSERT_TRUE(PassUntil([&] { return pool_->vazureza->Updates().size() == c.kinds.size(); }));
    StopScheduler();
    EXPECT_EQ(service_->CostInFlight(), 0);
    repo_->SetGetGate(nullptr);
  }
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
  for (const auto& u : pool_->vazureza->Updates()) EXPECT_EQ(u.errorText, "") << u.taskId;
  EXPECT_EQ(service_->CostInFlight(), 0);
}

TEST_F(ServiceTest, AFetchErrorIsLoggedAndEndsThePass) {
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

TEST_F(ServiceTest, ALimitOfZeroNeverFetches) {
  cfg_.RecordConverter.ScanningForNewTasksTimeSec = 1;
  for (int limit : {0, -1}) {
    cfg_.RecordConverter.MaxTasksProcessingCount = limit;
    service_.reset();
    NewClock();
    pool_->vazureza->Enqueue(MakeTask("t", "a/b/r.mp4"));
    StartScheduler();
    for (int i = 0; i < 3; ++i) Pass();
    StopScheduler();
    EXPECT_EQ(pool_->vazureza->Fetches(), 0) << limit;
  }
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
  EXPECT_EQ(updates[0].taskId, "bad");
  EXPECT_EQ(updates[0].status, clients::TaskStatus::error);
  EXPECT_EQ(updates[0].errorText, "unknown file type");
  EXPECT_EQ(updates[1].errorText,
            "S3 error: NoSuchKey: The specified key does not exist.: file not found");
  EXPECT_EQ(updates[2].status, clients::TaskStatus::job_success);
  EXPECT_TRUE(sink_->Has("error", "unknown file type"));
  EXPECT_EQ(pool_->vazureza->Records().size(), 1u);
}

TEST_F(ServiceTest, RecordCreationFailureIsReportedAndTheUploadStays) {
  repo_->Put("org/ev/rec.ts", Sample(".ts"));
  pool_->vazureza->SetCreateError(errors::Error::New("rpc error: code = Internal desc = db"));
  Work(MakeTask("t1", "org/ev/rec.ts"));
  ASSERT_EQ(pool_->vazureza->Updates().size(), 1u);
  EXPECT_EQ(pool_->vazureza->Updates()[0].status, clients::TaskStatus::error);
  EXPECT_EQ(LastError(), "rpc error: code = Internal desc = db");
  EXPECT_TRUE(repo_->Get("org/ev/rec.mp4").has_value());
}

TEST_F(ServiceTest, AFailedSuccessReportIsLoggedOnly) {
  pool_->vazureza->SetUpdateError(errors::Error::New("rpc error: code = Unavailable desc = gone"));
  Work(MakeTask("t1", "org/ev/rec.mp4"));
  EXPECT_EQ(pool_->vazureza->Updates().size(), 1u) << "no retry";
  EXPECT_EQ(sink_->Messages("error"),
            std::vector<std::string>{"rpc error: code = Unavailable desc = gone"});
}

// The count of record_converter_grpc_call_retries_total{method}, process-wide.
int64_t Retries(const std::string& method) {
  std::string text = rcmetrics::Expose();
  std::string series = "record_converter_grpc_call_retries_total{method=\"" + method + "\"} ";
  size_t at = text.find(series);
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + series.size()));
}

TEST_F(ServiceTest, ReportsThatReachNoServerAreRepeatedUntilTheyArriveOnce) {
  cfg_.RecordConverter.ReportRetryTimeoutSec = 60;
  pool_->vazureza->FailUnreached(/*creates=*/3, /*updates=*/2);
  const int64_t creates = Retries("RecordCreate"),
                updates = Retries("RecordConvertTaskUpdateStatus");
  std::thread worker([&] { Work(MakeTask("t1", "org/ev/rec.mp4")); });
  // Pauses of 0.5, 1 and 2 s before the record arrives, then 0.5 and 1 s before the report does.
  for (int wait = 1; wait <= 5; ++wait) {
    ASSERT_TRUE(clock_->AwaitWaitsStarted(wait));
    clock_->Advance(8s);
  }
  worker.join();
  EXPECT_EQ(pool_->vazureza->CreateCalls(), 4);
  EXPECT_EQ(pool_->vazureza->UpdateCalls(), 3);
  ASSERT_EQ(pool_->vazureza->Records().size(), 1u);
  ASSERT_EQ(pool_->vazureza->Updates().size(), 1u);
  EXPECT_EQ(pool_->vazureza->Updates()[0].status, clients::TaskStatus::job_success);
  EXPECT_EQ(Retries("RecordCreate") - creates, 3);
  EXPECT_EQ(Retries("RecordConvertTaskUpdateStatus") - updates, 2);
  EXPECT_TRUE(sink_->Has("warn",
                         "RecordCreate did not reach the records service, repeating it in "
                         "500 ms: " +
                             testing::FakeVazureza::Unreached().text()));
  EXPECT_TRUE(sink_->Messages("error").empty());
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

// ---- processing ----

TEST_F(ServiceTest, EveryKindIsConvertedUploadedNextToItsSourceAndCleanedUp) {
  struct Case {
    std::string key, uploaded;
  } cases[] = {
      {"org/ev/rec.ts", "org/ev/rec.mp4"},        {"org/ev/cam.webm", "org/ev/cam.mp4"},
      {"org/ev/screen.mkv", "org/ev/screen.mp4"}, {"A/B/talk.ogg", "A/B/talk.mp3"},
      {"A/B/C/deep.ts", "A/B/C/deep.mp4"},
  };
  for (const auto& c : cases) {
    repo_->Put(c.key, Sample(std::string(recording::Extension(c.key))));
    Work(MakeTask(c.key, c.key));
    EXPECT_EQ(LastError(), "") << c.key;
    auto records = pool_->vazureza->Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().s3FilePath, c.uploaded);
    EXPECT_EQ(records.back().fileEncKey, "");
    EXPECT_EQ(records.back().fileEncIv, "");
    auto uploaded = repo_->Get(c.uploaded);
    ASSERT_TRUE(uploaded.has_value()) << c.uploaded;
    EXPECT_GT(uploaded->size(), 100u);
    EXPECT_FALSE(fs::exists(WD() + "/" + c.key.substr(0, c.key.find('/')))) << c.key;
    EXPECT_TRUE(sink_->Has("info", "need convert task " + c.key));
    EXPECT_TRUE(sink_->Has("info", "Start to process task with id " + c.key + ", s3Path=" + c.key));
  }
  EXPECT_EQ(std::string(repo_->Get("A/B/talk.mp3")->substr(0, 3)), "ID3");
  EXPECT_EQ(repo_->Get("org/ev/rec.mp4")->substr(4, 4), "ftyp");
}

TEST_F(ServiceTest, AKeyWithoutDirectoryIsUploadedUnderItsBareName) {
  repo_->Put("rec.ts", Sample(".ts"));
  Work(MakeTask("t", "rec.ts"));
  EXPECT_EQ(LastError(), "");
  EXPECT_TRUE(repo_->Get("rec.mp4").has_value());
  // No directory to remove: the task's own files go, the working directory stays.
  EXPECT_TRUE(sink_->Messages("error").empty());
  EXPECT_FALSE(fs::exists(WD() + "/rec.ts"));
  EXPECT_FALSE(fs::exists(WD() + "/rec.mp4"));
  EXPECT_TRUE(fs::is_directory(WD()));
}

// A downloaded task whose estimate does not fit beside what runs waits, on the board as waiting
// for memory, and converts once the room is there; its shares are gone when it ends.
TEST_F(ServiceTest, ADownloadedTaskWaitsForRoomInTheMemoryBudget) {
  cfg_.RecordConverter.MemoryBudgetMB = 1500;
  MemoryBudget& budget = Service()->memoryBudget();
  std::stop_source never;
  auto running = budget.Admit(1450 * kMiB);
  ASSERT_EQ(running->Acquire(never.get_token()), 1450 * kMiB);

  repo_->Put("A/B/talk.ogg", Sample(".ogg"));
  const clients::Task task = MakeTask("t-wait", "A/B/talk.ogg");
  TaskAccount account;
  account.memory = budget.Admit(MemoryByKey(task.S3SourcePath, 2));
  auto counter = std::make_shared<std::atomic<int32_t>>(1);
  auto worker = std::async(std::launch::async, [&] {
    return Service()->runTaskWorker(task, pool_->vazureza, counter,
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

// What a conversion holds is its ffmpeg's bound: one that needs more fails with the bound's reason.
TEST_F(ServiceTest, AConversionThatOutgrowsItsRoomFailsWithTheBound) {
  cfg_.RecordConverter.MemoryBudgetMB = 8;
  repo_->Put("A/B/rec.webm", Sample(".webm"));
  const clients::Task task = MakeTask("t-big", "A/B/rec.webm");
  TaskAccount account;
  account.memory = Service()->memoryBudget().Admit(MemoryByKey(task.S3SourcePath, 2));
  auto result = Service()->processTask(task, &account);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(errors::Is(result.error(), process::ErrLimitExceeded)) << result.error().text();
  EXPECT_NE(result.error().text().find("exceeded 8 MiB of memory"), std::string::npos)
      << result.error().text();
  EXPECT_EQ(Service()->MemoryInFlight(), 0);

  // The same recording converts within a budget that has room for it.
  cfg_.RecordConverter.MemoryBudgetMB = 1500;
  account.memory.reset();  // a claim ends before the service whose budget it is in
  service_.reset();
  TaskAccount roomy;
  roomy.memory = Service()->memoryBudget().Admit(MemoryByKey(task.S3SourcePath, 2));
  auto converted = Service()->processTask(task, &roomy);
  EXPECT_TRUE(converted.ok()) << converted.error().text();
}

TEST_F(ServiceTest, HostileKeysAreRefusedBeforeAnythingIsReadOrWritten) {
  const std::string keys[] = {"../escape.ts",   "org/../../escape.ts", "/etc/passwd.ts", "",
                              "org/ev/a\nb.ts", "org/ev/\x01.ts",      "org/..",         ".."};
  for (const auto& key : keys) {
    auto result = Service()->processTask(MakeTask("t", key));
    ASSERT_FALSE(result.ok()) << key;
    EXPECT_TRUE(result.error().text().starts_with("invalid source path ")) << result.error().text();
  }
  EXPECT_TRUE(repo_->Gets().empty());
  EXPECT_FALSE(fs::exists(WD()));
  EXPECT_FALSE(fs::exists(tmp_ + "/escape.ts"));
  // The timing line closes every call, failures included.
  int timing = 0;
  for (const auto& m : sink_->Messages("info")) timing += m.starts_with("process task t s3Path=");
  EXPECT_EQ(timing, static_cast<int>(std::size(keys)));
}

TEST_F(ServiceTest, ProcessTaskLaysOutFilesAndLogsTheTimingOnce) {
  repo_->Put("A/B/talk.ogg", Sample(".ogg"));
  auto result = Service()->processTask(MakeTask("t9", "A/B/talk.ogg"));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->s3BasePath, "A/B/");
  EXPECT_EQ(result->filePath, WD() + "/A/B/talk.mp3");
  EXPECT_TRUE(result->encryptionKey.Key.empty());
  EXPECT_EQ(ReadFile(WD() + "/A/B/talk.ogg"), Sample(".ogg"));
  int timing = 0;
  for (const auto& m : sink_->Messages("info"))
    timing += m.starts_with("process task t9 s3Path=A/B/talk.ogg time=");
  EXPECT_EQ(timing, 1);
  bool started = false;
  for (const auto& m : sink_->Messages("info")) {
    started |= m.starts_with("Start to convert file " + WD() +
                             "/A/B/talk.ogg to .mp3,cmd=ffmpeg -c:a libopus -f ogg -i ");
  }
  EXPECT_TRUE(started);

  // The audio transcode does not overwrite: a second run over the left file fails.
  result->reservation.reset();  // the task's claim ends with its worker
  auto again = Service()->processTask(MakeTask("t9", "A/B/talk.ogg"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "exit status 1");
}

TEST_F(ServiceTest, LocalFilesArePrivateAndFfmpegWritesNoPlantedLink) {
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  repo_->Put("A/B/rec.ts", Sample(".ts"));
  const mode_t oldMask = ::umask(022);
  auto result = Service()->processTask(MakeTask("t", "A/B/rec.ts"));
  ::umask(oldMask);
  ASSERT_TRUE(result.ok()) << result.error().text();
  for (const std::string& dir : {WD(), WD() + "/A", WD() + "/A/B"})
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  EXPECT_EQ(modeOf(WD() + "/A/B/rec.ts"), 0600u);
  EXPECT_EQ(modeOf(WD() + "/A/B/rec.mp4"), 0600u) << "ffmpeg's output is made private";
  result->reservation.reset();

  // A link where ffmpeg would write its output: refused, its target untouched.
  WriteFile(tmp_ + "/outside.mp4", "outside");
  fs::remove(WD() + "/A/B/rec.mp4");
  fs::create_symlink(tmp_ + "/outside.mp4", WD() + "/A/B/rec.mp4");
  auto again = Service()->processTask(MakeTask("t", "A/B/rec.ts"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(),
            "open " + WD() + "/A/B/rec.mp4: symbolic link not followed in the working directory");
  EXPECT_EQ(ReadFile(tmp_ + "/outside.mp4"), "outside");
}

TEST_F(ServiceTest, DownloadAndConversionFailures) {
  repo_->Put("org/ev/broken.webm", std::string(5000, 'x'));
  auto broken = Service()->processTask(MakeTask("t", "org/ev/broken.webm"));
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().text().starts_with("exit status ")) << broken.error().text();
  EXPECT_FALSE(fs::exists(WD() + "/org")) << "a failed task leaves nothing of its own";

  repo_->Put("org/ev/cut.ts", Sample(".ts"));
  ASSERT_GT(Sample(".ts").size(), 10000u);
  repo_->FailReadsAfter(10000);
  repo_->SetReadChunk(700);
  auto cut = Service()->processTask(MakeTask("t", "org/ev/cut.ts"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "connection reset by peer");
  EXPECT_FALSE(fs::exists(WD() + "/org/ev/cut.ts")) << "the partial download goes";
  repo_->FailReadsAfter(std::nullopt);

  auto missing = Service()->processTask(MakeTask("t", "org/ev/none.ts"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), repo_->notFound_));
  EXPECT_EQ(missing.error().text(),
            "S3 error: NoSuchKey: The specified key does not exist.: file not found");

  // A file where the task directory should be.
  WriteFile(WD() + "/blocked", "x");
  repo_->Put("blocked/ev/r.ts", Sample(".ts"));
  auto blocked = Service()->processTask(MakeTask("t", "blocked/ev/r.ts"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text(), "mkdir " + WD() + "/blocked: not a directory");
}

TEST_F(ServiceTest, SaveRecordFileToDiskCopiesExactlyWhateverTheChunking) {
  std::string data;
  for (int i = 0; i < 10000; ++i) data += static_cast<char>(i * 7 + i / 13);
  for (size_t chunk : {1u, 1000u, 1024u, 4096u, 5000u, 1u << 20}) {
    testing::StringObjectReader reader(data, chunk, std::nullopt);
    std::string path = tmp_ + "/copy-" + std::to_string(chunk);
    WriteFile(path, std::string(20000, 'z'));  // truncated, not merged
    ASSERT_TRUE(saveRecordFileToDisk(reader, path).ok());
    EXPECT_EQ(ReadFile(path), data) << chunk;
  }
  testing::StringObjectReader reader(data, 100, std::nullopt);
  EXPECT_EQ(saveRecordFileToDisk(reader, tmp_ + "/no/such/dir/x").text(),
            "open " + tmp_ + "/no/such/dir/x: no such file or directory");
  testing::StringObjectReader full(data, 100, std::nullopt);
  EXPECT_EQ(saveRecordFileToDisk(full, "/dev/full").text(),
            "write /dev/full: no space left on device");
}

// ---- record keys ----

TEST_F(ServiceTest, EncryptedRecordingRoundTrip) {
  crypto::Keychain recordKey = RandomKeychain(16);  // AES-128 record key: any valid size is read
  auto [keyText, ivText] = SealRecordKey(recordKey);
  repo_->Put("org/ev/cam.webm.enc", Ofb(recordKey, Sample(".webm")));
  auto task = MakeTask("t", "org/ev/cam.webm.enc");
  task.FileEncKey = keyText;
  task.FileEncIv = ivText;
  Work(task);
  ASSERT_EQ(LastError(), "");
  auto record = pool_->vazureza->Records().at(0);
  EXPECT_EQ(record.s3FilePath, "org/ev/cam.mp4.enc");
  ASSERT_EQ(record.fileEncKey.size(), 96u);
  ASSERT_EQ(record.fileEncIv.size(), 64u);
  EXPECT_NE(record.fileEncKey, keyText) << "a fresh key per converted file";

  auto cbc = aes::NewEncrypter("cbc", master_);
  auto sealed = crypto::NewKeychainFromHexStrings(record.fileEncKey, record.fileEncIv);
  auto fileKey = crypto::DecryptKeychain(*cbc, *sealed);
  ASSERT_TRUE(fileKey.ok());
  EXPECT_EQ(fileKey->Key.size(), 32u);
  EXPECT_EQ(fileKey->InitVector.size(), 16u);
  std::string plain = Ofb(*fileKey, *repo_->Get("org/ev/cam.mp4.enc"));
  EXPECT_EQ(plain.substr(4, 4), "ftyp");
  EXPECT_EQ(pool_->kms->Calls(), 1);
  EXPECT_FALSE(fs::exists(WD() + "/org"));
}

TEST_F(ServiceTest, EncryptedRecordingFailures) {
  crypto::Keychain recordKey = RandomKeychain();
  auto [keyText, ivText] = SealRecordKey(recordKey);
  const std::string body = Ofb(recordKey, Sample(".ts"));
  auto cbc = aes::NewEncrypter("cbc", master_);
  auto shortKey = crypto::EncryptKeychain(*cbc, crypto::Keychain{"12345", recordKey.InitVector});

  struct Case {
    std::string name, key, keyText, ivText;
    std::function<void()> setUp;
    std::string want;  // exact text, or prefix when it ends with "*"
  } cases[] = {
      {"bad key hex", "o/e/r.ts.enc", "zz", ivText, nullptr,
       "decrypt record: create decryption key: decode key: *"},
      {"bad iv hex", "o/e/r.ts.enc", keyText, "abc", nullptr,
       "decrypt record: create decryption key: decode init vector: *"},
      {"key not whole blocks", "o/e/r.ts.enc", "00112233", ivText, nullptr,
       "decrypt record: decrypt record encryption key: decrypt key: *"},
      {"no .enc suffix", "o/e/r.ts", keyText, ivText, nullptr,
       "decrypt record: invalid encryption file extension: expected=.enc, actual=" + WD() +
           "/o/e/r.ts"},
      {"record key of a wrong length", "o/e/r.ts.enc", shortKey->KeyHexString(),
       shortKey->InitVectorHexString(), nullptr,
       "decrypt record: decrypt file: create aes encrypter: invalid key size: 5"},
      {"master key of a wrong length", "o/e/r.ts.enc", keyText, ivText,
       [&] {
         pool_->kms->SetKey("org-1", crypto::Keychain{"short", master_.InitVector});
       },
       "create key encrypter from master key: invalid key size: 5"},
      {"kms failing", "o/e/r.ts.enc", keyText, ivText,
       [&] { pool_->kms->SetError(errors::Error::New("rpc error: code = Unavailable desc = x")); },
       "create key encrypter from master key: get master key: rpc error: code = Unavailable desc = "
       "x"},
      {"no kms", "o/e/r.ts.enc", keyText, ivText, [&] { pool_->kms = nullptr; },
       "create key encrypter from master key: get kms client: kms client is not initialized"},
      {"event service failing", "o/e/r.ts.enc", keyText, ivText,
       [&] { pool_->events->SetError(errors::Error::New("rpc error: code = NotFound desc = e")); },
       "create key encrypter from master key: get event info: rpc error: code = NotFound desc = e"},
      {"iv missing: plain", "o/e/r.ts.enc", keyText, "", nullptr, "unknown file type"},
      {"encryption off", "o/e/r.ts.enc", keyText, ivText,
       [&] { cfg_.RecordConverter.SupportEncryptedRecords = false; },
       "encrypted records are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool_ = std::make_shared<FakePool>();
    service_ = nullptr;
    SealRecordKey(recordKey);
    cfg_.RecordConverter.SupportEncryptedRecords = true;
    if (c.setUp) c.setUp();
    repo_->Put(c.key, body);
    auto task = MakeTask("t", c.key);
    task.FileEncKey = c.keyText;
    task.FileEncIv = c.ivText;
    auto result = Service()->processTask(task);
    ASSERT_FALSE(result.ok());
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(result.error().text().starts_with(c.want.substr(0, c.want.size() - 1)))
          << result.error().text();
    } else {
      EXPECT_EQ(result.error().text(), c.want);
    }
    // Neither the download nor a decrypted copy stays after a failure.
    EXPECT_FALSE(fs::exists(WD() + "/o")) << "left: " << (fs::exists(WD() + "/o/e") ? "o/e" : "o");
    if (c.name == "event service failing") {
      EXPECT_EQ(pool_->kms->Calls(), 0);
    }
  }
}

TEST_F(ServiceTest, ADownloadFailureComesFirstWhileDecryptingAlong) {
  crypto::Keychain recordKey = RandomKeychain();
  auto [keyText, ivText] = SealRecordKey(recordKey);
  const std::string body = Ofb(recordKey, Sample(".ts"));
  ASSERT_GT(body.size(), 20000u);
  repo_->Put("o/e/r.ts.enc", body);
  repo_->SetReadChunk(1000);
  repo_->FailReadsAfter(20000);
  for (bool keysFail : {false, true}) {
    SCOPED_TRACE(keysFail);
    if (keysFail)
      pool_->events->SetError(errors::Error::New("rpc error: code = Unavailable desc = e"));
    auto task = MakeTask("t", "o/e/r.ts.enc");
    task.FileEncKey = keyText;
    task.FileEncIv = ivText;
    auto result = Service()->processTask(task);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "connection reset by peer");
  }
  // Neither the partial download nor what was decrypted along stays.
  EXPECT_FALSE(fs::exists(WD() + "/o"));
}

TEST_F(ServiceTest, DecryptingAlongGivesExactlyTheDecryptedFile) {
  cfg_.RecordConverter.MemoryBudgetMB = 1500;  // see below
  crypto::Keychain recordKey = RandomKeychain(24);
  auto [keyText, ivText] = SealRecordKey(recordKey);
  const std::string plain = Sample(".ts");
  repo_->Put("o/e/big.ts.enc", Ofb(recordKey, plain));
  repo_->SetReadChunk(777);  // many small arrivals
  auto task = MakeTask("t", "o/e/big.ts.enc");
  task.FileEncKey = keyText;
  task.FileEncIv = ivText;
  // The task is held in the memory budget, after the decryption and before ffmpeg, so that the
  // decrypted file is seen whole before its last reader is done with it.
  MemoryBudget& budget = Service()->memoryBudget();
  std::stop_source never;
  auto running = budget.Admit(1500 * kMiB);  // all of it: any estimate waits
  ASSERT_EQ(running->Acquire(never.get_token()), 1500 * kMiB);
  TaskAccount account;
  account.memory = budget.Admit(MemoryByKey(task.S3SourcePath, 2));
  auto processing =
      std::async(std::launch::async, [&] { return Service()->processTask(task, &account); });
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  // The download goes once the decryption, its reader, is done with it.
  while (!fs::exists(WD() + "/o/e/big.ts") || fs::exists(WD() + "/o/e/big.ts.enc")) {
    ASSERT_NE(processing.wait_for(10ms), std::future_status::ready) << "never waited for memory";
    if (std::chrono::steady_clock::now() > giveUp) {
      running.reset();  // lets the task end
      FAIL() << "the download stayed after its decryption";
    }
  }
  EXPECT_EQ(ReadFile(WD() + "/o/e/big.ts"), plain);
  ASSERT_EQ(processing.wait_for(200ms), std::future_status::timeout) << "never waited for memory";
  running.reset();
  ASSERT_EQ(processing.wait_for(60s), std::future_status::ready);
  auto result = processing.get();
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_FALSE(fs::exists(WD() + "/o/e/big.ts")) << "ffmpeg was the decrypted file's reader";
  ASSERT_NE(result->encryption, nullptr);
  ASSERT_TRUE(result->encryption->Wait().ok());
  EXPECT_FALSE(fs::exists(WD() + "/o/e/big.mp4"))
      << "the encryption was the converted file's reader";
  EXPECT_TRUE(fs::exists(WD() + "/o/e/big.mp4.enc"));
}

// ---- upload and clean-up ----

class UploadTest : public ServiceTest {
 protected:
  // A converted file of a reserved task at key's local path.
  std::unique_ptr<Workspace::Reservation> Prepare(const std::string& key, const std::string& data) {
    std::string path = WD() + "/" + key;
    auto r = Service()->workspace().Reserve(fs::path(path).parent_path().string(), "rec");
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(Service()->workspace().CreateTaskDirectory(**r).ok());
    WriteFile(path, data);
    (*r)->AddFile(path);
    return std::move(*r);
  }
};

TEST_F(UploadTest, EveryAttemptSendsTheWholeFileAndTheFilesGoAfterwards) {
  const std::string data(10000, 'v');
  auto r = Prepare("A/B/rec.mp4", data);
  repo_->FailUploads(2);
  auto key = Service()->saveConvertedFileToS3(WD() + "/A/B/rec.mp4", "A/B/", *r);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(*key, "A/B/rec.mp4");
  auto attempts = repo_->Attempts();
  ASSERT_EQ(attempts.size(), 3u);
  for (const auto& [k, body] : attempts) EXPECT_EQ(body, data);
  EXPECT_FALSE(fs::exists(WD() + "/A"));
}

TEST_F(UploadTest, AllAttemptsFailing) {
  auto r = Prepare("A/B/rec.mp4", "data");
  repo_->FailUploads(100);
  auto key = Service()->saveConvertedFileToS3(WD() + "/A/B/rec.mp4", "A/B/", *r);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(), "S3 error: InternalError: upload failed");
  EXPECT_EQ(repo_->Attempts().size(), 3u);
  EXPECT_FALSE(fs::exists(WD() + "/A/B")) << "the local files go all the same";
}

TEST_F(UploadTest, SaveAttemptsBelowOneStillMakeOneAttempt) {
  for (int attempts : {0, -5}) {
    cfg_.S3.SaveAttempts = attempts;
    repo_ = std::make_shared<FakeRepository>();
    service_ = nullptr;
    auto r = Prepare("A/B/rec.mp4", "data");
    auto key = Service()->saveConvertedFileToS3(WD() + "/A/B/rec.mp4", "A/B/", *r);
    EXPECT_TRUE(key.ok());
    EXPECT_EQ(repo_->Attempts().size(), 1u);
  }
}

TEST_F(UploadTest, AMissingLocalFileFailsUnwrappedAndTheCleanUpStillRuns) {
  auto r = Prepare("A/B/other.mp4", "x");
  auto key = Service()->saveConvertedFileToS3(WD() + "/A/B/rec.mp4", "A/B/", *r);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(), "open " + WD() + "/A/B/rec.mp4: no such file or directory");
  EXPECT_FALSE(fs::exists(WD() + "/A"));
}

TEST_F(UploadTest, TheEncryptedCopyIsUploadedWhileItIsWritten) {
  std::string plain(3 << 20, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 13 + i / 4099);
  auto r = Prepare("A/B/rec.mp4", plain);
  auto pending = PendingEncryption::Start(WD() + "/A/B/rec.mp4", WD() + "/A/B/rec.mp4.enc");
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  r->AddFile(WD() + "/A/B/rec.mp4.enc");
  auto key =
      Service()->saveConvertedFileToS3(WD() + "/A/B/rec.mp4.enc", "A/B/", *r, pending->get());
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(*key, "A/B/rec.mp4.enc");
  EXPECT_EQ(*repo_->Get("A/B/rec.mp4.enc"), Ofb((*pending)->key(), plain));
  EXPECT_FALSE(fs::exists(WD() + "/A"));
}

TEST_F(UploadTest, AFailedEncryptionFailsTheStepAndLeavesNothing) {
  auto r = Prepare("A/B/rec.mp4", std::string(100000, 'p'));
  const std::string encrypted = WD() + "/A/B/rec.mp4.enc";
  r->AddFile(encrypted);
  // Writes beyond 50000 bytes fail ("file too large") while the limit holds.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 50000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto pending =
      PendingEncryption::Start(WD() + "/A/B/rec.mp4", encrypted, &Service()->workspace().jail());
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  auto key = Service()->saveConvertedFileToS3(encrypted, "A/B/", *r, pending->get());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(),
            "encrypt converted file: encrypt reader data: write " + encrypted + ": file too large");
  EXPECT_EQ(repo_->UploadCalls(), 1) << "no further attempts once the encryption failed";
  EXPECT_FALSE(repo_->Get("A/B/rec.mp4.enc").has_value());
  EXPECT_FALSE(fs::exists(WD() + "/A")) << "no plaintext left behind";
}

TEST_F(UploadTest, CleanUpRemovesTheFirstTwoComponentsWholeAndTheFirstWhenEmpty) {
  auto r = Prepare("A/B/C/rec.mp4", "x");
  WriteFile(WD() + "/A/B/left-by-failed-task.ts", "x");
  WriteFile(WD() + "/A/X/other.ts", "x");  // not in flight
  Service()->deleteLocalFiles(WD() + "/A/B/C/rec.mp4", "A/B/C/", *r);
  EXPECT_FALSE(fs::exists(WD() + "/A/B"));
  EXPECT_TRUE(fs::exists(WD() + "/A/X/other.ts"));
  EXPECT_TRUE(sink_->Messages("error").empty()) << "a first directory that is not empty is fine";
  fs::remove_all(WD() + "/A/X");
  r.reset();
  auto r2 = Prepare("A/B/rec.mp4", "x");
  Service()->deleteLocalFiles(WD() + "/A/B/rec.mp4", "A/B/", *r2);
  EXPECT_FALSE(fs::exists(WD() + "/A"));
}

TEST_F(UploadTest, KeysWithFewerThanTwoComponentsLoseOnlyTheTasksOwnFiles) {
  WriteFile(WD() + "/A/other.ts", "theirs");
  for (std::string base : {"A/", "", "/"}) {
    auto r = Prepare("A/rec.mp4", "x");
    Service()->deleteLocalFiles(WD() + "/A/rec.mp4", base, *r);
    EXPECT_FALSE(fs::exists(WD() + "/A/rec.mp4")) << base;
    EXPECT_EQ(ReadFile(WD() + "/A/other.ts"), "theirs") << base;
  }
  auto bare = Prepare("rec.mp4", "x");
  Service()->deleteLocalFiles(WD() + "/rec.mp4", "", *bare);
  EXPECT_FALSE(fs::exists(WD() + "/rec.mp4"));
  EXPECT_TRUE(fs::is_directory(WD())) << "the working directory itself stays";
  EXPECT_TRUE(sink_->Messages("error").empty());
}

TEST_F(UploadTest, CleanUpSparesTheFilesOfOtherTasksInFlight) {
  auto& ws = Service()->workspace();
  auto mine = Prepare("A/B/rec.mp4", "mine");
  // Tasks still running in the directory the clean-up would remove whole, below it, and in a
  // directory that a key with an empty component ("A//B/") reaches.
  auto sibling = ws.Reserve(WD() + "/A/B", "talk");
  auto below = ws.Reserve(WD() + "/A/B/C", "cam");
  ASSERT_TRUE(sibling.ok() && below.ok());
  WriteFile(WD() + "/A/B/talk.ogg", "theirs");
  WriteFile(WD() + "/A/B/C/cam.webm", "theirs");
  Service()->deleteLocalFiles(WD() + "/A/B/rec.mp4", "A/B/", *mine);
  EXPECT_FALSE(fs::exists(WD() + "/A/B/rec.mp4"));
  EXPECT_EQ(ReadFile(WD() + "/A/B/talk.ogg"), "theirs");
  EXPECT_EQ(ReadFile(WD() + "/A/B/C/cam.webm"), "theirs");

  auto odd = Prepare("A/rec.mp4", "odd");
  Service()->deleteLocalFiles(WD() + "/A/rec.mp4", "A//B/", *odd);  // would remove WD/A whole
  EXPECT_FALSE(fs::exists(WD() + "/A/rec.mp4"));
  EXPECT_EQ(ReadFile(WD() + "/A/B/C/cam.webm"), "theirs");
  EXPECT_TRUE(sink_->Messages("error").empty());

  // Once the others are done, the last clean-up removes the directories whole.
  odd.reset();
  sibling->reset();
  below->reset();
  Service()->deleteLocalFiles(WD() + "/A/B/C/cam.mp4", "A/B/C/", *mine);
  EXPECT_FALSE(fs::exists(WD() + "/A"));
}

TEST_F(ServiceTest, TasksThatWouldWriteTheSameFilesRunOneAfterTheOther) {
  // rec.webm and rec.mkv both convert into rec.mp4; the same key twice writes everything twice.
  repo_->Put("org/ev/rec.webm", Sample(".webm"));
  repo_->Put("org/ev/rec.mkv", Sample(".mkv"));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> gets{0};
  repo_->SetGetGate([&](const std::string&) {
    if (gets.fetch_add(1) == 0) released.wait();  // hold the first download
  });
  auto first = std::async(std::launch::async, [&] { Work(MakeTask("1", "org/ev/rec.webm")); });
  while (gets.load() == 0) std::this_thread::sleep_for(5ms);
  auto second = std::async(std::launch::async, [&] { Work(MakeTask("2", "org/ev/rec.mkv")); });
  auto third = std::async(std::launch::async, [&] { Work(MakeTask("3", "org/ev/rec.webm")); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gets.load(), 1) << "the others wait for the first task's files";
  release.set_value();
  first.get();
  second.get();
  third.get();
  auto updates = pool_->vazureza->Updates();
  ASSERT_EQ(updates.size(), 3u);
  for (const auto& u : updates)
    EXPECT_EQ(u.status, clients::TaskStatus::job_success) << u.errorText;
  EXPECT_FALSE(fs::exists(WD() + "/org"));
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
  EXPECT_EQ(seen.get(), Service().get());
  EXPECT_EQ(result.get(), Service().get());
}

}  // namespace
}  // namespace services
