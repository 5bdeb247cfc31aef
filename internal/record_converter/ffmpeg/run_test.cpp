#include "internal/record_converter/ffmpeg/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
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
  // With WNOHANG, waitpid gives 0 for a child still running and its id for a zombie. Only -1 with
  // ECHILD means there is no child at all, so both kinds of leftover fail here.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(RunTest, PassesArgumentsUnchangedWithoutShell) {
  Command cmd = {"ffmpeg", "-i", "a b 'c' \"d\" $HOME `id` ;|&*?", "", "-y", "\\x\ty"};
  EXPECT_TRUE(ffmpeg::Run(cmd).ok());
  EXPECT_EQ(LastArgs(), (std::vector<std::string>(cmd.begin() + 1, cmd.end())));
  ExpectNoChildren();
}

TEST_F(RunTest, ChildGetsNullStdioAndNoOtherDescriptors) {
  int leak = open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leak, 3);
  Set("FAKE_FFMPEG_FDS", Path("fds"));
  Set("FAKE_FFMPEG_LEAK_FD", std::to_string(leak));
  EXPECT_TRUE(ffmpeg::Run({"ffmpeg"}).ok());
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
  for (const char* name :
       {"S3_SECRET_KEY", "S3_OLD_SECRET_KEY", "CONSUL_TOKEN", "LANG", "LC_ALL"}) {
    const char* v = getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  setenv("S3_SECRET_KEY", "s3-secret", 1);
  setenv("S3_OLD_SECRET_KEY", "old-secret", 1);
  setenv("CONSUL_TOKEN", "consul-secret", 1);
  setenv("LANG", "C.UTF-8", 1);
  setenv("LC_ALL", "C", 1);
  Set("FAKE_FFMPEG_ENV", Path("env"));
  EXPECT_TRUE(ffmpeg::Run({"ffmpeg"}).ok());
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
  // A signal mask passes through fork and exec. Were it not emptied in the child, a blocked
  // SIGTERM would stay pending and the child would not die of it.
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&block, s);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  // An ignored signal stays ignored across exec, unlike a handled one, which exec resets to the
  // default.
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
  // Real-time signals lie beyond the name table, which ends with "bad system call", so they take
  // the numbered form.
  EXPECT_EQ(SignalName(SIGRTMIN + 2), "signal " + std::to_string(SIGRTMIN + 2));
}

TEST_F(RunTest, StartFailures) {
  EXPECT_EQ(ffmpeg::Run({"no-such-ffmpeg-program"}).text(),
            "exec: \"no-such-ffmpeg-program\": executable file not found in $PATH");
  std::filesystem::create_directory(dir_ / "noexec");
  std::ofstream(dir_ / "noexec" / "ffmpeg") << "#!/bin/sh\nexit 0\n";
  // PATH now holds just this directory. The file there is regular but has no execute bit, so
  // LookPath remembers EACCES and reports that instead of "not found".
  setenv("PATH", Path("noexec").c_str(), 1);
  EXPECT_EQ(ffmpeg::Run({"ffmpeg"}).text(), "exec: \"ffmpeg\": permission denied");
  EXPECT_EQ(ffmpeg::Run({}).text(), "exec: no command");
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
  std::thread pester([&] {
    // A signal every 20 ms during a 0.4 s sleep gives about 20 interruptions, aimed at the thread
    // that waits inside Run.
    while (!done) {
      pthread_kill(self, SIGUSR1);
      usleep(20000);
    }
  });
  auto err = ffmpeg::Run({"ffmpeg", "@sleep=0.4", "@exit=3"});
  done = true;
  // Joined before the old action returns: a later SIGUSR1 could meet the default action, which
  // ends the process.
  pester.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(err.text(), "exit status 3");
  ExpectNoChildren();
}

