#include "platform/libs/text/hex.h"

#include <gtest/gtest.h>

namespace rc::text {
namespace {

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(HexEncode(std::string("\x0a\xff", 2)), "0aff");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00\x12\xab", 3)), "0012ab");
  for (const char* hex : {"0aff", "0AFF", "0aFf"}) {
    auto got = HexDecode(hex);
    ASSERT_TRUE(got) << hex;
    EXPECT_EQ(*got, std::string("\x0a\xff", 2)) << hex;
  }
  auto all = HexDecode("0123456789abcdefABCDEF");
  ASSERT_TRUE(all);
  EXPECT_EQ(HexEncode(*all), "0123456789abcdefabcdef");
}

TEST(HexTest, UpperCaseForPercentEncoding) {
  EXPECT_EQ(HexEncode(std::string("\x0a\xff\x00", 3), HexCase::kUpper), "0AFF00");
  std::string out = "%";
  AppendHexByte(out, 0xc3, HexCase::kUpper);
  AppendHexByte(out, 0x9f);
  EXPECT_EQ(out, "%C39f");
}

TEST(HexTest, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (HexCase hex_case : {HexCase::kLower, HexCase::kUpper}) {
    auto back = HexDecode(HexEncode(all, hex_case));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all);
  }
}

TEST(HexTest, DigitValues) {
  struct Case {
    char c;
    int want;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1},
               {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1}};
  for (const auto& c : cases) EXPECT_EQ(HexDigitValue(c.c), c.want) << c.c;
}

TEST(HexTest, RejectsBadText) {
  struct Case {
    std::string hex, error;
  } cases[] = {
      {"abc", "odd length hex string"},
      {"0g", "invalid hex character 'g' at offset 1"},
      {"00 1", "invalid hex character ' ' at offset 2"},
      {std::string("0\n", 2), "invalid hex character \\x0a at offset 1"},
      {"0x0a", "invalid hex character 'x' at offset 1"},
      {"abg", "invalid hex character 'g' at offset 2"},  // the character wins over the length
  };
  for (const auto& c : cases) {
    auto got = HexDecode(c.hex);
    ASSERT_FALSE(got) << c.hex;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace rc::text
