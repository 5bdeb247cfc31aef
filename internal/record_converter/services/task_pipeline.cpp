// The task's course (process, upload, record, reports) and its processing up to the conversion:
// the download, decrypted along when the recording is encrypted, and the encryption of the
// converted file under a fresh key. The conversion is in processing.cpp, the record keys in
// record_keys.cpp, the upload and clean-up in upload_cleanup.cpp.
#include "internal/record_converter/services/task_pipeline.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

#include "config/config.h"
#include "internal/record_converter/metrics/metrics.h"
#include "internal/record_converter/recording/recording_kind.h"
#include "internal/record_converter/services/paths.h"
#include "internal/record_converter/services/processing.h"
#include "platform/libs/scope/cleanup.h"
#include "tools/pkg/crypto/bytes.h"

namespace rc::services {
namespace {

const errors::Error kEncryptedNotSupported =
    errors::Error::New("encrypted records are not supported");

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The file name up to its first ".": every local file of a task shares it.
std::string_view FileStem(std::string_view path) {
  std::string_view name = posix::FileName(path);
  return name.substr(0, name.find('.'));
}

bool IsEncrypted(const clients::Task& task) {
  return !task.FileEncKey.empty() && !task.FileEncIv.empty();
}

}  // namespace

TaskPipeline::TaskPipeline(const config::Config& cfg, Parts parts, logger::SugaredLogger logger)
    : config_(cfg),
      parts_(std::move(parts)),
      logger_(std::move(logger)),
      workspace_(cfg.RecordConverter.WorkingDir) {}

// ---- the task's course ----

bool TaskPipeline::RunTask(const clients::Task& task,
                           const std::shared_ptr<clients::VazurezaClient>& client,
                           std::chrono::steady_clock::time_point fetched,
                           const TaskAccount& account) {
  const RecordsReporter& reporter = *parts_.reporter;
  try {
    std::string filePath;
    std::string keyText;
    std::string ivText;
    std::shared_ptr<Workspace::Reservation> reservation;  // held until the record is created
    if (isNeedConvert(task)) {
      logger_.Infof("need convert task {}", task.S3SourcePath);
      auto result = Process(task, &account);
      if (!result.ok()) {
        ReportFailure(*client, task, result.error(), fetched);
        return false;
      }
      reservation = result->reservation;
      account.Enter(TaskStage::kUpload);
      auto key = SaveConverted(result->filePath, result->s3BasePath, *reservation,
                               result->encryption.get());
      if (!key.ok()) {
        ReportFailure(*client, task, key.error(), fetched);
        return false;
      }
      filePath = *key;
      keyText = result->encryptionKey.KeyHexString();
      ivText = result->encryptionKey.InitVectorHexString();
    } else {
      logger_.Infof("doesn't need convert task {}", task.S3SourcePath);
      filePath = task.S3SourcePath;
      keyText = task.FileEncKey;
      ivText = task.FileEncIv;
    }
    account.Enter(TaskStage::kReport);
    if (auto err = reporter.CreateRecord(*client, task, filePath, keyText, ivText); !err.ok()) {
      ReportFailure(*client, task, err, fetched);
      return false;
    }
    metrics::TaskOutcome(metrics::Outcome::kJobSuccess, task.S3SourcePath, fetched);
    if (auto err = reporter.UpdateStatus(*client, task.Id, "", clients::TaskStatus::job_success);
        !err.ok()) {
      logger_.Error(err);
    }
    return true;
  } catch (const std::exception& e) {
    ReportFailure(*client, task, errors::Error::New(fmt::format("internal error: {}", e.what())),
                  fetched);
  } catch (...) {
    ReportFailure(*client, task, errors::Error::New("internal error"), fetched);
  }
  return false;
}

void TaskPipeline::TaskNotStarted(const clients::VazurezaClient& client, const clients::Task& task,
                                  const errors::Error& err,
                                  std::chrono::steady_clock::time_point fetched) {
  ReportFailure(client, task, err, fetched);
}

void TaskPipeline::ReportFailure(const clients::VazurezaClient& client, const clients::Task& task,
                                 const errors::Error& err,
                                 std::chrono::steady_clock::time_point fetched) {
  logger_.Error(err);
  // Once the shutdown has removed the working directory and ended the conversions, a failing
  // task failed because of it: the task is abandoned, not reported, so that the records service
  // can hand it out again.
  if (workspace_.Closed()) return;
  metrics::TaskOutcome(metrics::Outcome::kError, task.S3SourcePath, fetched);
  if (auto e =
          parts_.reporter->UpdateStatus(client, task.Id, err.text(), clients::TaskStatus::error);
      !e.ok()) {
    logger_.Error(e);
  }
}

// ---- processing ----

errors::Result<taskResult> TaskPipeline::Process(const clients::Task& task,
                                                 const TaskAccount* account) {
  logger_.Infof("Start to process task with id {}, s3Path={}", task.Id, task.S3SourcePath);
  const auto start = std::chrono::steady_clock::now();
  scope::Cleanup timing([&] {
    logger_.Infof("process task {} s3Path={} time={} ms", task.Id, task.S3SourcePath,
                  MillisecondsSince(start));
  });

  const std::string& key = task.S3SourcePath;
  if (auto err = CheckSourceKey(key); !err.ok()) return err;
  const std::string& workingDir = config_.RecordConverter.WorkingDir;
  const std::string downloaded = posix::JoinPath({workingDir, key});
  auto reserved = workspace_.Reserve(posix::JoinPath({workingDir, posix::DirectoryPart(key)}),
                                     FileStem(downloaded));
  if (!reserved.ok()) return reserved.error();
  std::shared_ptr<Workspace::Reservation> reservation = std::move(*reserved);
  // A failed task leaves nothing of its own: no plaintext, no partial file filling the disk.
  // Declared before every helper thread of the steps, so it runs after they have ended.
  bool succeeded = false;
  scope::Cleanup removeOnFailure([&] {
    if (succeeded) return;
    if (auto err = workspace_.RemoveOwnFiles(*reservation, workspace_.root()); !err.ok()) {
      logger_.Errorf("removing file {} from disk error: {}", downloaded, err);
    }
  });
  auto result = ProcessReserved(task, downloaded, reservation, account);
  succeeded = result.ok();
  return result;
}

errors::Result<taskResult> TaskPipeline::ProcessReserved(
    const clients::Task& task, const std::string& downloaded,
    const std::shared_ptr<Workspace::Reservation>& reservation, const TaskAccount* account) {
  if (account != nullptr) account->Enter(TaskStage::kDownload);
  std::unique_ptr<PendingDecryption> decryption;
  if (auto err = DownloadRecord(task, downloaded, *reservation, decryption); !err.ok()) return err;
  if (IsEncrypted(task) && !decryption) return kEncryptedNotSupported;
  std::string toConvert = downloaded;
  if (decryption) {
    auto decrypted = decryption->Wait();
    if (!decrypted.ok()) return decrypted.error();
    toConvert = *decrypted;
    // The decryption was the download's last reader.
    RemoveConsumed(downloaded);
  }

  std::string_view target = recording::OfFile(toConvert).TargetExtension();
  if (target.empty()) return ErrUnknownFileType;
  reservation->AddFile(ConvertedPath(toConvert, target));
  auto converted = ConvertRecordFile(toConvert, target, task.Id, account);
  if (!converted.ok()) return converted.error();
  // ffmpeg was the last reader of the decrypted copy (a plain download stays for the clean-up).
  if (decryption && *converted != toConvert) RemoveConsumed(toConvert);

  taskResult result;
  result.s3BasePath = std::string(posix::DirectoryPart(task.S3SourcePath));
  result.filePath = *converted;
  if (decryption) {
    if (auto err = EncryptConverted(decryption->KeyEncrypter(), *reservation, result); !err.ok())
      return err;
  }
  result.reservation = reservation;
  return result;
}

errors::Error TaskPipeline::DownloadRecord(const clients::Task& task, const std::string& downloaded,
                                           Workspace::Reservation& reservation,
                                           std::unique_ptr<PendingDecryption>& decryption) {
  auto object = parts_.storage->GetObject(task.S3SourcePath);
  if (!object.ok()) return errors::Wrap(object.error(), "S3 error");
  if (auto err = workspace_.CreateTaskDirectory(reservation); !err.ok()) return err;
  reservation.AddFile(downloaded);
  // An encrypted recording is decrypted while it downloads.
  if (IsEncrypted(task) && config_.RecordConverter.SupportEncryptedRecords) {
    if (downloaded.ends_with(".enc"))
      reservation.AddFile(downloaded.substr(0, downloaded.size() - 4));
    auto started =
        PendingDecryption::Start([this, &task] { return MasterKeyEncrypter(task.EventId); },
                                 [this, &task, &downloaded](const aes::Encrypter& keyEncrypter,
                                                            const FileProgress& download) {
                                   return DecryptRecord(keyEncrypter, task, downloaded, &download);
                                 });
    if (!started.ok()) return started.error();
    decryption = std::move(*started);
  }
  FileProgress* progress = decryption ? &decryption->download() : nullptr;
  errors::Error saved = saveRecordFileToDisk(**object, downloaded, progress, &workspace_.jail());
  object->reset();
  return saved;
}

errors::Error TaskPipeline::EncryptConverted(const aes::Encrypter& keyEncrypter,
                                             Workspace::Reservation& reservation,
                                             taskResult& result) {
  // The encrypted copy is written while the upload already sends it.
  std::string encryptedPath = result.filePath + ".enc";
  reservation.AddFile(encryptedPath);
  // The encryption is the converted file's last reader: it removes it once read whole.
  auto pending = PendingEncryption::Start(result.filePath, encryptedPath, &workspace_.jail(),
                                          PendingEncryption::kRemoveInput);
  if (!pending.ok()) return errors::Wrap(pending.error(), "encrypt converted file");
  std::shared_ptr<PendingEncryption> encryption = std::move(*pending);
  auto sealed = crypto::EncryptKeychain(keyEncrypter, encryption->key());
  if (!sealed.ok()) return errors::Wrap(sealed.error(), "encrypt record key");
  result.filePath = encryptedPath;
  result.encryptionKey = std::move(*sealed);
  result.encryption = std::move(encryption);
  return {};
}

void TaskPipeline::RemoveConsumed(const std::string& path) {
  if (auto err = workspace_.jail().Unlink(path); !err.ok()) {
    logger_.Warnf("removing consumed file {} from disk error: {}", path, err);
  }
}

}  // namespace rc::services
