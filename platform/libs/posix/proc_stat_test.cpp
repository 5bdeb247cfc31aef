/*
 * Writes sample status lines to a file in a temporary directory and checks the fields
 * ProcStatFields returns, then reads this process's own entry in /proc to check the numbering
 * against the kernel.
 */
#include "platform/libs/posix/proc_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace rc::posix {
namespace {

TEST(ProcStatFields, StartAfterTheCommandNameWhateverItHolds) {
  char tmpl[] = "/tmp/posix-stat-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    const char* what;
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"plain name", "42 (ffmpeg) S 1 2\n", {"S", "1", "2"}},
      {"blanks and parentheses in the name", "42 (a) b (c)) R 7 8\n", {"R", "7", "8"}},
      {"no name", "42 S 1 2\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/stat";
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // line is on disk before it is read.
    std::ofstream(path, std::ios::binary) << c.line;
    EXPECT_EQ(ProcStatFields(path), c.want) << c.what;
  }
  EXPECT_TRUE(ProcStatFields(dir + "/missing").empty());
  std::filesystem::remove_all(dir);

  // This process: field 4 is the parent's pid.
  const std::vector<std::string> self = ProcStatFields("/proc/self/stat");
  ASSERT_GE(self.size(), 22u);
  // Field n sits at index n - 3, so this is self[1].
  EXPECT_EQ(self[4 - 3], std::to_string(::getppid()));
}

}  // namespace
}  // namespace rc::posix
