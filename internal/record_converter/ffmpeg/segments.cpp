#include "internal/record_converter/ffmpeg/segments.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/libs/posix/error.h"
#include "platform/libs/posix/unique_fd.h"

namespace rc::ffmpeg {
namespace {

constexpr uint32_t kEbml = 0x1A45DFA3;
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kCluster = 0x1F43B675;
// The elements that stand directly in a segment; one of them ends a cluster of unknown size.
constexpr uint32_t kTopLevel[] = {0x114D9B74, 0x1549A966, 0x1654AE6B, 0x1C53BB6B,
                                  0x1043A770, 0x1254C367, 0x1941A469, kCluster};

bool InSegment(uint32_t id) {
  for (uint32_t t : kTopLevel) {
    if (id == t) return true;
  }
  return false;
}

struct Header {
  uint32_t id = 0;
  int64_t size = -1;   // -1: unknown (all ones)
  int64_t length = 0;  // bytes of the id and the size
};

class Reader {
 public:
  Reader(int fd, int64_t size) : fd_(fd), size_(size) {}
  int64_t size() const { return size_; }

  // The element header at pos; nullopt at the end or where no header can stand.
  errors::Result<std::optional<Header>> At(int64_t pos) {
    unsigned char buf[12];
    if (pos < 0 || pos >= size_) return std::optional<Header>();
    ssize_t n = ::pread(fd_, buf, sizeof buf, pos);
    if (n < 0) return errors::Error::New(fmt::format("read: {}", posix::ErrnoText(errno)));
    size_t have = static_cast<size_t>(n);
    // The id: 1 to 4 bytes, its length told by the first byte's leading zeros.
    if (have == 0 || buf[0] < 0x10) return std::optional<Header>();
    size_t id_len = buf[0] >= 0x80 ? 1 : buf[0] >= 0x40 ? 2 : buf[0] >= 0x20 ? 3 : 4;
    if (have < id_len + 1) return std::optional<Header>();
    Header h;
    for (size_t i = 0; i < id_len; ++i) h.id = (h.id << 8) | buf[i];
    // The size: 1 to 8 bytes, the same way; all value bits set means unknown.
    unsigned char first = buf[id_len];
    if (first == 0) return std::optional<Header>();
    size_t size_len = 1;
    while ((first & (0x80 >> (size_len - 1))) == 0) ++size_len;
    if (have < id_len + size_len) return std::optional<Header>();
    uint64_t value = first & (0xFFu >> size_len);
    bool all_ones = value == (0xFFu >> size_len);
    for (size_t i = 1; i < size_len; ++i) {
      value = (value << 8) | buf[id_len + i];
      all_ones = all_ones && buf[id_len + i] == 0xFF;
    }
    h.length = static_cast<int64_t>(id_len + size_len);
    if (all_ones) {
      h.size = -1;
    } else if (value > static_cast<uint64_t>(size_ - pos)) {
      h.size = size_ - pos - h.length;  // runs past the end: a cut file, read to its end
    } else {
      h.size = static_cast<int64_t>(value);
    }
    return std::optional<Header>(h);
  }

 private:
  int fd_;
  int64_t size_;
};

// Whether an EBML header stands at pos with a segment right after it: a file of its own.
errors::Result<bool> FileStartsAt(Reader& r, int64_t pos) {
  auto ebml = r.At(pos);
  if (!ebml.ok()) return ebml.error();
  if (!*ebml || (*ebml)->id != kEbml || (*ebml)->size < 0) return false;
  auto segment = r.At(pos + (*ebml)->length + (*ebml)->size);
  if (!segment.ok()) return segment.error();
  return *segment && (*segment)->id == kSegment;
}

// Where the segment whose header is at pos ends: at its size, or for one of unknown size, at the
// first element that cannot stand in it (or the file's end).
errors::Result<int64_t> SegmentEnd(Reader& r, int64_t pos, const Header& segment) {
  if (segment.size >= 0) return pos + segment.length + segment.size;
  int64_t at = pos + segment.length;
  bool in_cluster = false;  // inside a cluster of unknown size
  while (at < r.size()) {
    auto h = r.At(at);
    if (!h.ok()) return h.error();
    if (!*h) return r.size();  // not an element: damage, which ffmpeg deals with
    const Header& e = **h;
    if (e.id == kEbml) return at;
    if (in_cluster && InSegment(e.id)) in_cluster = false;
    if (e.size < 0) {
      if (e.id != kCluster) return r.size();  // only clusters are written open-ended
      in_cluster = true;
      at += e.length;
      continue;
    }
    if (!in_cluster && !InSegment(e.id) && e.id != 0xEC && e.id != 0xBF) return r.size();
    at += e.length + e.size;
  }
  return r.size();
}

}  // namespace

errors::Result<std::vector<Segment>> MatroskaSegments(const std::string& path,
                                                      size_t max_segments) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return errors::Error::New(fmt::format("open {}: {}", path, posix::ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return errors::Error::New(fmt::format("stat {}: {}", path, posix::ErrnoText(errno)));
  }
  Reader r(fd.get(), static_cast<int64_t>(st.st_size));
  std::vector<Segment> segments;
  int64_t pos = 0;
  while (pos < r.size()) {
    auto starts = FileStartsAt(r, pos);
    if (!starts.ok()) return starts.error();
    if (!*starts) break;
    auto ebml = r.At(pos);
    if (!ebml.ok()) return ebml.error();
    const int64_t segment_at = pos + (*ebml)->length + (*ebml)->size;
    auto segment = r.At(segment_at);
    if (!segment.ok()) return segment.error();
    auto end = SegmentEnd(r, segment_at, **segment);
    if (!end.ok()) return end.error();
    segments.push_back(Segment{pos, *end});
    if (segments.size() > max_segments) break;
    pos = *end;
  }
  if (segments.empty()) return std::vector<Segment>{Segment{0, r.size()}};
  // What follows the last segment that is not another one belongs to it (trailing bytes).
  segments.back().end = r.size();
  return segments;
}

}  // namespace rc::ffmpeg
