#include "internal/record_converter/ffmpeg/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <set>
#include <vector>

#include "platform/libs/locks/mutex.h"
#include "platform/libs/posix/error.h"

namespace ffmpeg {
namespace {

// Spawn settings: /dev/null for 0, 1 and 2, nothing else inherited, clean signal state (the
// service blocks some signals and ignores SIGPIPE for itself; ffmpeg must not inherit that:
// every signal but SIGKILL and SIGSTOP, SIGPIPE among them, goes back to its default).
class SpawnSettings {
 public:
  SpawnSettings() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = posix_spawnattr_init(&attr_) == 0 && ok_;
    if (!ok_) return;
    ok_ = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
          posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
          posix_spawn_file_actions_adddup2(&actions_, 1, 2) == 0 &&
          posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ok_ = ok_ && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The child's whole environment: the search path and the locale. Nothing else of the service's
// environment (S3 and Consul secrets among it) reaches ffmpeg.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "LANG", "LC_ALL"}) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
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
    if (ended_) ::kill(pid, SIGKILL);
  }
  void Remove(pid_t pid) {
    locks::MutexLock lock(mu_);
    live_.erase(pid);
  }
  void EndAll() {
    locks::MutexLock lock(mu_);
    ended_ = true;
    for (pid_t pid : live_) ::kill(pid, SIGKILL);
  }

 private:
  locks::Mutex mu_;
  std::set<pid_t> live_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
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

errors::Error Run(const Command& command) {
  if (command.empty() || command.front().empty()) return errors::Error::New("exec: no command");
  const std::string& program = command.front();

  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  SpawnSettings settings;
  if (!settings.ok()) return errors::Error::New(fmt::format("exec: \"{}\": prepare spawn failed", program));
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), settings.actions(), settings.attr(), argv.data(), envp.data());
  if (rc == ENOENT && program.find('/') == std::string::npos) {
    return errors::Error::New(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
  }
  if (rc != 0) return errors::Error::New(fmt::format("exec: \"{}\": {}", program, posix::ErrnoText(rc)));

  Children::Instance().Add(pid);
  // Wait for the end without reaping, so the id stays ours until it has left the set.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    // Only EINTR can happen for our own child; anything else means it can't be waited for.
    if (errno != EINTR) {
      Children::Instance().Remove(pid);
      return errors::Error::New(fmt::format("wait: {}", posix::ErrnoText(errno)));
    }
  }
  Children::Instance().Remove(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::Error::New(fmt::format("wait: {}", posix::ErrnoText(errno)));
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return errors::Error::New(fmt::format("exit status {}", code));
  }
  if (WIFSIGNALED(status)) return errors::Error::New("signal: " + SignalName(WTERMSIG(status)));
  return errors::Error::New(fmt::format("wait: unexpected status {}", status));
}

}  // namespace ffmpeg
