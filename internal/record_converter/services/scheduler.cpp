// The scheduler loop, the admission of fetched tasks and their workers.
#include "internal/record_converter/services/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "config/config.h"
#include "internal/record_converter/services/memory_estimate.h"
#include "platform/libs/scope/cleanup.h"

namespace rc::services {

Scheduler::Scheduler(const config::Config& cfg, std::shared_ptr<clients::ClientsPool> pool,
                     logger::SugaredLogger logger, std::shared_ptr<clock::Clock> clock,
                     Resources resources)
    : config_(cfg),
      pool_(std::move(pool)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : clock::Real()),
      resources_(resources),
      ledger_(MilliCores{cfg.RecordConverter.MaxTasksProcessingCores} * 1000),
      memory_(MemoryBudgetBytes(cfg.RecordConverter, resources_.memory_limit,
                                resources_.own_resident)) {}

Scheduler::~Scheduler() {
  // Only reached when no loop runs; a worker may hold the last reference, so never join here.
  for (Worker& w : workers_) {
    if (w.thread.joinable()) w.thread.detach();
  }
}

void Scheduler::Run(const std::stop_token& stop, const std::shared_ptr<TaskCourse>& course) {
  logger_.Info("Record converter service waiting for new tasks");
  const int32_t limit = config_.RecordConverter.MaxTasksProcessingCount;
  const auto pause =
      std::chrono::seconds(std::max(0, config_.RecordConverter.ScanningForNewTasksTimeSec));
  const bool by_budget = ByBudget();
  const bool early_passes = config_.RecordConverter.ScanningWhenTaskEnds || by_budget;
  const int64_t encoder_threads = EncoderThreads(resources_.cpus);

  while (!stop.stop_requested()) {
    {
      locks::MutexLock lock(wake_mu_);
      clock_->WaitFor(wake_, lock.native(), stop, pause,
                      [&]() REQUIRES(wake_mu_) { return early_passes && task_ended_; });
      task_ended_ = false;
    }
    if (stop.stop_requested()) break;
    ReapWorkers(false);

    int32_t free = limit - in_flight_->load();
    // By cost or memory, the budgets decide; the count stays the upper bound, and slots that tasks
    // freed during the pass count (only this loop raises the counter, so the bound holds).
    while (free > 0 && !stop.stop_requested() && ledger_.HasRoom() && memory_.HasRoom()) {
      std::shared_ptr<clients::VazurezaClient> client = pool_->GetVazurezaClient();
      auto fetched = client->RecordConvertTaskFetch(config_.Organization, config_.IsOnCloud);
      if (!fetched.ok()) {
        logger_.Error(errors::Wrap(fetched.error(), "Vazureza error"));
        break;
      }
      if (!fetched->has_value()) {
        logger_.Debug("no tasks found, waiting...");
        break;
      }
      Spawn(**fetched, client, course, encoder_threads);
      --free;
      if (by_budget) free = limit - in_flight_->load();
    }
  }
  ReapWorkers(true);
}

void Scheduler::Spawn(const clients::Task& task,
                      const std::shared_ptr<clients::VazurezaClient>& client,
                      const std::shared_ptr<TaskCourse>& course, int64_t encoderThreads) {
  const auto fetched_at = std::chrono::steady_clock::now();
  const auto started_at = clock_->Now();
  in_flight_->fetch_add(1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  TaskAccount account;
  account.cost = ledger_.Admit(EstimateByKey(task.S3SourcePath));
  account.memory = memory_.Admit(MemoryByKey(task.S3SourcePath, encoderThreads));
  account.progress = board_.Add(task.Id, task.S3SourcePath, fetched_at);
  try {
    // A thread that fails to start destroys the callable, and the task's shares with it. The
    // worker holds the scheduler and the course: either may lose its last other owner meanwhile.
    std::thread t([self = shared_from_this(), course, task, client, done, fetched_at, started_at,
                   account = std::move(account)]() mutable {
      const bool succeeded =
          self->RunWorker(*course, task, client, self->in_flight_, fetched_at, std::move(account));
      done->store(true);
      self->TaskEnded(self->clock_->Now() - started_at, succeeded);
    });
    workers_.push_back(Worker{std::move(t), done});
  } catch (const std::system_error& e) {
    in_flight_->fetch_sub(1);
    course->TaskNotStarted(*client, task,
                           errors::Error::New(fmt::format("can't start task worker: {}", e.what())),
                           fetched_at);
  }
}

bool Scheduler::RunWorker(TaskCourse& course, const clients::Task& task,
                          const std::shared_ptr<clients::VazurezaClient>& client,
                          const std::shared_ptr<std::atomic<int32_t>>& inFlight,
                          std::chrono::steady_clock::time_point fetched, TaskAccount account) {
  if (!account.progress) account.progress = board_.Add(task.Id, task.S3SourcePath, fetched);
  // The task's shares go before its slot, so that a pass that finds the slot free finds the room.
  scope::Cleanup release([&] {
    account = TaskAccount();
    inFlight->fetch_sub(1);
  });
  return course.RunTask(task, client, fetched, account);
}

void Scheduler::ConversionEnded() {
  if (ByBudget()) WakeScheduler();
}

void Scheduler::TaskEnded(std::chrono::steady_clock::duration ran, bool succeeded) {
  // Tasks that fail within a second (tasks failing at once) wait for the regular pass: the records
  // service may hand a failed task out again, and early passes for those would poll it without
  // pause. Without a budget, so do short successes (recordings registered as they are).
  const bool by_budget = ByBudget();
  if (!config_.RecordConverter.ScanningWhenTaskEnds && !by_budget) return;
  if (ran < std::chrono::seconds(1) && !(by_budget && succeeded)) return;
  WakeScheduler();
}

void Scheduler::WakeScheduler() {
  {
    locks::MutexLock lock(wake_mu_);
    task_ended_ = true;
  }
  wake_.notify_all();
}

void Scheduler::ReapWorkers(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace rc::services
