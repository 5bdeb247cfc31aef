#include "platform/libs/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/libs/posix/error.h"
#include "platform/libs/process/children.h"
#include "platform/libs/process/failure.h"

namespace rc::process::internal {
namespace {

// The child's whole environment: the search path and the locale. Nothing else of the parent's
// environment (secrets among it) reaches the child.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "LANG", "LC_ALL"}) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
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
  // A dead parent must take its children along. If it died before this line, the child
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
  // Nothing of the parent's descriptors but the report pipe (closed by exec) goes further.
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

}  // namespace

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

errors::Result<Spawned> Spawn(const Argv& argv, const RunOptions& options) {
  if (argv.empty() || argv.front().empty()) return NotStarted("exec: no command");
  const std::string& program = argv.front();
  auto path = LookPath(program);
  if (!path.ok()) return path.error();

  ChildPlan plan;
  plan.path = *path;
  plan.argv.reserve(argv.size() + 1);
  for (const auto& arg : argv) plan.argv.push_back(const_cast<char*>(arg.c_str()));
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

  // No handler of the parent may run in the child before its dispositions are reset.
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

  Spawned spawned;
  spawned.pid = pid;
  spawned.stdout_read = std::move(capture_read);
  spawned.stderr_read = std::move(errors_read);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  // Nothing read: exec closed the pipe, the program runs.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    spawned.exec_failed = true;
    spawned.exec_errno = exec_errno;
  }
  return spawned;
}

}  // namespace rc::process::internal
