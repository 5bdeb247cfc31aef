// The encryption of a converted file under a fresh key, running on a thread of its own so that the
// upload can send the encrypted bytes while they are being written (see file_progress.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "internal/record_converter/services/file_progress.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/posix/jail.h"
#include "tools/pkg/crypto/keychain.h"

namespace rc::services {

class PendingEncryption {
 public:
  // What becomes of the input once it has been read.
  enum Input {
    kKeepInput,
    // Unlinked once encrypted whole (after a failure it stays): its pages leave the page cache
    // before the upload ends. One that can't be removed stays; the outcome is the encryption's.
    kRemoveInput,
  };

  // Starts encrypting input into output (created 0600, or truncated) in AES-OFB under a fresh
  // random 32-byte key and 16-byte vector; with jail, both paths are reached through it. Errors,
  // with nothing started: "create aes encrypter: <cause>", "open input file: <cause>",
  // "create output file: <cause>".
  static errors::Result<std::unique_ptr<PendingEncryption>> Start(const std::string& input,
                                                                  const std::string& output,
                                                                  const posix::Jail* jail = nullptr,
                                                                  Input then = kKeepInput);
  // Waits for the encryption to end.
  ~PendingEncryption();
  PendingEncryption(const PendingEncryption&) = delete;
  PendingEncryption& operator=(const PendingEncryption&) = delete;

  // The fresh key and vector.
  const crypto::Keychain& key() const { return key_; }
  // The size the output will have (that of the input).
  int64_t size() const { return size_; }
  const FileProgress& progress() const { return progress_; }
  // Waits for the end; the encrypter's error, unchanged.
  errors::Error Wait() const { return progress_.Wait(); }

 private:
  PendingEncryption() = default;

  crypto::Keychain key_;
  int64_t size_ = 0;
  FileProgress progress_;
  std::thread thread_;
};

}  // namespace rc::services
