// The service: the scheduler and the task pipeline put together, and its steps handed over to
// them.
#include "internal/record_converter/services/record_converter.h"

#include <utility>

#include "config/config.h"
#include "internal/record_converter/services/converter.h"
#include "internal/record_converter/services/record_converter_impl.h"
#include "internal/record_converter/services/records_reporter.h"

namespace rc::services {
namespace {

// The pipeline with ffmpeg and the records reporter, telling scheduler of its conversions' ends.
std::shared_ptr<TaskPipeline> NewPipeline(const config::Config& cfg,
                                          std::shared_ptr<clients::ClientsPool> pool,
                                          std::shared_ptr<repositories::S3Repository> repository,
                                          logger::SugaredLogger logger,
                                          std::shared_ptr<clock::Clock> clock, Resources resources,
                                          const std::stop_source& abandoned,
                                          const std::shared_ptr<Scheduler>& scheduler) {
  TaskPipeline::Parts parts;
  parts.storage = std::move(repository);
  parts.pool = std::move(pool);
  // The logger is copied here and for the reporter, as the pipeline takes it last.
  parts.converter = NewFfmpegConverter(logger);
  parts.reporter = std::make_shared<RecordsReporter>(
      std::chrono::seconds(cfg.RecordConverter.ReportRetryTimeoutSec), logger,
      abandoned.get_token(), std::move(clock));
  // Shares its state with the service's stop source, so a stop requested later reaches a
  // conversion that is waiting for memory.
  parts.abandoned = abandoned.get_token();
  parts.cpus = resources.cpus;
  // Weak: a worker holds the scheduler while its task runs, and the pipeline owns nothing of it.
  parts.conversion_ended = [weak = std::weak_ptr<Scheduler>(scheduler)] {
    // Called after a successful conversion, once its memory and most of its cost are given back,
    // so a new pass finds the room. With the scheduler gone the call does nothing.
    if (auto s = weak.lock()) s->ConversionEnded();
  };
  return std::make_shared<TaskPipeline>(cfg, std::move(parts), std::move(logger));
}

}  // namespace

std::shared_ptr<RecordConverterService> NewRecordConverterService(
    const config::Config& cfg, std::shared_ptr<clients::ClientsPool> pool,
    std::shared_ptr<repositories::S3Repository> repository, logger::SugaredLogger logger,
    std::shared_ptr<clock::Clock> clock, Resources resources) {
  // Shared ownership from the start is what lets Use call shared_from_this.
  return std::make_shared<recordConverterService>(cfg, std::move(pool), std::move(repository),
                                                  std::move(logger), std::move(clock), resources);
}

// Members are initialized in the order of their declaration: both stop sources, the scheduler,
// then the pipeline. The scheduler therefore gets copies of pool, logger and clock, and only the
// pipeline's initializer may move them. Swapping the two members in the header would hand the
// scheduler moved-from arguments and the pipeline an empty scheduler pointer.
recordConverterService::recordConverterService(
    const config::Config& cfg, std::shared_ptr<clients::ClientsPool> pool,
    std::shared_ptr<repositories::S3Repository> repository, logger::SugaredLogger logger,
    std::shared_ptr<clock::Clock> clock, Resources resources)
    : scheduler_(std::make_shared<Scheduler>(cfg, pool, logger, clock, resources)),
      pipeline_(NewPipeline(cfg, std::move(pool), std::move(repository), std::move(logger),
                            std::move(clock), resources, abandoned_, scheduler_)) {}

errors::Error recordConverterService::DeleteAllRecordsDir() {
  // Stop first, then remove: a task waiting for memory gives up with an error instead of starting
  // ffmpeg on files that are about to go. The request can't be taken back, so the service converts
  // nothing under a memory budget afterwards.
  abandoned_.request_stop();
  return pipeline_->workspace().CloseAndRemoveAll();
}

errors::Error recordConverterService::Start() {
  // Blocks the caller until StopFetching requests the stop. That is a different source from
  // abandoned_, so ending the fetching lets the running tasks finish normally, while
  // DeleteAllRecordsDir cuts their waits short.
  scheduler_->Run(stop_fetching_.get_token(), pipeline_);
  return {};
}

std::shared_ptr<RecordConverterService> recordConverterService::Use(const Wrapper& wrapper) {
  // Needs an owning shared_ptr: on an object made any other way, or inside the constructor,
  // shared_from_this throws std::bad_weak_ptr. The wrapper's result shares ownership if it keeps
  // the pointer it is given.
  return wrapper(shared_from_this());
}

bool recordConverterService::RunTaskWorker(const clients::Task& task,
                                           const std::shared_ptr<clients::VazurezaClient>& client,
                                           const std::shared_ptr<std::atomic<int32_t>>& inFlight,
                                           std::chrono::steady_clock::time_point fetched,
                                           TaskAccount account) {
  // The worker uses the pipeline by reference, so the service has to live until this returns. The
  // account is moved on and is not to be used here afterwards.
  return scheduler_->RunWorker(*pipeline_, task, client, inFlight, fetched, std::move(account));
}

errors::Result<taskResult> recordConverterService::processTask(const clients::Task& task,
                                                               const TaskAccount* account) {
  return pipeline_->Process(task, account);
}

errors::Result<std::string> recordConverterService::convertRecordFile(
    const std::string& input, std::string_view targetExtension, std::string_view taskId,
    const TaskAccount* account) {
  // With a null account the conversion neither waits for memory nor updates a cost, and ffmpeg
  // runs under the configured limits alone. With a budgeted account holding 512 MiB and a
  // configured limit of 300, ffmpeg gets 300; with no configured limit it gets 512.
  return pipeline_->ConvertRecordFile(input, targetExtension, taskId, account);
}

errors::Result<aes::Encrypter> recordConverterService::getRecordKeyEncrypter(
    const std::string& eventId) {
  return pipeline_->MasterKeyEncrypter(eventId);
}

errors::Result<std::string> recordConverterService::decryptRecord(
    const aes::Encrypter& keyEncrypter, const clients::Task& task, const std::string& path,
    const FileProgress* download) {
  return pipeline_->DecryptRecord(keyEncrypter, task, path, download);
}

errors::Result<std::string> recordConverterService::saveConvertedFileToS3(
    const std::string& filePath, const std::string& s3BasePath,
    const Workspace::Reservation& reservation, const PendingEncryption* encryption) {
  // The encryption is borrowed, not owned: the caller keeps it alive for the whole call, since its
  // destructor waits for the thread and then drops the key and progress.
  return pipeline_->SaveConverted(filePath, s3BasePath, reservation, encryption);
}

errors::Result<std::string> recordConverterService::uploadConvertedFile(
    const std::string& filePath, const std::string& key, const PendingEncryption* encryption) {
  return pipeline_->UploadConvertedFile(filePath, key, encryption);
}

void recordConverterService::deleteLocalFiles(const std::string& filePath,
                                              const std::string& s3BasePath,
                                              const Workspace::Reservation& reservation) {
  pipeline_->DeleteLocalFiles(filePath, s3BasePath, reservation);
}

}  // namespace rc::services
