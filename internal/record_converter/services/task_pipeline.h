// The task pipeline: one conversion task's course from its source object to a registered record,
// the TaskCourse the scheduler (scheduler.h) runs every fetched task through.
//
// A task whose recording needs no converting (isNeedConvert, processing.h) is registered as it
// is, under the task's own key texts. Otherwise the recording is downloaded from storage into
// WORKING_DIR under the object key's own path, decrypted while it downloads when it is encrypted
// (under the record key that the organisation's master key unseals), converted by the converter,
// encrypted under a fresh key while the upload already sends it, and uploaded next to the source
// object; then the local files go, and the record is created under the converted key. Success is
// reported as job_success, any failure as error with its text; every report goes through the
// records reporter (records_reporter.h), which repeats those that reached no server. Once the
// shutdown has abandoned the tasks (abandoned requested, the workspace closed) a failing task is
// logged and not reported, so that the records service hands it out again.
//
// Local files: a Workspace (workspace.h) keeps the tasks in flight from each other's files; every
// local file is reached through its jail. A file goes as soon as its last reader is done with it
// (the encrypted download once decrypted, the decrypted copy once converted, the converted file
// once its encrypted copy is written), and every way out of a task removes what is left of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/record_converter/grpc/clients/pool.h"
#include "internal/record_converter/grpc/clients/task.h"
#include "internal/record_converter/repositories/s3.h"
#include "internal/record_converter/services/converter.h"
#include "internal/record_converter/services/file_progress.h"
#include "internal/record_converter/services/pending_decryption.h"
#include "internal/record_converter/services/pending_encryption.h"
#include "internal/record_converter/services/records_reporter.h"
#include "internal/record_converter/services/scheduler.h"
#include "internal/record_converter/services/task_account.h"
#include "internal/record_converter/services/workspace.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"
#include "tools/pkg/crypto/aes/encrypter.h"
#include "tools/pkg/crypto/keychain.h"

namespace rc::config {
struct Config;
}

namespace rc::services {

// The outcome of processing one task: what to upload and under which key.
struct taskResult {
  std::string s3BasePath;          // the key's directory part, with its trailing "/"
  std::string filePath;            // local file to upload
  crypto::Keychain encryptionKey;  // key of that file under the master key; empty when plain
  std::shared_ptr<Workspace::Reservation> reservation;  // the task's claim on its local files
  std::shared_ptr<PendingEncryption> encryption;        // still writing filePath; null when plain
};

class TaskPipeline : public TaskCourse {
 public:
  // What a pipeline works with. storage holds the recordings and takes the converted files; pool
  // gives the event and key management services of the record keys; converter runs ffprobe and
  // ffmpeg; reporter makes the task's reports. abandoned is requested when the shutdown abandons
  // the tasks: a conversion no longer waits for memory. cpus: libx264's threads (the control
  // group's quota; 0: ffmpeg's own choice). conversion_ended, when set, is called when a
  // conversion has succeeded and its task's estimates have dropped to the upload's.
  struct Parts {
    std::shared_ptr<repositories::S3Repository> storage;
    std::shared_ptr<clients::ClientsPool> pool;
    std::shared_ptr<Converter> converter;
    std::shared_ptr<const RecordsReporter> reporter;
    std::stop_token abandoned;
    int64_t cpus = 0;
    std::function<void()> conversion_ended;
  };

  // cfg must outlive the pipeline; WORKING_DIR is its workspace's root.
  TaskPipeline(const config::Config& cfg, Parts parts, logger::SugaredLogger logger);

  // The whole course above, reported through client; account, when it has them, follows the
  // conversion with its estimates and stage.
  bool RunTask(const clients::Task& task, const std::shared_ptr<clients::VazurezaClient>& client,
               std::chrono::steady_clock::time_point fetched, const TaskAccount& account) override;
  // Logs err and reports it as the task's error (unless the tasks are abandoned).
  void TaskNotStarted(const clients::VazurezaClient& client, const clients::Task& task,
                      const errors::Error& err,
                      std::chrono::steady_clock::time_point fetched) override;

