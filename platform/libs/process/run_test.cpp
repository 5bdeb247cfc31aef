/*
 * Checks how the end of a child becomes the text of Run's error: by exit status, by signal, while
 * signals interrupt the waiting, and with several runs at once. The fake program ends as its "@"
 * arguments ask. Tests that change the signal state of this process put it back before they
 * finish, and each one ends by checking that no child is left.
 */
#include "platform/libs/process/run.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/libs/process/fake_program_for_test.h"

namespace rc::process {
namespace {

using testing::ExpectNoChildren;

// The fake is named after ffmpeg, the program this library was written for.
class RunTest : public testing::FakeProgramTest {
 protected:
  RunTest() : FakeProgramTest("ffmpeg") {}
};

TEST_F(RunTest, ExitStatusAndSignals) {
  struct Case {
    std::string arg, error;
  } cases[] = {
      {"@exit=1", "exit status 1"},
      {"@exit=255", "exit status 255"},
      {"@signal=KILL", "signal: killed"},
      {"@signal=TERM", "signal: terminated"},  // blocked here, must be unblocked in the child
      {"@signal=INT", "signal: interrupt"},
      {"@signal=HUP", "signal: hangup"},
      {"@signal=PIPE", "signal: broken pipe"},  // ignored here, must be default in the child
  };
  // A blocked mask and an ignored signal both pass through fork and exec. Without the reset in the
  // child, TERM, INT and HUP would stay pending and PIPE would be dropped, so the fake would not
  // die of them.
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&block, s);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    EXPECT_EQ(process::Run({"ffmpeg", "-i", "x", c.arg}).text(), c.error) << c.arg;
  }
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ExpectNoChildren();
}

void OnSignal(int) {}

TEST_F(RunTest, WaitSurvivesInterruptions) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = OnSignal;  // no SA_RESTART: waitpid is interrupted
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  // The signals go to the thread that calls Run, so they hit its own system calls. One every 20 ms
  // over a sleep of 0.4 s makes about 20 interruptions.
  std::thread pester([&] {
    while (!done) {
      pthread_kill(self, SIGUSR1);
      usleep(20000);
    }
  });
  auto err = process::Run({"ffmpeg", "@sleep=0.4", "@exit=3"});
  done = true;
  // The thread must be gone before the old action returns: a late SIGUSR1 under the default action
  // would end the test process.
  pester.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(err.text(), "exit status 3");
  ExpectNoChildren();
}

TEST_F(RunTest, ConcurrentRunsKeepTheirOwnOutcome) {
  Unset("FAKE_FFMPEG_ARGS");
  std::vector<std::thread> threads;
  threads.reserve(8);
  // Sized before the threads start, so each one appends to its own string without a lock and
  // nothing moves.
  std::vector<std::string> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        // Each thread has its own exit code, so a status taken from another thread's child would
        // show: thread 0 must collect "exit status 1;" three times.
        got[t] += process::Run({"ffmpeg", "@exit=" + std::to_string(t + 1)}).text() + ";";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(got[t], fmt::format("exit status {0};exit status {0};exit status {0};", t + 1));
  }
  ExpectNoChildren();
}

}  // namespace
}  // namespace rc::process
