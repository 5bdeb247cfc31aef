#include "internal/record_converter/services/pending_encryption.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <system_error>

#include "tools/pkg/crypto/aes/encrypter.h"
#include "tools/pkg/crypto/stream.h"

namespace services {

errors::Result<std::unique_ptr<PendingEncryption>> PendingEncryption::Start(
    const std::string& input, const std::string& output) {
  auto encrypter = aes::NewEncrypter(std::string(aes::kModeOFB));
  if (!encrypter.ok()) return errors::Wrap(encrypter.error(), "create aes encrypter");

  int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errors::Wrap(crypto::PathError("open", input, errno), "open input file");
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return errors::Wrap(crypto::PathError("stat", input, e), "open input file");
  }
  int out = ::open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return errors::Wrap(crypto::PathError("open", output, e), "create output file");
  }

  std::unique_ptr<PendingEncryption> p(new PendingEncryption());
  p->key_ = encrypter->Key();
  p->size_ = static_cast<int64_t>(st.st_size);
  p->progress_.Advance(0);
  FileProgress* progress = &p->progress_;
  auto run = [enc = std::move(*encrypter), in, out, input, output, progress]() {
    errors::Error err;
    try {
      crypto::FdReader source(in, input);
      ProgressWriter sink(out, output, *progress);
      err = enc.EncryptReader(source, sink);
    } catch (const std::exception& e) {
      err = errors::Error::New(std::string("encrypt file: ") + e.what());
    }
    ::close(out);
    ::close(in);
    progress->Finish(err);
  };
  try {
    p->thread_ = std::thread(std::move(run));
  } catch (const std::system_error& e) {
    ::close(out);
    ::close(in);
    return errors::Error::New(std::string("start encryption thread: ") + e.what());
  }
  return p;
}

PendingEncryption::~PendingEncryption() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace services
