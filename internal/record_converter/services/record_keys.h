// The AES-OFB decryption and encryption of a task's local files, under the keychains that its
// record keys give (defined in record_keys.cpp beside the task pipeline's key steps).
#pragma once

#include <string>

#include "internal/record_converter/services/file_progress.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/posix/jail.h"
#include "tools/pkg/crypto/keychain.h"

namespace rc::services {

// Decrypts input into output (created 0600, or truncated) with an OFB encrypter over keychain.
// With inputProgress, input is still being written and is decrypted as it grows. With jail, both
// paths are reached through it.
errors::Error decryptFile(const crypto::Keychain& keychain, const std::string& input,
                          const std::string& output, const FileProgress* inputProgress = nullptr,
                          const posix::Jail* jail = nullptr);

// Encrypts input into output under a fresh random 32-byte key and 16-byte vector; returns them.
errors::Result<crypto::Keychain> encryptFile(const std::string& input, const std::string& output,
                                             const posix::Jail* jail = nullptr);

}  // namespace rc::services