TEST_F(RunTest, ConcurrentRunsKeepTheirOwnOutcome) {
  Unset("FAKE_FFMPEG_ARGS");
  std::vector<std::thread> threads;
  threads.reserve(8);
  // Each thread appends only to its own element, so no lock is needed. Thread 2 must collect "exit
  // status 3;" three times; another number would mean it got some other run's status.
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
    EXPECT_EQ(got[t], fmt::format("exit status {0};exit status {0};exit status {0};", t + 1));
  }
  ExpectNoChildren();
}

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
    Command command;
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
    errors::Error err = ffmpeg::Run(c.command, options);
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
  errors::Error err = ffmpeg::Run(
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
  err = ffmpeg::Run({"sh", "-c", "for i in 1 2 3; do yes 'a long line of noise' >&2 & done; wait"},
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
    return Command{"sh", "-c", fmt::format("i=0; while [ $i -lt {} ]; do i=$((i+1)); done", n)};
  };
  int n = 20000;
  for (;;) {
    OneBusyCpu alone(0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ffmpeg::Run(work(n)).ok());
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
      err = ffmpeg::Run(work(n), options);
      took = std::chrono::steady_clock::now() - t0;
      n *= 2;
    }
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_GT(took, std::chrono::milliseconds(1500)) << "the CPU was not shared as meant";

    // A child that sleeps waits for no CPU: the bound ends it on time, load or not.
    const auto t1 = std::chrono::steady_clock::now();
    err = ffmpeg::Run({"sleep", "30"}, options);
    EXPECT_EQ(err.text(), "took too long");
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(10));
  }
  ExpectNoChildren();
}

TEST_F(RunTest, CapturesStandardOutputUpToItsLimit) {
  std::string out;
  RunOptions options;
  options.capture = &out;
  EXPECT_TRUE(ffmpeg::Run({"sh", "-c", "printf 'a%.0s' $(seq 1000)"}, options).ok());
  EXPECT_EQ(out, std::string(1000, 'a'));
  out.clear();
  options.capture_limit = 10000;
  errors::Error err = ffmpeg::Run({"sh", "-c", "yes"}, options);
  EXPECT_EQ(err.text(), "sh wrote more than 10000 bytes to its standard output");
  EXPECT_EQ(out.size(), 10000u);
  ExpectNoChildren();
}

TEST_F(RunTest, ChildIsKilledWhenTheServiceDies) {
  // As a subreaper this test inherits the orphan and learns how it ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string pid_file = Path("child.pid");
  pid_t service = fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    // Killed before it returns: its outcome is never read.
    (void)ffmpeg::Run({"sh", "-c", "echo $$ > '" + pid_file + "'; exec sleep 60"});
    _exit(0);
  }
  // The shell writes its own id and then execs sleep, which keeps that id, so the file names the
  // very child that Run started.
  pid_t child = 0;
  for (int i = 0; i < 500 && child == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = ReadFile(pid_file);
    // The file may exist before its text does; the newline shows that the whole number has been
    // written.
    if (!text.empty() && text.back() == '\n') child = std::stoi(text);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(service, SIGKILL), 0);  // as an OOM kill or a crash would
  // The orphan passes to this process when the service dies, so the service is waited for first;
  // an earlier waitpid on the child could fail with ECHILD.
  ASSERT_EQ(::waitpid(service, nullptr, 0), service);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  prctl(PR_SET_CHILD_SUBREAPER, 0);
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
  // Wait until the run's child is there (a second child of this process, of any of its threads).
  for (int i = 0; i < 500; ++i) {
    // Each task's children file lists only what that thread forked: one child is under this
    // thread, the other under the thread calling Run, hence the sum over all tasks.
    size_t kids = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream children(task.path() / "children");
      for (pid_t pid; children >> pid;) ++kids;
    }
    if (kids >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // If the child was seen before Run registered it, the result is the same: Add finds ended_ set
  // and kills it.
  ffmpeg::EndChildren();
  run.join();
  EXPECT_EQ(err, "signal: killed");
  // Zero means the child exists and has not changed state, so it is still alive.
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "a child Run did not start was ended";
  // A run started afterwards is ended at once.
  EXPECT_EQ(ffmpeg::Run({"ffmpeg", "@sleep=60"}).text(), "signal: killed");
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ExpectNoChildren();
}

}  // namespace
}  // namespace ffmpeg
