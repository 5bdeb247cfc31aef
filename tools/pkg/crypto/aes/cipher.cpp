#include "tools/pkg/crypto/aes/cipher.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>

namespace rc::aes::internal {
namespace {

const EVP_CIPHER* CipherFor(std::string_view mode, size_t key_size) {
  bool cbc = mode == "cbc";
  switch (key_size) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ofb();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ofb();
    case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ofb();
    default: return nullptr;
  }
}

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

errors::Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text.append(": ").append(buf);
  } else {
    text.append(" failed");
  }
  return errors::Error::New(std::move(text));
}

errors::Result<CipherCtx> NewCipher(std::string_view mode, const crypto::Keychain& key,
                                    Direction direction) {
  const EVP_CIPHER* cipher = CipherFor(mode, key.Key.size());
  if (cipher == nullptr) {
    return errors::Error::New("no AES cipher for mode " + std::string(mode) + " and key size " +
                              std::to_string(key.Key.size()));
  }
  if (key.InitVector.size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher))) {
    return errors::Error::New("init vector size " + std::to_string(key.InitVector.size()));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSslError("EVP_CIPHER_CTX_new");
  int enc = direction == Direction::kEncrypt ? 1 : 0;
  if (EVP_CipherInit_ex2(ctx.get(), cipher, Bytes(key.Key), Bytes(key.InitVector), enc, nullptr) !=
      1) {
    return OpenSslError("EVP_CipherInit_ex2");
  }
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return OpenSslError("EVP_CIPHER_CTX_set_padding");
  return ctx;
}

errors::Error Update(EVP_CIPHER_CTX* ctx, const char* in, char* out, size_t len) {
  // EVP takes int lengths; big inputs go in slices that keep whole blocks.
  constexpr size_t kSlice = size_t{1} << 30;
  while (len > 0) {
    size_t n = std::min(len, kSlice);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out), &outl,
                         reinterpret_cast<const unsigned char*>(in), static_cast<int>(n)) != 1) {
      return OpenSslError("EVP_CipherUpdate");
    }
    if (static_cast<size_t>(outl) != n) return errors::Error::New("EVP_CipherUpdate: short output");
    in += n;
    out += n;
    len -= n;
  }
  return {};
}

}  // namespace rc::aes::internal
