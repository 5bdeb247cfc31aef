#include "tools/pkg/crypto/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace crypto {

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
    if (errno != EINTR) return PathError("read", path_, errno);
  }
}

errors::Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

errors::Error PathError(std::string_view op, std::string_view path, int errnum) {
  const char* desc = strerrordesc_np(errnum);
  std::string text = desc ? desc : "error " + std::to_string(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(text);
  return errors::Error::New(std::move(msg));
}

}  // namespace crypto
