#include "internal/record_converter/services/paths.h"

#include <gtest/gtest.h>

namespace services {
namespace {

TEST(PathsTest, CleanPathFollowsTheSlashRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./records", "records"},
      {"a//b/./c/", "a/b/c"},
      {"a/b/../c", "a/c"},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"/", "/"},
      {"a/..", "."},
      {"records/A/B/rec.webm.enc", "records/A/B/rec.webm.enc"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathsTest, JoinPathSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(JoinPath({"./records", "A/B/rec.ts"}), "records/A/B/rec.ts");
  EXPECT_EQ(JoinPath({"/var/rec", "A/B/"}), "/var/rec/A/B");
  EXPECT_EQ(JoinPath({"", "rec.mp4"}), "rec.mp4");
  EXPECT_EQ(JoinPath({"A/B/", "rec.mp4"}), "A/B/rec.mp4");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"records", "A", ""}), "records/A");
}

TEST(PathsTest, ExtensionIsEmptyWhenASlashFollowsTheDot) {
  EXPECT_EQ(Extension("org/ev/rec.mp4"), ".mp4");
  EXPECT_EQ(Extension("org/ev/rec.mp4.enc"), ".enc");
  EXPECT_EQ(Extension("org/v.mp4/rec"), "");
  EXPECT_EQ(Extension("rec"), "");
  EXPECT_EQ(Extension("rec."), ".");
}

TEST(PathsTest, DirectoryPartFileNameAndSplit) {
  EXPECT_EQ(DirectoryPart("A/B/rec.webm"), "A/B/");
  EXPECT_EQ(DirectoryPart("rec.webm"), "");
  EXPECT_EQ(FileName("records/A/B/rec.mp4"), "rec.mp4");
  EXPECT_EQ(FileName("rec.mp4"), "rec.mp4");
  EXPECT_EQ(SplitPath(""), std::vector<std::string_view>{""});
  EXPECT_EQ(SplitPath("A//B"), (std::vector<std::string_view>{"A", "", "B"}));
}

TEST(PathsTest, IsWithin) {
  EXPECT_TRUE(IsWithin("records/A/B", "records/A"));
  EXPECT_TRUE(IsWithin("records/A", "records/A"));
  EXPECT_FALSE(IsWithin("records/AB", "records/A"));
  EXPECT_FALSE(IsWithin("records", "records/A"));
  EXPECT_TRUE(IsWithin("/x", "/"));
  EXPECT_TRUE(IsWithin("A/B", "."));
  EXPECT_FALSE(IsWithin("../A", "."));
}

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
}  // namespace services
