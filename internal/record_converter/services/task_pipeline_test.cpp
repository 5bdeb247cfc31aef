/*
 * Drives the task pipeline against fake storage, service clients and clock, but with real local
 * files and, unless a test plugs in its own converter, a real ffmpeg. Tests enter at different
 * depths: Work runs a whole task through to its report, Process ends with the converted file still
 * local, and SaveConverted and DeleteLocalFiles start from a file that Prepare has put in place.
 * The pipeline and the memory budget are built on first use from the fixture's fields, so a test
 * sets those fields first and drops the built object before it changes them again. Outcomes are
 * read from results, reported statuses, log lines and what is left under WD().
 */
#include "internal/record_converter/services/task_pipeline.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "config/config.h"
#include "internal/record_converter/recording/recording_kind.h"
#include "internal/record_converter/services/converter.h"
#include "internal/record_converter/services/fakes_for_test.h"
#include "internal/record_converter/services/memory_budget.h"
#include "internal/record_converter/services/memory_estimate.h"
#include "internal/record_converter/services/processing.h"
#include "internal/record_converter/services/records_reporter.h"
#include "internal/record_converter/services/task_fixture_for_test.h"
#include "platform/libs/process/run.h"
#include "tools/pkg/crypto/aes/encrypter.h"
#include "tools/pkg/crypto/bytes.h"

namespace rc::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using services::testing::FakePool;
using services::testing::FakeRepository;
using services::testing::FakeVazureza;
using services::testing::MakeTask;
using services::testing::Ofb;
using services::testing::RandomKeychain;
using services::testing::ReadFile;
using services::testing::Retries;
using services::testing::Sample;
using services::testing::WriteFile;

// The pipeline with the fakes' storage and pool, ffmpeg, and the records reporter on the fake
// clock.
class PipelineTest : public testing::TaskFixture {
 protected:
  // Built on the first call and kept. The parts take the fixture's pointers as they are at that
  // moment, so a test that replaces repo_ or pool_ afterwards must also clear pipeline_, or the
  // old fakes stay in use.
  std::shared_ptr<TaskPipeline> Pipeline() {
    if (!pipeline_) {
      logger::SugaredLogger logger = testing::MakeLogger(sink_);
      TaskPipeline::Parts parts;
      parts.storage = repo_;
      parts.pool = pool_;
      parts.converter = NewFfmpegConverter(logger);
      parts.reporter = std::make_shared<RecordsReporter>(
          std::chrono::seconds(cfg_.RecordConverter.ReportRetryTimeoutSec), logger,
          abandoned_.get_token(), clock_);
      parts.abandoned = abandoned_.get_token();
      // A converter set by the test wins over ffmpeg; it has to be set before the first Pipeline()
      // call.
      parts.converter = converter_ ? converter_ : parts.converter;
      parts.cpus = cpus_;
      parts.conversion_ended = conversion_ended_;
      pipeline_ = std::make_shared<TaskPipeline>(cfg_, std::move(parts), logger);
    }
    return pipeline_;
  }
  // The memory budget that MEMORY_BUDGET_MB sets, as the scheduler would hold it.
  MemoryBudget& Budget() {
    // The size is worked out once, from the configuration at the first call. A test that changes
    // MemoryBudgetMB later has to reset budget_, and must end the claims made in it before that.
    if (!budget_) {
      budget_ =
          std::make_unique<MemoryBudget>(MemoryBudgetBytes(cfg_.RecordConverter, std::nullopt, 0));
    }
    return *budget_;
  }
  // Runs one task's whole course.
  bool Work(const clients::Task& task) {
    // The account stays empty, so a task run through Work carries no cost or memory estimate.
    // Tests that check estimates fill an account themselves and call Process.
    TaskAccount account;
    return Pipeline()->RunTask(task, pool_->vazureza, std::chrono::steady_clock::now(), account);
  }

  // One source serves both the reporter and the pipeline, so a stop requested here would reach the
  // two together.
  std::stop_source abandoned_;
  std::shared_ptr<Converter> converter_;  // null: ffmpeg
  // Reaches the converter as the thread bound in its limits: with 3 here, Convert sees
  // limits.Threads == 3.
  int64_t cpus_ = 0;
  std::function<void()> conversion_ended_;
  std::unique_ptr<MemoryBudget> budget_;
  // Declared last and so destroyed first, while the budget, the callback and the stop source above
  // still exist.
  std::shared_ptr<TaskPipeline> pipeline_;
};

// ---- isNeedConvert ----

