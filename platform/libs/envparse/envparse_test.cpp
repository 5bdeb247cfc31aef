#include "platform/libs/envparse/envparse.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace rc {
namespace {

using envparse::Default;
using envparse::Environment;
using envparse::Optional;
using envparse::Reader;
using envparse::Required;

TEST(EnvironmentTest, SplitsAtFirstEqualsAndKeepsFirstOfRepeatedNames) {
  auto env = Environment::FromEntries({"A=b=c", "EMPTY=", "NOEQUALS", "A=later"});
  EXPECT_EQ(env.Lookup("A"), "b=c");
  EXPECT_EQ(env.Lookup("EMPTY"), "");
  EXPECT_FALSE(env.Lookup("NOEQUALS"));
  EXPECT_FALSE(env.Lookup("MISSING"));
}

TEST(EnvironmentTest, SnapshotOfProcess) {
  ::setenv("ENVPARSE_T_SNAP", "v1", 1);
  auto env = Environment::FromProcess();
  ::setenv("ENVPARSE_T_SNAP", "v2", 1);
  EXPECT_EQ(env.Lookup("ENVPARSE_T_SNAP"), "v1");
  ::unsetenv("ENVPARSE_T_SNAP");
}

// One variable read as int32 with default 2 (absent versus present-and-empty).
TEST(ReaderTest, AbsentEmptyAndDefault) {
  struct Case {
    std::vector<std::string> env;
    int32_t want;
  };
  const Case cases[] = {
      {{}, 2},         // absent: the default
      {{"N="}, 0},     // present, empty: zero value, no default
      {{"N=-7"}, -7},  // present
      {{"N=+2147483647"}, 2147483647},
  };
  for (const auto& c : cases) {
    auto env = Environment::FromEntries(c.env);
    Reader r(env);
    int32_t n = 0;
    r.Int32("N", "Count", &n, Default("2"));
    ASSERT_TRUE(r.error().ok()) << r.error().text();
    EXPECT_EQ(n, c.want);
  }
}

TEST(ReaderTest, RequiredIsSatisfiedByEmptyValue) {
  auto env = Environment::FromEntries({"S="});
  Reader r(env);
  std::string s = "untouched";
  r.String("S", &s, Required());
  EXPECT_TRUE(r.error().ok());
  EXPECT_EQ(s, "untouched");  // empty keeps the zero value the caller started with
}

TEST(ReaderTest, ConversionErrors) {
  struct Case {
    std::string value;
    bool is_bool;
    std::string want;
  };
  const Case cases[] = {
      {"80x", false,
       R"(env: parse error on field "Port" of type "int": strconv.ParseInt: parsing "80x": invalid syntax)"},
      {"3000000000", false,
       R"(env: parse error on field "Port" of type "int": strconv.ParseInt: parsing "3000000000": value out of range)"},
      {"yes", true,
       R"(env: parse error on field "Port" of type "bool": strconv.ParseBool: parsing "yes": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto env = Environment::FromEntries({"V=" + c.value});
    Reader r(env);
    int32_t n = 0;
    bool b = false;
    if (c.is_bool) {
      r.Bool("V", "Port", &b, Optional());
    } else {
      r.Int32("V", "Port", &n, Optional());
    }
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(ReaderTest, ListsSplitAtEveryCommaUntrimmed) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a:1, b:2", {"a:1", " b:2"}},
      {"a:1,,b:2", {"a:1", "", "b:2"}},
      {",", {"", ""}},
      {"single", {"single"}},
  };
  for (const auto& c : cases) {
    auto env = Environment::FromEntries({"L=" + c.value});
    Reader r(env);
    std::vector<std::string> got;
    r.List("L", &got);
    EXPECT_EQ(got, c.want) << c.value;
  }
}

TEST(ReaderTest, FirstFailureStopsReading) {
  auto env = Environment::FromEntries({"B=maybe", "LATER=5"});
  Reader r(env);
  std::string s;
  bool b = false;
  int32_t later = 0;
  r.String("MISSING_FIRST", &s, Required());
  r.Bool("B", "Flag", &b);
  r.Int32("LATER", "Later", &later);
  EXPECT_EQ(r.error().text(), R"(env: required environment variable "MISSING_FIRST" is not set)");
  EXPECT_EQ(later, 0);
}

}  // namespace
}  // namespace rc
