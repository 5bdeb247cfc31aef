// The interface of an encrypter as the byte, keychain and file helpers need it.
#pragma once

#include "platform/libs/errors/errors.h"
#include "tools/pkg/crypto/stream.h"

namespace rc::crypto {

class ReaderEncrypter {
 public:
  virtual ~ReaderEncrypter() = default;
  // Reads all plain data from source and writes the encrypted data to sink.
  virtual errors::Error EncryptReader(Reader& source, Writer& sink) const = 0;
  // Reads all encrypted data from source and writes the plain data to sink.
  virtual errors::Error DecryptReader(Reader& source, Writer& sink) const = 0;
};

}  // namespace rc::crypto