TEST(IsNeedConvertTest, OnlyMp4WithAtMostOneFurtherExtensionSkipsConversion) {
  // Only the last path component counts, and one extension after .mp4 is tolerated: "rec.mp4.enc"
  // is skipped, while "rec.mp4.enc.x" has two and is converted. The match is case-sensitive, a
  // directory named "v.mp4" does not count, and a bare ".mp4" counts as the extension, which
  // std::filesystem would take for a name without one.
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

// ---- the task's course and its reports ----

TEST_F(PipelineTest, RecordCreationFailureIsReportedAndTheUploadStays) {
  repo_->Put("org/ev/rec.ts", Sample(".ts"));
  // This error stands for an answer from the server, unlike the unreached calls that the reporter
  // repeats, so the task fails at once.
  pool_->vazureza->SetCreateError(errors::Error::New("rpc error: code = Internal desc = db"));
  Work(MakeTask("t1", "org/ev/rec.ts"));
  ASSERT_EQ(pool_->vazureza->Updates().size(), 1u);
  EXPECT_EQ(pool_->vazureza->Updates()[0].status, clients::TaskStatus::error);
  EXPECT_EQ(LastError(), "rpc error: code = Internal desc = db");
  // The upload comes before the record is created and is not rolled back, so the converted object
  // is there although the task is reported as failed.
  EXPECT_TRUE(repo_->Get("org/ev/rec.mp4").has_value());
}

TEST_F(PipelineTest, AFailedSuccessReportIsLoggedOnly) {
  // The .mp4 key needs no conversion, so the task gets to its success report without any object in
  // the storage.
  pool_->vazureza->SetUpdateError(errors::Error::New("rpc error: code = Unavailable desc = gone"));
  Work(MakeTask("t1", "org/ev/rec.mp4"));
  // The fake notes the update even though it answers with an error, so a second attempt would show
  // up as a second entry.
  EXPECT_EQ(pool_->vazureza->Updates().size(), 1u) << "no retry";
  EXPECT_EQ(sink_->Messages("error"),
            std::vector<std::string>{"rpc error: code = Unavailable desc = gone"});
}

TEST_F(PipelineTest, ReportsThatReachNoServerAreRepeatedUntilTheyArriveOnce) {
  cfg_.RecordConverter.ReportRetryTimeoutSec = 60;
  // The first three creates and the first two updates fail, which makes 3 + 1 = 4 create calls and
  // 2 + 1 = 3 update calls below.
  pool_->vazureza->FailUnreached(/*creates=*/3, /*updates=*/2);
  // The counters are not tied to this fixture, so the test compares differences from here rather
  // than absolute values.
  const int64_t creates = Retries("RecordCreate"),
                updates = Retries("RecordConvertTaskUpdateStatus");
  // The task blocks in its pauses on the fake clock, so it needs a thread of its own while this
  // one moves the time.
  std::thread worker([&] { Work(MakeTask("t1", "org/ev/rec.mp4")); });
  // Pauses of 0.5, 1 and 2 s before the record arrives, then 0.5 and 1 s before the report does.
  for (int wait = 1; wait <= 5; ++wait) {
    // The clock moves only after the next pause has begun; an advance made earlier would not count
    // towards that pause. The number runs on across both reports: 3 pauses for the create and 2
    // for the update.
    ASSERT_TRUE(clock_->AwaitWaitsStarted(wait));
    // 8 s is longer than any of the pauses, and five such steps come to 40 s, which stays under
    // the 60 s set above even if both reports shared it.
    clock_->Advance(8s);
  }
  worker.join();
  EXPECT_EQ(pool_->vazureza->CreateCalls(), 4);
  EXPECT_EQ(pool_->vazureza->UpdateCalls(), 3);
  // Four calls but one record: the calls that reached no server left nothing behind.
  ASSERT_EQ(pool_->vazureza->Records().size(), 1u);
  ASSERT_EQ(pool_->vazureza->Updates().size(), 1u);
  EXPECT_EQ(pool_->vazureza->Updates()[0].status, clients::TaskStatus::job_success);
  EXPECT_EQ(Retries("RecordCreate") - creates, 3);
  EXPECT_EQ(Retries("RecordConvertTaskUpdateStatus") - updates, 2);
  // The first pause is 500 ms, and the warning carries the text of the error that caused it.
  EXPECT_TRUE(sink_->Has("warn",
                         "RecordCreate did not reach the records service, repeating it in "
                         "500 ms: " +
                             FakeVazureza::Unreached().text()));
  // Failures that a repetition has overcome are warnings; an error line here would mean that a
  // report was given up.
  EXPECT_TRUE(sink_->Messages("error").empty());
}

// ---- processing ----

TEST_F(PipelineTest, EveryKindIsConvertedUploadedNextToItsSourceAndCleanedUp) {
  struct Case {
    std::string key, uploaded;
  } cases[] = {
      {"org/ev/rec.ts", "org/ev/rec.mp4"},        {"org/ev/cam.webm", "org/ev/cam.mp4"},
      {"org/ev/screen.mkv", "org/ev/screen.mp4"}, {"A/B/talk.ogg", "A/B/talk.mp3"},
      {"A/B/C/deep.ts", "A/B/C/deep.mp4"},
  };
  for (const auto& c : cases) {
    // The sample is chosen by the key's own extension, so the content is what the key promises.
    // Video containers become .mp4 and .ogg becomes .mp3.
    repo_->Put(c.key, Sample(std::string(recording::Extension(c.key))));
    // The key doubles as the task id, which ties the log lines checked below to one case although
    // the sink collects those of the whole loop.
    Work(MakeTask(c.key, c.key));
    EXPECT_EQ(LastError(), "") << c.key;
    auto records = pool_->vazureza->Records();
    ASSERT_FALSE(records.empty());
    // Records pile up over the cases, so the newest one belongs to this case.
    EXPECT_EQ(records.back().s3_file_path, c.uploaded);
    EXPECT_EQ(records.back().file_enc_key, "");
    EXPECT_EQ(records.back().file_enc_iv, "");
    auto uploaded = repo_->Get(c.uploaded);
    ASSERT_TRUE(uploaded.has_value()) << c.uploaded;
    EXPECT_GT(uploaded->size(), 100u);
    // Checks the first component of the key: for "A/B/C/deep.ts" the whole of "A" must be gone,
    // not just the directory that held the file.
    EXPECT_FALSE(fs::exists(WD() + "/" + c.key.substr(0, c.key.find('/')))) << c.key;
    EXPECT_TRUE(sink_->Has("info", "need convert task " + c.key));
    EXPECT_TRUE(sink_->Has("info", "Start to process task with id " + c.key + ", s3Path=" + c.key));
  }
  // An MP3 file with a tag starts with "ID3". In an MP4 file the first box has a 4-byte size
  // followed by its type, hence "ftyp" at offset 4. The stored objects are thus real conversions
  // and not copies of the source.
  EXPECT_EQ(std::string(repo_->Get("A/B/talk.mp3")->substr(0, 3)), "ID3");
  EXPECT_EQ(repo_->Get("org/ev/rec.mp4")->substr(4, 4), "ftyp");
}

TEST_F(PipelineTest, AKeyWithoutDirectoryIsUploadedUnderItsBareName) {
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

// What a conversion holds is its ffmpeg's bound: one that needs more fails with the bound's reason.
TEST_F(PipelineTest, AConversionThatOutgrowsItsRoomFailsWithTheBound) {
  // The budget must be set before Budget() and Pipeline() are first called, since both are built
  // from this configuration.
  cfg_.RecordConverter.MemoryBudgetMB = 8;
  repo_->Put("A/B/rec.webm", Sample(".webm"));
  const clients::Task task = MakeTask("t-big", "A/B/rec.webm");
  TaskAccount account;
  // The claim is made in the budget before Process runs, and Process gets it through the account.
  // The bound named in the error, 8 MiB, is the whole budget.
  account.memory = Budget().Admit(MemoryByKey(task.S3SourcePath, 2));
  auto result = Pipeline()->Process(task, &account);
  ASSERT_FALSE(result.ok());
  // The reason is found both by identity, which callers can test for, and in the text, which tells
  // the size of the bound.
  EXPECT_TRUE(errors::Is(result.error(), process::ErrLimitExceeded)) << result.error().text();
  EXPECT_NE(result.error().text().find("exceeded 8 MiB of memory"), std::string::npos)
      << result.error().text();
  // A conversion that was stopped by its bound has given its memory back by the time Process
  // returns.
  EXPECT_EQ(Budget().Held(), 0);

  // The same recording converts within a budget that has room for it.
  cfg_.RecordConverter.MemoryBudgetMB = 1500;
  account.memory.reset();  // a claim ends before the budget it is in
  budget_.reset();
  // The pipeline is dropped as well, so that the next one is built with the larger budget.
  pipeline_.reset();
  TaskAccount roomy;
  roomy.memory = Budget().Admit(MemoryByKey(task.S3SourcePath, 2));
  auto converted = Pipeline()->Process(task, &roomy);
  EXPECT_TRUE(converted.ok()) << converted.error().text();
}

TEST_F(PipelineTest, HostileKeysAreRefusedBeforeAnythingIsReadOrWritten) {
  // Covers a leading, an inner and a trailing "..", an absolute path, the empty key, and control
  // characters such as a newline, which would also break up log lines.
  const std::string keys[] = {"../escape.ts",   "org/../../escape.ts", "/etc/passwd.ts", "",
                              "org/ev/a\nb.ts", "org/ev/\x01.ts",      "org/..",         ".."};
  for (const auto& key : keys) {
    auto result = Pipeline()->Process(MakeTask("t", key));
    ASSERT_FALSE(result.ok()) << key;
    EXPECT_TRUE(result.error().text().starts_with("invalid source path ")) << result.error().text();
  }
  // The refusal comes before any storage request and before the working directory is created, so
  // neither leaves a trace.
  EXPECT_TRUE(repo_->Gets().empty());
  EXPECT_FALSE(fs::exists(WD()));
  EXPECT_FALSE(fs::exists(tmp_ + "/escape.ts"));
  // The timing line closes every call, failures included.
  int timing = 0;
  // Each match adds 1, so the eight refused keys have to give exactly eight timing lines.
  for (const auto& m : sink_->Messages("info")) timing += m.starts_with("process task t s3Path=");
  EXPECT_EQ(timing, static_cast<int>(std::size(keys)));
}

TEST_F(PipelineTest, ProcessTaskLaysOutFilesAndLogsTheTimingOnce) {
  repo_->Put("A/B/talk.ogg", Sample(".ogg"));
  auto result = Pipeline()->Process(MakeTask("t9", "A/B/talk.ogg"));
  ASSERT_TRUE(result.ok()) << result.error().text();
  // The base path keeps its trailing slash, so appending a file name gives the object key. The
  // local path mirrors the key below WD().
  EXPECT_EQ(result->s3BasePath, "A/B/");
  EXPECT_EQ(result->filePath, WD() + "/A/B/talk.mp3");
  EXPECT_TRUE(result->encryptionKey.Key.empty());
  // Process does not clean up after a success: the plain download is still there, and goes with
  // the step that follows the upload.
  EXPECT_EQ(ReadFile(WD() + "/A/B/talk.ogg"), Sample(".ogg"));
  int timing = 0;
  for (const auto& m : sink_->Messages("info"))
    timing += m.starts_with("process task t9 s3Path=A/B/talk.ogg time=");
  EXPECT_EQ(timing, 1);
  bool started = false;
  for (const auto& m : sink_->Messages("info")) {
    // Options before -i apply to the input, so the demuxer and the decoder are named for ffmpeg
    // and not left to its detection.
    started |= m.starts_with("Start to convert file " + WD() +
                             "/A/B/talk.ogg to .mp3,cmd=ffmpeg -c:a libopus -f ogg -i ");
  }
  EXPECT_TRUE(started);

  // The audio transcode does not overwrite: a second run over the left file fails.
  result->reservation.reset();  // the task's claim ends with its worker
  auto again = Pipeline()->Process(MakeTask("t9", "A/B/talk.ogg"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "exit status 1");
}

TEST_F(PipelineTest, LocalFilesArePrivateAndFfmpegWritesNoPlantedLink) {
  // lstat looks at the entry itself, so a link would not be mistaken for its target. The mask
  // drops the file type and keeps the permission bits together with setuid, setgid and sticky.
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  repo_->Put("A/B/rec.ts", Sample(".ts"));
  // With umask 022, files created with default modes would come out as 0644 and directories as
  // 0755. The private modes below can therefore not be an effect of the caller's umask. The old
  // mask is put back before the first assertion that can leave the test.
  const mode_t oldMask = ::umask(022);
  auto result = Pipeline()->Process(MakeTask("t", "A/B/rec.ts"));
  ::umask(oldMask);
  ASSERT_TRUE(result.ok()) << result.error().text();
  // Every level is checked, because an open parent directory would let others see the names below
  // it.
  for (const std::string& dir : {WD(), WD() + "/A", WD() + "/A/B"})
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  EXPECT_EQ(modeOf(WD() + "/A/B/rec.ts"), 0600u);
  EXPECT_EQ(modeOf(WD() + "/A/B/rec.mp4"), 0600u) << "ffmpeg's output is made private";
  result->reservation.reset();

  // A link where ffmpeg would write its output: refused, its target untouched.
  WriteFile(tmp_ + "/outside.mp4", "outside");
  // The link can only be created once its name is free.
  fs::remove(WD() + "/A/B/rec.mp4");
  fs::create_symlink(tmp_ + "/outside.mp4", WD() + "/A/B/rec.mp4");
  auto again = Pipeline()->Process(MakeTask("t", "A/B/rec.ts"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(),
            "open " + WD() + "/A/B/rec.mp4: symbolic link not followed in the working directory");
  // Opening the output through the link would have truncated this file, so its unchanged content
  // shows that the refusal came before the write.
  EXPECT_EQ(ReadFile(tmp_ + "/outside.mp4"), "outside");
}

TEST_F(PipelineTest, DownloadAndConversionFailures) {
  // The extension is accepted and the content is not, so the failure comes from ffmpeg itself.
  // Only the prefix is compared, as the exact exit status is ffmpeg's own.
  repo_->Put("org/ev/broken.webm", std::string(5000, 'x'));
  auto broken = Pipeline()->Process(MakeTask("t", "org/ev/broken.webm"));
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().text().starts_with("exit status ")) << broken.error().text();
  EXPECT_FALSE(fs::exists(WD() + "/org")) << "a failed task leaves nothing of its own";

  repo_->Put("org/ev/cut.ts", Sample(".ts"));
  // The sample has to be longer than the cut at 10000 bytes, or the download would finish before
  // the failure.
  ASSERT_GT(Sample(".ts").size(), 10000u);
  repo_->FailReadsAfter(10000);
  // Small chunks put the failure in the middle of the transfer: 14 chunks of 700 bytes are 9800,
  // just short of the cut.
  repo_->SetReadChunk(700);
  auto cut = Pipeline()->Process(MakeTask("t", "org/ev/cut.ts"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "connection reset by peer");
  EXPECT_FALSE(fs::exists(WD() + "/org/ev/cut.ts")) << "the partial download goes";
  // The fake keeps its settings between calls, so the cut is lifted for the cases below.
  repo_->FailReadsAfter(std::nullopt);

  auto missing = Pipeline()->Process(MakeTask("t", "org/ev/none.ts"));
  ASSERT_FALSE(missing.ok());
  // The storage's error stays recognisable by identity, while its text keeps the cause in front.
  EXPECT_TRUE(errors::Is(missing.error(), repo_->not_found));
  EXPECT_EQ(missing.error().text(),
            "S3 error: NoSuchKey: The specified key does not exist.: file not found");

  // A file where the task directory should be.
  WriteFile(WD() + "/blocked", "x");
  repo_->Put("blocked/ev/r.ts", Sample(".ts"));
  auto blocked = Pipeline()->Process(MakeTask("t", "blocked/ev/r.ts"));
  ASSERT_FALSE(blocked.ok());
  // The error names the component that is in the way, not the full directory that was wanted.
  EXPECT_EQ(blocked.error().text(), "mkdir " + WD() + "/blocked: not a directory");
}

TEST_F(PipelineTest, SaveRecordFileToDiskCopiesExactlyWhateverTheChunking) {
  std::string data;
  // i * 7 alone repeats every 256 bytes, so swapped chunks of 1024 would look the same. The slowly
  // growing i / 13 breaks that period and makes lost, doubled or reordered chunks visible.
  for (int i = 0; i < 10000; ++i) data += static_cast<char>(i * 7 + i / 13);
  // The sizes run from single bytes over uneven pieces (1000) and an exact half (5000) to one that
  // holds all 10000 bytes at once.
  for (size_t chunk : {1u, 1000u, 1024u, 4096u, 5000u, 1u << 20}) {
    testing::StringObjectReader reader(data, chunk, std::nullopt);
    std::string path = tmp_ + "/copy-" + std::to_string(chunk);
    WriteFile(path, std::string(20000, 'z'));  // truncated, not merged
    ASSERT_TRUE(saveRecordFileToDisk(reader, path).ok());
    EXPECT_EQ(ReadFile(path), data) << chunk;
  }
  testing::StringObjectReader reader(data, 100, std::nullopt);
  // The function does not create directories; the caller must have made the parent beforehand.
  EXPECT_EQ(saveRecordFileToDisk(reader, tmp_ + "/no/such/dir/x").text(),
            "open " + tmp_ + "/no/such/dir/x: no such file or directory");
  testing::StringObjectReader full(data, 100, std::nullopt);
  // /dev/full can be opened but fails each write with "no space left", so this checks that a write
  // error reaches the caller.
  EXPECT_EQ(saveRecordFileToDisk(full, "/dev/full").text(),
            "write /dev/full: no space left on device");
}

TEST_F(PipelineTest, TasksThatWouldWriteTheSameFilesRunOneAfterTheOther) {
  // rec.webm and rec.mkv both convert into rec.mp4; the same key twice writes everything twice.
  repo_->Put("org/ev/rec.webm", Sample(".webm"));
  repo_->Put("org/ev/rec.mkv", Sample(".mkv"));
  std::promise<void> release;
  // A shared future lets the gate callback wait on it by reference without using up the result.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> gets{0};
  repo_->SetGetGate([&](const std::string&) {
    // fetch_add returns the previous count, so only the first download sees 0 and is held. Later
    // ones are counted and pass.
    if (gets.fetch_add(1) == 0) released.wait();  // hold the first download
  });
  auto first = std::async(std::launch::async, [&] { Work(MakeTask("1", "org/ev/rec.webm")); });
  while (gets.load() == 0) std::this_thread::sleep_for(5ms);
  auto second = std::async(std::launch::async, [&] { Work(MakeTask("2", "org/ev/rec.mkv")); });
  auto third = std::async(std::launch::async, [&] { Work(MakeTask("3", "org/ev/rec.webm")); });
  // Gives the other two tasks time to start a download if nothing held them back; the count
  // staying at 1 shows that they wait before downloading.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gets.load(), 1) << "the others wait for the first task's files";
  release.set_value();
  first.get();
  second.get();
  third.get();
  auto updates = pool_->vazureza->Updates();
  ASSERT_EQ(updates.size(), 3u);
  // Success for all three also means that no clean-up took files from a task that came after it:
  // tasks 1 and 3 use the same key and each downloads it anew.
  for (const auto& u : updates)
    EXPECT_EQ(u.status, clients::TaskStatus::job_success) << u.error_text;
  EXPECT_FALSE(fs::exists(WD() + "/org"));
}

// A conversion's end is told once it has succeeded, with its task's estimates down to the
// upload's; a failed one tells nothing (its task may be handed out again), its estimates drop all
// the same.
TEST_F(PipelineTest, ASucceededConversionIsToldWithItsTasksEstimatesDown) {
  cfg_.RecordConverter.MemoryBudgetMB = 1500;
  CostLedger ledger(4000);
  int told = 0;
  // -1 differs from both values expected later, so a callback that never ran cannot pass for one
  // that saw the right numbers.
  MilliCores costWhenTold = -1;
  Bytes wantedWhenTold = -1;
  // Set before the pipeline is built, because the parts copy the callback. It reads the ledger and
  // the budget at the moment of the call, so estimates lowered only afterwards would be caught.
  conversion_ended_ = [&] {
    ++told;
    costWhenTold = ledger.InFlight();
    wantedWhenTold = Budget().Wanted();
  };
  struct Case {
    std::string key, body;
    bool converts;
  } cases[] = {
      {"A/B/talk.ogg", Sample(".ogg"), true},
      {"A/B/broken.webm", std::string(5000, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    told = 0;
    repo_->Put(c.key, c.body);
    // The account lives for one case. Its claims end with it, so the second case starts from an
    // empty ledger and InFlight() is again the cost of a single task.
    TaskAccount account;
    account.cost = ledger.Admit(EstimateByKey(c.key));
    account.memory = Budget().Admit(MemoryByKey(c.key, 2));
    // The estimate has to start above the upload's cost, or the drop checked below could not be
    // seen.
    ASSERT_GT(account.cost->cost(), kUploadCost);
    auto result = Pipeline()->Process(MakeTask("t", c.key), &account);
    EXPECT_EQ(result.ok(), c.converts);
    EXPECT_EQ(told, c.converts ? 1 : 0);
    if (c.converts) {
      EXPECT_EQ(costWhenTold, kUploadCost);
      EXPECT_EQ(wantedWhenTold, 0);
    }
    // The task's claim is still open here: its cost was lowered to that of the upload and not
    // released, while its memory was given back in full.
    EXPECT_EQ(ledger.InFlight(), kUploadCost) << "what is left of the task is its upload";
    EXPECT_EQ(Budget().Held(), 0);
    EXPECT_EQ(Budget().Wanted(), 0);
  }
}

// The converter gets the downloaded file, the kind's target and the bounds with the control
// group's threads; its failure is the task's, as it came, and leaves none of the task's files.
TEST_F(PipelineTest, TheConverterGetsTheDownloadAndItsFailureIsTheTasks) {
  // Notes what Convert is given and then fails, so the test sees both the pipeline's arguments and
  // how it passes a failure on.
  class FailingConverter : public Converter {
   public:
    errors::Result<ffmpeg::Probed> Probe(const ffmpeg::Limits&, const std::string&,
                                         std::string_view) override {
      return errors::Error::New("not probed");
    }
    errors::Result<std::string> Convert(const std::string& input, std::string_view target,
                                        const ffmpeg::Limits& limits, std::string_view taskId,
                                        const ffmpeg::ProbedHook&) override {
      seen_input = input;
      seen_target = std::string(target);
      seen_threads = limits.Threads;
      seen_task_id = std::string(taskId);
      // Has to be looked at during the call, since the failed task's files are removed before
      // Process returns.
      input_there = fs::exists(input);
      return errors::Error::New("exit status 1");
    }
    std::string seen_input, seen_target, seen_task_id;
    int64_t seen_threads = -1;
    bool input_there = false;
  };
  auto converter = std::make_shared<FailingConverter>();
  // The typed pointer is kept beside converter_, because the recorded fields cannot be reached
  // through the base class.
  converter_ = converter;
  cpus_ = 3;
  // The body need not be a real recording, as this converter does not read it.
  repo_->Put("org/ev/cam.webm", "whatever");
  auto result = Pipeline()->Process(MakeTask("t-7", "org/ev/cam.webm"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "exit status 1");
  EXPECT_EQ(converter->seen_input, WD() + "/org/ev/cam.webm");
  EXPECT_TRUE(converter->input_there) << "the download is whole before the conversion";
  EXPECT_EQ(converter->seen_target, ".mp4");
  EXPECT_EQ(converter->seen_threads, 3);
  EXPECT_EQ(converter->seen_task_id, "t-7");
  EXPECT_FALSE(fs::exists(WD() + "/org"));
}

// ---- record keys ----

TEST_F(PipelineTest, EncryptedRecordingRoundTrip) {
  crypto::Keychain recordKey = RandomKeychain(16);  // AES-128 record key: any valid size is read
  auto [keyText, ivText] = SealRecordKey(recordKey);
  // The stored object is encrypted with the record's own key. The task carries that key only in
  // the sealed hex form from SealRecordKey.
  repo_->Put("org/ev/cam.webm.enc", Ofb(recordKey, Sample(".webm")));
  auto task = MakeTask("t", "org/ev/cam.webm.enc");
  task.FileEncKey = keyText;
  task.FileEncIv = ivText;
  Work(task);
  ASSERT_EQ(LastError(), "");
  auto record = pool_->vazureza->Records().at(0);
  // The .enc suffix of the source is kept behind the new extension, so the name shows that the
  // upload is encrypted.
  EXPECT_EQ(record.s3_file_path, "org/ev/cam.mp4.enc");
  // 96 hex digits are 48 bytes: the 32-byte key and one further 16-byte cipher block. The 64
  // digits of the vector are 32 bytes: its own 16 and again one further block.
  ASSERT_EQ(record.file_enc_key.size(), 96u);
  ASSERT_EQ(record.file_enc_iv.size(), 64u);
  EXPECT_NE(record.file_enc_key, keyText) << "a fresh key per converted file";

  // The new file key is sealed under the same master key as the incoming record key, so whoever
  // can open the one can open the other.
  auto cbc = aes::NewEncrypter("cbc", master_);
  auto sealed = crypto::NewKeychainFromHexStrings(record.file_enc_key, record.file_enc_iv);
  auto fileKey = crypto::DecryptKeychain(*cbc, *sealed);
  ASSERT_TRUE(fileKey.ok());
  EXPECT_EQ(fileKey->Key.size(), 32u);
  EXPECT_EQ(fileKey->InitVector.size(), 16u);
  // OFB XORs the data with a key stream, so the same call encrypts and decrypts.
  std::string plain = Ofb(*fileKey, *repo_->Get("org/ev/cam.mp4.enc"));
  EXPECT_EQ(plain.substr(4, 4), "ftyp");
  // One fetch of the master key serves both opening the record key and sealing the new file key.
  EXPECT_EQ(pool_->kms->Calls(), 1);
  EXPECT_FALSE(fs::exists(WD() + "/org"));
}

TEST_F(PipelineTest, EncryptedRecordingFailures) {
  crypto::Keychain recordKey = RandomKeychain();
  auto [keyText, ivText] = SealRecordKey(recordKey);
  const std::string body = Ofb(recordKey, Sample(".ts"));
  auto cbc = aes::NewEncrypter("cbc", master_);
  // Sealed correctly, but with only 5 bytes inside. Unsealing succeeds, and the failure comes
  // later, when the file's own cipher is created.
  auto shortKey = crypto::EncryptKeychain(*cbc, crypto::Keychain{"12345", recordKey.InitVector});

  // The prefixes in the expected texts tell how far each case gets: parsing the hex, unsealing the
  // key, checking the suffix, then decrypting the file. "00112233" is valid hex but only 4 bytes,
  // so it fails at unsealing. Without a vector the task counts as unencrypted, and .enc is then no
  // known file type.
  struct Case {
    std::string name, key, key_text, iv_text;
    std::function<void()> set_up;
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
    // A new pool keeps the errors, keys and call counts of one case out of the next. The pipeline
    // goes too, since it holds the old pool.
    pool_ = std::make_shared<FakePool>();
    pipeline_ = nullptr;
    // Repeated for the new pool. The returned texts are dropped, because the cases already hold
    // the ones sealed above.
    SealRecordKey(recordKey);
    cfg_.RecordConverter.SupportEncryptedRecords = true;
    // Runs after the defaults are restored, so that it can override them, and before Pipeline()
    // takes the pool and the configuration.
    if (c.set_up) c.set_up();
    repo_->Put(c.key, body);
    auto task = MakeTask("t", c.key);
    task.FileEncKey = c.key_text;
    task.FileEncIv = c.iv_text;
    auto result = Pipeline()->Process(task);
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
      // The event is looked up before the master key is fetched, so a failing event service means
      // that the key service is not asked at all.
      EXPECT_EQ(pool_->kms->Calls(), 0);
    }
  }
}

TEST_F(PipelineTest, ADownloadFailureComesFirstWhileDecryptingAlong) {
  crypto::Keychain recordKey = RandomKeychain();
  auto [keyText, ivText] = SealRecordKey(recordKey);
  const std::string body = Ofb(recordKey, Sample(".ts"));
  // The body must be longer than the 20000 bytes after which reads fail, or there would be no
  // download failure to report.
  ASSERT_GT(body.size(), 20000u);
  repo_->Put("o/e/r.ts.enc", body);
  repo_->SetReadChunk(1000);
  repo_->FailReadsAfter(20000);
  // In the second round the key lookup fails as well. Both rounds must report the download's
  // error, however the two failures fall in time.
  for (bool keysFail : {false, true}) {
    SCOPED_TRACE(keysFail);
    if (keysFail)
      pool_->events->SetError(errors::Error::New("rpc error: code = Unavailable desc = e"));
    auto task = MakeTask("t", "o/e/r.ts.enc");
    task.FileEncKey = keyText;
    task.FileEncIv = ivText;
    auto result = Pipeline()->Process(task);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "connection reset by peer");
  }
  // Neither the partial download nor what was decrypted along stays.
  EXPECT_FALSE(fs::exists(WD() + "/o"));
}

TEST_F(PipelineTest, DecryptingAlongGivesExactlyTheDecryptedFile) {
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
  MemoryBudget& budget = Budget();
  std::stop_source never;
  auto running = budget.Admit(1500 * kMiB);  // all of it: any estimate waits
  // The token is never stopped, so this returns only with the full amount. From here on the task
  // cannot get any memory until running is reset.
  ASSERT_EQ(running->Acquire(never.get_token()), 1500 * kMiB);
  TaskAccount account;
  account.memory = budget.Admit(MemoryByKey(task.S3SourcePath, 2));
  auto processing =
      std::async(std::launch::async, [&] { return Pipeline()->Process(task, &account); });
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  // The download goes once the decryption, its reader, is done with it.
  while (!fs::exists(WD() + "/o/e/big.ts") || fs::exists(WD() + "/o/e/big.ts.enc")) {
    // A finished task here means that it went past the budget without waiting, and the files could
    // then no longer be watched.
    ASSERT_NE(processing.wait_for(10ms), std::future_status::ready) << "never waited for memory";
    if (std::chrono::steady_clock::now() > giveUp) {
      // A future from std::async waits for its task when destroyed, and it is destroyed before
      // running. Leaving with the budget still held would hang the test.
      running.reset();  // lets the task end
      FAIL() << "the download stayed after its decryption";
    }
  }
  EXPECT_EQ(ReadFile(WD() + "/o/e/big.ts"), plain);
  // The decrypted file is complete, yet the task does not go on: memory is asked for after the
  // decryption and before ffmpeg starts.
  ASSERT_EQ(processing.wait_for(200ms), std::future_status::timeout) << "never waited for memory";
  running.reset();
  ASSERT_EQ(processing.wait_for(60s), std::future_status::ready);
  auto result = processing.get();
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_FALSE(fs::exists(WD() + "/o/e/big.ts")) << "ffmpeg was the decrypted file's reader";
  ASSERT_NE(result->encryption, nullptr);
  // Process may return while the converted file is still being encrypted, so the files can be
  // judged only after this wait.
  ASSERT_TRUE(result->encryption->Wait().ok());
  EXPECT_FALSE(fs::exists(WD() + "/o/e/big.mp4"))
      << "the encryption was the converted file's reader";
  // The encrypted file stays because no upload follows here; removing it belongs to that step.
  EXPECT_TRUE(fs::exists(WD() + "/o/e/big.mp4.enc"));
}

// ---- upload and clean-up ----

class UploadTest : public PipelineTest {
 protected:
  // A converted file of a reserved task at key's local path.
  std::unique_ptr<Workspace::Reservation> Prepare(const std::string& key, const std::string& data) {
    std::string path = WD() + "/" + key;
    // The reservation covers a directory and a stem. The stem is "rec" whatever the key's file
    // name is, and the caller has to keep the reservation until the clean-up is done.
    auto r = Pipeline()->workspace().Reserve(fs::path(path).parent_path().string(), "rec");
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(Pipeline()->workspace().CreateTaskDirectory(**r).ok());
    // The directory must exist before the file is written. Adding the file to the reservation
    // afterwards makes it one of the task's own, which the clean-up removes even where it spares
    // the directory.
    WriteFile(path, data);
    (*r)->AddFile(path);
    return std::move(*r);
  }
};

TEST_F(UploadTest, EveryAttemptSendsTheWholeFileAndTheFilesGoAfterwards) {
  const std::string data(10000, 'v');
  auto r = Prepare("A/B/rec.mp4", data);
  // Two failures followed by a success need all three attempts.
  repo_->FailUploads(2);
  auto key = Pipeline()->SaveConverted(WD() + "/A/B/rec.mp4", "A/B/", *r);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(*key, "A/B/rec.mp4");
  auto attempts = repo_->Attempts();
  ASSERT_EQ(attempts.size(), 3u);
  // Each attempt has to read the file from its start; a reader left at the end by the first one
  // would send an empty body.
  for (const auto& [k, body] : attempts) EXPECT_EQ(body, data);
  EXPECT_FALSE(fs::exists(WD() + "/A"));
}

TEST_F(UploadTest, AllAttemptsFailing) {
  auto r = Prepare("A/B/rec.mp4", "data");
  // More failures than there are attempts, so the count of 3 below comes from the configuration
  // and not from the fake.
  repo_->FailUploads(100);
  auto key = Pipeline()->SaveConverted(WD() + "/A/B/rec.mp4", "A/B/", *r);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(), "S3 error: InternalError: upload failed");
  EXPECT_EQ(repo_->Attempts().size(), 3u);
  EXPECT_FALSE(fs::exists(WD() + "/A/B")) << "the local files go all the same";
}

TEST_F(UploadTest, SaveAttemptsBelowOneStillMakeOneAttempt) {
  for (int attempts : {0, -5}) {
    cfg_.S3.SaveAttempts = attempts;
    // A new repository starts counting attempts at zero. The pipeline is dropped before Prepare,
    // which would otherwise go on using the old repository and configuration.
    repo_ = std::make_shared<FakeRepository>();
    pipeline_ = nullptr;
    auto r = Prepare("A/B/rec.mp4", "data");
    auto key = Pipeline()->SaveConverted(WD() + "/A/B/rec.mp4", "A/B/", *r);
    EXPECT_TRUE(key.ok());
    EXPECT_EQ(repo_->Attempts().size(), 1u);
  }
}

TEST_F(UploadTest, AMissingLocalFileFailsUnwrappedAndTheCleanUpStillRuns) {
  // Only other.mp4 exists, so the upload of rec.mp4 fails when the file is opened, and its error
  // comes back without a prefix.
  auto r = Prepare("A/B/other.mp4", "x");
  auto key = Pipeline()->SaveConverted(WD() + "/A/B/rec.mp4", "A/B/", *r);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(), "open " + WD() + "/A/B/rec.mp4: no such file or directory");
  EXPECT_FALSE(fs::exists(WD() + "/A"));
}

TEST_F(UploadTest, TheEncryptedCopyIsUploadedWhileItIsWritten) {
  std::string plain(3 << 20, '\0');
  // Dividing by 4099, which is no power of two, keeps the pattern out of step with buffers of 4096
  // bytes, so a misplaced block changes the result.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 13 + i / 4099);
  auto r = Prepare("A/B/rec.mp4", plain);
  auto pending = PendingEncryption::Start(WD() + "/A/B/rec.mp4", WD() + "/A/B/rec.mp4.enc");
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  // The encrypted copy is a second file of the task and is added by hand, since Prepare knows only
  // the plain one.
  r->AddFile(WD() + "/A/B/rec.mp4.enc");
  // Passing the pending encryption tells the upload that the file is still growing: it has to
  // follow the writer to its end and not stop at the current size.
  auto key = Pipeline()->SaveConverted(WD() + "/A/B/rec.mp4.enc", "A/B/", *r, pending->get());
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
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with "file too large",
  // which the encryption can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 100000 bytes
  // to be encrypted run into it halfway.
  small.rlim_cur = 50000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto pending =
      PendingEncryption::Start(WD() + "/A/B/rec.mp4", encrypted, &Pipeline()->workspace().jail());
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  // The limit has to hold until this returns, because the encryption writes while the upload
  // reads.
  auto key = Pipeline()->SaveConverted(encrypted, "A/B/", *r, pending->get());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(),
            "encrypt converted file: encrypt reader data: write " + encrypted + ": file too large");
  // The upload had already begun beside the encryption. Repeating it could not help, as the file
  // will never be complete.
  EXPECT_EQ(repo_->UploadCalls(), 1) << "no further attempts once the encryption failed";
  EXPECT_FALSE(repo_->Get("A/B/rec.mp4.enc").has_value());
  EXPECT_FALSE(fs::exists(WD() + "/A")) << "no plaintext left behind";
}

TEST_F(UploadTest, CleanUpRemovesTheFirstTwoComponentsWholeAndTheFirstWhenEmpty) {
  auto r = Prepare("A/B/C/rec.mp4", "x");
  WriteFile(WD() + "/A/B/left-by-failed-task.ts", "x");
  WriteFile(WD() + "/A/X/other.ts", "x");  // not in flight
  // For "A/B/C/" the first two components, "A/B", go whole, including what a failed task left
  // there. "A" is removed only if it is empty, and here A/X keeps it.
  Pipeline()->DeleteLocalFiles(WD() + "/A/B/C/rec.mp4", "A/B/C/", *r);
  EXPECT_FALSE(fs::exists(WD() + "/A/B"));
  EXPECT_TRUE(fs::exists(WD() + "/A/X/other.ts"));
  EXPECT_TRUE(sink_->Messages("error").empty()) << "a first directory that is not empty is fine";
  fs::remove_all(WD() + "/A/X");
  // A reservation below A/B would count as a task in flight, so it ends before the next clean-up
  // of that directory.
  r.reset();
  auto r2 = Prepare("A/B/rec.mp4", "x");
  Pipeline()->DeleteLocalFiles(WD() + "/A/B/rec.mp4", "A/B/", *r2);
  EXPECT_FALSE(fs::exists(WD() + "/A"));
}

TEST_F(UploadTest, KeysWithFewerThanTwoComponentsLoseOnlyTheTasksOwnFiles) {
  WriteFile(WD() + "/A/other.ts", "theirs");
  // One component, none, and a lone slash: none of them gives the two components that removing a
  // directory whole requires.
  for (std::string base : {"A/", "", "/"}) {
    auto r = Prepare("A/rec.mp4", "x");
    Pipeline()->DeleteLocalFiles(WD() + "/A/rec.mp4", base, *r);
    EXPECT_FALSE(fs::exists(WD() + "/A/rec.mp4")) << base;
    EXPECT_EQ(ReadFile(WD() + "/A/other.ts"), "theirs") << base;
  }
  // The file lies directly in the working directory, so its parent must not be treated as a
  // directory of the task.
  auto bare = Prepare("rec.mp4", "x");
  Pipeline()->DeleteLocalFiles(WD() + "/rec.mp4", "", *bare);
  EXPECT_FALSE(fs::exists(WD() + "/rec.mp4"));
  EXPECT_TRUE(fs::is_directory(WD())) << "the working directory itself stays";
  EXPECT_TRUE(sink_->Messages("error").empty());
}

TEST_F(UploadTest, CleanUpSparesTheFilesOfOtherTasksInFlight) {
  auto& ws = Pipeline()->workspace();
  auto mine = Prepare("A/B/rec.mp4", "mine");
  // Tasks still running in the directory the clean-up would remove whole, below it, and in a
  // directory that a key with an empty component ("A//B/") reaches.
  auto sibling = ws.Reserve(WD() + "/A/B", "talk");
  auto below = ws.Reserve(WD() + "/A/B/C", "cam");
  ASSERT_TRUE(sibling.ok() && below.ok());
  WriteFile(WD() + "/A/B/talk.ogg", "theirs");
  WriteFile(WD() + "/A/B/C/cam.webm", "theirs");
  Pipeline()->DeleteLocalFiles(WD() + "/A/B/rec.mp4", "A/B/", *mine);
  EXPECT_FALSE(fs::exists(WD() + "/A/B/rec.mp4"));
  EXPECT_EQ(ReadFile(WD() + "/A/B/talk.ogg"), "theirs");
  EXPECT_EQ(ReadFile(WD() + "/A/B/C/cam.webm"), "theirs");

  auto odd = Prepare("A/rec.mp4", "odd");
  // The first two components are "A" and an empty one, which together name WD/A, the parent of the
  // directories that the other tasks still use.
  Pipeline()->DeleteLocalFiles(WD() + "/A/rec.mp4", "A//B/", *odd);  // would remove WD/A whole
  EXPECT_FALSE(fs::exists(WD() + "/A/rec.mp4"));
  EXPECT_EQ(ReadFile(WD() + "/A/B/C/cam.webm"), "theirs");
  EXPECT_TRUE(sink_->Messages("error").empty());

  // Once the others are done, the last clean-up removes the directories whole.
  odd.reset();
  sibling->reset();
  below->reset();
  // The named file does not exist, and the removal goes by the base path: "A/B" goes whole and
  // then "A", now empty. The reservation passed in is the task's own and does not stand in the
  // way.
  Pipeline()->DeleteLocalFiles(WD() + "/A/B/C/cam.mp4", "A/B/C/", *mine);
  EXPECT_FALSE(fs::exists(WD() + "/A"));
}

}  // namespace
}  // namespace rc::services
