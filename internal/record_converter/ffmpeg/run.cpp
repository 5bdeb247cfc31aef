#include "internal/record_converter/ffmpeg/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/libs/locks/mutex.h"
#include "platform/libs/posix/error.h"
#include "platform/libs/posix/proc_stat.h"
#include "platform/libs/posix/unique_fd.h"

namespace ffmpeg {

const errors::Error ErrLimitExceeded = errors::Error::New("limit exceeded");
const errors::Error ErrNotStarted = errors::Error::New("not started");

namespace {

// Why a run failed, carried to Run's end on its error.
struct RunFailure {
  std::string reason;
};

errors::Error Failed(const errors::Error& err, std::string reason) {
  return errors::WithPayload(err, RunFailure{std::move(reason)});
}

errors::Error NotStarted(std::string text) {
  return Failed(errors::Error::WithCause(std::move(text), ErrNotStarted), "not_started");
}

errors::Error Exceeded(const Bound& bound) {
  return Failed(errors::Error::WithCause(bound.exceeded, ErrLimitExceeded), bound.name);
}

constexpr auto kWatchInterval = std::chrono::milliseconds(100);
// Bytes taken from each of the child's pipes per look (a pipe's default capacity), and after
// its end (the most a pipe can hold).
constexpr size_t kReadPerTurn = 64 << 10;
constexpr size_t kReadAtEnd = 1 << 20;

// The child's whole environment: the search path and the locale. Nothing else of the service's
// environment (S3 and Consul secrets among it) reaches ffmpeg.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "LANG", "LC_ALL"}) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// SIGKILL to a child of Run and its process group; the id is still ours (not reaped).
void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it has not made its group yet
}

// The children of Run not reaped yet. A child leaves the set, under the lock, before it is
// reaped, so that EndChildren never signals an id the kernel may have handed to another process.
class Children {
 public:
  static Children& Instance() {
    static Children* children = new Children();  // never destroyed: used up to _Exit
    return *children;
  }

  void Add(pid_t pid) {
    locks::MutexLock lock(mu_);
    live_.insert(pid);
    if (ended_) KillGroup(pid);
  }
  void Remove(pid_t pid) {
    locks::MutexLock lock(mu_);
    live_.erase(pid);
  }
  void EndAll() {
    locks::MutexLock lock(mu_);
    ended_ = true;
    for (pid_t pid : live_) KillGroup(pid);
  }

 private:
  locks::Mutex mu_;
  std::set<pid_t> live_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

// The program's path as execvp would find it: as given when it holds a "/", else the first
// executable regular file of that name in PATH. Errors in the texts Go's exec package uses.
errors::Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "";
  int denied = 0;
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? std::string_view(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      denied = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  if (denied != 0)
    return NotStarted(fmt::format("exec: \"{}\": {}", program, posix::ErrnoText(denied)));
  return NotStarted(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
}

// CPU seconds (user + system, all threads) and resident bytes of a live child, from
// /proc/<pid>/stat; false when it can't be read (the child is gone).
bool ReadUsage(pid_t pid, double* cpu_seconds, int64_t* rss_bytes) {
  const std::vector<std::string> fields = posix::ProcStatFields(fmt::format("/proc/{}/stat", pid));
  // Field n of proc(5) is fields[n - 3]: utime (14), stime (15), rss (24).
  auto field = [&fields](size_t n, int64_t& value) {
    if (fields.size() <= n - 3) return false;
    const std::string& f = fields[n - 3];
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
    return ec == std::errc() && end == f.data() + f.size() && value >= 0;
  };
  int64_t utime = 0, stime = 0, rss = 0;
  if (!field(14, utime) || !field(15, stime) || !field(24, rss)) return false;
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  static const long page = ::sysconf(_SC_PAGESIZE);
  *cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
  *rss_bytes = rss * page;
  return true;
}

// Everything the child needs, made before fork: after it, the child may only make system calls.
struct ChildPlan {
  std::string path;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::pair<int, rlimit>> rlimits;
  pid_t parent = 0;
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;  // -1: /dev/null
  int report_fd = -1;  // gets errno when exec fails; close-on-exec
};

[[noreturn]] void RunChild(const ChildPlan& plan) {
  // A dead service must take its conversions along. If it died before this line, the child
  // belongs to init already and never gets the signal: check and leave.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) ::_exit(127);
  // A group of its own: a bound or the shutdown ends whatever it started too.
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);  // reserved ones fail: fine
  }
  for (const auto& [resource, value] : plan.rlimits) {
    if (::setrlimit(resource, &value) != 0) {
      int err = errno;
      (void)!::write(plan.report_fd, &err, sizeof err);
      ::_exit(127);
    }
  }
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, 0) < 0 ||
      ::dup2(plan.stdout_fd >= 0 ? plan.stdout_fd : null, 1) < 0 ||
      ::dup2(plan.stderr_fd >= 0 ? plan.stderr_fd : null, 2) < 0) {
    int err = errno;
    (void)!::write(plan.report_fd, &err, sizeof err);
    ::_exit(127);
  }
  // Nothing of the service's descriptors but the report pipe (closed by exec) goes further.
  if (plan.report_fd > 3)
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(plan.report_fd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(plan.report_fd + 1), ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  int err = errno;
  (void)!::write(plan.report_fd, &err, sizeof err);
  ::_exit(127);
}

