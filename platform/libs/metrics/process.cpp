// The standard process families, from /proc/self and /proc/stat.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "platform/libs/metrics/metrics.h"
#include "platform/libs/posix/proc_stat.h"

namespace rc::metrics {
namespace {

// Field n (as numbered in proc(5)) of /proc/self/stat, or NaN.
double StatField(int n) {
  std::vector<std::string> f = posix::ProcStatFields("/proc/self/stat");
  // The list starts at field 3, so utime, field 14, is f[11]. An n below 3 wraps to a huge index
  // and ends as NaN, like a list that is too short.
  size_t i = static_cast<size_t>(n - 3);
  if (i >= f.size()) return std::nan("");
  try {
    return std::stod(f[i]);
  } catch (...) {
    return std::nan("");
  }
}

double ClockTicks() {
  long t = ::sysconf(_SC_CLK_TCK);
  // The fallback keeps the result above zero, as the callers divide by it.
  return t > 0 ? static_cast<double>(t) : 100.0;
}

// NaN from either field carries through the sum, so a failed read shows as NaN and not as a figure
// that is too small.
double CPUSeconds() {
  // utime (14) and stime (15), in clock ticks.
  return (StatField(14) + StatField(15)) / ClockTicks();
}

// Field 24 counts pages: 1000 pages of 4096 bytes are 4096000 bytes.
double ResidentBytes() {
  long page = ::sysconf(_SC_PAGESIZE);
  return StatField(24) * static_cast<double>(page > 0 ? page : 4096);
}

// Field 23 is in bytes already.
double VirtualBytes() { return StatField(23); }

double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) {
      try {
        // Skips the six characters of "btime "; the rest is the boot time in seconds since the
        // epoch.
        return std::stod(line.substr(6));
      } catch (...) {
        return std::nan("");
      }
    }
  }
  return std::nan("");
}

// With a boot time of 1700000000, a starttime of 5000 and 100 ticks per second, the result is
// 1700000050.
double StartTime() {
  // starttime (22): clock ticks after boot.
  return BootTime() + StatField(22) / ClockTicks();
}

double OpenFDs() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nan("");
  double n = 0;
  while (struct dirent* e = ::readdir(dir)) {
    // Leaves out "." and ".."; the other entries are named by descriptor number.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the listing's own descriptor
}

double MaxFDs() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::nan("");
  // RLIM_INFINITY is a large integer and would otherwise appear as a real limit.
  if (rl.rlim_cur == RLIM_INFINITY) return INFINITY;
  return static_cast<double>(rl.rlim_cur);
}

}  // namespace

// Stops at the first family refused; those registered before it stay. A second call on the same
// registry fails at once, since the names are taken.
errors::Error AddProcessFamilies(Registry& registry) {
  struct Def {
    const char* name;
    const char* help;
    Type type;
    double (*fn)();
  };
  const Def defs[] = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
       Type::kCounter, CPUSeconds},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge,
       ResidentBytes},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge, VirtualBytes},
      {"process_open_fds", "Number of open file descriptors.", Type::kGauge, OpenFDs},
      {"process_max_fds", "Maximum number of open file descriptors.", Type::kGauge, MaxFDs},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
       Type::kGauge, StartTime},
  };
  for (const Def& d : defs) {
    if (auto err = registry.NewFunc(d.name, d.help, d.type, {}, d.fn); !err.ok()) return err;
  }
  return {};
}

}  // namespace rc::metrics
