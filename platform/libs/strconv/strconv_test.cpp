#include "platform/libs/strconv/strconv.h"

#include <gtest/gtest.h>

#include "platform/libs/text/quote.h"

namespace rc {
namespace {

TEST(ParseIntTest, Int32Range) {
  struct Case {
    std::string in;
    int64_t want;
    std::string err;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"+17", 17, ""},
      {"-17", -17, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", -2147483648LL, ""},
      {"2147483648", 0, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"-2147483649", 0, R"(strconv.ParseInt: parsing "-2147483649": value out of range)"},
      {"3000000000", 0, R"(strconv.ParseInt: parsing "3000000000": value out of range)"},
      {"99999999999999999999", 0,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"80x", 0, R"(strconv.ParseInt: parsing "80x": invalid syntax)"},
      {"", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {" 1", 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1_000", 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto r = strconv::ParseInt(c.in, 32);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

TEST(ParseIntTest, Int64Limits) {
  EXPECT_EQ(*strconv::ParseInt("9223372036854775807", 64), INT64_MAX);
  EXPECT_EQ(*strconv::ParseInt("-9223372036854775808", 64), INT64_MIN);
  EXPECT_FALSE(strconv::ParseInt("9223372036854775808", 64).ok());
  EXPECT_FALSE(strconv::ParseInt("-9223372036854775809", 64).ok());
}

TEST(ParseBoolTest, TwelveWordsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*strconv::ParseBool(t));
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(*strconv::ParseBool(f));
  }
  for (const char* bad : {"yes", "tRUE", "2", "", " true"}) {
    auto r = strconv::ParseBool(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(),
              std::string("strconv.ParseBool: parsing ") + text::Quote(bad) + ": invalid syntax");
  }
}

}  // namespace
}  // namespace rc
