#include "platform/libs/strconv/strconv.h"

#include <gtest/gtest.h>

namespace {

TEST(QuoteTest, EscapesLikeGoQuote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"NAME", R"("NAME")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 stays
      {"\xc3", R"("\xc3")"},                                       // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                               // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                       // surrogate
      {"\xc2\xa0", R"("\u00a0")"},                                 // no-break space
      {"\xef\xbb\xbf", R"("\ufeff")"},                             // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},                     // private use plane
  };
  for (const auto& c : cases) EXPECT_EQ(strconv::Quote(c.in), c.want) << c.want;
}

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
              std::string("strconv.ParseBool: parsing ") + strconv::Quote(bad) + ": invalid syntax");
  }
}

}  // namespace
