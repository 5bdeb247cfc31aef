// OpenSSL EVP contexts for the encrypter's modes (internal to the aes package).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"
#include "tools/pkg/crypto/keychain.h"

namespace rc::aes::internal {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

enum class Direction { kEncrypt, kDecrypt };

// A fresh context for AES-CBC (padding off: padding is ours) or AES-OFB, chosen by the key's
// length, starting from the keychain's vector. Error: the OpenSSL reason.
errors::Result<CipherCtx> NewCipher(std::string_view mode, const crypto::Keychain& key,
                                    Direction direction);

// Runs EVP_CipherUpdate over len bytes (in may equal out; no bytes are held back in these modes).
errors::Error Update(EVP_CIPHER_CTX* ctx, const char* in, char* out, size_t len);

// The latest OpenSSL error for a failed call named what.
errors::Error OpenSslError(std::string_view what);

}  // namespace rc::aes::internal
