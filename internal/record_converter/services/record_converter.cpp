// The scheduler loop and the task workers: each fetched task gets a thread of its own that
// processes it (processing.cpp), uploads the result (upload_cleanup.cpp), creates the record and
// reports the outcome.
#include "internal/record_converter/services/record_converter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <utility>

#include "config/config.h"
#include "internal/record_converter/metrics/metrics.h"
#include "internal/record_converter/recording/recording_kind.h"
#include "internal/record_converter/services/memory_estimate.h"
#include "internal/record_converter/services/paths.h"
#include "internal/record_converter/services/processing.h"
#include "internal/record_converter/services/record_converter_impl.h"
#include "platform/libs/locks/mutex.h"
#include "platform/libs/scope/cleanup.h"
#include "tools/pkg/grpc/grpcclient/not_reached.h"

namespace services {

std::shared_ptr<RecordConverterService> NewRecordConverterService(
    const config::Config& cfg, std::shared_ptr<clients::ClientsPool> pool,
    std::shared_ptr<repositories::S3Repository> repository, logger::SugaredLogger logger,
    std::shared_ptr<clocks::Clock> clock, Resources resources) {
  return std::make_shared<recordConverterService>(cfg, std::move(pool), std::move(repository),
                                                  std::move(logger), std::move(clock), resources);
}

recordConverterService::recordConverterService(
    const config::Config& cfg, std::shared_ptr<clients::ClientsPool> pool,
    std::shared_ptr<repositories::S3Repository> repository, logger::SugaredLogger logger,
    std::shared_ptr<clocks::Clock> clock, Resources resources)
    : config_(cfg),
      grpcClientsPool_(std::move(pool)),
      s3Repository_(std::move(repository)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : clocks::Real()),
      workspace_(cfg.RecordConverter.WorkingDir),
      ledger_(MilliCores{cfg.RecordConverter.MaxTasksProcessingCores} * 1000),
      resources_(resources),
      memory_(
          MemoryBudgetBytes(cfg.RecordConverter, resources_.memoryLimit, resources_.ownResident)) {}

recordConverterService::~recordConverterService() {
  // Only reached when no scheduler runs; a worker may hold the last reference, so never join here.
  for (Worker& w : workers_) {
    if (w.thread.joinable()) w.thread.detach();
  }
}

errors::Error recordConverterService::DeleteAllRecordsDir() {
  abandoned_.request_stop();
  return workspace_.CloseAndRemoveAll();
}

errors::Error recordConverterService::Start() {
  Run(stopFetching_.get_token());
  return {};
}

std::shared_ptr<RecordConverterService> recordConverterService::Use(const Wrapper& wrapper) {
  return wrapper(shared_from_this());
}

// ---- scheduler ----

void recordConverterService::Run(const std::stop_token& stop) {
  logger_.Info("Record converter service waiting for new tasks");
  const std::shared_ptr<std::atomic<int32_t>>& inFlight = inFlight_;
  const int32_t limit = config_.RecordConverter.MaxTasksProcessingCount;
  const auto pause =
      std::chrono::seconds(std::max(0, config_.RecordConverter.ScanningForNewTasksTimeSec));
  const bool byBudget = ledger_.enabled() || memory_.enabled();
  const bool earlyPasses = config_.RecordConverter.ScanningWhenTaskEnds || byBudget;
  const int64_t encoderThreads = EncoderThreads(resources_.cpus);

  while (!stop.stop_requested()) {
    {
      locks::MutexLock lock(wakeMu_);
      clock_->WaitFor(wake_, lock.native(), stop, pause,
                      [&]() REQUIRES(wakeMu_) { return earlyPasses && taskEnded_; });
      taskEnded_ = false;
    }
    if (stop.stop_requested()) break;
    reapWorkers(false);

    int32_t free = limit - inFlight->load();
    // By cost or memory, the budgets decide; the count stays the upper bound, and slots that tasks
    // freed during the pass count (only this loop raises the counter, so the bound holds).
    while (free > 0 && !stop.stop_requested() && ledger_.HasRoom() && memory_.HasRoom()) {
      std::shared_ptr<clients::VazurezaClient> client = grpcClientsPool_->GetVazurezaClient();
      auto fetched = client->RecordConvertTaskFetch(config_.Organization, config_.IsOnCloud);
      if (!fetched.ok()) {
        logger_.Error(errors::Wrap(fetched.error(), "Vazureza error"));
        break;
      }
      if (!fetched->has_value()) {
        logger_.Debug("no tasks found, waiting...");
        break;
      }
      clients::Task task = std::move(**fetched);
      const auto fetchedAt = std::chrono::steady_clock::now();
      const auto startedAt = clock_->Now();
      inFlight->fetch_add(1);
      auto done = std::make_shared<std::atomic<bool>>(false);
      TaskAccount account;
      account.cost = ledger_.Admit(EstimateByKey(task.S3SourcePath));
      account.memory = memory_.Admit(MemoryByKey(task.S3SourcePath, encoderThreads));
      account.progress = board_.Add(task.Id, task.S3SourcePath, fetchedAt);
      try {
        // A thread that fails to start destroys the callable, and the task's shares with it.
        std::thread t([self = shared_from_this(), task, client, inFlight, done, fetchedAt,
                       startedAt, account = std::move(account)]() mutable {
          const bool succeeded =
              self->runTaskWorker(task, client, inFlight, fetchedAt, std::move(account));
          done->store(true);
          self->taskEnded(self->clock_->Now() - startedAt, succeeded);
        });
        workers_.push_back(Worker{std::move(t), done});
      } catch (const std::system_error& e) {
        inFlight->fetch_sub(1);
        reportFailure(*client, task,
                      errors::Error::New(fmt::format("can't start task worker: {}", e.what())),
                      fetchedAt);
      }
      --free;
      if (byBudget) free = limit - inFlight->load();
    }
  }
  reapWorkers(true);
}

void recordConverterService::taskEnded(std::chrono::steady_clock::duration ran, bool succeeded) {
  // Tasks that fail within a second (tasks failing at once) wait for the regular pass: the records
  // service may hand a failed task out again, and early passes for those would poll it without
  // pause. Without a budget, so do short successes (recordings registered as they are).
  const bool byBudget = ledger_.enabled() || memory_.enabled();
  if (!config_.RecordConverter.ScanningWhenTaskEnds && !byBudget) return;
  if (ran < std::chrono::seconds(1) && !(byBudget && succeeded)) return;
  wakeScheduler();
}

void recordConverterService::wakeScheduler() {
  {
    locks::MutexLock lock(wakeMu_);
    taskEnded_ = true;
  }
  wake_.notify_all();
}

void recordConverterService::reapWorkers(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- task worker ----

void recordConverterService::reportFailure(const clients::VazurezaClient& client,
                                           const clients::Task& task, const errors::Error& err,
                                           std::chrono::steady_clock::time_point fetched) {
  logger_.Error(err);
  // Once the shutdown has removed the working directory and ended the conversions, a failing
  // task failed because of it: the task is abandoned, not reported, so that the records service
  // can hand it out again.
  if (workspace_.Closed()) return;
  rcmetrics::TaskOutcome(rcmetrics::Outcome::kError, task.S3SourcePath, fetched);
  if (auto e = report("RecordConvertTaskUpdateStatus",
                      [&] {
                        return client.RecordConvertTaskUpdateStatus(task.Id, err.text(),
                                                                    clients::TaskStatus::error);
                      });
      !e.ok()) {
    logger_.Error(e);
  }
}

errors::Error recordConverterService::report(std::string_view method,
                                             const std::function<errors::Error()>& call) {
  using namespace std::chrono_literals;
  const auto deadline =
      clock_->Now() + std::chrono::seconds(config_.RecordConverter.ReportRetryTimeoutSec);
  std::chrono::steady_clock::duration pause = 500ms;
  for (;;) {
    errors::Error err = call();
    if (!errors::Is(err, grpcclient::ErrNotReached)) return err;
    const auto now = clock_->Now();
    if (now >= deadline || abandoned_.stop_requested()) return err;
    const auto wait = std::min(pause, deadline - now);
    logger_.Warnf("{} did not reach the records service, repeating it in {} ms: {}", method,
                  std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), err);
    if (!clock_->SleepFor(abandoned_.get_token(), wait)) return err;
    rcmetrics::GrpcCallRetry(method);
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, 8s);
  }
}

