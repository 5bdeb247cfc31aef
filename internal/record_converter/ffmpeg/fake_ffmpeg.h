// Test helper: a fake "ffmpeg" first in PATH, in a temporary directory.
//
// The child gets almost no environment, so the fake takes its settings from files beside its
// directory, set with Set(name, value) and Unset(name) (FAKE_FFMPEG_ARGS is set to Path("args") at
// the start). It writes its arguments (NUL-terminated each) to $FAKE_FFMPEG_ARGS, the targets of
// its descriptors 0, 1, 2 to $FAKE_FFMPEG_FDS and the environment it was started with
// (NUL-terminated entries) to $FAKE_FFMPEG_ENV when those are set, reports "leaked" in the first
// when the descriptor $FAKE_FFMPEG_LEAK_FD is open in it, and then acts on special arguments:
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
settings="${0%/bin/ffmpeg}/settings"
for v in ARGS FDS ENV LEAK_FD EXIT SIGNAL; do
  if [ -f "$settings/FAKE_FFMPEG_$v" ]; then
    value=$(cat "$settings/FAKE_FFMPEG_$v")
    export "FAKE_FFMPEG_$v=$value"
  fi
done
if [ -n "$FAKE_FFMPEG_ENV" ]; then cat /proc/$$/environ > "$FAKE_FFMPEG_ENV"; fi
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
    std::filesystem::create_directory(dir_ / "settings");
    Set("FAKE_FFMPEG_ARGS", Path("args"));
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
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
};

}  // namespace ffmpeg::testing
