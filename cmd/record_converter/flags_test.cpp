#include "cmd/record_converter/flags.h"

#include <gtest/gtest.h>

namespace rc {
namespace {

const char kUsage[] = "Usage of ./rc:\n  -env string\n    \tenv for use\n";

TEST(FlagsTest, Accepted) {
  struct Case {
    std::vector<std::string> args;
    std::string env;
  };
  const Case cases[] = {
      {{}, ""},
      {{"-env", "a.env"}, "a.env"},
      {{"-env=a.env"}, "a.env"},
      {{"--env", "a.env"}, "a.env"},
      {{"--env=a=b.env"}, "a=b.env"},
      {{"-env="}, ""},
      {{"-env", "-h"}, "-h"},             // the value is taken as it is
      {{"-env", "a", "-env", "b"}, "b"},  // the last one counts
      {{"-env", "a", "--", "-x"}, "a"},   // "--" ends the options
      {{"run", "-x"}, ""},                // so does a non-flag argument
      {{"-", "-x"}, ""},                  // a lone "-" is not a flag
  };
  for (const auto& c : cases) {
    auto f = cmd::ParseFlags("./rc", c.args);
    EXPECT_FALSE(f.exit) << f.message;
    EXPECT_EQ(f.env, c.env);
  }
}

TEST(FlagsTest, HelpAndRejected) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string complaint;
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-h=1"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"--verbose=1"}, 2, "flag provided but not defined: -verbose\n"},
      {{"-env"}, 2, "flag needs an argument: -env\n"},
      {{"-env", "a", "-E"}, 2, "flag provided but not defined: -E\n"},
      {{"---env"}, 2, "bad flag syntax: ---env\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    auto f = cmd::ParseFlags("./rc", c.args);
    ASSERT_TRUE(f.exit) << c.args[0];
    EXPECT_EQ(f.status, c.status) << c.args[0];
    EXPECT_EQ(f.message, c.complaint + kUsage);
  }
}

}  // namespace
}  // namespace rc
