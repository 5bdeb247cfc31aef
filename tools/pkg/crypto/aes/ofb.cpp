// OFB streaming: bounded chunks from source to sink, transformed in place.
#include <memory>

#include "tools/pkg/crypto/aes/cipher.h"
#include "tools/pkg/crypto/aes/encrypter.h"

namespace aes {
namespace {

// Encryption and decryption are the same key-stream XOR; only the error context differs.
errors::Error TransformOFB(const crypto::Keychain& key, crypto::Reader& source, crypto::Writer& sink,
                           std::string_view context) {
  auto ctx = internal::NewCipher(kModeOFB, key, internal::Direction::kEncrypt);
  if (!ctx) return errors::Wrap(ctx.error(), "create aes cipher");
  auto buf = std::make_unique_for_overwrite<char[]>(kOFBChunkSize);
  for (;;) {
    auto n = source.Read(buf.get(), kOFBChunkSize);
    if (!n) return errors::Wrap(n.error(), context);
    if (*n == 0) return {};
    if (auto err = internal::Update(ctx->get(), buf.get(), buf.get(), *n)) return errors::Wrap(err, context);
    if (auto err = sink.Write(std::string_view(buf.get(), *n))) return errors::Wrap(err, context);
  }
}

}  // namespace

errors::Error Encrypter::encryptOFB(crypto::Reader& source, crypto::Writer& sink) const {
  return TransformOFB(key_, source, sink, "encrypt reader data");
}

errors::Error Encrypter::decryptOFB(crypto::Reader& source, crypto::Writer& sink) const {
  return TransformOFB(key_, source, sink, "decrypt reader data");
}

}  // namespace aes
