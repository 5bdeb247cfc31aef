#include "platform/libs/text/ascii.h"

#include <gtest/gtest.h>

namespace rc::text {
namespace {

TEST(AsciiTest, ChangesOnlyAsciiLetters) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Content-Length", "content-length", "CONTENT-LENGTH"},
      {"@[`{", "@[`{", "@[`{"},                       // the neighbours of A-Z and a-z
      {"Caf\xc3\x89", "caf\xc3\x89", "CAF\xc3\x89"},  // UTF-8 bytes stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(AsciiToUpper(c.in), c.upper) << c.in;
  }
}

TEST(AsciiTest, EqualsIgnoringCase) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"chunked", "CHUNKED", true},
      {"Transfer-Encoding", "transfer-encoding", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\xa9", "\xc3\x89", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.a, c.b), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace rc::text
