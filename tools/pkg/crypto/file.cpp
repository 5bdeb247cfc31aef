#include "tools/pkg/crypto/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tools/pkg/crypto/stream.h"

namespace crypto {
namespace {

// Closes the descriptor on every way out; errors of closing are of no interest here.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates path 0600 whatever the umask, or truncates the existing file; a symbolic link at path
// is not followed. Only a file made here gets its mode set (an existing one may be a device).
int CreateOutput(const char* path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (::fchmod(fd, 0600) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = OpenRetrying(path, O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  return -1;
}

template <typename Op>
errors::Error RunFileToFile(const std::string& input_path, const std::string& output_path, Op op) {
  ScopedFd in(OpenRetrying(input_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errors::Wrap(PathError("open", input_path, errno), "open input file");
  // Declared after the input so that it is closed first.
  ScopedFd out(CreateOutput(output_path.c_str()));
  if (out.get() < 0) return errors::Wrap(PathError("open", output_path, errno), "create output file");
  FdReader source(in.get(), input_path);
  FdWriter sink(out.get(), output_path);
  return op(source, sink);
}

}  // namespace

errors::Error EncryptFile(const ReaderEncrypter& encrypter, const std::string& input_path,
                          const std::string& output_path) {
  return RunFileToFile(input_path, output_path,
                       [&](Reader& r, Writer& w) { return encrypter.EncryptReader(r, w); });
}

errors::Error DecryptFile(const ReaderEncrypter& encrypter, const std::string& input_path,
                          const std::string& output_path) {
  return RunFileToFile(input_path, output_path,
                       [&](Reader& r, Writer& w) { return encrypter.DecryptReader(r, w); });
}

}  // namespace crypto
