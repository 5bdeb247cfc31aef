#include "platform/libs/stdlog/stdlog.h"

#include <gtest/gtest.h>

#include <regex>

namespace rc {
namespace {

TEST(StdlogTest, LineHasLocalDateTimePrefixAndOneLineFeed) {
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} config error: x\n)");
  EXPECT_TRUE(std::regex_match(stdlog::FormatLine("config error: x"), line));
  // A message that already ends in a line feed gets no second one.
  EXPECT_TRUE(std::regex_match(stdlog::FormatLine("config error: x\n"), line));
}

}  // namespace
}  // namespace rc
