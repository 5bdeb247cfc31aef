// The key stream of AES-OFB (internal to the aes package).
//
// OFB's key stream is a chain: each block is the encryption of the block before it, so one stream
// can't be computed in parallel and its speed is the latency of one AES encryption per 16 bytes.
// OpenSSL's OFB mode passes the feedback block through memory between two block encryptions,
// which adds a store and a reload to that chain. Where the CPU has AES-NI and the key is 128 or
// 256 bits, the generator here keeps the feedback block and the round keys in registers; otherwise
// it runs OpenSSL's OFB over zeros. Both give the same bytes.
#pragma once

#include <memory>

#include "platform/libs/errors/errors.h"
#include "tools/pkg/crypto/keychain.h"

namespace rc::aes::internal {

class OfbKeyStream {
 public:
  // A generator for the keychain (key 16, 24 or 32 bytes, vector 16 bytes), starting at the
  // stream's first byte. Errors: as NewCipher's.
  static errors::Result<std::unique_ptr<OfbKeyStream>> New(const crypto::Keychain& key);
  // The same, never taking the AES-NI path (for tests that compare the two).
  static errors::Result<std::unique_ptr<OfbKeyStream>> NewPortable(const crypto::Keychain& key);

  virtual ~OfbKeyStream() = default;
  // Writes the next len bytes of the key stream to out; len is a multiple of 16.
  virtual errors::Error Next(char* out, size_t len) = 0;
  // Whether this generator uses AES-NI.
  virtual bool Hardware() const = 0;
};

}  // namespace rc::aes::internal
