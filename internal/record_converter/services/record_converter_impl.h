// The conversion service's implementation (record_converter.h states what it does): it composes
// the scheduler (scheduler.h), which fetches and admits the tasks and runs each on a worker of its
// own, and the task pipeline (task_pipeline.h), the course every task takes, with the records
// reporter (records_reporter.h) and ffmpeg (converter.h). Callers other than the service's own
// sources and their tests use RecordConverterService.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/record_converter/grpc/clients/pool.h"
#include "internal/record_converter/repositories/s3.h"
#include "internal/record_converter/services/file_progress.h"
#include "internal/record_converter/services/memory_budget.h"
#include "internal/record_converter/services/pending_encryption.h"
#include "internal/record_converter/services/record_converter.h"
#include "internal/record_converter/services/scheduler.h"
#include "internal/record_converter/services/task_account.h"
#include "internal/record_converter/services/task_pipeline.h"
#include "internal/record_converter/services/workspace.h"
#include "platform/libs/clock/clock.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"
#include "tools/pkg/crypto/aes/encrypter.h"

namespace rc::services {

// The service. Its steps keep the Go service's names and hand over to the part that does them.
class recordConverterService : public RecordConverterService,
                               public std::enable_shared_from_this<recordConverterService> {
 public:
  recordConverterService(const config::Config& cfg, std::shared_ptr<clients::ClientsPool> pool,
                         std::shared_ptr<repositories::S3Repository> repository,
                         logger::SugaredLogger logger,
                         std::shared_ptr<clock::Clock> clock = nullptr, Resources resources = {});

  // Abandons the tasks (their reports are no longer repeated, no conversion waits for memory any
  // more), then removes the working directory.
  errors::Error DeleteAllRecordsDir() override;
  // The scheduler's loop with the task pipeline as every task's course, until StopFetching.
  errors::Error Start() override;
  std::shared_ptr<RecordConverterService> Use(const Wrapper& wrapper) override;
  int32_t TasksInFlight() const override { return scheduler_->TasksInFlight(); }
  MilliCores CostInFlight() const override { return scheduler_->ledger().InFlight(); }
  MilliCores CostBudget() const override { return scheduler_->ledger().budget(); }
  Bytes MemoryInFlight() const override { return scheduler_->memory_budget().Held(); }
  Bytes MemoryWanted() const override { return scheduler_->memory_budget().Wanted(); }
  Bytes MemoryBudgetTotal() const override { return scheduler_->memory_budget().budget(); }
  std::vector<TaskProgress> TasksInProgress() const override {
    return scheduler_->TasksInProgress();
  }
  void StopFetching() override { stop_fetching_.request_stop(); }

  // One task worker's whole course through the pipeline (Scheduler::RunWorker).
  bool RunTaskWorker(
      const clients::Task& task, const std::shared_ptr<clients::VazurezaClient>& client,
      const std::shared_ptr<std::atomic<int32_t>>& inFlight,
      std::chrono::steady_clock::time_point fetched = std::chrono::steady_clock::now(),
      TaskAccount account = {});

  // The pipeline's steps (task_pipeline.h): TaskPipeline::Process, its conversion, its record
  // keys, SaveConverted with its upload attempts, DeleteLocalFiles.
  errors::Result<taskResult> processTask(const clients::Task& task,
                                         const TaskAccount* account = nullptr);
  errors::Result<std::string> convertRecordFile(const std::string& input,
                                                std::string_view targetExtension,
                                                std::string_view taskId = {},
                                                const TaskAccount* account = nullptr);
  errors::Result<aes::Encrypter> getRecordKeyEncrypter(const std::string& eventId);
  errors::Result<std::string> decryptRecord(const aes::Encrypter& keyEncrypter,
                                            const clients::Task& task, const std::string& path,
                                            const FileProgress* download = nullptr);
  errors::Result<std::string> saveConvertedFileToS3(const std::string& filePath,
                                                    const std::string& s3BasePath,
                                                    const Workspace::Reservation& reservation,
                                                    const PendingEncryption* encryption = nullptr);
  errors::Result<std::string> uploadConvertedFile(const std::string& filePath,
                                                  const std::string& key,
                                                  const PendingEncryption* encryption = nullptr);
  void deleteLocalFiles(const std::string& filePath, const std::string& s3BasePath,
                        const Workspace::Reservation& reservation);

  MemoryBudget& memory_budget() { return scheduler_->memory_budget(); }
  Workspace& workspace() { return pipeline_->workspace(); }

 private:
  std::stop_source stop_fetching_;
  std::stop_source abandoned_;  // requested when the shutdown removes the working directory
  const std::shared_ptr<Scheduler> scheduler_;
  const std::shared_ptr<TaskPipeline> pipeline_;
};

}  // namespace rc::services
