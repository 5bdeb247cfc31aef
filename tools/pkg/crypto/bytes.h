// Running an encrypter over byte strings and over both halves of a keychain.
#pragma once

#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"
#include "tools/pkg/crypto/keychain.h"
#include "tools/pkg/crypto/reader_encrypter.h"

namespace rc::crypto {

// One EncryptReader (DecryptReader) over data into memory; the encrypter's error comes back
// unchanged, with no data.
errors::Result<std::string> EncryptBytes(const ReaderEncrypter& encrypter, std::string_view data);
errors::Result<std::string> DecryptBytes(const ReaderEncrypter& encrypter, std::string_view data);

// Encrypts (decrypts) Key and InitVector as two separate messages into a new keychain.
// Errors: "encrypt key: <cause>", "encrypt init vector: <cause>" (and "decrypt ..." likewise).
errors::Result<Keychain> EncryptKeychain(const ReaderEncrypter& encrypter,
                                         const Keychain& keychain);
errors::Result<Keychain> DecryptKeychain(const ReaderEncrypter& encrypter,
                                         const Keychain& keychain);

}  // namespace rc::crypto
