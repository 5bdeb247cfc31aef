/*
 * Checks the path functions on literal inputs and expected texts; a failing row of the CleanPath
 * table prints its input.
 */
#include "platform/libs/posix/path.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace rc::posix {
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
  // Joined as "A/B//rec.mp4" first; the cleaning step collapses the double slash.
  EXPECT_EQ(JoinPath({"A/B/", "rec.mp4"}), "A/B/rec.mp4");
  // With nothing to join the result stays empty, where CleanPath alone would turn "" into ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"records", "A", ""}), "records/A");
}

TEST(PathsTest, DirectoryPartFileNameAndSplit) {
  EXPECT_EQ(DirectoryPart("A/B/rec.webm"), "A/B/");
  EXPECT_EQ(DirectoryPart("rec.webm"), "");
  EXPECT_EQ(FileName("records/A/B/rec.mp4"), "rec.mp4");
  EXPECT_EQ(FileName("rec.mp4"), "rec.mp4");
  EXPECT_EQ(SplitPath(""), std::vector<std::string_view>{""});
  // The empty component between the slashes is reported, which is why CleanPath has to skip such
  // parts itself.
  EXPECT_EQ(SplitPath("A//B"), (std::vector<std::string_view>{"A", "", "B"}));
}

TEST(PathsTest, IsWithin) {
  EXPECT_TRUE(IsWithin("records/A/B", "records/A"));
  EXPECT_TRUE(IsWithin("records/A", "records/A"));
  // A shared prefix is not enough: the character after "records/A" must be "/", and here it is
  // "B".
  EXPECT_FALSE(IsWithin("records/AB", "records/A"));
  EXPECT_FALSE(IsWithin("records", "records/A"));
  EXPECT_TRUE(IsWithin("/x", "/"));
  EXPECT_TRUE(IsWithin("A/B", "."));
  // Relative, yet it climbs out of the current directory, so the "../" check rejects it.
  EXPECT_FALSE(IsWithin("../A", "."));
}

}  // namespace
}  // namespace rc::posix
