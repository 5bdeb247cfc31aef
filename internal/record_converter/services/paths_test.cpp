#include "internal/record_converter/services/paths.h"

#include <gtest/gtest.h>

namespace rc::services {
namespace {

TEST(PathsTest, CheckSourceKeyRefusesKeysThatCouldLeaveTheWorkingDirectory) {
  struct Case {
    std::string key;
    std::string want;  // empty: accepted
  } cases[] = {
      {"org/ev/rec.webm", ""},
      {"rec.ts", ""},
      {"a//b/./c.ts", ""},
      {"a/..b/c..d.ts", ""},
      {"", "invalid source path \"\": empty path"},
      {"/etc/passwd", "invalid source path \"/etc/passwd\": absolute path"},
      {"../x.ts", "invalid source path \"../x.ts\": \"..\" path component"},
      {"a/../../x.ts", "invalid source path \"a/../../x.ts\": \"..\" path component"},
      {"a/..", "invalid source path \"a/..\": \"..\" path component"},
      {"a/b\n.ts", "invalid source path \"a/b\\n.ts\": control character in path"},
      {std::string("a/\0b.ts", 7),
       "invalid source path \"a/\\x00b.ts\": control character in path"},
      {"a/\x7f.ts", "invalid source path \"a/\\x7f.ts\": control character in path"},
  };
  for (const auto& c : cases) {
    errors::Error err = CheckSourceKey(c.key);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.key << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
  }
}

}  // namespace
}  // namespace rc::services
