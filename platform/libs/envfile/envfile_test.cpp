#include "platform/libs/envfile/envfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace rc {
namespace {

using envfile::Assignment;
using List = std::vector<Assignment>;

struct Case {
  const char* what;
  std::string text;
  List want;
};

TEST(EnvfileParseTest, Grammar) {
  const Case cases[] = {
      {"empty file", "", {}},
      {"blank lines and comments", "\n  \n# c=1\n   # indented comment\nA=1\n#last", {{"A", "1"}}},
      {"LF and CR LF", "A=1\r\nB=2\nC=3\r\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"colon assignment", "A: 1\nB:2", {{"A", "1"}, {"B", "2"}}},
      {"export prefix", "export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
      {"export as a name", "export=1\nexports=2", {{"export", "1"}, {"exports", "2"}}},
      {"name with dots, digits and blanks", "a.b_C9 = x\nA B=y", {{"a.b_C9", "x"}, {"A B", "y"}}},
      {"unquoted value trimmed", "A=  spaced value \t", {{"A", "spaced value"}}},
      {"empty values", "A=\nB=  \nC=", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"comment after blank", "A=value # comment", {{"A", "value"}}},
      {"last # after a blank counts", "A=a #b #c", {{"A", "a #b"}}},
      {"# without blank is data", "A=a#b\nB=#c", {{"A", "a#b"}, {"B", "#c"}}},
      {"# right after separator and blank", "A= #c", {{"A", ""}}},
      {"unquoted keeps backslashes and quotes", R"(A=a\nb"c'd)", {{"A", R"(a\nb"c'd)"}}},
      {"single quotes are literal", R"(A='x $B \n # y')", {{"A", R"(x $B \n # y)"}}},
      {"single quote escaped by backslash", R"(A='it\'s')", {{"A", R"(it\'s)"}}},
      {"double quote escapes", R"(A="l1\nl2\rx\ty\"z\\w")", {{"A", "l1\nl2\rxty\"z\\w"}}},
      {"escaped backslash before n", R"(A="\\n")", {{"A", R"(\n)"}}},
      {"multi-line quoted", "A=\"l1\nl2\"\nB='x\ny'", {{"A", "l1\nl2"}, {"B", "x\ny"}}},
      {"multi-line quoted with CR LF", "A=\"l1\r\nl2\"\r\n", {{"A", "l1\nl2"}}},
      {"quoted keeps inner blanks and #", "A=\" a # b \" # comment", {{"A", " a # b "}}},
      {"second statement after closing quote", "A=\"1\" B=2", {{"A", "1"}, {"B", "2"}}},
      {"expansion",
       "A=1\nB=$A-${A}\nC=\"[$A]\"\nD='$A'",
       {{"A", "1"}, {"B", "1-1"}, {"C", "[1]"}, {"D", "$A"}}},
      {"expansion of unassigned and later names",
       "A=$B\nB=2\nC=${NOPE}x",
       {{"A", ""}, {"B", "2"}, {"C", "x"}}},
      {"expansion takes latest value", "A=1\nA=$A$A\nB=$A", {{"A", "1"}, {"A", "11"}, {"B", "11"}}},
      {"lower-case and empty references stay",
       "a=1\nB=$a ${} $ ${a}",
       {{"a", "1"}, {"B", "$a ${} $ ${a}"}}},
      {"unclosed brace stays", "A=1\nB=${A", {{"A", "1"}, {"B", "${A"}}},
      {"name ends at first non-reference char", "A=1\nB=$A.x$A_", {{"A", "1"}, {"B", "1.x"}}},
      {"backslash dollar keeps reference",
       "A=1\nB=\\$A\nC=\"\\${A}\"",
       {{"A", "1"}, {"B", "$A"}, {"C", "${A}"}}},
      {"escaped backslash then dollar", "A=1\nB=\"\\\\$A\"", {{"A", "1"}, {"B", "$A"}}},
  };
  for (const auto& c : cases) {
    auto got = envfile::Parse(c.text);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(EnvfileParseTest, ProcessEnvironmentIsNotConsulted) {
  ::setenv("ENVFILE_TEST_OUTSIDE", "outside", 1);
  auto got = envfile::Parse("A=$ENVFILE_TEST_OUTSIDE");
  ::unsetenv("ENVFILE_TEST_OUTSIDE");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (List{{"A", ""}}));
}

TEST(EnvfileParseTest, Errors) {
  struct ErrCase {
    std::string text, want;
  };
  const ErrCase cases[] = {
      {"A-B=1", R"(unexpected character "-" in variable name on line 1)"},
      {"OK=1\n  BAD\"=2\nC=3", R"(unexpected character "\"" in variable name on line 2)"},
      {"NAME\nB=1", R"(unexpected character "\n" in variable name on line 1)"},
      {"A=\"x\ny\"\nN\xc3\xa4ME=1", "unexpected character \"\xc3\xa4\" in variable name on line 3"},
      {"export", "zero length string"},
      {"export   ", "zero length string"},
      {"export \nA=1", "zero length string"},
      {"=value", "zero length string"},
      {"  : value", "zero length string"},
      {"A=1\r\n\r\nNAME", R"(unexpected end of input in variable name on line 3)"},
      {"A=\"open\nB=2", R"(unterminated quoted value of "A" on line 1)"},
      {"A=1\nB='x\\'", R"(unterminated quoted value of "B" on line 2)"},
      {"A=\"\\\"", R"(unterminated quoted value of "A" on line 1)"},
      {std::string("\nA=x\0y", 6), R"(unexpected character "\x00" in value of "A" on line 2)"},
  };
  for (const auto& c : cases) {
    auto got = envfile::Parse(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// A malformed statement may hold a secret: the error names the line and the variable only.
TEST(EnvfileParseTest, ErrorsDoNotQuoteTheStatement) {
  const std::string secret = "s3cr3t-P4ss";
  const std::string texts[] = {
      "A=1\nS3_SECRET_KEY=\"" + secret + "\nB=2\n",
      "A=1\nS3_SECRET_KEY='" + secret + "\n",
      "A=1\nS3-SECRET-KEY=" + secret + "\n",
      "A=1\nS3_SECRET_KEY " + secret + "\n",
      "A=1\n" + secret,
  };
  for (const auto& text : texts) {
    auto got = envfile::Parse(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().text().find(secret), std::string::npos) << got.error().text();
    EXPECT_NE(got.error().text().find(" on line 2"), std::string::npos) << got.error().text();
  }
}

// "NAME=" followed by 16 references to the previous name: each line is 16 times longer.
std::string Growing(int lines) {
  std::string text = "V0=0123456789abcdef\n";
  for (int i = 1; i < lines; ++i) {
    text += "V" + std::to_string(i) + "=";
    for (int j = 0; j < 16; ++j) text += "${V" + std::to_string(i - 1) + "}";
    text += "\n";
  }
  return text;
}

TEST(EnvfileParseTest, ExpansionIsCapped) {
  // V4 is 16^5 = 1 MiB exactly, the largest value allowed; V5 would be 16 MiB.
  auto at_cap = envfile::Parse(Growing(5));
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().text();
  EXPECT_EQ(at_cap->back().value.size(), envfile::kMaxValueBytes);

  auto over = envfile::Parse(Growing(7));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(),
            R"(value of "V5" on line 6 longer than 1048576 bytes after expansion)");

  // Quoted values and a long literal next to a short reference count alike.
  auto quoted = envfile::Parse(Growing(5) + "Q=\"$V4$V0\"\n");
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error().text(),
            R"(value of "Q" on line 6 longer than 1048576 bytes after expansion)");
  // A literal after a reference that is already at the cap.
  auto tail = envfile::Parse(Growing(5) + "T=${V4}x\n");
  ASSERT_FALSE(tail.ok());
  EXPECT_EQ(tail.error().text(),
            R"(value of "T" on line 6 longer than 1048576 bytes after expansion)");
  auto literal = envfile::Parse("L='" + std::string(envfile::kMaxValueBytes + 1, 'x') + "'");
  ASSERT_FALSE(literal.ok());
  EXPECT_EQ(literal.error().text(),
            R"(value of "L" on line 1 longer than 1048576 bytes after expansion)");

  // Many values of the largest size: the sum is capped too.
  std::string many = Growing(5);
  for (int i = 0; i < 8; ++i) many += "C" + std::to_string(i) + "=$V4\n";
  auto total = envfile::Parse(many);
  ASSERT_FALSE(total.ok());
  EXPECT_EQ(total.error().text(),
            R"(values longer than 8388608 bytes in total after expansion, at "C6" on line 12)");
}

// Writes a temporary env file and removes it again.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char tmpl[] = "/tmp/envfile_test_XXXXXX";
    int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(EnvfileLoadTest, EnvironmentWinsEvenWhenEmpty) {
  ::setenv("ENVFILE_T_SET", "from-env", 1);
  ::setenv("ENVFILE_T_EMPTY", "", 1);
  ::unsetenv("ENVFILE_T_NEW");
  TempFile f("ENVFILE_T_SET=file\nENVFILE_T_EMPTY=file\nENVFILE_T_NEW=first\nENVFILE_T_NEW=file\n");
  ASSERT_TRUE(envfile::Load(f.path()).ok());
  EXPECT_STREQ(::getenv("ENVFILE_T_SET"), "from-env");
  EXPECT_STREQ(::getenv("ENVFILE_T_EMPTY"), "");
  EXPECT_STREQ(::getenv("ENVFILE_T_NEW"), "file");
  for (const char* n : {"ENVFILE_T_SET", "ENVFILE_T_EMPTY", "ENVFILE_T_NEW"}) ::unsetenv(n);
}

TEST(EnvfileLoadTest, FailureSetsNothing) {
  ::unsetenv("ENVFILE_T_FIRST");
  TempFile f("ENVFILE_T_FIRST=1\nENVFILE_T_SECOND=\"never closed\n");
  auto err = envfile::Load(f.path());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "unterminated quoted value of \"ENVFILE_T_SECOND\" on line 2");
  EXPECT_EQ(::getenv("ENVFILE_T_FIRST"), nullptr);
}

TEST(EnvfileLoadTest, FileSizeIsCapped) {
  ::unsetenv("ENVFILE_T_CAP");
  // Exactly the cap: comment padding after one assignment.
  std::string text = "ENVFILE_T_CAP=1\n#";
  text += std::string(envfile::kMaxFileBytes - text.size(), 'x');
  TempFile at_cap(text);
  ASSERT_TRUE(envfile::Load(at_cap.path()).ok());
  EXPECT_STREQ(::getenv("ENVFILE_T_CAP"), "1");
  ::unsetenv("ENVFILE_T_CAP");

  TempFile over(text + "x");
  auto err = envfile::Load(over.path());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "read " + over.path() + ": file larger than 1048576 bytes");
  EXPECT_EQ(::getenv("ENVFILE_T_CAP"), nullptr);

  // A device without an end.
  auto zero = envfile::Load("/dev/zero");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.text(), "read /dev/zero: file larger than 1048576 bytes");
}

TEST(EnvfileLoadTest, FileErrors) {
  auto missing = envfile::Load("/nonexistent/dir/app.env");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.text(), "open /nonexistent/dir/app.env: no such file or directory");
  auto dir = envfile::Load("/tmp");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.text(), "read /tmp: is a directory");
}

}  // namespace
}  // namespace rc
