// The decryption of an encrypted recording while it is being downloaded. The lookup of the key
// encrypter and the decryption run on a thread of their own beside the download, which reports
// its progress through download(); the decryption follows it (see file_progress.h). Their outcome
// is looked at only through Wait, once the download is complete, so that failures come out in
// the order of the steps: download, key lookup, decryption.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/record_converter/services/file_progress.h"
#include "platform/libs/errors/errors.h"
#include "tools/pkg/crypto/aes/encrypter.h"

namespace rc::services {

class PendingDecryption {
 public:
  // The organisation's master key as an encrypter for the record's key.
  using KeyLookup = std::function<errors::Result<aes::Encrypter>()>;
  // Decrypts the download, following its progress, with the record key sealed under
  // keyEncrypter; the decrypted file's path.
  using Decrypt = std::function<errors::Result<std::string>(const aes::Encrypter& keyEncrypter,
                                                            const FileProgress& download)>;

  // Starts the thread: lookup, then (when it succeeded) decrypt. Error, with nothing started:
  // "start decryption thread: <reason>".
  static errors::Result<std::unique_ptr<PendingDecryption>> Start(KeyLookup lookup,
                                                                  Decrypt decrypt);
  // Ends a download that never reported its end (as failed) and waits for the thread.
  ~PendingDecryption();
  PendingDecryption(const PendingDecryption&) = delete;
  PendingDecryption& operator=(const PendingDecryption&) = delete;

  // The download's writer reports here.
  FileProgress& download() { return download_; }

  // Waits for the thread; the decrypted file's path. Errors: "create key encrypter from master
  // key: <cause>" when the lookup failed, else "decrypt record: <cause>" (an exception in either
  // step reads "decrypt record: decrypt file: <what>"). For the owner's thread only.
  errors::Result<std::string> Wait();
  // The key encrypter the lookup gave; only after a successful Wait, which sets it.
  const aes::Encrypter& KeyEncrypter() const {
    return *keyEncrypter_;  // NOLINT(bugprone-unchecked-optional-access): see above
  }

 private:
  PendingDecryption() = default;
  void Run(const KeyLookup& lookup, const Decrypt& decrypt);

  FileProgress download_;
  // Written by the thread, read after it was joined.
  std::optional<aes::Encrypter> keyEncrypter_;
  errors::Error keyErr_;
  errors::Result<std::string> decrypted_ = std::string();
  std::thread thread_;
};

}  // namespace rc::services