  // Downloads, decrypts, converts and re-encrypts one task's recording; the result's reservation
  // holds its local files until the caller lets it go. A failure leaves none of the task's files.
  // With account's cost, the estimate takes what ffprobe read before ffmpeg starts and the
  // upload's after ffmpeg ends. With account's memory claim in a budget that is on, the recording
  // is probed first, and the conversion waits for room for its estimate and runs within what it
  // holds (no wait once the tasks are abandoned: "conversion not started: the service is shutting
  // down").
  errors::Result<taskResult> Process(const clients::Task& task,
                                     const TaskAccount* account = nullptr);

  // Uploads filePath as join(s3BasePath, file name) with up to S3_SAVE_ATTEMPTS attempts (at
  // least one), then removes the task's local files; returns the object key. With encryption,
  // filePath is still being written by it: the upload follows, and a failed encryption fails the
  // step as "encrypt converted file: <cause>". The local files go on every way out.
  errors::Result<std::string> SaveConverted(const std::string& filePath,
                                            const std::string& s3BasePath,
                                            const Workspace::Reservation& reservation,
                                            const PendingEncryption* encryption = nullptr);

  // Removes the task's local files after the upload: the directory of the first two components of
  // s3BasePath whole when no other task works inside, else the task's own files; with fewer
  // components the task's own files. Failures are logged.
  void DeleteLocalFiles(const std::string& filePath, const std::string& s3BasePath,
                        const Workspace::Reservation& reservation);

  Workspace& workspace() { return workspace_; }

 private:
  // The service's carried-over step names (record_converter_impl.h) reach the steps they name.
  friend class recordConverterService;

  void ReportFailure(const clients::VazurezaClient& client, const clients::Task& task,
                     const errors::Error& err, std::chrono::steady_clock::time_point fetched);
  // Process's steps once the task's local files are reserved; the caller removes them when a
  // step fails.
  errors::Result<taskResult> ProcessReserved(
      const clients::Task& task, const std::string& downloaded,
      const std::shared_ptr<Workspace::Reservation>& reservation, const TaskAccount* account);
  // Downloads the task's object to downloaded; an encrypted recording (when supported) is
  // decrypted along by decryption, whose outcome the caller learns through its Wait.
  errors::Error DownloadRecord(const clients::Task& task, const std::string& downloaded,
                               Workspace::Reservation& reservation,
                               std::unique_ptr<PendingDecryption>& decryption);
  // The organisation's master key as a CBC encrypter.
  errors::Result<aes::Encrypter> MasterKeyEncrypter(const std::string& eventId);
  // Decrypts the task's key texts under keyEncrypter and with them the downloaded file at path
  // (which must end in ".enc"); returns the decrypted file's path. With download, the file is
  // decrypted as the download writes it.
  errors::Result<std::string> DecryptRecord(const aes::Encrypter& keyEncrypter,
                                            const clients::Task& task, const std::string& path,
                                            const FileProgress* download = nullptr);
  // Runs ffmpeg on input as Process describes; returns the converted file's path. taskId names
  // the task in the log line of a failure.
  errors::Result<std::string> ConvertRecordFile(const std::string& input,
                                                std::string_view targetExtension,
                                                std::string_view taskId = {},
                                                const TaskAccount* account = nullptr);
  // ConvertRecordFile's wait for room in the memory budget, after ffprobe has read input; returns
  // the conversion's memory bound in MiB.
  errors::Result<int64_t> HoldMemory(const std::string& input, const ffmpeg::Limits& limits,
                                     MemoryBudget::Claim& memory, const TaskAccount& account);
  // Starts encrypting result.filePath under a fresh key sealed with keyEncrypter; result then
  // names the encrypted copy, its sealed key and the pending encryption.
  errors::Error EncryptConverted(const aes::Encrypter& keyEncrypter,
                                 Workspace::Reservation& reservation, taskResult& result);
  // Unlinks a local file of the task whose last reader is done with it, so that its pages leave
  // the page cache (and its dirty ones are never written back); one that can't be removed stays
  // for the task's clean-up, with a warning.
  void RemoveConsumed(const std::string& path);
  // The upload attempts of SaveConverted; returns key.
  errors::Result<std::string> UploadConvertedFile(const std::string& filePath,
                                                  const std::string& key,
                                                  const PendingEncryption* encryption);

  const config::Config& config_;
  const Parts parts_;
  logger::SugaredLogger logger_;
  Workspace workspace_;
};

}  // namespace rc::services
