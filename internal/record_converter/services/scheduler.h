// The scheduler: the loop that fetches conversion tasks from the records service, the admission
// of each by the slots (MAX_TASKS_PROCESSING_COUNT), the cost budget (MAX_TASKS_PROCESSING_CORES,
// task_cost.h) and the memory budget (memory_budget.h), a thread of its own for every task it
// fetched (a task worker), and the wake-ups that bring a pass forward. It knows nothing of what a
// task does: a worker runs its task through a TaskCourse (the service's is the task pipeline,
// task_pipeline.h).
//
// A pass comes after each pause of SCANNING_FOR_NEW_TASKS_TIME_SEC and fetches one task per free
// slot. With a budget it instead keeps fetching while the estimates of the tasks in flight leave
// room and a slot is free, counting the slots freed during the pass. A fetch error or an empty
// answer ends the pass. The pause ends early, when SCANNING_WHEN_TASK_ENDS is on or a budget is
// set, at the end of a task that ran a second or more, and with a budget also at the end of a task
// that succeeded and at the end of a conversion (ConversionEnded).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/record_converter/grpc/clients/pool.h"
#include "internal/record_converter/grpc/clients/task.h"
#include "internal/record_converter/services/memory_budget.h"
#include "internal/record_converter/services/record_converter.h"
#include "internal/record_converter/services/task_account.h"
#include "internal/record_converter/services/task_board.h"
#include "internal/record_converter/services/task_cost.h"
#include "platform/libs/clock/clock.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/locks/mutex.h"
#include "platform/libs/locks/thread_annotations.h"
#include "platform/libs/logger/logger.h"

namespace rc::config {
struct Config;
}

namespace rc::services {

// What a task worker does with its task.
class TaskCourse {
 public:
  virtual ~TaskCourse() = default;

  // Carries task, fetched at fetched through client, to its end on the calling thread, keeping
  // account's estimates and stage up to date; returns whether job_success was decided. Never
  // throws. Called from many workers at once.
  virtual bool RunTask(const clients::Task& task,
                       const std::shared_ptr<clients::VazurezaClient>& client,
                       std::chrono::steady_clock::time_point fetched,
                       const TaskAccount& account) = 0;

  // No worker could be started for task; err says why (the task's failure).
  virtual void TaskNotStarted(const clients::VazurezaClient& client, const clients::Task& task,
                              const errors::Error& err,
                              std::chrono::steady_clock::time_point fetched) = 0;
};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // cfg must outlive the scheduler. Its pauses and a task's running time are read on clock (null:
  // the steady clock); resources set the memory budget and the encoder threads that the memory
  // estimates count.
  Scheduler(const config::Config& cfg, std::shared_ptr<clients::ClientsPool> pool,
            logger::SugaredLogger logger, std::shared_ptr<clock::Clock> clock = nullptr,
            Resources resources = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The loop: runs every task it fetches through course, on a worker of its own; returns only
  // when stop is requested, after every worker it started has ended. No fetch starts once stop is
  // requested. One loop at a time.
  void Run(const std::stop_token& stop, const std::shared_ptr<TaskCourse>& course);

  // One task worker's whole course, its task fetched at fetched: puts the task on the task board
  // (account's place, or one of its own), runs it through course, then releases account's shares
  // and after them the task's slot (inFlight drops by one), so that a pass that finds the slot
  // free finds the room too. Returns what course returned.
  bool RunWorker(TaskCourse& course, const clients::Task& task,
                 const std::shared_ptr<clients::VazurezaClient>& client,
                 const std::shared_ptr<std::atomic<int32_t>>& inFlight,
                 std::chrono::steady_clock::time_point fetched, TaskAccount account);

  // A conversion ended: with a budget, the room it left is taken at once (the pause ends).
  void ConversionEnded();

  // Task workers started and not yet ended.
  int32_t TasksInFlight() const { return in_flight_->load(); }
  std::vector<TaskProgress> TasksInProgress() const { return board_.Snapshot(); }
  CostLedger& ledger() { return ledger_; }
  const CostLedger& ledger() const { return ledger_; }
  MemoryBudget& memory_budget() { return memory_; }
  const MemoryBudget& memory_budget() const { return memory_; }

 private:
  // Whether a budget, not the slots alone, decides a pass.
  bool ByBudget() const { return ledger_.enabled() || memory_.enabled(); }
  // Admits a fetched task and starts its worker.
  void Spawn(const clients::Task& task, const std::shared_ptr<clients::VazurezaClient>& client,
             const std::shared_ptr<TaskCourse>& course, int64_t encoderThreads);
  void ReapWorkers(bool all);
  // Called by a task worker at its very end, ran (on clock_) after its task was fetched.
  void TaskEnded(std::chrono::steady_clock::duration ran, bool succeeded);
  // Ends the pause now.
  void WakeScheduler();

  const config::Config& config_;
  const std::shared_ptr<clients::ClientsPool> pool_;
  logger::SugaredLogger logger_;
  const std::shared_ptr<clock::Clock> clock_;
  const Resources resources_;
  CostLedger ledger_;
  MemoryBudget memory_;
  TaskBoard board_;
  // The in-flight counter, shared with the task workers.
  const std::shared_ptr<std::atomic<int32_t>> in_flight_ =
      std::make_shared<std::atomic<int32_t>>(0);

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;  // used by the loop's thread only

  locks::Mutex wake_mu_;
  std::condition_variable_any wake_;  // the pause waits on it
  bool task_ended_ GUARDED_BY(wake_mu_) = false;
};

}  // namespace rc::services
