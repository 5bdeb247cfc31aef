// Test helper: a fake program first in PATH, in a temporary directory, named as the test asks.
//
// The child gets almost no environment, so the fake takes its settings from files beside its
// directory, set with Set(name, value) and Unset(name), where each name starts with Prefix()
// ("FAKE_" and the program's name in upper case: FAKE_FFMPEG_ for "ffmpeg"; its ARGS setting is
// Path("args") from the start). It writes its arguments (NUL-terminated each) to $<prefix>ARGS,
// the targets of its descriptors 0, 1, 2 to $<prefix>FDS and the environment it was started with
// (NUL-terminated entries) to $<prefix>ENV when those are set, reports "leaked" in the first when
// the descriptor $<prefix>LEAK_FD is open in it, and then acts on special arguments: "@exit=N"
// exits with N, "@signal=NAME" sends itself that signal (and exits 99 if it survives),
// "@sleep=S" sleeps S seconds first. $<prefix>EXIT and $<prefix>SIGNAL do the same for every run.
// Without any of them it exits 0.
//
// ExpectNoChildren checks that the test process has no child left unreaped.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace rc::process::testing {

// No child may be left unreaped.
inline void ExpectNoChildren() {
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

class FakeProgramTest : public ::testing::Test {
 protected:
  explicit FakeProgramTest(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / (name_ + "_XXXXXX")).string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ / "bin");
    std::ofstream(dir_ / "bin" / name_) << Script();
    std::filesystem::permissions(dir_ / "bin" / name_, std::filesystem::perms(0755));
    const char* path = getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    std::filesystem::create_directory(dir_ / "settings");
    Set(Prefix() + "ARGS", Path("args"));
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // "FAKE_" and the program's name in upper case, then "_".
  std::string Prefix() const {
    std::string prefix = "FAKE_";
    for (char c : name_) prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return prefix + "_";
  }

  // A setting of the fake for its following runs.
  void Set(const std::string& name, const std::string& value) const {
    std::ofstream(dir_ / "settings" / name) << value;
  }
  void Unset(const std::string& name) const { std::filesystem::remove(dir_ / "settings" / name); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The arguments of the fake's last run, without the program name; empty when it did not run.
  std::vector<std::string> LastArgs() const {
    std::vector<std::string> args;
    std::string all = ReadFile(Path("args"));
    for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos;
         start = end + 1) {
      args.push_back(all.substr(start, end - start));
    }
    return args;
  }

  std::filesystem::path dir_;
  std::string old_path_;

 private:
  std::string Script() const {
    std::string script = R"(#!/bin/sh
settings="${0%/bin/@NAME@}/settings"
for v in ARGS FDS ENV LEAK_FD EXIT SIGNAL; do
  if [ -f "$settings/@PREFIX@$v" ]; then
    value=$(cat "$settings/@PREFIX@$v")
    export "@PREFIX@$v=$value"
  fi
done
if [ -n "$@PREFIX@ENV" ]; then cat /proc/$$/environ > "$@PREFIX@ENV"; fi
if [ -n "$@PREFIX@ARGS" ]; then
  for a in "$@"; do printf '%s\0' "$a"; done > "$@PREFIX@ARGS"
fi
if [ -n "$@PREFIX@FDS" ]; then
  fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
  echo "$fds" > "$@PREFIX@FDS"
  if [ -n "$@PREFIX@LEAK_FD" ] && [ -e /proc/$$/fd/$@PREFIX@LEAK_FD ]; then
    echo leaked >> "$@PREFIX@FDS"
  fi
fi
echo "noise on stdout"
echo "noise on stderr" >&2
for a in "$@"; do
  case "$a" in
    @sleep=*) sleep "${a#@sleep=}" ;;
  esac
done
ulimit -c 0
if [ -n "$@PREFIX@EXIT" ]; then exit "$@PREFIX@EXIT"; fi
if [ -n "$@PREFIX@SIGNAL" ]; then kill -s "$@PREFIX@SIGNAL" $$; sleep 2; exit 99; fi
for a in "$@"; do
  case "$a" in
    @exit=*) exit "${a#@exit=}" ;;
    @signal=*) kill -s "${a#@signal=}" $$; sleep 2; exit 99 ;;
  esac
done
exit 0
)";
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"@NAME@", name_},
                                   std::pair<std::string, std::string>{"@PREFIX@", Prefix()}}) {
      for (size_t at = 0; (at = script.find(from, at)) != std::string::npos; at += to.size()) {
        script.replace(at, from.size(), to);
      }
    }
    return script;
  }

  std::string name_;
};

}  // namespace rc::process::testing
