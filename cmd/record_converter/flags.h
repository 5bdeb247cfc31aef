// The command line: one string option -env, read the way Go's flag package reads it.
//
//   -env path, -env=path, --env path, --env=path   (repeatable; the last one counts)
//   -h, -help, --help                              usage on standard error, exit status 0
//   "--" or the first argument that is not a flag  ends the options (the rest is ignored)
//   anything else: the complaint, then the usage, on standard error, exit status 2:
//     "flag provided but not defined: -x", "flag needs an argument: -env",
//     "bad flag syntax: ---x"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rc::cmd {

struct Flags {
  std::string env;    // empty: no env file
  bool exit = false;  // stop now with `status`, after writing `message` to stderr
  int status = 0;
  std::string message;
};

// "Usage of <program>:\n  -env string\n    \tenv for use\n".
std::string Usage(std::string_view program);

// args excludes the program name.
Flags ParseFlags(std::string_view program, const std::vector<std::string>& args);

}  // namespace rc::cmd
