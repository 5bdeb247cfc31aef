#include "platform/libs/cpu/features.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace rc::cpu {
namespace {

// The kernel's own reading of the same flag: the first CPU's feature list in /proc/cpuinfo.
TEST(CpuFeaturesTest, Sha256InstructionsAsTheKernelReportsThem) {
  std::ifstream in("/proc/cpuinfo");
  if (!in) GTEST_SKIP() << "no /proc/cpuinfo";
#if defined(__x86_64__) || defined(__i386__)
  const std::string list = "flags", flag = "sha_ni";
#elif defined(__aarch64__)
  const std::string list = "Features", flag = "sha2";
#else
  GTEST_SKIP() << "no SHA-256 instructions known on this CPU";
#endif
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(list, 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    bool listed = false;
    for (std::string w; words >> w;) listed = listed || w == flag;
    EXPECT_EQ(HasSha256Instructions(), listed) << line;
    return;
  }
  GTEST_SKIP() << "no " << list << " line in /proc/cpuinfo";
}

}  // namespace
}  // namespace rc::cpu
