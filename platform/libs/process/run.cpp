/*
 * Turns one run into a single error. Spawn starts the child, the watch follows it to its end,
 * wait4 reaps it, and the exit status with the measured usage picks the text. The child stays
 * unreaped until its id has left the set of Children, so the steps around the reaping must keep
 * their order. Errors built in here carry a reason, which Run takes off again before the caller
 * sees them.
 */
#include "platform/libs/process/run.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

#include "platform/libs/posix/error.h"
#include "platform/libs/process/children.h"
#include "platform/libs/process/failure.h"
#include "platform/libs/process/signal_name.h"
#include "platform/libs/process/spawn.h"
#include "platform/libs/process/watch.h"

namespace rc::process {
namespace {

errors::Error RunArgv(const Argv& argv, const RunOptions& options) {
  auto started = internal::Spawn(argv, options);
  if (!started.ok()) return started.error();
  internal::Spawned& spawned = *started;
  const pid_t pid = spawned.pid;
  const std::string& program = argv.front();
  const RunLimits& limits = options.limits;

  errors::Error ended_by;
  if (!spawned.exec_failed) {
    ended_by = internal::WatchUntilEnded(pid, program, options, std::move(spawned.stdout_read),
                                         std::move(spawned.stderr_read));
  } else {
    // The watch is skipped here, so this waits for the child to end. WNOWAIT leaves it a zombie,
    // which keeps its id from being reused until Remove has run.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  }
  // Must come before wait4: once the child is reaped, the kernel may give its id to another
  // process, and the set must not hold it then.
  internal::Children::Instance().Remove(pid);
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      return internal::Failed(errors::Error::New(fmt::format("wait: {}", posix::ErrnoText(errno))),
                              "signal");
    }
  }
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // Filled in before any outcome is chosen, so failed runs report usage too. Linux gives ru_maxrss
  // in KiB: 2048 becomes 2097152 bytes.
  if (options.usage != nullptr)
    *options.usage = RunUsage{cpu, static_cast<int64_t>(usage.ru_maxrss) * 1024};
  if (spawned.exec_failed) {
    return internal::NotStarted(
        fmt::format("exec: \"{}\": {}", program, posix::ErrnoText(spawned.exec_errno)));
  }
  // Goes before the status: a child killed by the watch would otherwise read as "signal: killed",
  // not as the bound it passed.
  if (!ended_by.ok()) return ended_by;
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return internal::Failed(errors::Error::New(fmt::format("exit status {}", code)), "exit_status");
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // The kernel's stops: at the file-size limit, and at the CPU limit when the watch was late.
    if (sig == SIGXFSZ && limits.output_bytes.limit > 0)
      return internal::Exceeded(limits.output_bytes);
    // With a bound of 10 seconds the kernel's limit is 11, so a child it kills has used at least
    // 10 and gets the bound's text. A SIGKILL at 3 seconds, as EndChildren may send, stays
    // "signal: killed".
    if ((sig == SIGKILL || sig == SIGXCPU) && limits.cpu_seconds.limit > 0 &&
        cpu >= static_cast<double>(limits.cpu_seconds.limit)) {
      return internal::Exceeded(limits.cpu_seconds);
    }
    return internal::Failed(errors::Error::New("signal: " + SignalName(sig)), "signal");
  }
  return internal::Failed(errors::Error::New(fmt::format("wait: unexpected status {}", status)),
                          "signal");
}

}  // namespace

errors::Error Run(const Argv& argv, const RunOptions& options) {
  errors::Error err = RunArgv(argv, options);
  // An error without this payload goes back as it is, and failure_reason keeps whatever the caller
  // had in it.
  auto failure = errors::FindPayload<internal::RunFailure>(err);
  if (!failure) return err;
  if (options.failure_reason != nullptr) *options.failure_reason = failure->reason;
  return err.cause();  // the error as it was made, without the reason
}

}  // namespace rc::process
