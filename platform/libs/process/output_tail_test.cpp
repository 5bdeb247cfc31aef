#include "platform/libs/process/output_tail.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/libs/text/utf8.h"

namespace rc::process {
namespace {

std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(OutputTailTest, KeepsTheLastLinesWithinItsBounds) {
  struct Case {
    const char* name;
    std::string written;
    std::string want;
  } cases[] = {
      {"nothing", "", ""},
      {"a few lines", "a\nb\nc\n", "a\nb\nc"},
      {"an unfinished last line", "a\nb", "a\nb"},
      {"empty lines dropped, CR LF as LF", "a\r\n\r\n\nb\r\n", "a\nb"},
      {"the last 20 of many", Lines(1, 100), Lines(81, 99) + "line 100"},
      // Progress redrawn in place is one line: the last drawing of it.
      {"progress redrawn", "start\nframe=1\rframe=2\rframe=3\rError: bad\n", "start\nError: bad"},
      {"progress at the end", "start\nframe=1\rframe=2\r", "start\nframe=2"},
      {"progress being redrawn", "start\nframe=1\rframe=2", "start\nframe=2"},
  };
  for (const auto& c : cases) {
    OutputTail tail(20, 4096);
    tail.Append(c.written);
    EXPECT_EQ(tail.Text(), c.want) << c.name;
    // Written in pieces of one byte, the same.
    OutputTail bytewise(20, 4096);
    for (char ch : c.written) bytewise.Append(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.Text(), c.want) << c.name << ", byte by byte";
  }
}

TEST(OutputTailTest, BytesAreBoundedAndValidUtf8WhateverIsWritten) {
  // Lines of 1000 bytes: four fit in 4096 with their separators.
  OutputTail tail(20, 4096);
  for (char c = 'a'; c <= 'j'; ++c) tail.Append(std::string(1000, c) + "\n");
  EXPECT_EQ(tail.Text(), std::string(1000, 'g') + "\n" + std::string(1000, 'h') + "\n" +
                             std::string(1000, 'i') + "\n" + std::string(1000, 'j'));

  // One endless line of two-byte characters, then invalid bytes: its end, cut between characters.
  OutputTail endless(20, 4096);
  for (int i = 0; i < 100000; ++i) endless.Append("\xC3\xA9");
  endless.Append("\xff\xfe");
  std::string text = endless.Text();
  EXPECT_LE(text.size(), 4096u);
  EXPECT_GE(text.size(), 4090u);
  EXPECT_TRUE(text::IsValidUtf8(text));
  EXPECT_TRUE(text.ends_with("\xC3\xA9\uFFFD\uFFFD")) << text.substr(text.size() - 10);

  // Bytes that grow when replaced still fit.
  OutputTail invalid(20, 100);
  invalid.Append(std::string(90, '\xff') + "\n" + std::string(90, '\xfe'));
  text = invalid.Text();
  EXPECT_LE(text.size(), 100u);
  EXPECT_TRUE(text::IsValidUtf8(text));
}

}  // namespace
}  // namespace rc::process
