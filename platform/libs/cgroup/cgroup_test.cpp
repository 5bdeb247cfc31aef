/*
 * Runs ReadLimits against throwaway copies of the membership file and the mount tree, so the
 * results do not depend on the machine's own control groups. Each table row lists files and the
 * outcome wanted; a Fixture writes them to a temporary directory, hands its two paths to
 * ReadLimits and deletes the directory when the row is done. One test covers readable trees, one
 * the error texts for malformed content, and the last checks the CPU rounding without touching
 * files.
 */
#include "platform/libs/cgroup/cgroup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace rc {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = int64_t{1} << 20;

// A fake /proc/self/cgroup and /sys/fs/cgroup in a temporary directory: "self" is the first,
// every other key a file under the mount root ("" content with a trailing "/" makes a directory).
class Fixture {
 public:
  explicit Fixture(const std::map<std::string, std::string>& files) {
    std::string tmpl = (fs::temp_directory_path() / "cgroup_test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in tmpl's own buffer, so it needs a writable
    // string and not a literal.
    root_ = ::mkdtemp(tmpl.data());
    for (const auto& [name, content] : files) {
      fs::path path = name == "self" ? root_ / "self" : root_ / "sys" / name;
      if (name.ends_with("/")) {
        fs::create_directories(path);
        continue;
      }
      // A key such as "kubepods/pod1/cpu.max" needs its directories first, since ofstream creates
      // none. The temporary stream closes at the end of its statement, so the content is written
      // out before ReadLimits opens the file.
      fs::create_directories(path.parent_path());
      std::ofstream(path) << content;
    }
    // Gives the mount root even to a row with no files under it; where it already exists this does
    // nothing.
    fs::create_directories(root_ / "sys");
  }
  // Removes the whole tree, which is why copying is deleted: a copy's destructor would take the
  // directory away from the other object.
  ~Fixture() { fs::remove_all(root_); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  cgroup::Paths paths() const { return {(root_ / "self").string(), (root_ / "sys").string()}; }

 private:
  fs::path root_;
};

struct Case {
  const char* what;
  std::map<std::string, std::string> files;
  std::optional<int64_t> memory;
  int64_t cpus;  // CpuCount
};

TEST(CgroupTest, ReadsTheTightestLimitOfEachController) {
  // 2^63 - 4096, the largest multiple of a 4096-byte page in a signed 64-bit number; it lies above
  // 2^62 and so must read as no limit.
  const std::string v1Unlimited = "9223372036854771712\n";
  // In the ancestors row, memory is 1073741824 from pod1, as kubepods allows more and ctr's "max"
  // adds no limit; for CPU, ctr's 150000/100000 = 1.5 beats pod1's 4 and rounds up to 2. The last
  // row turns this round: the parent's 1 CPU beats the group's 3.
  const Case cases[] = {
      {"outside any group", {}, std::nullopt, 0},
      {"v2, the container's group as the root",
       {{"self", "0::/\n"},
        {"cgroup.controllers", "cpu memory\n"},
        {"memory.max", "1610612736\n"},
        {"cpu.max", "200000 100000\n"}},
       1536 * kMiB,
       2},
      {"v2 without limits",
       {{"self", "0::/\n"},
        {"cgroup.controllers", "cpu memory\n"},
        {"memory.max", "max\n"},
        {"cpu.max", "max 100000\n"}},
       std::nullopt,
       0},
      {"v2, limits on the group's ancestors; a part of a CPU counts whole",
       {{"self", "0::/kubepods/pod1/ctr\n"},
        {"cgroup.controllers", "cpu memory\n"},
        {"kubepods/memory.max", "2147483648\n"},
        {"kubepods/pod1/memory.max", "1073741824\n"},
        {"kubepods/pod1/ctr/memory.max", "max\n"},
        {"kubepods/pod1/cpu.max", "400000 100000\n"},
        {"kubepods/pod1/ctr/cpu.max", "150000 100000\n"}},
       1024 * kMiB,
       2},
      {"v2, a group path the container does not see: its root is read",
       {{"self", "0::/system.slice/podman-1.scope\n"},
        {"cgroup.controllers", "cpu memory\n"},
        {"memory.max", "536870912\n"},
        {"cpu.max", "50000 100000\n"}},
       512 * kMiB,
       1},
      {"v2, no unified hierarchy mounted",
       {{"self", "0::/\n"}, {"memory.max", "536870912\n"}},
       std::nullopt,
       0},
      {"v1, controllers mounted under their joined name",
       {{"self", "9:pids:/docker/abc\n4:memory:/docker/abc\n2:cpu,cpuacct:/docker/abc\n0::/\n"},
        {"memory/memory.limit_in_bytes", v1Unlimited},
        {"memory/docker/abc/memory.limit_in_bytes", "1610612736\n"},
        {"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       1536 * kMiB,
       3},
      {"v1 without limits, the group not seen by the container",
       {{"self", "4:memory:/process_api/x\n1:cpu:/\n0::/\n"},
        {"memory/memory.limit_in_bytes", v1Unlimited},
        {"cpu/cpu.cfs_quota_us", "-1\n"},
        {"cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt,
       0},
      {"hybrid: v1 controllers beside a unified tree without them",
       {{"self", "4:memory:/\n0::/user.slice\n"},
        {"memory/memory.limit_in_bytes", "268435456\n"},
        {"unified/cgroup.controllers", "\n"}},
       256 * kMiB,
       0},
      {"the CPU limit of an ancestor is tighter than the group's",
       {{"self", "0::/a/b\n"},
        {"cgroup.controllers", "cpu\n"},
        {"a/cpu.max", "100000 100000\n"},
        {"a/b/cpu.max", "300000 100000\n"}},
       std::nullopt,
       1},
  };
  for (const Case& c : cases) {
    Fixture f(c.files);
    auto limits = cgroup::ReadLimits(f.paths());
    // ASSERT leaves the test at the first row that fails, because the lines below read a value
    // that exists only on success.
    ASSERT_TRUE(limits.ok()) << c.what << ": " << limits.error().text();
    EXPECT_EQ(limits->memory_bytes, c.memory) << c.what;
    EXPECT_EQ(limits->CpuCount(), c.cpus) << c.what;
  }
}

// An empty "cgroup.controllers" is still created as a file, and its existence is enough to select
// the unified tree. The quoted text has no trailing newline. A missing period file is an error
// here, with "" as its content, because the quota beside it sets a limit that means nothing
// without a period. One bad membership line fails the read although the line before it is well
// formed.
TEST(CgroupTest, MalformedFilesAreErrors) {
  const struct {
    const char* what;
    std::map<std::string, std::string> files;
    std::string error_end;  // the error text's end; the start is the fixture's path
  } cases[] = {
      {"memory.max not a number",
       {{"self", "0::/\n"}, {"cgroup.controllers", ""}, {"memory.max", "lots\n"}},
       "/sys/memory.max: unexpected content \"lots\""},
      {"cpu.max with one field",
       {{"self", "0::/\n"}, {"cgroup.controllers", ""}, {"cpu.max", "200000\n"}},
       "/sys/cpu.max: unexpected content \"200000\""},
      {"cpu.max with a zero period",
       {{"self", "0::/\n"}, {"cgroup.controllers", ""}, {"cpu.max", "100000 0\n"}},
       "/sys/cpu.max: unexpected content \"100000 0\""},
      {"v1 quota without its period",
       {{"self", "1:cpu:/\n"}, {"cpu/cpu.cfs_quota_us", "100000\n"}},
       "/sys/cpu/cpu.cfs_period_us: unexpected content \"\""},
      {"a membership line without its fields",
       {{"self", "0::/\nmemory\n"}},
       "/self: unexpected content \"memory\""},
  };
  for (const auto& c : cases) {
    Fixture f(c.files);
    auto limits = cgroup::ReadLimits(f.paths());
    ASSERT_FALSE(limits.ok()) << c.what;
    const std::string text = limits.error().text();
    EXPECT_TRUE(text.starts_with("cgroup: ")) << c.what << ": " << text;
    EXPECT_TRUE(text.ends_with(c.error_end)) << c.what << ": " << text;
  }
}

// 100001/100000 is one microsecond over a whole CPU and gives 2, while 1600000/100000 divides
// evenly and stays 16.
TEST(CgroupTest, CpuCountRoundsUp) {
  const struct {
    int64_t quota, period, want;
  } cases[] = {{100000, 100000, 1}, {100001, 100000, 2}, {50000, 100000, 1}, {1600000, 100000, 16}};
  for (const auto& c : cases) {
    cgroup::Limits l;
    l.cpu = cgroup::CpuQuota{c.quota, c.period};
    EXPECT_EQ(l.CpuCount(), c.want) << c.quota << "/" << c.period;
  }
}

}  // namespace
}  // namespace rc
