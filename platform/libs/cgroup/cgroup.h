// The resource limits the kernel holds this process to through its control group: the memory it
// may use and the CPU time it may take per period, under cgroup v1 or v2.
//
// Where they are read: /proc/self/cgroup names the process's group for each hierarchy, and the
// hierarchies are mounted under /sys/fs/cgroup (v2: one unified tree; v1: one tree per
// controller, at <root>/memory and <root>/cpu, or a directory named after the joined controllers
// such as "cpu,cpuacct"). Inside a container the group's path may not exist under the mount (the
// container sees its own group as the root): the mount's root is read then. A limit holds for a
// group and everything below it, so the group and each of its ancestors up to the mount's root
// are read and the tightest limit wins.
//
// Files read: v2 memory.max ("max" or bytes) and cpu.max ("max <period>" or "<quota> <period>",
// microseconds); v1 memory.limit_in_bytes (values from 2^62 up mean none: the kernel's "unlimited"
// is the largest page-aligned signed 64-bit number) and cpu.cfs_quota_us (-1 for none) with
// cpu.cfs_period_us. A hierarchy with the controller is v1 when a v1 line of /proc/self/cgroup
// lists it; otherwise the unified line ("0::<path>") is used when <root>/cgroup.controllers
// exists. A file that is not there means no limit at that level.
//
// Outside any group (no /proc/self/cgroup, or no hierarchy with the controller) there are no
// limits, and that is not an error. Errors: a file that exists but cannot be read, or whose
// content is not in its form: "cgroup: read <path>: <reason>", "cgroup: <path>: unexpected
// content \"<text>\"".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/libs/errors/errors.h"

namespace rc::cgroup {

// Where the process's group and the hierarchies are found; the defaults are the system's.
struct Paths {
  std::string self_cgroup = "/proc/self/cgroup";
  std::string mount_root = "/sys/fs/cgroup";
};

// CPU time the group may take in each period.
struct CpuQuota {
  int64_t quota_micros = 0;
  int64_t period_micros = 0;
};

struct Limits {
  std::optional<int64_t> memory_bytes;  // none: no memory limit
  std::optional<CpuQuota> cpu;          // none: no CPU limit

  // The CPUs the quota amounts to, rounded up (a quota of 1.5 CPUs gives 2); 0 without a quota.
  int64_t CpuCount() const;
};

errors::Result<Limits> ReadLimits(const Paths& paths = Paths());

}  // namespace rc::cgroup
