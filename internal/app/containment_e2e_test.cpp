// End-to-end: what a task may touch: planted links and a playlist posing as a recording stay
// inside the working directory, encrypted tasks keep their files private. The real record_converter
// binary against the real S3 server (RC_TEST_S3_*), the platform stand-in and the real ffmpeg
// (pipeline_fixture_for_test.h).
#include "internal/app/pipeline_fixture_for_test.h"

#include <gtest/gtest.h>

namespace rc::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::PipelineTest;
using app::testing::Slurp;
using app::testing::WriteFile;

TEST_F(PipelineTest, PlantedLinksAndAPlaylistPosingAsARecordingStayContained) {
  const std::string outside = tmp_ + "/outside";
  WriteFile(outside + "/target.txt", "outside file");
  WriteFile(outside + "/dir/keep.txt", "kept");
  fs::create_directories(workingDir_ + "/x/a");
  fs::permissions(workingDir_, fs::perms(0700));
  fs::create_symlink(outside + "/target.txt", workingDir_ + "/x/a/rec.ts");
  fs::create_symlink(outside + "/dir", workingDir_ + "/y");
  // A "transport stream" that is an HLS playlist naming a local recording.
  WriteFile(tmp_ + "/local.ts", Sample(".ts"));
  Put(bucket_, "x/a/rec.ts", Sample(".ts"));
  Put(bucket_, "y/a/rec.ts", Sample(".ts"));
  Put(bucket_, "hls/a/rec.ts",
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\n" + tmp_ + "/local.ts\n#EXT-X-ENDLIST\n");
  Put(bucket_, "good/a/rec.ts", Sample(".ts"));
  Enqueue("filelink", "x/a/rec.ts");
  Enqueue("dirlink", "y/a/rec.ts");
  Enqueue("hls", "hls/a/rec.ts");
  Enqueue("good", "good/a/rec.ts");
  StartService();
  ASSERT_TRUE(WaitForReports()) << Slurp(tmp_ + "/stderr");

  auto reports = Reports();
  const std::string link = ": symbolic link not followed in the working directory";
  const std::map<std::string, std::string> failed = {
      {"filelink", "open " + workingDir_ + "/x/a/rec.ts" + link},
      {"dirlink", "mkdir " + workingDir_ + "/y/a" + link},
      {"hls", "exit status 1"},
  };
  for (const auto& [id, text] : failed) {
    SCOPED_TRACE(id);
    EXPECT_EQ(reports[id].status(), vazureza::error);
    EXPECT_EQ(reports[id].error(), text);
  }
  EXPECT_FALSE(Get("hls/a/rec.mp4").has_value()) << "the local recording was uploaded";
  EXPECT_EQ(reports["good"].status(), vazureza::job_success) << reports["good"].error();

  auto expectOutsideUntouched = [&] {
    EXPECT_EQ(Slurp(outside + "/target.txt"), "outside file");
    EXPECT_EQ(Slurp(outside + "/dir/keep.txt"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside + "/dir"), fs::directory_iterator()), 1);
  };
  expectOutsideUntouched();
  EXPECT_FALSE(fs::exists(workingDir_ + "/hls"));
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
  EXPECT_FALSE(fs::exists(workingDir_));
  expectOutsideUntouched();
}

TEST_F(PipelineTest, EncryptedTasksKeepTheirFilesPrivateAndLeaveNothingBehind) {
  // One key with a single directory level, converted; one whose decrypted content ffmpeg refuses.
  const Sealed solo = Seal(Sample(".webm"));
  const Sealed junk = Seal(std::string(20000, '\x42'));
  Put(bucket_, "solo/cam.webm.enc", solo.body);
  Put(bucket_, "enc/bad/junk.webm.enc", junk.body);
  Enqueue("solo", "solo/cam.webm.enc", solo.key_text, solo.iv_text);
  Enqueue("junk", "enc/bad/junk.webm.enc", junk.key_text, junk.iv_text);
  const mode_t oldMask = ::umask(022);
  StartService({{"MAX_TASKS_PROCESSING_COUNT", "1"}, {"RC_FFMPEG_DELAY", "2"}});
  ::umask(oldMask);

  // While the first conversion waits, the decrypted copy and its directories are private.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (FfmpegRuns() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(FfmpegRuns(), 1) << Slurp(tmp_ + "/stderr");
  auto modes = Modes(workingDir_);
  ASSERT_TRUE(modes.count(workingDir_ + "/solo/cam.webm")) << "no decrypted copy";
  for (const auto& [path, mode] : modes) {
    EXPECT_EQ(mode, fs::is_directory(path) ? 0700u : 0600u) << path;
  }
  struct stat root {};
  ASSERT_EQ(::stat(workingDir_.c_str(), &root), 0);
  EXPECT_EQ(root.st_mode & 07777, 0700u);

  ASSERT_TRUE(WaitForReports()) << Slurp(tmp_ + "/stderr");
  auto reports = Reports();
  EXPECT_EQ(reports["solo"].status(), vazureza::job_success) << reports["solo"].error();
  EXPECT_EQ(reports["junk"].status(), vazureza::error);
  EXPECT_EQ(reports["junk"].error(), "exit status 1");
  // Neither the one-level key's files nor the failed task's plaintext stay on disk.
  EXPECT_EQ(Modes(workingDir_), (std::map<std::string, unsigned>{}));
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
}

}  // namespace
}  // namespace rc::app
