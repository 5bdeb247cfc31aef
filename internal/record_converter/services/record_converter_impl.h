// The conversion service's implementation (record_converter.h states what it does): the
// scheduler loop and the task workers (record_converter.cpp), a task's processing
// (processing.cpp), its record keys (record_keys.cpp), and the upload and clean-up of its
// result (upload_cleanup.cpp). Callers other than these sources and their tests use
// RecordConverterService.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/record_converter/grpc/clients/pool.h"
#include "internal/record_converter/repositories/s3.h"
#include "internal/record_converter/services/file_progress.h"
#include "internal/record_converter/services/memory_budget.h"
#include "internal/record_converter/services/pending_decryption.h"
#include "internal/record_converter/services/pending_encryption.h"
#include "internal/record_converter/services/record_converter.h"
#include "internal/record_converter/services/task_board.h"
#include "internal/record_converter/services/task_cost.h"
#include "internal/record_converter/services/workspace.h"
#include "platform/libs/clock/clock.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/locks/mutex.h"
#include "platform/libs/locks/thread_annotations.h"
#include "platform/libs/logger/logger.h"
#include "tools/pkg/crypto/aes/encrypter.h"
#include "tools/pkg/crypto/keychain.h"

namespace services {

// What a task in flight holds of the service's budgets, and its place on the task board; each
// part may be absent (a budget that is off holds nothing).
struct TaskAccount {
  std::unique_ptr<CostLedger::Entry> cost;
  std::unique_ptr<MemoryBudget::Claim> memory;
  std::unique_ptr<TaskBoard::Entry> progress;

