#include "internal/record_converter/ffmpeg/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/record_converter/ffmpeg/fake_ffmpeg.h"

namespace ffmpeg {
namespace {

using RunTest = testing::FakeFfmpegTest;

// No child may be left unreaped.
void ExpectNoChildren() {
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(RunTest, PassesArgumentsUnchangedWithoutShell) {
  Command cmd = {"ffmpeg", "-i", "a b 'c' \"d\" $HOME `id` ;|&*?", "", "-y", "\\x\ty"};
  EXPECT_FALSE(ffmpeg::Run(cmd));
  EXPECT_EQ(LastArgs(), (std::vector<std::string>(cmd.begin() + 1, cmd.end())));
  ExpectNoChildren();
}

TEST_F(RunTest, ChildGetsNullStdioAndNoOtherDescriptors) {
  int leak = open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leak, 3);
  Set("FAKE_FFMPEG_FDS", Path("fds"));
  Set("FAKE_FFMPEG_LEAK_FD", std::to_string(leak));
  EXPECT_FALSE(ffmpeg::Run({"ffmpeg"}));
  close(leak);
  EXPECT_EQ(ReadFile(Path("fds")), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(RunTest, ChildEnvironmentHoldsOnlyThePathAndTheLocale) {
  // Secrets of the service's own environment must not reach the child.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"S3_SECRET_KEY", "S3_OLD_SECRET_KEY", "CONSUL_TOKEN", "LANG", "LC_ALL"}) {
    const char* v = getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  setenv("S3_SECRET_KEY", "s3-secret", 1);
  setenv("S3_OLD_SECRET_KEY", "old-secret", 1);
  setenv("CONSUL_TOKEN", "consul-secret", 1);
  setenv("LANG", "C.UTF-8", 1);
  setenv("LC_ALL", "C", 1);
  Set("FAKE_FFMPEG_ENV", Path("env"));
  EXPECT_FALSE(ffmpeg::Run({"ffmpeg"}));
  for (const auto& s : saved) {
    if (s.value) {
      setenv(s.name, s.value->c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
  std::vector<std::string> env;
  std::string all = ReadFile(Path("env"));
  for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
    env.push_back(all.substr(start, end - start));
  }
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=" + std::string(getenv("PATH")), "LANG=C.UTF-8",
                                           "LC_ALL=C"}));
  EXPECT_EQ(all.find("secret"), std::string::npos);
}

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
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&block, s);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    EXPECT_EQ(ffmpeg::Run({"ffmpeg", "-i", "x", c.arg}).text(), c.error) << c.arg;
  }
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ExpectNoChildren();
}

TEST(SignalNameTest, GoNames) {
  EXPECT_EQ(SignalName(SIGKILL), "killed");
  EXPECT_EQ(SignalName(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalName(SIGABRT), "aborted");
  EXPECT_EQ(SignalName(SIGBUS), "bus error");
  EXPECT_EQ(SignalName(SIGFPE), "floating point exception");
  EXPECT_EQ(SignalName(SIGUSR1), "user defined signal 1");
  EXPECT_EQ(SignalName(SIGSYS), "bad system call");
  EXPECT_EQ(SignalName(SIGRTMIN + 2), "signal " + std::to_string(SIGRTMIN + 2));
}

TEST_F(RunTest, StartFailures) {
  EXPECT_EQ(ffmpeg::Run({"no-such-ffmpeg-program"}).text(),
            "exec: \"no-such-ffmpeg-program\": executable file not found in $PATH");
  std::filesystem::create_directory(dir_ / "noexec");
  std::ofstream(dir_ / "noexec" / "ffmpeg") << "#!/bin/sh\nexit 0\n";
  setenv("PATH", Path("noexec").c_str(), 1);
  EXPECT_EQ(ffmpeg::Run({"ffmpeg"}).text(), "exec: \"ffmpeg\": permission denied");
  EXPECT_EQ(ffmpeg::Run({}).text(), "exec: no command");
  ExpectNoChildren();
}

void OnSignal(int) {}

TEST_F(RunTest, WaitSurvivesInterruptions) {
  struct sigaction sa {}, old {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: waitpid is interrupted
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread pester([&] {
    while (!done) {
      pthread_kill(self, SIGUSR1);
      usleep(20000);
    }
  });
  auto err = ffmpeg::Run({"ffmpeg", "@sleep=0.4", "@exit=3"});
  done = true;
  pester.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(err.text(), "exit status 3");
  ExpectNoChildren();
}

TEST_F(RunTest, ConcurrentRunsKeepTheirOwnOutcome) {
  Unset("FAKE_FFMPEG_ARGS");
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        got[t] += ffmpeg::Run({"ffmpeg", "@exit=" + std::to_string(t + 1)}).text() + ";";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    std::string one = "exit status " + std::to_string(t + 1) + ";";
    EXPECT_EQ(got[t], one + one + one);
  }
  ExpectNoChildren();
}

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
  std::thread run([&] { err = ffmpeg::Run({"ffmpeg", "@sleep=60"}).text(); });
  // Wait until the run's child is there (a second child of this process).
  for (int i = 0; i < 500; ++i) {
    std::string kids;
    std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(::getpid()) + "/children").c_str(), "r");
    if (f != nullptr) {
      char buf[256];
      size_t n = std::fread(buf, 1, sizeof buf, f);
      std::fclose(f);
      kids.assign(buf, n);
    }
    if (std::count(kids.begin(), kids.end(), ' ') >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ffmpeg::EndChildren();
  run.join();
  EXPECT_EQ(err, "signal: killed");
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "a child Run did not start was ended";
  // A run started afterwards is ended at once.
  EXPECT_EQ(ffmpeg::Run({"ffmpeg", "@sleep=60"}).text(), "signal: killed");
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ExpectNoChildren();
}

}  // namespace
}  // namespace ffmpeg
