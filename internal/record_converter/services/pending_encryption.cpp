#include "internal/record_converter/services/pending_encryption.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <system_error>

#include "platform/libs/posix/error.h"
#include "tools/pkg/crypto/aes/encrypter.h"
#include "tools/pkg/crypto/stream.h"

namespace rc::services {

errors::Result<std::unique_ptr<PendingEncryption>> PendingEncryption::Start(
    const std::string& input, const std::string& output, const posix::Jail* jail, Input then) {
  auto encrypter = aes::NewEncrypter(std::string(aes::kModeOFB));
  if (!encrypter.ok()) return errors::Wrap(encrypter.error(), "create aes encrypter");

  auto inFd = posix::OpenLocalFile(jail, input, posix::OpenMode::kRead);
  if (!inFd.ok()) return errors::Wrap(inFd.error(), "open input file");
  struct stat st {};
  if (::fstat(inFd->get(), &st) != 0) {
    return errors::Wrap(posix::PosixError("stat", input, errno), "open input file");
  }
  auto outFd = posix::OpenLocalFile(jail, output, posix::OpenMode::kCreate);
  if (!outFd.ok()) return errors::Wrap(outFd.error(), "create output file");

  std::unique_ptr<PendingEncryption> p(new PendingEncryption());
  p->key_ = encrypter->Key();
  p->size_ = static_cast<int64_t>(st.st_size);
  p->progress_.Advance(0);
  FileProgress* progress = &p->progress_;
  // The descriptors belong to the thread, or go with it when it can't be started.
  auto run = [enc = std::move(*encrypter), in = std::move(*inFd), out = std::move(*outFd), input,
              output, progress, jail, then]() mutable {
    errors::Error err;
    try {
      crypto::FdReader source(in.get(), input);
      ProgressWriter sink(out.get(), output, *progress);
      err = enc.EncryptReader(source, sink);
    } catch (const std::exception& e) {
      err = errors::Error::New(std::string("encrypt file: ") + e.what());
    }
    out.reset();
    in.reset();
    if (then == kRemoveInput && err.ok()) {
      // Before Finish: once the encryption is seen to end, its input is gone.
      // One that stays is the task's clean-up's to remove.
      if (jail != nullptr) {
        static_cast<void>(jail->Unlink(input));
      } else {
        static_cast<void>(::unlink(input.c_str()));
      }
    }
    progress->Finish(err);
  };
  try {
    p->thread_ = std::thread(std::move(run));
  } catch (const std::system_error& e) {
    return errors::Error::New(std::string("start encryption thread: ") + e.what());
  }
  return p;
}

PendingEncryption::~PendingEncryption() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace rc::services