rlimit Limit(rlim_t value) { return rlimit{value, value}; }

// Watches one started child until it has ended: enforces the bounds, collects the capture.
class Watch {
 public:
  Watch(pid_t pid, const std::string& program, const RunOptions& options, posix::UniqueFd capture,
        posix::UniqueFd errors)
      : pid_(pid),
        program_(program),
        options_(options),
        capture_(std::move(capture)),
        errors_(std::move(errors)) {
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (capture_) ::fcntl(capture_.get(), F_SETFL, O_NONBLOCK);
    if (errors_) ::fcntl(errors_.get(), F_SETFL, O_NONBLOCK);
  }

  // Returns once the child has ended (not reaped); the bound or capture error that ended it.
  errors::Error UntilEnded() {
    const auto start = std::chrono::steady_clock::now();
    const RunLimits& limits = options_.limits;
    // When the wall-time bound is passed: later by the time the child waited for a CPU.
    auto wall_deadline = [&] {
      return start + std::chrono::seconds(limits.wall_seconds.limit) + RunQueueWait();
    };
    while (!Ended()) {
      auto timeout = kWatchInterval;
      if (limits.wall_seconds.limit > 0 && ended_by_.ok()) {
        auto left = wall_deadline() - std::chrono::steady_clock::now();
        timeout = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                             std::chrono::milliseconds(0), kWatchInterval);
      }
      pollfd fds[3];
      nfds_t n = 0;
      if (pidfd_) fds[n++] = {pidfd_.get(), POLLIN, 0};
      if (capture_) fds[n++] = {capture_.get(), POLLIN, 0};
      if (errors_) fds[n++] = {errors_.get(), POLLIN, 0};
      ::poll(fds, n, static_cast<int>(timeout.count()));  // EINTR: just look again
      ReadCapture(kReadPerTurn);
      ReadErrors(kReadPerTurn);
      if (!ended_by_.ok()) continue;  // killed already: wait for the end
      if (limits.wall_seconds.limit > 0 && std::chrono::steady_clock::now() >= wall_deadline()) {
        End(limits.wall_seconds);
        continue;
      }
      double cpu = 0;
      int64_t rss = 0;
      if (!ReadUsage(pid_, &cpu, &rss)) continue;
      if (limits.cpu_seconds.limit > 0 && cpu >= static_cast<double>(limits.cpu_seconds.limit)) {
        End(limits.cpu_seconds);
      } else if (limits.memory_bytes.limit > 0 && rss > limits.memory_bytes.limit) {
        End(limits.memory_bytes);
      }
    }
    // What the ended child left in the pipes (a pipe holds at most 1 MiB).
    ReadCapture(kReadAtEnd);
    ReadErrors(kReadAtEnd);
    return ended_by_;
  }

 private:
  bool Ended() {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    return rc < 0 ? errno != EINTR : info.si_pid == pid_;
  }

  // How long the child's most delayed thread has waited on the kernel's run queue so far: time it
  // was ready to run but no CPU was free (a machine shared with other conversions and services).
  // Threads that ended keep their last figure. Zero without the kernel's scheduler statistics.
  std::chrono::nanoseconds RunQueueWait() {
    std::string dir = fmt::format("/proc/{}/task", pid_);
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(dir.c_str()), ::closedir);
    if (tasks) {
      while (const dirent* entry = ::readdir(tasks.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        posix::UniqueFd fd(
            ::open((dir + "/" + entry->d_name + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        char buf[128];
        ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        // "<on cpu> <waiting> <timeslices>", nanoseconds; the second is what counts here.
        const std::string_view line(buf, static_cast<size_t>(n));
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        uint64_t waiting = 0;
        const char* from = line.data() + space + 1;
        auto [end, ec] = std::from_chars(from, line.data() + line.size(), waiting);
        if (ec != std::errc() || end == from) continue;
        uint64_t& seen = waits_[entry->d_name];
        seen = std::max<uint64_t>(seen, waiting);
        longest_wait_ = std::max<uint64_t>(longest_wait_, seen);
      }
    }
    return std::chrono::nanoseconds(longest_wait_);
  }

  void End(const Bound& bound) {
    KillGroup(pid_);
    ended_by_ = Exceeded(bound);
  }

  // Reads at most `budget` bytes: a child that writes faster than they are taken must not keep
  // the watch from its bounds.
  void ReadErrors(size_t budget) {
    if (!errors_) return;
    char buf[16384];
    for (size_t taken = 0; taken < budget;) {
      ssize_t n = ::read(errors_.get(), buf, sizeof buf);
      if (n > 0) {
        options_.stderr_tail->Append(std::string_view(buf, static_cast<size_t>(n)));
        taken += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) errors_.reset();  // every writer is gone
      return;                       // EAGAIN or an error: look again later
    }
  }

  void ReadCapture(size_t budget) {
    if (!capture_ || (options_.capture == nullptr && !options_.on_output)) return;
    char buf[16384];
    for (size_t taken = 0; taken < budget;) {
      ssize_t n = ::read(capture_.get(), buf, sizeof buf);
      if (n > 0) {
        taken += static_cast<size_t>(n);
        if (options_.capture == nullptr) {
          options_.on_output(std::string_view(buf, static_cast<size_t>(n)));
          continue;
        }
        size_t room =
            options_.capture_limit - std::min(options_.capture_limit, options_.capture->size());
        if (static_cast<size_t>(n) > room) {
          options_.capture->append(buf, room);
          if (ended_by_.ok()) {
            KillGroup(pid_);
            ended_by_ = Failed(
                errors::Error::New(fmt::format("{} wrote more than {} bytes to its standard output",
                                               program_, options_.capture_limit)),
                "output_capture");
          }
          capture_.reset();
          return;
        }
        options_.capture->append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) capture_.reset();  // every writer is gone
      return;                        // EAGAIN or an error: look again later
    }
  }

 private:
  pid_t pid_;
  const std::string& program_;
  const RunOptions& options_;
  posix::UniqueFd capture_;
  posix::UniqueFd errors_;  // the child's standard error, when its tail is kept
  posix::UniqueFd pidfd_;   // wakes the wait at the child's end; without it, the interval does
  std::map<std::string, uint64_t> waits_;  // run-queue wait of each of the child's threads, in ns
  uint64_t longest_wait_ = 0;
  errors::Error ended_by_;  // why the watch ended the child; empty while it did not
};

}  // namespace

void EndChildren() { Children::Instance().EndAll(); }

std::string SignalName(int signo) {
  // The names Go prints for Linux signals.
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (signo > 0 && static_cast<size_t>(signo) < std::size(kNames)) return kNames[signo];
  return fmt::format("signal {}", signo);
}

namespace {

errors::Error RunCommand(const Command& command, const RunOptions& options) {
  if (command.empty() || command.front().empty()) return NotStarted("exec: no command");
  const std::string& program = command.front();
  auto path = LookPath(program);
  if (!path.ok()) return path.error();

  ChildPlan plan;
  plan.path = *path;
  plan.argv.reserve(command.size() + 1);
  for (const auto& arg : command) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment();
  for (auto& entry : env) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  plan.rlimits.emplace_back(RLIMIT_CORE, Limit(0));
  const RunLimits& limits = options.limits;
  if (limits.cpu_seconds.limit > 0) {
    // The kernel's own stop, a second behind the watch: SIGKILL at the hard limit.
    plan.rlimits.emplace_back(RLIMIT_CPU, Limit(static_cast<rlim_t>(limits.cpu_seconds.limit) + 1));
  }
  if (limits.output_bytes.limit > 0) {
    plan.rlimits.emplace_back(RLIMIT_FSIZE, Limit(static_cast<rlim_t>(limits.output_bytes.limit)));
  }
  plan.parent = ::getpid();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return NotStarted(fmt::format("exec: \"{}\": {}", program, posix::ErrnoText(errno)));
  }
  posix::UniqueFd report_read(report[0]), report_write(report[1]);
  posix::UniqueFd capture_read, capture_write;
  if (options.capture != nullptr || options.on_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return NotStarted(fmt::format("exec: \"{}\": {}", program, posix::ErrnoText(errno)));
    }
    capture_read.reset(fds[0]);
    capture_write.reset(fds[1]);
    plan.stdout_fd = capture_write.get();
  }
  posix::UniqueFd errors_read, errors_write;
  if (options.stderr_tail != nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return NotStarted(fmt::format("exec: \"{}\": {}", program, posix::ErrnoText(errno)));
    }
    errors_read.reset(fds[0]);
    errors_write.reset(fds[1]);
    plan.stderr_fd = errors_write.get();
  }
  plan.report_fd = report_write.get();

  // No handler of the service may run in the child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) RunChild(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0)
    return NotStarted(fmt::format("exec: \"{}\": {}", program, posix::ErrnoText(fork_errno)));
  ::setpgid(pid, pid);  // also here, so that the group exists before either side goes on
  report_write.reset();
  capture_write.reset();
  errors_write.reset();
  Children::Instance().Add(pid);

  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);

  errors::Error ended_by;
  if (got != static_cast<ssize_t>(sizeof exec_errno)) {
    Watch watch(pid, program, options, std::move(capture_read), std::move(errors_read));
    ended_by = watch.UntilEnded();
  } else {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  }
  Children::Instance().Remove(pid);
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      return Failed(errors::Error::New(fmt::format("wait: {}", posix::ErrnoText(errno))), "signal");
    }
  }
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (options.usage != nullptr)
    *options.usage = RunUsage{cpu, static_cast<int64_t>(usage.ru_maxrss) * 1024};
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    return NotStarted(fmt::format("exec: \"{}\": {}", program, posix::ErrnoText(exec_errno)));
  }
  if (!ended_by.ok()) return ended_by;
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return Failed(errors::Error::New(fmt::format("exit status {}", code)), "exit_status");
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // The kernel's stops: at the file-size limit, and at the CPU limit when the watch was late.
    if (sig == SIGXFSZ && limits.output_bytes.limit > 0) return Exceeded(limits.output_bytes);
    if ((sig == SIGKILL || sig == SIGXCPU) && limits.cpu_seconds.limit > 0 &&
        cpu >= static_cast<double>(limits.cpu_seconds.limit)) {
      return Exceeded(limits.cpu_seconds);
    }
    return Failed(errors::Error::New("signal: " + SignalName(sig)), "signal");
  }
  return Failed(errors::Error::New(fmt::format("wait: unexpected status {}", status)), "signal");
}

}  // namespace

errors::Error Run(const Command& command, const RunOptions& options) {
  errors::Error err = RunCommand(command, options);
  auto failure = errors::FindPayload<RunFailure>(err);
  if (!failure) return err;
  if (options.failure_reason != nullptr) *options.failure_reason = failure->reason;
  return err.cause();  // the error as it was made, without the reason
}

}  // namespace ffmpeg
