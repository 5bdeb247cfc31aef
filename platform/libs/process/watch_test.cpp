#include "platform/libs/process/run.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/libs/process/fake_program_for_test.h"
#include "platform/libs/process/output_tail.h"

namespace rc::process {
namespace {

using testing::ExpectNoChildren;

// The fake is named after ffmpeg, the program this library was written for.
class RunTest : public testing::FakeProgramTest {
 protected:
  RunTest() : FakeProgramTest("ffmpeg") {}
};

TEST_F(RunTest, PassedBoundsEndTheChildWithTheirText) {
  const std::string file = Path("written");
  // One bound set at a time.
  auto with = [](Bound RunLimits::*which, int64_t limit, std::string text) {
    RunLimits l;
    std::string name = "bound: " + text;
    l.*which = Bound{limit, std::move(text), std::move(name)};
    return l;
  };
  RunLimits all;
  all.wall_seconds = {5, "w", "wall"};
  all.cpu_seconds = {5, "c", "cpu"};
  all.memory_bytes = {64 << 20, "m", "memory"};
  all.output_bytes = {4096, "o", "output"};
  struct Case {
    const char* name;
    Argv command;
    RunLimits limits;
    std::string error;
  } cases[] = {
      {"wall time",
       {"sleep", "30"},
       with(&RunLimits::wall_seconds, 1, "took too long"),
       "took too long"},
      {"cpu time",
       {"sh", "-c", "while :; do :; done"},
       with(&RunLimits::cpu_seconds, 1, "too much cpu"),
       "too much cpu"},
      {"memory",
       {"python3", "-c", "import time; b = bytearray(256 << 20); time.sleep(30)"},
       with(&RunLimits::memory_bytes, 64 << 20, "too much memory"),
       "too much memory"},
      // The kernel stops the write at the limit itself: nothing beyond it reaches the disk.
      {"file size",
       {"dd", "if=/dev/zero", "of=" + file, "bs=1000", "count=1000"},
       with(&RunLimits::output_bytes, 4096, "too large"),
       "too large"},
      {"within every bound", {"sh", "-c", "exit 0"}, all, ""},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    RunOptions options;
    options.limits = c.limits;
    std::string reason = "<none>";
    options.failure_reason = &reason;
    errors::Error err = process::Run(c.command, options);
    EXPECT_EQ(err.text(), c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_TRUE(errors::Is(err, ErrLimitExceeded)) << c.name;
      EXPECT_EQ(reason, "bound: " + c.error) << c.name;  // the name of the bound that ended it
    } else {
      EXPECT_EQ(reason, "<none>") << "set only when the run fails";
    }
    // Ended, not waited out: every case would run for half a minute or more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << c.name;
  }
  EXPECT_LE(std::filesystem::file_size(file), 4096u);
  ExpectNoChildren();
}

TEST_F(RunTest, KeepsTheLastLinesOfStandardErrorAndWhyTheRunFailed) {
  OutputTail tail(20, 4096);
  std::string reason;
  RunOptions options;
  options.stderr_tail = &tail;
  options.failure_reason = &reason;
  errors::Error err = process::Run(
      {"sh", "-c", "for i in $(seq 1 50); do echo \"err $i\" >&2; done; echo out; exit 3"},
      options);
  EXPECT_EQ(err.text(), "exit status 3");
  EXPECT_EQ(err.cause(), errors::Error()) << "as it was made";
  EXPECT_EQ(reason, "exit_status");
  std::string want;
  for (int i = 31; i <= 50; ++i) want += (want.empty() ? "err " : "\nerr ") + std::to_string(i);
  EXPECT_EQ(tail.Text(), want);

  // A child that floods its standard error faster than it is read (three writers keep the pipe
  // full) is still watched, and what is kept stays bounded.
  OutputTail flood(20, 4096);
  options.stderr_tail = &flood;
  options.limits.wall_seconds = {1, "took too long", "wall_time"};
  err = process::Run({"sh", "-c", "for i in 1 2 3; do yes 'a long line of noise' >&2 & done; wait"},
                     options);
  EXPECT_EQ(err.text(), "took too long");
  EXPECT_EQ(reason, "wall_time");
  EXPECT_EQ(flood.Text().substr(0, 22), "a long line of noise\na");
  EXPECT_LE(flood.Text().size(), 4096u);
  ExpectNoChildren();
}

// Runs the rest of a test on one CPU alone (the first this thread may use), with `busy` spinning
// processes sharing it; the children started meanwhile inherit the CPU.
class OneBusyCpu {
 public:
  explicit OneBusyCpu(int busy) {
    ::pthread_getaffinity_np(::pthread_self(), sizeof old_, &old_);
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &old_)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    for (int i = 0; i < busy; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      spinners_.push_back(pid);
    }
  }
  ~OneBusyCpu() {
    for (pid_t pid : spinners_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::pthread_setaffinity_np(::pthread_self(), sizeof old_, &old_);
  }

 private:
  cpu_set_t old_{};
  std::vector<pid_t> spinners_;
};

TEST_F(RunTest, TimeSpentWaitingForACpuDoesNotCountAgainstTheWallTime) {
  // Work that takes about 0.6 s of one CPU alone, measured here.
  auto work = [](int n) {
    return Argv{"sh", "-c", fmt::format("i=0; while [ $i -lt {} ]; do i=$((i+1)); done", n)};
  };
  int n = 20000;
  for (;;) {
    OneBusyCpu alone(0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(process::Run(work(n)).ok());
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (took >= 0.3) {
      n = static_cast<int>(n * 0.6 / took);
      break;
    }
    n *= 4;
  }
  RunOptions options;
  options.limits.wall_seconds = {1, "took too long", "wall_time"};
  {
    // Shared with seven spinners, it takes several seconds: far past 1 s, but waiting. Other load
    // on the machine can make the measured work alone too short: then it is made longer.
    OneBusyCpu shared(7);
    auto took = std::chrono::steady_clock::duration::zero();
    errors::Error err;
    for (int tries = 0; tries < 4 && took <= std::chrono::milliseconds(1500) && err.ok(); ++tries) {
      const auto t0 = std::chrono::steady_clock::now();
      err = process::Run(work(n), options);
      took = std::chrono::steady_clock::now() - t0;
      n *= 2;
    }
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_GT(took, std::chrono::milliseconds(1500)) << "the CPU was not shared as meant";

    // A child that sleeps waits for no CPU: the bound ends it on time, load or not.
    const auto t1 = std::chrono::steady_clock::now();
    err = process::Run({"sleep", "30"}, options);
    EXPECT_EQ(err.text(), "took too long");
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(10));
  }
  ExpectNoChildren();
}

TEST_F(RunTest, CapturesStandardOutputUpToItsLimit) {
  std::string out;
  RunOptions options;
  options.capture = &out;
  EXPECT_TRUE(process::Run({"sh", "-c", "printf 'a%.0s' $(seq 1000)"}, options).ok());
  EXPECT_EQ(out, std::string(1000, 'a'));
  out.clear();
  options.capture_limit = 10000;
  errors::Error err = process::Run({"sh", "-c", "yes"}, options);
  EXPECT_EQ(err.text(), "sh wrote more than 10000 bytes to its standard output");
  EXPECT_EQ(out.size(), 10000u);
  ExpectNoChildren();
}

}  // namespace
}  // namespace rc::process
