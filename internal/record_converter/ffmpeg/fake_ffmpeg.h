// Test helper: a fake "ffmpeg" first in PATH, in a temporary directory.
//
// The fake writes its arguments (NUL-terminated each) to $FAKE_FFMPEG_ARGS and the targets of its
// descriptors 0, 1, 2 to $FAKE_FFMPEG_FDS when those are set, reports "leaked" there when the
// descriptor $FAKE_FFMPEG_LEAK_FD is open in it, and then acts on special arguments:
// "@exit=N" exits with N, "@signal=NAME" sends itself that signal (and exits 99 if it survives),
// "@sleep=S" sleeps S seconds first. $FAKE_FFMPEG_EXIT and $FAKE_FFMPEG_SIGNAL do the same for
// every run. Without any of them it exits 0.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ffmpeg::testing {

class FakeFfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "ffmpeg_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "ffmpeg") << R"(#!/bin/sh
if [ -n "$FAKE_FFMPEG_ARGS" ]; then
  for a in "$@"; do printf '%s\0' "$a"; done > "$FAKE_FFMPEG_ARGS"
fi
if [ -n "$FAKE_FFMPEG_FDS" ]; then
  fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
  echo "$fds" > "$FAKE_FFMPEG_FDS"
  if [ -n "$FAKE_FFMPEG_LEAK_FD" ] && [ -e /proc/$$/fd/$FAKE_FFMPEG_LEAK_FD ]; then
    echo leaked >> "$FAKE_FFMPEG_FDS"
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
if [ -n "$FAKE_FFMPEG_EXIT" ]; then exit "$FAKE_FFMPEG_EXIT"; fi
if [ -n "$FAKE_FFMPEG_SIGNAL" ]; then kill -s "$FAKE_FFMPEG_SIGNAL" $$; sleep 2; exit 99; fi
for a in "$@"; do
  case "$a" in
    @exit=*) exit "${a#@exit=}" ;;
    @signal=*) kill -s "${a#@signal=}" $$; sleep 2; exit 99 ;;
  esac
done
exit 0
)";
    std::filesystem::permissions(dir_ / "bin" / "ffmpeg", std::filesystem::perms(0755));
    const char* path = getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    setenv("FAKE_FFMPEG_ARGS", Path("args").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_FFMPEG_ARGS");
    unsetenv("FAKE_FFMPEG_FDS");
    unsetenv("FAKE_FFMPEG_LEAK_FD");
    unsetenv("FAKE_FFMPEG_EXIT");
    unsetenv("FAKE_FFMPEG_SIGNAL");
    std::filesystem::remove_all(dir_);
  }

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
    for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(all.substr(start, end - start));
    }
    return args;
  }

  std::filesystem::path dir_;
  std::string old_path_;
};

}  // namespace ffmpeg::testing
