// Files that one thread writes while others already read what is there: the download that is
// decrypted as it arrives, and the encrypted copy that is uploaded as it is written.
//
// The writer reports its progress (bytes in the file so far, then the end or its failure); readers
// wait for the bytes they need. Readers never see bytes the writer has not reported, so they never
// read past what is really in the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "platform/libs/errors/errors.h"
#include "platform/libs/locks/mutex.h"
#include "platform/libs/s3/object.h"
#include "tools/pkg/crypto/stream.h"

namespace rc::services {

class FileProgress {
 public:
  // Writer: the file now holds bytes bytes (the first call also says that it has been created).
  void Advance(int64_t bytes);
  // Writer: no more bytes will come; err is its failure, if any. Later calls change nothing.
  void Finish(errors::Error err = {});

  // Waits until the file has been created (or the writer finished without creating it).
  // The writer's error if it failed.
  errors::Error WaitStarted() const;
  // Waits until the file holds at least end bytes or the writer finished; returns the bytes in
  // the file then. The writer's error if it failed.
  errors::Result<int64_t> WaitUntil(int64_t end) const;
  // Waits until the writer finished; its error.
  errors::Error Wait() const;
  // Whether the writer finished with an error (does not wait).
  bool Failed() const;

 private:
  mutable locks::Mutex mu_;
  mutable std::condition_variable changed_;
  bool started_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  int64_t bytes_ GUARDED_BY(mu_) = 0;
  errors::Error err_ GUARDED_BY(mu_);
  // The fewest bytes that a waiting reader needs: the writer wakes readers only once that many
  // are there, not on each of its small writes.
  mutable int64_t wake_at_ GUARDED_BY(mu_) = std::numeric_limits<int64_t>::max();
};

// Reads a growing file from its start, waiting for bytes as they are written; the end of the
// stream is the writer's end. A read waits until it can be filled (or the writer is done), so
// that a reader that keeps up with a writer of small pieces does not wake for each of them. The
// descriptor is not owned.
class ProgressReader : public crypto::Reader {
 public:
  ProgressReader(int fd, std::string path, const FileProgress& progress)
      : fd_(fd), path_(std::move(path)), progress_(progress) {}
  errors::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string path_;
  const FileProgress& progress_;
  int64_t pos_ = 0;
};

// Writes to a file descriptor (not owned) and reports every completed write.
class ProgressWriter : public crypto::Writer {
 public:
  ProgressWriter(int fd, std::string path, FileProgress& progress)
      : file_(fd, std::move(path)), progress_(progress) {}
  errors::Error Write(std::string_view data) override;

 private:
  crypto::FdWriter file_;
  FileProgress& progress_;
  int64_t written_ = 0;
};

// An upload source over a growing file of known final size: a read waits until the bytes it asks
// for have been written. The descriptor is not owned.
class ProgressSource : public s3::UploadSource {
 public:
  ProgressSource(int fd, std::string path, int64_t size, const FileProgress& progress)
      : fd_(fd), path_(std::move(path)), size_(size), progress_(progress) {}
  errors::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const override;

 private:
  int fd_;
  std::string path_;
  int64_t size_;
  const FileProgress& progress_;
};

}  // namespace rc::services
