// Record keys: the task pipeline's steps of the organisation's master key and the record's own
// key sealed under it, and the AES-OFB decryption and encryption of local files.
#include "internal/record_converter/services/record_keys.h"

#include <fmt/format.h>

#include "internal/record_converter/services/task_pipeline.h"
#include "tools/pkg/crypto/bytes.h"
#include "tools/pkg/crypto/stream.h"

namespace rc::services {

// The master key belongs to the organisation, so the event is looked up first, only to learn its
// OrgID. A failure at any of the three lookups ends the method under a prefix of its own. The
// encrypter works in CBC mode, whereas decryptFile builds an OFB one for file contents.
errors::Result<aes::Encrypter> TaskPipeline::MasterKeyEncrypter(const std::string& eventId) {
  auto event = parts_.pool->GetEventServiceClient()->GetByID(eventId);
  if (!event.ok()) return errors::Wrap(event.error(), "get event info");
  auto kms = parts_.pool->GetKmsClient();
  if (!kms.ok()) return errors::Wrap(kms.error(), "get kms client");
  auto masterKey = (*kms)->GetRecordsMasterKey(event->OrgID);
  if (!masterKey.ok()) return errors::Wrap(masterKey.error(), "get master key");
  return aes::NewEncrypter(std::string(aes::kModeCBC), *masterKey);
}

// Two layers are opened in turn: keyEncrypter unseals the record's own keychain from the task's
// hex texts, and that keychain then decrypts the file. The result is the path of the decrypted
// copy, written beside the input.
errors::Result<std::string> TaskPipeline::DecryptRecord(const aes::Encrypter& keyEncrypter,
                                                        const clients::Task& task,
                                                        const std::string& path,
                                                        const FileProgress* download) {
  auto sealed = crypto::NewKeychainFromHexStrings(task.FileEncKey, task.FileEncIv);
  if (!sealed.ok()) return errors::Wrap(sealed.error(), "create decryption key");
  auto recordKey = crypto::DecryptKeychain(keyEncrypter, *sealed);
  if (!recordKey.ok()) return errors::Wrap(recordKey.error(), "decrypt record encryption key");
  if (!path.ends_with(".enc")) {
    return errors::Error::New(
        fmt::format("invalid encryption file extension: expected={}, actual={}", ".enc", path));
  }
  // The suffix check above guarantees at least four characters, so the subtraction cannot wrap
  // around. For example, "A/B/rec.mp4.enc" has 15 characters and gives the 11 of "A/B/rec.mp4".
  std::string output = path.substr(0, path.size() - 4);
  if (auto err = decryptFile(*recordKey, path, output, download, &workspace_.jail()); !err.ok()) {
    return errors::Wrap(err, "decrypt file");
  }
  return output;
}

// The order of the steps protects the output: a keychain that gives no encrypter, or an input that
// cannot be opened, returns before an existing output is truncated.
errors::Error decryptFile(const crypto::Keychain& keychain, const std::string& input,
                          const std::string& output, const FileProgress* inputProgress,
                          const posix::Jail* jail) {
  auto encrypter = aes::NewEncrypter(std::string(aes::kModeOFB), keychain);
  if (!encrypter.ok()) return errors::Wrap(encrypter.error(), "create aes encrypter");

  // A growing input is opened once its writer has created it, then followed.
  if (inputProgress != nullptr) {
    if (auto err = inputProgress->WaitStarted(); !err.ok()) return err;
  }
  auto in = posix::OpenLocalFile(jail, input, posix::OpenMode::kRead);
  if (!in.ok()) return errors::Wrap(in.error(), "open input file");
  auto out = posix::OpenLocalFile(jail, output, posix::OpenMode::kCreate);
  if (!out.ok()) return errors::Wrap(out.error(), "create output file");
  crypto::FdWriter sink(out->get(), output);
  if (inputProgress == nullptr) {
    crypto::FdReader source(in->get(), input);
    return encrypter->DecryptReader(source, sink);
  }
  // A plain reader would take the current end of a growing file for the end of the data and stop
  // early, so the download's progress goes along with the descriptor.
  ProgressReader source(in->get(), input, *inputProgress);
  return encrypter->DecryptReader(source, sink);
}

// Runs a PendingEncryption to its end on the caller's behalf. The key is handed out only after
// Wait succeeds, so a failed encryption yields its error and no keychain.
errors::Result<crypto::Keychain> encryptFile(const std::string& input, const std::string& output,
                                             const posix::Jail* jail) {
  auto pending = PendingEncryption::Start(input, output, jail);
  if (!pending.ok()) return pending.error();
  if (auto err = (*pending)->Wait(); !err.ok()) return err;
  return (*pending)->key();
}

}  // namespace rc::services
