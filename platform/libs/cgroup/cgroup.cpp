/*
 * Works out the memory and CPU limits that cgroups v1 or v2 put on this process. ReadLimits parses
 * the membership file, finds the hierarchy for memory and for cpu separately, and walks from the
 * process's group up to the mount, keeping the tightest limit, since an ancestor's limit binds the
 * groups below it. A missing limit file counts as no limit, while content that doesn't parse ends
 * the whole read with an error.
 */
#include "platform/libs/cgroup/cgroup.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/libs/posix/error.h"
#include "platform/libs/posix/file.h"
#include "platform/libs/strconv/strconv.h"

namespace rc::cgroup {
namespace {

// The files are a line each; anything much longer is not one of them.
constexpr size_t kMaxFileBytes = size_t{64} * 1024;
// v1 writes its "unlimited" as LONG_MAX rounded down to a page; no real limit comes near 2^62.
constexpr int64_t kV1Unlimited = int64_t{1} << 62;

struct Group {
  std::string mount;  // the hierarchy's mount point
  std::string path;   // the process's group within it, "/" for the root
};

// One line of /proc/self/cgroup: "<id>:<controllers>:<path>".
struct Membership {
  std::string id;
  // Empty for the v2 line, which reads like "0::/path"; FindGroup recognises v2 by this together
  // with the id.
  std::vector<std::string> controllers;
  std::string joined;  // the controllers as written, "cpu,cpuacct"
  std::string path;
};

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one empty part, so
// callers filter where that matters.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    size_t at = text.find(sep);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

errors::Error Unexpected(const std::string& path, std::string_view text) {
  return errors::Error::New(fmt::format("cgroup: {}: unexpected content \"{}\"", path, text));
}

// The file's trimmed content; none when the file is not there.
errors::Result<std::optional<std::string>> ReadOptional(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is a plain file, so the file can't exist either.
    // Other failures, such as a denied access, are reported instead of passing for "no limit".
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return errors::Error::New(fmt::format("cgroup: read {}: {}", path, posix::ErrnoText(errno)));
  }
  auto text = posix::ReadFile(path, kMaxFileBytes);
  if (!text.ok()) return errors::Wrap(text.error(), "cgroup");
  return std::optional<std::string>(std::string(Trim(*text)));
}

errors::Result<int64_t> Number(const std::string& path, std::string_view text) {
  auto n = strconv::ParseInt(text, 64);
  if (!n.ok()) return Unexpected(path, text);
  return *n;
}

errors::Result<std::vector<Membership>> ReadMemberships(const std::string& path) {
  auto text = ReadOptional(path);
  if (!text.ok()) return text.error();
  std::vector<Membership> out;
  // Without a membership file the list is empty, no group is found, and ReadLimits returns no
  // limits.
  if (!text->has_value()) return out;
  for (const std::string& line : Split(**text, '\n')) {
    if (line.empty()) continue;
    size_t first = line.find(':');
    // Only the first two colons separate fields, so the path may hold more: "1:cpu,cpuacct:/a:b"
    // gives id "1", joined "cpu,cpuacct" and path "/a:b".
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) return Unexpected(path, line);
    Membership m;
    m.id = line.substr(0, first);
    m.joined = line.substr(first + 1, second - first - 1);
    // Splitting an empty text would give one empty name, and the v2 line would no longer look free
    // of controllers.
    if (!m.joined.empty()) m.controllers = Split(m.joined, ',');
    m.path = line.substr(second + 1);
    out.push_back(std::move(m));
  }
  return out;
}

// The directories from the group up to the mount's root, the group first.
std::vector<std::string> GroupAndAncestors(const Group& g) {
  std::vector<std::string> components;
  for (const std::string& c : Split(g.path, '/')) {
    // Dropping ".." keeps the built paths under the mount: "/../x" becomes x below the mount.
    if (!c.empty() && c != "." && c != "..") components.push_back(c);
  }
  std::string full = g.mount;
  for (const std::string& c : components) full += "/" + c;
  // A container that sees its own group as the root has no such path under the mount.
  if (!IsDirectory(full)) return {g.mount};
  std::vector<std::string> dirs;
  // n is the number of components kept, from all down to none. For "/a/b" this gives mount/a/b,
  // mount/a and then the mount itself.
  for (size_t n = components.size() + 1; n-- > 0;) {
    std::string d = g.mount;
    for (size_t i = 0; i < n; ++i) d += "/" + components[i];
    dirs.push_back(std::move(d));
  }
  return dirs;
}

// The hierarchy that holds controller, and the process's group in it; none when no hierarchy
// does. unified tells which kind was found.
std::optional<Group> FindGroup(const Paths& paths, const std::vector<Membership>& memberships,
                               const std::string& controller, bool* unified) {
  // v1 is tried first, so on a host with both kinds mounted a controller with its own v1 directory
  // is read there.
  for (const Membership& m : memberships) {
    for (const std::string& c : m.controllers) {
      if (c != controller) continue;
      // A v1 hierarchy may be mounted under the single name or under the joined one, such as "cpu"
      // or "cpu,cpuacct".
      for (const std::string& name : {controller, m.joined}) {
        std::string mount = paths.mount_root + "/" + name;
        if (IsDirectory(mount)) {
          *unified = false;
          return Group{mount, m.path};
        }
      }
    }
  }
  for (const Membership& m : memberships) {
    // v2 has one hierarchy, mounted at mount_root itself, and the file cgroup.controllers there
    // marks it.
    if (m.id == "0" && m.controllers.empty() &&
        ::access((paths.mount_root + "/cgroup.controllers").c_str(), F_OK) == 0) {
      *unified = true;
      return Group{paths.mount_root, m.path};
    }
  }
  return std::nullopt;
}

