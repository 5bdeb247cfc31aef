// Page-cache hints for files that are streamed through once: recordings of many GiB are written,
// read once by the next step and never again.
//
// Left alone, every such file stays in the page cache until memory runs short, so each new file
// takes fresh pages and the kernel must later reclaim the old ones. Instead, a writer starts the
// writeback of each chunk as soon as it is complete (dirty pages never pile up), and a reader
// drops each chunk once it has consumed it, so the next file reuses those pages.
//
// These are hints only: the data is on disk or on its way either way, so their failures
// (a pipe, a file system without page cache, an old kernel) are ignored and nothing is reported.
// Each object follows one descriptor, which it does not own, and is used by one thread at a time.
#pragma once

#include <cstdint>

namespace pagecache {

// Granularity of the hints: small enough that a few chunks in flight cost little memory, large
// enough that the calls cost nothing next to the I/O.
inline constexpr int64_t kChunkBytes = 8 << 20;

// Follows a file written sequentially from its start.
class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {}
  // The file now holds `end` bytes: each chunk completed by them is sent to the disk.
  void Written(int64_t end);

 private:
  int fd_;
  int64_t flushed_ = 0;  // writeback started for [0, flushed_)
};

// Follows a file read sequentially from its start (or consumed in any order, but only up to a
// point that grows), dropping what lies behind.
class DropBehind {
 public:
  explicit DropBehind(int fd) : fd_(fd) {}
  // The reader is done with [0, end). Chunks behind it are dropped; a page still being written
  // back cannot be dropped yet, so each chunk is asked again while it is within a few chunks.
  void Consumed(int64_t end);

 private:
  int fd_;
  int64_t next_ = kChunkBytes;  // next boundary at which to drop
};

// Drops the cached pages of [offset, offset + length) (length 0: to the end of the file) that
// are clean, and starts the writeback of the dirty ones.
void Drop(int fd, int64_t offset, int64_t length);

}  // namespace pagecache