bool recordConverterService::runTaskWorker(const clients::Task& task,
                                           const std::shared_ptr<clients::VazurezaClient>& client,
                                           std::shared_ptr<std::atomic<int32_t>> inFlight,
                                           std::chrono::steady_clock::time_point fetched,
                                           TaskAccount account) {
  if (!account.progress) account.progress = board_.Add(task.Id, task.S3SourcePath, fetched);
  // The task's shares go before its slot, so that a pass that finds the slot free finds the room.
  scope::Cleanup release([&] {
    account = TaskAccount();
    inFlight->fetch_sub(1);
  });
  try {
    std::string filePath;
    std::string keyText;
    std::string ivText;
    std::shared_ptr<Workspace::Reservation> reservation;  // held until the record is created
    if (isNeedConvert(task)) {
      logger_.Infof("need convert task {}", task.S3SourcePath);
      auto result = processTask(task, &account);
      if (!result.ok()) {
        reportFailure(*client, task, result.error(), fetched);
        return false;
      }
      reservation = result->reservation;
      account.Enter(TaskStage::kUpload);
      auto key = saveConvertedFileToS3(result->filePath, result->s3BasePath, *reservation,
                                       result->encryption.get());
      if (!key.ok()) {
        reportFailure(*client, task, key.error(), fetched);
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
    if (auto err = report("RecordCreate",
                          [&] {
                            return client->RecordCreate(filePath, task.EventId, task.Id,
                                                        task.RecordStartAt, task.RecordEndAt,
                                                        keyText, ivText);
                          });
        !err.ok()) {
      reportFailure(*client, task, err, fetched);
      return false;
    }
    rcmetrics::TaskOutcome(rcmetrics::Outcome::kJobSuccess, task.S3SourcePath, fetched);
    if (auto err = report("RecordConvertTaskUpdateStatus",
                          [&] {
                            return client->RecordConvertTaskUpdateStatus(
                                task.Id, "", clients::TaskStatus::job_success);
                          });
        !err.ok()) {
      logger_.Error(err);
    }
    return true;
  } catch (const std::exception& e) {
    reportFailure(*client, task, errors::Error::New(fmt::format("internal error: {}", e.what())),
                  fetched);
  } catch (...) {
    reportFailure(*client, task, errors::Error::New("internal error"), fetched);
  }
  return false;
}

}  // namespace services
