// End-to-end: the bounds on a task: an oversize download, poison recordings, a conversion over
// its output bound; each ends in an error and the next task converts. The real record_converter
// binary against the real S3 server (RC_TEST_S3_*), the platform stand-in and the real ffmpeg
// (pipeline_fixture_for_test.h).
#include "internal/app/pipeline_fixture_for_test.h"

#include <gtest/gtest.h>

namespace rc::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::Env;
using app::testing::PipelineTest;
using app::testing::RunCommand;
using app::testing::Slurp;

TEST_F(PipelineTest, AnOversizeDownloadLeavesNothingAndTheNextTaskSucceeds) {
  fs::create_directories(workingDir_);
  fs::permissions(workingDir_, fs::perms(0700));
  if (::mount("tmpfs", workingDir_.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
    GTEST_SKIP() << "a small file system can't be mounted here: " << std::strerror(errno);
  }
  mounted_ = workingDir_;
  Put(bucket_, "big/ev/rec.ts", std::string(3 << 20, '\x47'));
  Put(bucket_, "next/ev/rec.ts", Sample(".ts"));
  Enqueue("big", "big/ev/rec.ts");
  Enqueue("next", "next/ev/rec.ts");
  StartService({{"MAX_TASKS_PROCESSING_COUNT", "1"}});
  ASSERT_TRUE(WaitForReports()) << Slurp(tmp_ + "/stderr");

  auto reports = Reports();
  EXPECT_EQ(reports["big"].status(), vazureza::error);
  EXPECT_EQ(reports["big"].error(),
            "write " + workingDir_ + "/big/ev/rec.ts: no space left on device");
  EXPECT_EQ(reports["next"].status(), vazureza::job_success) << reports["next"].error();
  EXPECT_TRUE(Get("next/ev/rec.mp4").has_value());
  EXPECT_EQ(Modes(workingDir_), (std::map<std::string, unsigned>{}));
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
}

// Poison recordings made here with ffmpeg: two 1080p frames ten hours apart (WebM, and H.264 in
// Matroska), and two seconds of Opus whose last page claims ten hours.
std::string MakePoison(const std::string& tmp, const std::string& kind) {
  const std::string path = tmp + "/poison" + kind;
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  std::vector<std::string> frames = {"-f",        "lavfi",
                                     "-i",        "color=black:s=1920x1080:r=1:d=2",
                                     "-vf",       "setpts=N*36000/TB",
                                     "-fps_mode", "passthrough"};
  if (kind == ".webm") {
    argv.insert(argv.end(), frames.begin(), frames.end());
    argv.insert(argv.end(), {"-c:v", "libvpx", "-b:v", "100k"});
  } else if (kind == ".mkv") {
    argv.insert(argv.end(), frames.begin(), frames.end());
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast"});
  } else {
    argv.insert(argv.end(),
                {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-af",
                 "asetpts=PTS+gt(T\\,1)*36000/TB", "-c:a", "libopus", "-b:a", "6k"});
  }
  argv.push_back(path);
  EXPECT_EQ(RunCommand(argv, tmp + "/make-poison").first, 0) << kind;
  return Slurp(path);
}

TEST_F(PipelineTest, PoisonRecordingsEndInAnErrorAndTheNextTaskConverts) {
  // At the default bounds, with the real ffmpeg first in PATH: each poison is refused at once
  // with the bound that refuses it, nothing is stored or left, and the slot goes to the next.
  for (std::string kind : {".webm", ".mkv", ".ogg"}) {
    Put(bucket_, "poison/ev/rec" + kind, MakePoison(tmp_, kind));
    Enqueue("poison" + kind, "poison/ev/rec" + kind);
  }
  Put(bucket_, "fine/ev/cam.webm", Sample(".webm"));
  Enqueue("fine", "fine/ev/cam.webm");
  StartService({{"MAX_TASKS_PROCESSING_COUNT", "1"}, {"PATH", Env("PATH")}});
  ASSERT_TRUE(WaitForReports(120s)) << Slurp(tmp_ + "/stderr");

  auto reports = Reports();
  for (std::string kind : {".webm", ".mkv", ".ogg"}) {
    const auto& r = reports["poison" + kind];
    EXPECT_EQ(r.status(), vazureza::error) << kind;
    EXPECT_EQ(r.error().rfind("recording refused: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(kind == ".ogg" ? " no sound for 3600" : " no video frame for 3600"),
              std::string::npos)
        << r.error();
    EXPECT_NE(r.error().find(kind == ".ogg" ? "(CONVERT_MAX_SILENCE_SEC)"
                                            : "(CONVERT_MAX_FRAME_GAP_SEC)"),
              std::string::npos)
        << r.error();
    EXPECT_FALSE(Get(std::string("poison/ev/rec") + (kind == ".ogg" ? ".mp3" : ".mp4")).has_value())
        << kind;
  }
  EXPECT_EQ(reports["fine"].status(), vazureza::job_success) << reports["fine"].error();
  EXPECT_TRUE(Get("fine/ev/cam.mp4").has_value());
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(Modes(workingDir_), (std::map<std::string, unsigned>{}));
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
}

TEST_F(PipelineTest, AConversionOverItsOutputBoundFailsAndStoresNothing) {
  Put(bucket_, "big/ev/rec.ts", Sample(".ts"));
  Enqueue("big", "big/ev/rec.ts");
  StartService(
      {{"CONVERT_OUTPUT_MB", "0"}, {"CONVERT_OUTPUT_PERCENT", "10"}, {"PATH", Env("PATH")}});
  ASSERT_TRUE(WaitForReports(120s)) << Slurp(tmp_ + "/stderr");
  auto report = Reports()["big"];
  EXPECT_EQ(report.status(), vazureza::error);
  EXPECT_EQ(report.error().rfind("conversion output exceeded ", 0), 0u) << report.error();
  EXPECT_NE(report.error().find("(CONVERT_OUTPUT_MB + CONVERT_OUTPUT_PERCENT of "),
            std::string::npos);
  EXPECT_FALSE(Get("big/ev/rec.mp4").has_value());
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Modes(workingDir_), (std::map<std::string, unsigned>{}));
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
}

}  // namespace
}  // namespace rc::app
