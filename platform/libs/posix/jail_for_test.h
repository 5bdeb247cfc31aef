// Test helper: a root and a directory beside it that must stay untouched, for tests of what
// reaches files through a Jail (jail.h). Parametrized by the resolver: every case runs with
// openat2 (where the kernel has it) and with the component walk that older kernels get.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/libs/errors/errors.h"
#include "platform/libs/posix/jail.h"

namespace rc::posix::testing {

class JailTest : public ::testing::TestWithParam<Jail::Resolver> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rc-jail-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ + "/records";
    outside_ = tmp_ + "/outside";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(outside_);
    Write(outside_ + "/keep.txt", "outside");
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // The outside directory holds exactly what it held at the start.
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(Read(outside_ + "/keep.txt"), "outside");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(outside_)) ++entries;
    EXPECT_EQ(entries, 1u);
  }
  static void ExpectSymlinkError(const errors::Error& err, const std::string& what) {
    EXPECT_TRUE(errors::Is(err, ErrSymlinkInWorkingDir)) << what << ": " << err.text();
  }

  Jail MakeJail() const { return Jail(root_, GetParam()); }

  std::string tmp_, root_, outside_;
};

inline std::string ResolverName(const ::testing::TestParamInfo<Jail::Resolver>& info) {
  return info.param == Jail::Resolver::kBest ? "Best" : "Walk";
}

}  // namespace rc::posix::testing
