/*
 * Runs a real writer thread against readers of the same temporary file and checks that they get
 * the exact bytes, or the writer's error. The fixture holds the file, one descriptor for each side
 * and the expected data; Writer() produces the file in uneven pieces, so waits and wake-ups fall
 * at varied points.
 */
#include "internal/record_converter/services/file_progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace rc::services {
namespace {

using namespace std::chrono_literals;

class FileProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rc-progress-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/f";
    wfd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // Opened second, because without O_CREAT the file must already exist.
    rfd_ = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(wfd_, 0);
    ASSERT_GE(rfd_, 0);
    // i * 7 alone would repeat every 256 bytes; the slow drift of i / 251 makes data read from a
    // wrong offset differ.
    for (int i = 0; i < 200000; ++i) data_ += static_cast<char>(i * 7 + i / 251);
  }
  void TearDown() override {
    ::close(wfd_);
    ::close(rfd_);
    std::filesystem::remove_all(dir_);
  }
  // Writes data_ in uneven pieces with pauses, reporting each; fails after failAt bytes if set.
  std::thread Writer(FileProgress& progress, size_t failAt = 0) {
    // progress is captured by reference, so each test must join the thread before its FileProgress
    // goes out of scope.
    return std::thread([this, &progress, failAt] {
      ProgressWriter w(wfd_, path_, progress);
      size_t pos = 0;
      // Piece sizes run 1, 4, 13, 40, 121 and so on, and the remainder keeps them at 40000 or
      // less.
      for (size_t piece = 1; pos < data_.size(); piece = piece * 3 % 40000 + 1) {
        // Checked between pieces, so the writer fails at the first boundary at or after failAt; 0
        // means that it does not fail.
        if (failAt && pos >= failAt) {
          progress.Finish(errors::Error::New("disk gone"));
          return;
        }
        size_t n = std::min(piece, data_.size() - pos);
        ASSERT_TRUE(w.Write(std::string_view(data_).substr(pos, n)).ok());
        pos += n;
        if (piece % 5 == 0) std::this_thread::sleep_for(1ms);
      }
      progress.Finish();
    });
  }

  std::string dir_, path_, data_;
  int wfd_ = -1, rfd_ = -1;
};

TEST_F(FileProgressTest, AReaderFollowsTheWriterToTheEnd) {
  FileProgress progress;
  std::thread writer = Writer(progress);
  ProgressReader reader(rfd_, path_, progress);
  std::string got;
  char buf[3000];
  std::vector<size_t> sizes;
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    if (*n == 0) break;
    got.append(buf, *n);
    sizes.push_back(*n);
  }
  writer.join();
  EXPECT_EQ(got, data_);
  // The writer's pieces are of 1 to 40000 bytes: a read waits until it can be filled, so all
  // reads but the last are full.
  sizes.pop_back();
  // 200000 bytes make 66 full reads of 3000 and a last one of 2000, which was dropped above.
  for (size_t n : sizes) ASSERT_EQ(n, sizeof buf);
}

TEST_F(FileProgressTest, ReadersWaitingForDifferentAmountsAreEachWoken) {
  FileProgress progress;
  ProgressSource source(rfd_, path_, static_cast<int64_t>(data_.size()), progress);
  std::vector<std::thread> readers;
  std::vector<std::string> got(4);
  // Ends far apart and close together, so that the writer passes one reader's end long before
  // the others'.
  const std::vector<int64_t> offsets = {10, 20, 120000, 199000};
  readers.reserve(offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) {
    // i is captured by value since the loop changes it; each thread writes its own element of got,
    // so no lock is needed.
    readers.emplace_back([&, i] {
      std::string part(1000, '\0');
      auto n = source.ReadAt(offsets[i], std::span<char>(part.data(), part.size()));
      ASSERT_TRUE(n.ok());
      got[i] = part.substr(0, *n);
    });
  }
  std::thread writer = Writer(progress);
  for (auto& r : readers) r.join();
  writer.join();
  for (size_t i = 0; i < offsets.size(); ++i) {
    EXPECT_EQ(got[i], data_.substr(static_cast<size_t>(offsets[i]), 1000)) << offsets[i];
  }
}

TEST_F(FileProgressTest, AReaderGetsTheWritersFailure) {
  FileProgress progress;
  std::thread writer = Writer(progress, 50000);
  ProgressReader reader(rfd_, path_, progress);
  char buf[4096];
  errors::Error err;
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    // A read of 0 would mean a normal end, and a caller would take the truncated file for a whole
    // one.
    ASSERT_NE(*n, 0u) << "a failed file must not look complete";
  }
  writer.join();
  EXPECT_EQ(err.text(), "disk gone");
  EXPECT_TRUE(progress.Failed());
}

TEST_F(FileProgressTest, AnUploadSourceWaitsForTheRangeItReads) {
  FileProgress progress;
  ProgressSource source(rfd_, path_, static_cast<int64_t>(data_.size()), progress);
  std::string tail(1000, '\0');
  std::thread reader([&] {
    // Asks for the last 1000 bytes before the writer thread is even created, so the read has to
    // wait for the whole file.
    auto n = source.ReadAt(static_cast<int64_t>(data_.size()) - 1000,
                           std::span<char>(tail.data(), tail.size()));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1000u);
  });
  std::thread writer = Writer(progress);
  reader.join();
  writer.join();
  EXPECT_EQ(tail, data_.substr(data_.size() - 1000));
  char buf[10];
  // An offset at the size returns 0 at once, without asking the progress.
  auto past = source.ReadAt(static_cast<int64_t>(data_.size()), std::span<char>(buf, 10));
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(*past, 0u);
}

TEST_F(FileProgressTest, AnUploadSourceFailsWithTheWriter) {
  FileProgress progress;
  ProgressSource source(rfd_, path_, static_cast<int64_t>(data_.size()), progress);
  std::thread writer = Writer(progress, 10000);
  char buf[100];
  // The writer stops before 50000 bytes, as it fails at the first boundary from 10000 on and
  // pieces are at most 40000; this range can end only in its error.
  auto n = source.ReadAt(150000, std::span<char>(buf, sizeof buf));
  writer.join();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "disk gone");
}

TEST_F(FileProgressTest, WaitStartedReturnsTheFailureOfAWriterThatNeverStarted) {
  FileProgress progress;
  // Finish without any Advance must release WaitStarted as well, or a reader would hang when the
  // file could not be opened.
  std::thread t([&] { progress.Finish(errors::Error::New("open x: permission denied")); });
  EXPECT_EQ(progress.WaitStarted().text(), "open x: permission denied");
  t.join();
  progress.Finish();  // later calls change nothing
  EXPECT_EQ(progress.Wait().text(), "open x: permission denied");
}

}  // namespace
}  // namespace rc::services
