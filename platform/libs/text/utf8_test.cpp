#include "platform/libs/text/utf8.h"

#include <gtest/gtest.h>

namespace rc::text {
namespace {

TEST(Utf8Test, DecodesValidAndRefusesInvalidSequences) {
  struct Case {
    std::string in;
    char32_t value;
    size_t size;
  } cases[] = {
      {"", 0, 0},
      {"A", 'A', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7f", 0x7f, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc3\xa9xyz", 0xe9, 2},  // only the first rune
      {"\xdf\xbf", 0x7ff, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe2\x82\xac", 0x20ac, 3},
      {"\xed\x9f\xbf", 0xd7ff, 3},
      {"\xee\x80\x80", 0xe000, 3},
      {"\xef\xbf\xbf", 0xffff, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\x80", 0, 0},              // continuation byte first
      {"\xc3", 0, 0},              // truncated
      {"\xe2\x82", 0, 0},          // truncated
      {"\xc3\x28", 0, 0},          // not a continuation byte
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xe0\x9f\xbf", 0, 0},      // overlong
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xed\xbf\xbf", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},  // bad lead byte
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    const Rune got = DecodeRune(c.in);
    EXPECT_EQ(got.size, c.size) << testing::PrintToString(c.in);
    if (c.size > 0) {
      EXPECT_EQ(static_cast<uint32_t>(got.value), static_cast<uint32_t>(c.value));
    }
  }
}

TEST(Utf8Test, EncodingDecodesBackAtEveryLengthBoundary) {
  for (char32_t r : {0x0u, 0x41u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0xd7ffu, 0xe000u, 0xffffu, 0x10000u,
                     0x10ffffu}) {
    std::string out;
    AppendRune(out, r);
    const Rune back = DecodeRune(out);
    EXPECT_EQ(back.size, out.size()) << static_cast<uint32_t>(r);
    EXPECT_EQ(static_cast<uint32_t>(back.value), static_cast<uint32_t>(r));
  }
  std::string euro;
  AppendRune(euro, 0x20ac);
  EXPECT_EQ(euro, "\xe2\x82\xac");
}

TEST(Utf8Test, EncodingSkipsWhatHasNoEncoding) {
  for (char32_t r : {0xd800u, 0xdfffu, 0x110000u, 0xffffffffu}) {
    std::string out = "x";
    AppendRune(out, r);
    EXPECT_EQ(out, "x") << static_cast<uint32_t>(r);
  }
}

}  // namespace
TEST(Utf8Test, ValidUtf8ReplacesBadBytesAndCutsOnCharacterBoundaries) {
  const std::string e_acute = "\xC3\xA9";
  const std::string fffd = "\xEF\xBF\xBD";
  std::string a600 = "a";
  for (int i = 0; i < 600; ++i) a600 += e_acute;
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"plain", "abc", 10, "abc"},
      {"cut inside a character", a600, 512, a600.substr(0, 511)},  // "a" + 255 whole characters
      {"cut exactly after one", "a" + e_acute, 3, "a" + e_acute},
      {"no room for the first", e_acute, 1, ""},
      {"lone bytes", "x\xff\xfey", 100, "x" + fffd + fffd + "y"},
      {"overlong slash", "\xC0\xAF", 100, fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", 100, fffd + fffd + fffd},
      {"truncated at the end", "ok\xE2\x82", 100, "ok" + fffd + fffd},
      {"replacement does not fit", "ab\xff", 4, "ab"},
      {"four bytes kept whole", "\xF0\x9F\x98\x80!", 4, "\xF0\x9F\x98\x80"},
      {"NUL is valid", std::string("a\0b", 3), 100, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    std::string got = ValidUtf8(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), c.max) << c.name;
    EXPECT_TRUE(IsValidUtf8(got)) << c.name;
  }
  EXPECT_FALSE(IsValidUtf8("a\xff"));
  EXPECT_FALSE(IsValidUtf8(a600.substr(0, 512)));
  EXPECT_TRUE(IsValidUtf8(a600));
}

}  // namespace rc::text
