#include "platform/libs/pagecache/pagecache.h"

#include <fcntl.h>

namespace pagecache {
namespace {

// How far back a reader keeps asking for chunks that were still under writeback.
constexpr int64_t kRetryChunks = 8;

}  // namespace

void Drop(int fd, int64_t offset, int64_t length) {
  if (fd < 0 || offset < 0 || length < 0) return;
  (void)::posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED);
}

void WriteBehind::Written(int64_t end) {
  if (fd_ < 0) return;
  while (end - flushed_ >= kChunkBytes) {
    // Starts writeback without waiting for it; the disk works while the writer goes on.
    (void)::sync_file_range(fd_, flushed_, kChunkBytes, SYNC_FILE_RANGE_WRITE);
    flushed_ += kChunkBytes;
  }
}

void DropBehind::Consumed(int64_t end) {
  if (fd_ < 0 || end < next_) return;
  // Whole chunks behind the reader only; it may still be reading inside the last one.
  const int64_t upto = end / kChunkBytes * kChunkBytes;
  int64_t from = upto - kRetryChunks * kChunkBytes;
  if (from < 0) from = 0;
  Drop(fd_, from, upto - from);
  next_ = upto + kChunkBytes;
}

}  // namespace pagecache
