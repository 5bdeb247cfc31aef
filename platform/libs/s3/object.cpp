/*
 * Gives read access by offset to an open file for uploads, through fstat and positioned reads that
 * leave the descriptor's file position alone, so parallel readers do not disturb one another; it
 * also formats an upload's result.
 */
#include "platform/libs/s3/object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace rc::s3 {

std::string UploadInfo::String() const {
  return "{bucket:" + bucket + " key:" + key + " etag:" + etag + " size:" + std::to_string(size) +
         " parts:" + std::to_string(parts) + "}";
}

errors::Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errors::Error::New("open " + path + ": " + std::strerror(errno));
  // The number is taken before fd is moved from, because the order in which constructor arguments
  // are evaluated is not fixed. The constructor is private, so make_unique cannot reach it.
  const int raw = fd.get();
  return std::unique_ptr<FileSource>(new FileSource(raw, std::move(fd), path));
}

FileSource::FileSource(int fd) : FileSource(fd, posix::UniqueFd(), "fd " + std::to_string(fd)) {}

FileSource::FileSource(int fd, posix::UniqueFd owned, std::string path)
    : owned_(std::move(owned)), fd_(fd), path_(std::move(path)) {}

FileSource::~FileSource() = default;

errors::Result<int64_t> FileSource::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    return errors::Error::New("stat " + path_ + ": " + std::strerror(errno));
  return static_cast<int64_t>(st.st_size);
}

errors::Result<size_t> FileSource::ReadAt(int64_t offset, std::span<char> buf) const {
  if (offset < 0) return errors::Error::New("read " + path_ + ": negative offset");
  size_t done = 0;
  // pread may return fewer bytes than asked, so the loop goes on until buf is full or a read gives
  // 0, the end of the file. With 10 bytes left and a buffer of 16, the result is 10.
  while (done < buf.size()) {
    ssize_t n =
        ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Error::New("read " + path_ + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace rc::s3
