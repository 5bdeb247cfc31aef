#include "tools/pkg/crypto/aes/encrypter.h"

#include <fmt/format.h>

namespace rc::aes {
namespace {

errors::Error UnknownMode(const Mode& mode) {
  return errors::Error::New(fmt::format("unknown mode: {}", mode));
}

}  // namespace

errors::Result<Encrypter> NewEncrypter(Mode mode, std::optional<crypto::Keychain> keychain) {
  if (!keychain) {
    auto made = crypto::NewRandomKeychain(32, 16);
    if (!made) return errors::Wrap(made.error(), "create random keychain");
    keychain = std::move(made).value();
  }
  size_t key_size = keychain->Key.size();
  if (key_size != 16 && key_size != 24 && key_size != 32) {
    return errors::Error::New(fmt::format("invalid key size: {}", key_size));
  }
  if (keychain->InitVector.size() != 16) {
    return errors::Error::New(fmt::format("invalid init vector size: expected={}, actual={}", 16,
                                          keychain->InitVector.size()));
  }
  if (mode != kModeCBC && mode != kModeOFB) return UnknownMode(mode);
  return Encrypter(std::move(mode), std::move(keychain).value());
}

errors::Error Encrypter::EncryptReader(crypto::Reader& source, crypto::Writer& sink) const {
  if (mode_ == kModeCBC) return encryptCBC(source, sink);
  if (mode_ == kModeOFB) return encryptOFB(source, sink);
  return UnknownMode(mode_);
}

errors::Error Encrypter::DecryptReader(crypto::Reader& source, crypto::Writer& sink) const {
  if (mode_ == kModeCBC) return decryptCBC(source, sink);
  if (mode_ == kModeOFB) return decryptOFB(source, sink);
  return UnknownMode(mode_);
}

}  // namespace rc::aes
