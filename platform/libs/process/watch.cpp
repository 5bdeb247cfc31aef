#include "platform/libs/process/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/libs/posix/proc_stat.h"
#include "platform/libs/process/children.h"
#include "platform/libs/process/failure.h"

namespace rc::process::internal {
namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(100);
// Bytes taken from each of the child's pipes per look (a pipe's default capacity), and after
// its end (the most a pipe can hold).
constexpr size_t kReadPerTurn = 64 << 10;
constexpr size_t kReadAtEnd = 1 << 20;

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
  static const long kTicks = ::sysconf(_SC_CLK_TCK);
  static const long kPage = ::sysconf(_SC_PAGESIZE);
  *cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(kTicks);
  *rss_bytes = rss * kPage;
  return true;
}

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

errors::Error WatchUntilEnded(pid_t pid, const std::string& program, const RunOptions& options,
                              posix::UniqueFd stdout_read, posix::UniqueFd stderr_read) {
  Watch watch(pid, program, options, std::move(stdout_read), std::move(stderr_read));
  return watch.UntilEnded();
}

}  // namespace rc::process::internal
