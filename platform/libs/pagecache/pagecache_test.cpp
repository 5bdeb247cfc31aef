#include "platform/libs/pagecache/pagecache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kChunks = 4;
constexpr int64_t kSize = kChunks * pagecache::kChunkBytes;

// A file of kChunks chunks on the build tree's disk (tmpfs keeps its pages whatever one asks).
class PageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::string(RC_TEST_BINARY_DIR) + "/pagecache_test." + std::to_string(::getpid());
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    struct statfs fs {};
    ASSERT_EQ(::fstatfs(fd_, &fs), 0);
    if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "the build tree is on tmpfs";
    pagecache::WriteBehind writer(fd_);
    const std::string block(1 << 20, 'x');
    for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(block.size())) {
      ASSERT_EQ(::write(fd_, block.data(), block.size()), static_cast<ssize_t>(block.size()));
      writer.Written(done + static_cast<int64_t>(block.size()));
    }
    // Clean pages only, so that what stays cached depends on the hints alone.
    ASSERT_EQ(::fdatasync(fd_), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

  // Which chunks have any page in the cache.
  std::vector<bool> CachedChunks() {
    std::vector<bool> cached(kChunks, false);
    void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd_, 0);
    EXPECT_NE(map, MAP_FAILED);
    if (map == MAP_FAILED) return cached;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident(static_cast<size_t>(kSize) / page);
    EXPECT_EQ(::mincore(map, kSize, resident.data()), 0);
    for (size_t i = 0; i < resident.size(); ++i) {
      if (resident[i] & 1) cached[i * page / pagecache::kChunkBytes] = true;
    }
    ::munmap(map, kSize);
    return cached;
  }

  std::string path_;
  int fd_ = -1;
};

TEST_F(PageCacheTest, DropBehindDropsWholeChunksBehindTheReader) {
  ASSERT_EQ(CachedChunks(), std::vector<bool>(kChunks, true));
  pagecache::DropBehind reader(fd_);
  struct Step {
    int64_t consumed;
    std::vector<bool> cached;
  };
  const int64_t chunk = pagecache::kChunkBytes;
  const std::vector<Step> steps = {
      {chunk - 1, {true, true, true, true}},       // inside the first chunk: nothing yet
      {chunk + 1, {false, true, true, true}},      // the first chunk is behind
      {chunk + 2, {false, true, true, true}},      // no new boundary
      {3 * chunk + 5, {false, false, false, true}},  // two boundaries at once
      {kSize, {false, false, false, false}},       // the end
  };
  for (const auto& step : steps) {
    reader.Consumed(step.consumed);
    EXPECT_EQ(CachedChunks(), step.cached) << "after consuming " << step.consumed;
  }
}

TEST_F(PageCacheTest, DropTakesARangeOrTheRest) {
  pagecache::Drop(fd_, pagecache::kChunkBytes, pagecache::kChunkBytes);
  EXPECT_EQ(CachedChunks(), (std::vector<bool>{true, false, true, true}));
  pagecache::Drop(fd_, 2 * pagecache::kChunkBytes, 0);
  EXPECT_EQ(CachedChunks(), (std::vector<bool>{true, false, false, false}));
}

TEST(PageCacheHintsTest, DescriptorsWithoutPageCacheAreIgnored) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  for (int fd : {p[1], -1}) {
    pagecache::WriteBehind writer(fd);
    writer.Written(3 * pagecache::kChunkBytes);
    pagecache::DropBehind reader(fd);
    reader.Consumed(3 * pagecache::kChunkBytes);
    pagecache::Drop(fd, 0, 0);
  }
  // The pipe still works after the hints.
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(p[0], &c, 1), 1);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
