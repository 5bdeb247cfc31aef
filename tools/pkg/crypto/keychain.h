// Keychain: an AES key with its initialisation vector, and their hex text form.
//
// Byte strings are held in std::string (any byte values). A keychain is a plain value; nothing
// here limits the lengths (the AES encrypter checks them when it is built).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"

namespace rc::crypto {

struct Keychain {
  std::string Key;
  std::string InitVector;

  // Lower-case hex texts of the two halves.
  std::string KeyHexString() const;
  std::string InitVectorHexString() const;

  bool operator==(const Keychain&) const = default;
};

// n bytes from the system's cryptographically secure random source (OpenSSL RAND_bytes).
errors::Result<std::string> RandBytes(size_t n);

// A keychain with random halves of the given lengths.
// Errors: "generate key: <cause>", "generate init vector: <cause>".
errors::Result<Keychain> NewRandomKeychain(size_t key_length, size_t init_vector_length);

// Reads the two hex texts (either case; empty texts give empty halves; no length checks).
// Errors: "decode key: <hex error>" (the vector text is then not read), "decode init vector: <hex
// error>".
errors::Result<Keychain> NewKeychainFromHexStrings(std::string_view key_text,
                                                   std::string_view init_vector_text);

}  // namespace rc::crypto
