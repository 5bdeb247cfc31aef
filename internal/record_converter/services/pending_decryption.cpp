#include "internal/record_converter/services/pending_decryption.h"

#include <exception>
#include <system_error>

namespace rc::services {

errors::Result<std::unique_ptr<PendingDecryption>> PendingDecryption::Start(KeyLookup lookup,
                                                                            Decrypt decrypt) {
  std::unique_ptr<PendingDecryption> p(new PendingDecryption());
  PendingDecryption* self = p.get();
  try {
    p->thread_ = std::thread([self, lookup = std::move(lookup), decrypt = std::move(decrypt)] {
      self->Run(lookup, decrypt);
    });
  } catch (const std::system_error& e) {
    return errors::Error::New(std::string("start decryption thread: ") + e.what());
  }
  return p;
}

void PendingDecryption::Run(const KeyLookup& lookup, const Decrypt& decrypt) {
  try {
    auto enc = lookup();
    if (!enc.ok()) {
      keyErr_ = enc.error();
      return;
    }
    keyEncrypter_.emplace(std::move(*enc));
    decrypted_ = decrypt(*keyEncrypter_, download_);
  } catch (const std::exception& e) {
    decrypted_ = errors::Error::New(std::string("decrypt file: ") + e.what());
  }
}

PendingDecryption::~PendingDecryption() {
  // Finish changes nothing once the writer has finished.
  download_.Finish(errors::Error::New("download abandoned"));
  if (thread_.joinable()) thread_.join();
}

errors::Result<std::string> PendingDecryption::Wait() {
  if (thread_.joinable()) thread_.join();
  if (!keyErr_.ok()) return errors::Wrap(keyErr_, "create key encrypter from master key");
  if (!decrypted_.ok()) return errors::Wrap(decrypted_.error(), "decrypt record");
  return decrypted_;
}

}  // namespace rc::services
