#include "platform/libs/process/run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/libs/process/fake_program_for_test.h"

namespace rc::process {
namespace {

using testing::ExpectNoChildren;

// The fake is named after ffmpeg, the program this library was written for.
class RunTest : public testing::FakeProgramTest {
 protected:
  RunTest() : FakeProgramTest("ffmpeg") {}
};

// Last in this file: EndChildren holds for the rest of the process.
TEST_F(RunTest, EndChildrenEndsExactlyTheRunsStartedHere) {
  // A child of the same process that Run did not start must survive.
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::pause();
    _exit(0);
  }
  std::string err;
  std::thread run([&] { err = process::Run({"ffmpeg", "@sleep=60"}).text(); });
  // Wait until the run's child is there (a second child of this process, of any of its threads).
  for (int i = 0; i < 500; ++i) {
    size_t kids = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream children(task.path() / "children");
      for (pid_t pid; children >> pid;) ++kids;
    }
    if (kids >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  process::EndChildren();
  run.join();
  EXPECT_EQ(err, "signal: killed");
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "a child Run did not start was ended";
  // A run started afterwards is ended at once.
  EXPECT_EQ(process::Run({"ffmpeg", "@sleep=60"}).text(), "signal: killed");
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ExpectNoChildren();
}

}  // namespace
}  // namespace rc::process
