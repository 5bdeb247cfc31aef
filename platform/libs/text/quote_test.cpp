#include "platform/libs/text/quote.h"

#include <gtest/gtest.h>

namespace rc::text {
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
      {"\xc3", R"("\xc3")"},                                         // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},                 // above U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                               // line separator
      {"\xe2\x81\xa5", R"("\u2065")"},               // unassigned, among format characters
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xef\xbf\xbe", R"("\ufffe")"},               // non-character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use plane
      {"a\xffz", R"("a\xffz")"},                     // a stray byte between letters
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(QuoteTest, TrimQuotesTakesOffOnePairOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {R"("abc")", "abc"},    {"abc", "abc"},         {R"("")", ""},          {R"(")", R"(")"},
      {R"(""x"")", R"("x")"}, {R"("abc)", R"("abc)"}, {R"(abc")", R"(abc")"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimQuotes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace rc::text
