#include "tools/pkg/crypto/bytes.h"

namespace rc::crypto {

errors::Result<std::string> EncryptBytes(const ReaderEncrypter& encrypter, std::string_view data) {
  StringReader source(data);
  StringWriter sink;
  if (auto err = encrypter.EncryptReader(source, sink); !err.ok()) return err;
  return sink.Release();
}

errors::Result<std::string> DecryptBytes(const ReaderEncrypter& encrypter, std::string_view data) {
  StringReader source(data);
  StringWriter sink;
  if (auto err = encrypter.DecryptReader(source, sink); !err.ok()) return err;
  return sink.Release();
}

errors::Result<Keychain> EncryptKeychain(const ReaderEncrypter& encrypter,
                                         const Keychain& keychain) {
  auto key = EncryptBytes(encrypter, keychain.Key);
  if (!key) return errors::Wrap(key.error(), "encrypt key");
  auto iv = EncryptBytes(encrypter, keychain.InitVector);
  if (!iv) return errors::Wrap(iv.error(), "encrypt init vector");
  return Keychain{std::move(key).value(), std::move(iv).value()};
}

errors::Result<Keychain> DecryptKeychain(const ReaderEncrypter& encrypter,
                                         const Keychain& keychain) {
  auto key = DecryptBytes(encrypter, keychain.Key);
  if (!key) return errors::Wrap(key.error(), "decrypt key");
  auto iv = DecryptBytes(encrypter, keychain.InitVector);
  if (!iv) return errors::Wrap(iv.error(), "decrypt init vector");
  return Keychain{std::move(key).value(), std::move(iv).value()};
}

}  // namespace rc::crypto