  void Enter(TaskStage stage) const {
    if (progress) progress->Enter(stage);
  }
};

// The outcome of processing one task: what to upload and under which key.
struct taskResult {
  std::string s3BasePath;          // the key's directory part, with its trailing "/"
  std::string filePath;            // local file to upload
  crypto::Keychain encryptionKey;  // key of that file under the master key; empty when plain
  std::shared_ptr<Workspace::Reservation> reservation;  // the task's claim on its local files
  std::shared_ptr<PendingEncryption> encryption;        // still writing filePath; null when plain
};

// The implementation. Its steps are public so that they can be tested one by one; only the
// RecordConverterService operations (record_converter.h) are meant for other callers.
class recordConverterService : public RecordConverterService,
                               public std::enable_shared_from_this<recordConverterService> {
 public:
  recordConverterService(const config::Config& cfg, std::shared_ptr<clients::ClientsPool> pool,
                         std::shared_ptr<repositories::S3Repository> repository,
                         logger::SugaredLogger logger,
                         std::shared_ptr<clocks::Clock> clock = nullptr, Resources resources = {});
  ~recordConverterService() override;

  errors::Error DeleteAllRecordsDir() override;
  errors::Error Start() override;
  std::shared_ptr<RecordConverterService> Use(const Wrapper& wrapper) override;
  int32_t TasksInFlight() const override { return inFlight_->load(); }
  MilliCores CostInFlight() const override { return ledger_.InFlight(); }
  MilliCores CostBudget() const override { return ledger_.budget(); }
  Bytes MemoryInFlight() const override { return memory_.Held(); }
  Bytes MemoryWanted() const override { return memory_.Wanted(); }
  Bytes MemoryBudgetTotal() const override { return memory_.budget(); }
  std::vector<TaskProgress> TasksInProgress() const override { return board_.Snapshot(); }
  void StopFetching() override { stopFetching_.request_stop(); }

  // The scheduler loop; returns only when stop is requested (Start: by StopFetching), after
  // every task worker it started has ended. No fetch starts once stop is requested.
  void Run(const std::stop_token& stop);

  // One task worker's whole course, its task fetched at `fetched`; decrements inFlight on every
  // way out. Returns whether job_success was decided. account holds the task's shares of the
  // budgets, kept up to date and released with the task before the counter drops; the task is on
  // the task board from then on (account's place, or one of its own) until it ends.
  bool runTaskWorker(
      const clients::Task& task, const std::shared_ptr<clients::VazurezaClient>& client,
      std::shared_ptr<std::atomic<int32_t>> inFlight,
      std::chrono::steady_clock::time_point fetched = std::chrono::steady_clock::now(),
      TaskAccount account = {});

  // Downloads, decrypts, converts and re-encrypts one task's recording; with account, its
  // estimates and stage follow the conversion.
  errors::Result<taskResult> processTask(const clients::Task& task,
                                         const TaskAccount* account = nullptr);

  // Runs ffmpeg on input; returns the converted file's path. taskId names the task in the log
  // line of a failure. With account's cost, the estimate takes what ffprobe read before ffmpeg
  // starts and the upload's after ffmpeg ends, which wakes the scheduler. With account's memory
  // claim and a memory budget, the recording is probed first, and the conversion waits for room
  // for its estimate and runs within what it holds (no wait once the shutdown abandons the
  // tasks: "conversion not started: the service is shutting down").
  errors::Result<std::string> convertRecordFile(const std::string& input,
                                                std::string_view targetExtension,
                                                std::string_view taskId = {},
                                                const TaskAccount* account = nullptr);

  MemoryBudget& memoryBudget() { return memory_; }
  // libx264's threads for the conversions: the CPUs of the control group's quota; 0 (ffmpeg's own
  // choice) without one.
  int64_t ffmpegThreads() const { return resources_.cpus; }

  CostLedger& ledger() { return ledger_; }

  // The organisation's master key as a CBC encrypter.
  errors::Result<aes::Encrypter> getRecordKeyEncrypter(const std::string& eventId);

  // Decrypts the task's key texts under keyEncrypter and with them the downloaded file at path
  // (which must end in ".enc"); returns the decrypted file's path. With download, the file is
  // decrypted as the download writes it.
  errors::Result<std::string> decryptRecord(const aes::Encrypter& keyEncrypter,
                                            const clients::Task& task, const std::string& path,
                                            const FileProgress* download = nullptr);

  // Uploads filePath as join(s3BasePath, file name) with up to S3_SAVE_ATTEMPTS attempts (at
  // least one), then removes the task's local files; returns the object key. With encryption,
  // filePath is still being written by it: the upload follows, and a failed encryption fails the
  // step as "encrypt converted file: <cause>". The local files go on every way out.
  errors::Result<std::string> saveConvertedFileToS3(const std::string& filePath,
                                                    const std::string& s3BasePath,
                                                    const Workspace::Reservation& reservation,
                                                    const PendingEncryption* encryption = nullptr);

  // Removes the task's local files after the upload: the directory of the first two components of
  // s3BasePath whole when no other task works inside, else the task's own files; with fewer
  // components the task's own files. Failures are logged.
  void deleteLocalFiles(const std::string& filePath, const std::string& s3BasePath,
                        const Workspace::Reservation& reservation);

  Workspace& workspace() { return workspace_; }

 private:
  // processTask's steps once the task's local files are reserved; the caller removes them when
  // a step fails.
  errors::Result<taskResult> processReserved(
      const clients::Task& task, const std::string& downloaded,
      const std::shared_ptr<Workspace::Reservation>& reservation, const TaskAccount* account);
  // Downloads the task's object to downloaded; an encrypted recording (when supported) is
  // decrypted along by decryption, whose outcome the caller learns through its Wait.
  errors::Error downloadRecord(const clients::Task& task, const std::string& downloaded,
                               Workspace::Reservation& reservation,
                               std::unique_ptr<PendingDecryption>& decryption);
  // Starts encrypting result.filePath under a fresh key sealed with keyEncrypter; result then
  // names the encrypted copy, its sealed key and the pending encryption.
  errors::Error encryptConverted(const aes::Encrypter& keyEncrypter,
                                 Workspace::Reservation& reservation, taskResult& result);
  // Unlinks a local file of the task whose last reader is done with it, so that its pages leave
  // the page cache (and its dirty ones are never written back); one that can't be removed stays
  // for the task's clean-up, with a warning.
  void removeConsumed(const std::string& path);
  // The upload attempts of saveConvertedFileToS3; returns key.
  errors::Result<std::string> uploadConvertedFile(const std::string& filePath,
                                                  const std::string& key,
                                                  const PendingEncryption* encryption);
  // convertRecordFile's wait for room in the memory budget, after ffprobe has read input; returns
  // the conversion's memory bound in MiB.
  errors::Result<int64_t> holdMemory(const std::string& input, const ffmpeg::Limits& limits,
                                     MemoryBudget::Claim& memory, const TaskAccount& account);
  void reportFailure(const clients::VazurezaClient& client, const clients::Task& task,
                     const errors::Error& err, std::chrono::steady_clock::time_point fetched);
  // Makes one of a task's reports to the records service (method names it in logs and metrics):
  // a call that could not reach the service (grpcclient::ErrNotReached) is repeated with growing
  // pauses for up to REPORT_RETRY_TIMEOUT_SEC, and no longer once the shutdown abandons the tasks;
  // returns the last call's error. Any other failure is returned at once: a call that reached the
  // service may have been applied.
  errors::Error report(std::string_view method, const std::function<errors::Error()>& call);
  void reapWorkers(bool all);
  // Called by a task worker at its very end, ran (on clock_) after its task was fetched: wakes the
  // scheduler's pause when SCANNING_WHEN_TASK_ENDS is on or a cost budget is set and the task ran
  // at least a second, and with a budget also when the task succeeded.
  void taskEnded(std::chrono::steady_clock::duration ran, bool succeeded);
  // Ends the scheduler's pause now.
  void wakeScheduler();

  const config::Config& config_;
  std::shared_ptr<clients::ClientsPool> grpcClientsPool_;
  std::shared_ptr<repositories::S3Repository> s3Repository_;
  logger::SugaredLogger logger_;
  const std::shared_ptr<clocks::Clock> clock_;
  Workspace workspace_;
  CostLedger ledger_;
  const Resources resources_;
  MemoryBudget memory_;
  TaskBoard board_;
  // The scheduler's in-flight counter, shared with its task workers.
  const std::shared_ptr<std::atomic<int32_t>> inFlight_ = std::make_shared<std::atomic<int32_t>>(0);
  std::stop_source stopFetching_;
  std::stop_source abandoned_;  // requested when the shutdown removes the working directory

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;  // used by the scheduler thread only

  locks::Mutex wakeMu_;
  std::condition_variable_any wake_;  // the scheduler's pause waits on it
  bool taskEnded_ GUARDED_BY(wakeMu_) = false;
};

}  // namespace services
