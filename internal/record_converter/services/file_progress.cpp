/*
 * Lets threads read a file as far as its writer has reported it. ProgressWriter writes first and
 * then advances the shared FileProgress; ProgressReader and ProgressSource wait there for the end
 * they need and then read with its lock released. The writing side must call Finish on success and
 * failure alike, or readers waiting for more bytes stay blocked.
 */
#include "internal/record_converter/services/file_progress.h"
#include "platform/libs/posix/error.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace rc::services {
namespace {

const errors::Error kShortFile = errors::Error::New("file ended before the bytes it was to hold");

// pread until n bytes or the end of the file.
errors::Result<size_t> PreadFull(int fd, const std::string& path, char* buf, size_t n,
                                 int64_t offset) {
  size_t done = 0;
  while (done < n) {
    // Reading at an explicit offset leaves the descriptor's position alone, so readers can share
    // one.
    ssize_t got = ::pread(fd, buf + done, n - done, offset + static_cast<int64_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return posix::PosixError("read", path, errno);
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

}  // namespace

void FileProgress::Advance(int64_t bytes) {
  bool wake = false;
  {
    locks::MutexLock lock(mu_);
    if (finished_) return;
    // The first call wakes those in WaitStarted. Resetting wake_at_ is sound because woken readers
    // that still lack bytes register again: with ends 100 and 500, Advance(150) wakes both and the
    // second puts 500 back.
    wake = !started_ || bytes >= wake_at_;
    started_ = true;
    bytes_ = bytes;
    if (wake) wake_at_ = std::numeric_limits<int64_t>::max();
  }
  if (wake) changed_.notify_all();
}

void FileProgress::Finish(errors::Error err) {
  {
    locks::MutexLock lock(mu_);
    if (finished_) return;
    finished_ = true;
    err_ = std::move(err);
  }
  changed_.notify_all();
}

errors::Error FileProgress::WaitStarted() const {
  locks::MutexLock lock(mu_);
  changed_.wait(lock.native(), [&]() REQUIRES(mu_) { return started_ || finished_; });
  return err_;
}

errors::Result<int64_t> FileProgress::WaitUntil(int64_t end) const {
  locks::MutexLock lock(mu_);
  while (bytes_ < end && !finished_) {
    wake_at_ = std::min(wake_at_, end);
    changed_.wait(lock.native());
  }
  // A failure wins even when enough bytes are there, so a broken file is not read on.
  if (!err_.ok()) return err_;
  return bytes_;
}

errors::Error FileProgress::Wait() const {
  locks::MutexLock lock(mu_);
  changed_.wait(lock.native(), [&]() REQUIRES(mu_) { return finished_; });
  return err_;
}

bool FileProgress::Failed() const {
  locks::MutexLock lock(mu_);
  return finished_ && !err_.ok();
}

errors::Result<size_t> ProgressReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  auto available = progress_.WaitUntil(pos_ + static_cast<int64_t>(n));
  if (!available.ok()) return available.error();
  if (*available <= pos_) return size_t{0};  // the writer is done and everything was read
  // Less than n only at the end: at position 8192 of a finished 10000-byte file, a read of 4096
  // wants 1808.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), *available - pos_));
  auto got = PreadFull(fd_, path_, buf, want, pos_);
  if (!got.ok()) return got.error();
  if (*got < want) return kShortFile;
  pos_ += static_cast<int64_t>(*got);
  return *got;
}

errors::Error ProgressWriter::Write(std::string_view data) {
  if (auto err = file_.Write(data); !err.ok()) return err;
  written_ += static_cast<int64_t>(data.size());
  progress_.Advance(written_);
  return {};
}

errors::Result<size_t> ProgressSource::ReadAt(int64_t offset, std::span<char> buf) const {
  if (offset >= size_ || buf.empty()) return size_t{0};
  int64_t end = std::min<int64_t>(size_, offset + static_cast<int64_t>(buf.size()));
  auto available = progress_.WaitUntil(end);
  if (!available.ok()) return available.error();
  // The writer finished short of the promised size, which must not pass for a normal end.
  if (*available < end) return kShortFile;
  size_t want = static_cast<size_t>(end - offset);
  auto got = PreadFull(fd_, path_, buf.data(), want, offset);
  if (!got.ok()) return got.error();
  if (*got < want) return kShortFile;
  return *got;
}

}  // namespace rc::services
