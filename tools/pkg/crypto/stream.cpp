#include "tools/pkg/crypto/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/libs/posix/error.h"

namespace rc::crypto {

errors::Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t count = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), count);
  data_.remove_prefix(count);
  return count;
}

errors::Error StringWriter::Write(std::string_view data) {
  data_.append(data);
  return {};
}

errors::Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return posix::PosixError("read", path_, errno);
  }
}

errors::Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return posix::PosixError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

}  // namespace rc::crypto
