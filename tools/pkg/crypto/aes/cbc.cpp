// CBC over whole in-memory values (keys and vectors), PKCS#7 padded.
#include <fmt/format.h>

#include "tools/pkg/crypto/aes/cipher.h"
#include "tools/pkg/crypto/aes/encrypter.h"

namespace rc::aes {
namespace {

constexpr size_t kBlockSize = 16;

errors::Result<std::string> ReadAll(crypto::Reader& source) {
  std::string data;
  char buf[4096];
  for (;;) {
    auto n = source.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return data;
    data.append(buf, *n);
  }
}

}  // namespace

errors::Error Encrypter::encryptCBC(crypto::Reader& source, crypto::Writer& sink) const {
  auto ctx = internal::NewCipher(kModeCBC, key_, internal::Direction::kEncrypt);
  if (!ctx) return errors::Wrap(ctx.error(), "create aes cipher");
  auto data = ReadAll(source);
  if (!data) return errors::Wrap(data.error(), "read from reader");

  std::string& plain = data.value();
  size_t pad = kBlockSize - plain.size() % kBlockSize;
  plain.append(pad, static_cast<char>(pad));
  std::string out(plain.size(), '\0');
  if (auto err = internal::Update(ctx->get(), plain.data(), out.data(), plain.size()); !err.ok()) {
    return errors::Wrap(err, "encrypt data");
  }
  if (auto err = sink.Write(out); !err.ok()) return errors::Wrap(err, "write encrypted data");
  return {};
}

errors::Error Encrypter::decryptCBC(crypto::Reader& source, crypto::Writer& sink) const {
  auto ctx = internal::NewCipher(kModeCBC, key_, internal::Direction::kDecrypt);
  if (!ctx) return errors::Wrap(ctx.error(), "create aes cipher");
  auto data = ReadAll(source);
  if (!data) return errors::Wrap(data.error(), "read from reader");

  const std::string& cipher_text = data.value();
  if (cipher_text.size() % kBlockSize != 0) {
    return errors::Error::New(fmt::format("input length {} is not a multiple of the block size {}",
                                          cipher_text.size(), kBlockSize));
  }
  std::string out(cipher_text.size(), '\0');
  if (auto err = internal::Update(ctx->get(), cipher_text.data(), out.data(), cipher_text.size());
      !err.ok()) {
    return errors::Wrap(err, "decrypt data");
  }
  // Lenient unpadding: the last byte says how much to drop, if it can; nothing else is checked.
  if (!out.empty()) {
    size_t n = static_cast<unsigned char>(out.back());
    if (n <= out.size()) out.resize(out.size() - n);
  }
  if (auto err = sink.Write(out); !err.ok()) return errors::Wrap(err, "write decrypted data");
  return {};
}

}  // namespace rc::aes
