#include "tools/pkg/crypto/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/libs/posix/error.h"
#include "platform/libs/posix/unique_fd.h"
#include "tools/pkg/crypto/stream.h"

namespace rc::crypto {
namespace {

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates path 0600 whatever the umask, or truncates the existing file; a symbolic link at path
// is not followed. Only a file made here gets its mode set (an existing one may be a device).
posix::UniqueFd CreateOutput(const char* path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    posix::UniqueFd made(
        OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made) {
      if (::fchmod(made.get(), 0600) != 0) {
        const int e = errno;
        made.reset();
        errno = e;
        return {};
      }
      return made;
    }
    if (errno != EEXIST) return {};
    posix::UniqueFd existing(OpenRetrying(path, O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (existing || errno != ENOENT) return existing;
  }
  return {};
}

template <typename Op>
errors::Error RunFileToFile(const std::string& input_path, const std::string& output_path, Op op) {
  posix::UniqueFd in(OpenRetrying(input_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errors::Wrap(posix::PosixError("open", input_path, errno), "open input file");
  // Declared after the input so that it is closed first.
  posix::UniqueFd out = CreateOutput(output_path.c_str());
  if (!out)
    return errors::Wrap(posix::PosixError("open", output_path, errno), "create output file");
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

}  // namespace rc::crypto