// The limit one directory states; none for no limit.
errors::Result<std::optional<int64_t>> MemoryAt(const std::string& dir, bool unified) {
  const std::string path = dir + (unified ? "/memory.max" : "/memory.limit_in_bytes");
  auto text = ReadOptional(path);
  if (!text.ok()) return text.error();
  if (!text->has_value() || (unified && **text == "max")) return std::optional<int64_t>();
  auto n = Number(path, **text);
  if (!n.ok()) return n.error();
  // v1 has no word for "unlimited", so a huge number stands for it. In v2 "max" was handled above,
  // and a number of that size is kept as it is.
  if (*n < 0 || (!unified && *n >= kV1Unlimited)) return std::optional<int64_t>();
  return std::optional<int64_t>(*n);
}

errors::Result<std::optional<CpuQuota>> CpuAt(const std::string& dir, bool unified) {
  CpuQuota q;
  if (unified) {
    const std::string path = dir + "/cpu.max";
    auto text = ReadOptional(path);
    if (!text.ok()) return text.error();
    if (!text->has_value()) return std::optional<CpuQuota>();
    std::vector<std::string> fields = Split(**text, ' ');
    if (fields.size() != 2) return Unexpected(path, **text);
    // The period is parsed before "max" is looked at, so "max 100000" means no limit but "max x"
    // is an error.
    auto period = Number(path, fields[1]);
    if (!period.ok()) return period.error();
    if (fields[0] == "max") return std::optional<CpuQuota>();
    auto quota = Number(path, fields[0]);
    if (!quota.ok()) return quota.error();
    q = CpuQuota{*quota, *period};
  } else {
    const std::string quotaPath = dir + "/cpu.cfs_quota_us";
    auto quotaText = ReadOptional(quotaPath);
    if (!quotaText.ok()) return quotaText.error();
    if (!quotaText->has_value()) return std::optional<CpuQuota>();
    auto quota = Number(quotaPath, **quotaText);
    if (!quota.ok()) return quota.error();
    // v1 writes -1 for no quota. The period file is then not read.
    if (*quota < 0) return std::optional<CpuQuota>();
    const std::string periodPath = dir + "/cpu.cfs_period_us";
    auto periodText = ReadOptional(periodPath);
    if (!periodText.ok()) return periodText.error();
    // A quota without its period can't be turned into a CPU share, so here a missing file is an
    // error.
    if (!periodText->has_value()) return Unexpected(periodPath, "");
    auto period = Number(periodPath, **periodText);
    if (!period.ok()) return period.error();
    q = CpuQuota{*quota, *period};
  }
  // CpuCount divides by the period, and Tighter's cross-multiplication needs positive periods to
  // order the quotas rightly.
  if (q.quota_micros <= 0 || q.period_micros <= 0) {
    return Unexpected(dir + (unified ? "/cpu.max" : "/cpu.cfs_quota_us"),
                      fmt::format("{} {}", q.quota_micros, q.period_micros));
  }
  return std::optional<CpuQuota>(q);
}

// Whether a allows less CPU than b.
bool Tighter(const CpuQuota& a, const CpuQuota& b) {
  // quota/period compared without division; both are at most a few seconds in microseconds.
  return static_cast<__int128>(a.quota_micros) * b.period_micros <
         static_cast<__int128>(b.quota_micros) * a.period_micros;
}

}  // namespace

// Rounds up, so a positive quota gives at least 1 and 0 is left to mean no limit. A quota of
// 150000 with a period of 100000 gives 249999 / 100000 = 2.
int64_t Limits::CpuCount() const {
  if (!cpu) return 0;
  return (cpu->quota_micros + cpu->period_micros - 1) / cpu->period_micros;
}

errors::Result<Limits> ReadLimits(const Paths& paths) {
  auto memberships = ReadMemberships(paths.self_cgroup);
  if (!memberships.ok()) return memberships.error();
  Limits limits;

  // FindGroup sets this anew for each group it finds, so memory may come from v1 and cpu from v2
  // on the same host.
  bool unified = false;
  if (auto group = FindGroup(paths, *memberships, "memory", &unified)) {
    for (const std::string& dir : GroupAndAncestors(*group)) {
      auto at = MemoryAt(dir, unified);
      if (!at.ok()) return at.error();
      // The outer optional test skips directories without a limit; the first limit found is taken,
      // and later ones only when smaller.
      if (*at && (!limits.memory_bytes || **at < *limits.memory_bytes)) limits.memory_bytes = *at;
    }
  }
  if (auto group = FindGroup(paths, *memberships, "cpu", &unified)) {
    for (const std::string& dir : GroupAndAncestors(*group)) {
      auto at = CpuAt(dir, unified);
      if (!at.ok()) return at.error();
      // Quotas are compared as ratios, not by quota alone: 100000 per 100000 is looser than 150000
      // per 200000.
      if (*at && (!limits.cpu || Tighter(**at, *limits.cpu))) limits.cpu = **at;
    }
  }
  return limits;
}

}  // namespace rc::cgroup
