#include "platform/libs/posix/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace rc::posix {
namespace {

class ReadFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/posix-read-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(ReadFileTest, ReadsUpToTheCap) {
  const std::string big(200 * 1024 + 7, 'x');  // more than one read
  struct Case {
    std::string content;
    size_t cap;
    bool fits;
  } cases[] = {
      {"", 0, true},
      {"abc", 3, true},
      {"abc", 2, false},
      {big, big.size(), true},
      {big, big.size() - 1, false},
  };
  for (const auto& c : cases) {
    const std::string path = Write("f", c.content);
    auto got = ReadFile(path, c.cap);
    if (c.fits) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(),
                "read " + path + ": file larger than " + std::to_string(c.cap) + " bytes");
    }
  }
}

TEST_F(ReadFileTest, EndlessDeviceStopsAtTheCap) {
  auto got = ReadFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read /dev/zero: file larger than 1048576 bytes");
}

TEST_F(ReadFileTest, ErrorsNameTheCallAndThePath) {
  auto missing = ReadFile(dir_ + "/none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/none: no such file or directory");
  auto directory = ReadFile(dir_, 10);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace rc::posix
