#include "platform/libs/posix/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/libs/posix/error.h"
#include "platform/libs/posix/unique_fd.h"

namespace rc::posix {

errors::Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return PosixError("open", path, errno);
  std::string content;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PosixError("read", path, errno);
    if (n == 0) return content;
    if (content.size() + static_cast<size_t>(n) > max_bytes) {
      return errors::Error::New("read " + path + ": file larger than " + std::to_string(max_bytes) +
                                " bytes");
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace rc::posix
