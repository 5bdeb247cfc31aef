// End-to-end: the service's start and end: refusals at start, the signals that stop it, a kill
// and the restart after it. The real record_converter binary against the real
// S3 server (RC_TEST_S3_*), the platform stand-in and the real ffmpeg
// (pipeline_fixture_for_test.h).
#include "internal/app/pipeline_fixture_for_test.h"

#include <gtest/gtest.h>

namespace rc::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::Env;
using app::testing::kOrg;
using app::testing::PipelineTest;
using app::testing::RunCommand;
using app::testing::Slurp;

// Each case spoils the directory's mode or owner, starts the service and expects exit status 1
// with the exact reason on stderr. At the end the same directory, private again, is accepted.
TEST_F(PipelineTest, AnUnsafeWorkingDirectoryIsRefusedAtStart) {
  fs::create_directories(workingDir_);
  struct Case {
    unsigned mode;
    uid_t owner;
    std::string want;
  } cases[] = {
      {0770, ::geteuid(), "is writable by group or others (mode 0770)"},
      {0757, ::geteuid(), "is writable by group or others (mode 0757)"},
      {0700, ::geteuid() + 1,
       "is owned by uid " + std::to_string(::geteuid() + 1) + ", not by the service's uid " +
           std::to_string(::geteuid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_EQ(::chmod(workingDir_.c_str(), c.mode), 0);
    // Giving a directory to another uid needs privileges. Without them the third case can't be set
    // up and the test is skipped at that point, after the two mode cases were checked. The group
    // of -1 leaves the group as it is.
    if (::chown(workingDir_.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
      GTEST_SKIP() << "can't hand the directory to another user here: " << std::strerror(errno);
    }
    StartService();
    auto status = app::testing::WaitFor(child_, 60s);
    ASSERT_TRUE(status.has_value());
    // The child has been waited for, so its pid is forgotten: the system may give the number to
    // another process.
    child_.pid = -1;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    std::string err = Slurp(tmp_ + "/stderr");
    // The newline at the end of the searched text pins the end of the line, so nothing may follow
    // the reason.
    EXPECT_NE(
        err.find(
            " Service start error: app - Run - unsafe working directory: working directory \"" +
            workingDir_ + "\" " + c.want + "\n"),
        std::string::npos)
        << err;
    // Handed back in each round, so that the next case and the final start begin with a directory
    // of this user's.
    ASSERT_EQ(::chown(workingDir_.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  }
  // Covers all the refused starts together: the directory is judged before a task is asked for.
  EXPECT_TRUE(standin_->FetchRequests().empty()) << "no task is fetched";
  // A private directory of the service's own is fine.
  ASSERT_EQ(::chmod(workingDir_.c_str(), 0700), 0);
  StartService();
  ASSERT_TRUE(WaitUntilPolling()) << Slurp(tmp_ + "/stderr");
  EXPECT_EQ(StopWith(SIGTERM), 0);
}

// Each case breaks one setting. The prefix of the message tells which client failed, the current
// or the old one, and at which step, its creation or the bucket check.
TEST_F(PipelineTest, StartFailuresOfTheStorageClients) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // in the plain "Service start error" line
  } cases[] = {
      {{{"S3_BUCKET_NAME", "rc-e2e-none-" + bucket_}},
       "Service start error: app - Run - can't connect to s3: make s3 client: bucket rc-e2e-none-" +
           bucket_ + " does not exist\n"},
      {{{"S3_OLD_BUCKET_NAME", "rc-e2e-none-old"}},
       "Service start error: app - Run - can't connect to s3: make s3 old client: bucket "
       "rc-e2e-none-old does not exist\n"},
      {{{"S3_API_URL", "http://" + endpoint_}},
       "Service start error: app - Run - can't connect to s3: make s3 client: create client: "},
      {{{"S3_SECRET_KEY", "wrong" + secretKey_}},
       "Service start error: app - Run - can't connect to s3: make s3 client: check bucket "
       "exists: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    StartService(c.env);
    auto status = app::testing::WaitFor(child_, 60s);
    ASSERT_TRUE(status.has_value());
    child_.pid = -1;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    std::string err = Slurp(tmp_ + "/stderr");
    // Two of the expected texts stop after a colon and a space: the detail that follows them is
    // left open and not compared.
    EXPECT_NE(err.find(" " + c.want), std::string::npos) << err;
  }
  // An old storage that is not configured is not looked at.
  size_t polled = standin_->FetchRequests().size();
  // The bucket named here does not exist either, yet with an empty URL the start goes through,
  // unlike the second case above.
  StartService({{"S3_OLD_API_URL", ""}, {"S3_OLD_BUCKET_NAME", "rc-e2e-none-old"}});
  ASSERT_TRUE(WaitUntilPolling(polled)) << Slurp(tmp_ + "/stderr");
  EXPECT_EQ(StopWith(SIGTERM), 0);
}

TEST_F(PipelineTest, EncryptedSourceWhileUnsupportedAndShutdownBySigint) {
  // Plain media under an .enc name is enough: the task is refused for lack of support before its
  // content could matter.
  Put(bucket_, "e2e/ev6/cam.webm.enc", Sample(".webm"));
  Enqueue("unsupported", "e2e/ev6/cam.webm.enc", "00", "11");
  StartService({{"SUPPORT_ENCRYPTED_RECORDS", "false"}, {"KMS_ADDRESSES", ""}});
  ASSERT_TRUE(WaitForReports()) << Slurp(tmp_ + "/stderr");
  auto reports = Reports();
  EXPECT_EQ(reports["unsupported"].status(), vazureza::error);
  EXPECT_EQ(reports["unsupported"].error(), "encrypted records are not supported");
  EXPECT_FALSE(fs::exists(workingDir_ + "/e2e/ev6")) << "the failed task's download is removed";
  // SIGINT leads to the same end as SIGTERM in the other tests: status 0 and no working directory.
  EXPECT_EQ(StopWith(SIGINT), 0);
  EXPECT_FALSE(fs::exists(workingDir_));
}

TEST_F(PipelineTest, SigtermDuringAConversionRemovesTheWorkingDirectoryAndExitsZero) {
  Put(bucket_, "e2e/ev7/slow.webm", Sample(".webm"));
  Enqueue("slow", "e2e/ev7/slow.webm");
  // A delay of 60 s keeps the conversion waiting, so the signal below falls in the middle of it.
  StartService({{"RC_FFMPEG_DELAY", "60"}});
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls until a conversion has begun. The time limit turns a service that never starts one into
  // a failed assertion instead of a hang.
  while (FfmpegRuns() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(FfmpegRuns(), 1) << Slurp(tmp_ + "/stderr");
  ASSERT_TRUE(fs::exists(workingDir_ + "/e2e/ev7/slow.webm"));
  ::kill(child_.pid, SIGTERM);  // a second signal during the shutdown changes nothing
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
  EXPECT_FALSE(fs::exists(workingDir_));
  EXPECT_TRUE(standin_->StatusUpdates().empty()) << "the abandoned task is not reported";
  // The service's own child (here the counting wrapper in ffmpeg's place) did not outlive it.
  pid_t wrapper = 0;
  // A missing or empty file leaves the 0, which the assertion catches before the number is used to
  // build a path.
  std::ifstream(countDir_ + "/pids") >> wrapper;
  ASSERT_GT(wrapper, 0);
  auto deadline2 = std::chrono::steady_clock::now() + 10s;
  // A process without a stat file is gone altogether and counts as ended.
  auto running = [&] {
    std::ifstream stat("/proc/" + std::to_string(wrapper) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The name in parentheses may itself hold spaces or parentheses, so the state is looked for
    // after the last one: in "123 (sh) S 1" it is the S, two characters on. Z is a zombie, dead
    // and merely not yet reaped, so it counts as ended too.
    return line.substr(line.rfind(')') + 2, 1) != "Z";
  };
  // The child may end a moment after the service, so it is given up to 10 s.
  while (running() && std::chrono::steady_clock::now() < deadline2)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(running()) << "ffmpeg of an abandoned conversion still running";
}

TEST_F(PipelineTest, SigabrtWhileIdleIsAnOrderlyShutdown) {
  // Directories from before the start must be gone at the end as well, not just what this run
  // creates.
  fs::create_directories(workingDir_ + "/left/over");
  fs::permissions(workingDir_,
                  fs::perms(0700));  // whatever the umask: others' directories are refused
  StartService();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Nothing is queued, so a service that has asked for tasks once is up and idle.
  while (standin_->FetchRequests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(standin_->FetchRequests().empty()) << Slurp(tmp_ + "/stderr");
  EXPECT_EQ(standin_->FetchRequests()[0].organization_id(), kOrg);
  EXPECT_EQ(StopWith(SIGABRT), 0) << Slurp(tmp_ + "/stderr");
  EXPECT_FALSE(fs::exists(workingDir_));
}

TEST_F(PipelineTest, AKilledServiceLeavesNoFfmpegAndARestartCleansUp) {
  // A long conversion (three hours of a muted participant: silence to encode for half a minute)
  // keeps ffmpeg busy when the service is killed, as an OOM kill or a crash would. This test is
  // the orphan's subreaper: it learns its end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string muted = tmp_ + "/muted.ogg";
  ASSERT_EQ(RunCommand({"python3", std::string(RC_TEST_SOURCE_DIR) + "/testing/media/dtx_ogg.py",
                        muted, "speech:1,dtx:10800"},
                       tmp_ + "/make-muted")
                .first,
            0);
  Put(bucket_, "stuck/ev/rec.ogg", Slurp(muted));
  Enqueue("stuck", "stuck/ev/rec.ogg");
  // Takes the test's own PATH, so that the child searched for below is ffmpeg itself and not the
  // counting wrapper.
  StartService({{"PATH", Env("PATH")}});
  pid_t ffmpeg = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ffmpeg == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    // The kernel lists children under the thread that created them, so each thread of the service
    // has to be looked at.
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(child_.pid) + "/task")) {
      std::ifstream children(task.path() / "children");
      pid_t pid = 0;
      while (children >> pid) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        // A child that has forked but not yet executed ffmpeg still bears its parent's name and is
        // passed over until a later round.
        if (comm >> name && name == "ffmpeg") ffmpeg = pid;
      }
    }
  }
  ASSERT_GT(ffmpeg, 0) << Slurp(tmp_ + "/stderr");
  // Gives ffmpeg time to get into the encoding, so that the kill does not hit it while starting.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::kill(child_.pid, SIGKILL), 0);
  ASSERT_TRUE(app::testing::WaitFor(child_, 10s).has_value());
  child_.pid = -1;
  int status = 0;
  // Waiting for a process this test did not start works because the orphan was handed to it as
  // subreaper. The call blocks until ffmpeg ends.
  ASSERT_EQ(::waitpid(ffmpeg, &status, 0), ffmpeg) << "ffmpeg outlived the service";
  // Death by SIGKILL tells an ffmpeg ended along with the service from one that finished or failed
  // by itself.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(fs::exists(workingDir_ + "/stuck/ev/rec.ogg")) << "what the killed run left";

  // A restart on the same directory works beside nothing, and its orderly stop removes all.
  StartService({{"PATH", Env("PATH")}});
  ASSERT_TRUE(WaitUntilPolling(standin_->FetchRequests().size())) << Slurp(tmp_ + "/stderr");
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
  EXPECT_FALSE(fs::exists(workingDir_));
}

}  // namespace
}  // namespace rc::app
