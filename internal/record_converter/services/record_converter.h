// The conversion service: polls the records service for conversion tasks and carries each one
// from its source object to a registered record.
//
// Start runs the scheduler loop: after each pause of SCANNING_FOR_NEW_TASKS_TIME_SEC seconds it
// fetches one task per free slot (MAX_TASKS_PROCESSING_COUNT minus the task workers running) and
// starts a task worker for each. With a cost budget (MAX_TASKS_PROCESSING_CORES, task_cost.h) a
// pass instead keeps fetching while the estimated cost of the tasks in flight leaves room and a
// slot is free, counting slots freed during the pass; a task's estimate follows it from its kind
// (at fetch) to what ffprobe read (before ffmpeg starts) to its upload (after ffmpeg), and the end
// of a conversion, like the end of a task that ran a second or succeeded, starts the next pass
// without waiting out the pause. With a memory budget (memory_budget.h; from the control group's
// limit or MEMORY_BUDGET_MB) the pass also stops while the memory estimates of the tasks in
// flight fill it, and a downloaded task waits for room before its ffmpeg starts, which then runs
// within the room it holds. In a CPU-limited control group libx264 runs as many threads as the
// quota amounts to CPUs. A worker decides with isNeedConvert (processing.h) whether the recording
// needs converting; if so it downloads it into WORKING_DIR (under the object key's own path),
// decrypts it when it is encrypted, converts it with ffmpeg, encrypts the result under a fresh key,
// uploads it next to the source object and removes the local files. It then creates the record and
// reports job_success, or reports error with the failure's text.
//
// Encrypted recordings are decrypted while they are being downloaded, and the encrypted converted
// file is uploaded while it is being written: the steps overlap, the files and results are those
// of the steps one after the other.
//
// Local files: tasks whose keys share directories share local directories, and the clean-up
// removes the directory of the key's first two components. A Workspace keeps tasks in flight from
// touching each other's files (see workspace.h): tasks that would write the same local files run
// one after the other, and a directory is removed whole only when no other task in flight works
// inside it. Keys that could lead outside WORKING_DIR are refused before anything is written, and
// every local file is reached through the workspace's jail (no symbolic link followed, private
// modes). Every way out of a task removes its own local files: after the upload (the directory of
// the key's first two components, or just the task's files for keys with one directory level) and
// when processing fails; at shutdown the whole working directory goes.
//
// This header declares the service's operations and how to make it; the implementation is
// recordConverterService (record_converter_impl.h), which puts together the scheduler
// (scheduler.h) and the task pipeline (task_pipeline.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/record_converter/grpc/clients/pool.h"
#include "internal/record_converter/repositories/s3.h"
#include "internal/record_converter/services/memory_budget.h"
#include "internal/record_converter/services/task_board.h"
#include "internal/record_converter/services/task_cost.h"
#include "platform/libs/clock/clock.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"

namespace rc::config {
struct Config;
}

namespace rc::services {

class RecordConverterService {
 public:
  virtual ~RecordConverterService() = default;

  // Removes WORKING_DIR with everything in it (no error when it does not exist). From then on
  // tasks still running can no longer create local directories, so it stays removed, and their
  // reports that could not reach the records service are no longer repeated.
  virtual errors::Error DeleteAllRecordsDir() = 0;

  // Runs the scheduler loop on the calling thread. Never returns.
  virtual errors::Error Start() = 0;

  // Task workers started and not yet ended.
  virtual int32_t TasksInFlight() const = 0;

  // The estimated cost of the tasks in flight and the budget, in thousandths of a core; both 0
  // without a budget (MAX_TASKS_PROCESSING_CORES unset).
  virtual MilliCores CostInFlight() const = 0;
  virtual MilliCores CostBudget() const = 0;

  // What the conversions running hold of the memory budget, what the tasks in flight want of it
  // by their estimates (running or waiting), and the budget, in bytes; all 0 without a budget.
  virtual Bytes MemoryInFlight() const = 0;
  virtual Bytes MemoryWanted() const = 0;
  virtual Bytes MemoryBudgetTotal() const = 0;

  // The tasks in flight, each with how far it got.
  virtual std::vector<TaskProgress> TasksInProgress() const = 0;

  // Makes the scheduler loop fetch no more tasks; it then waits for the task workers it started
  // and Start returns. Returns at once; Start never returns without it.
  virtual void StopFetching() = 0;

  // Calls wrapper with this service and returns what it returns (for decorating the service).
  using Wrapper = std::function<std::shared_ptr<RecordConverterService>(
      std::shared_ptr<RecordConverterService>)>;
  virtual std::shared_ptr<RecordConverterService> Use(const Wrapper& wrapper) = 0;
};

// What the service may use, as its control group limits it; the defaults: no limits.
struct Resources {
  std::optional<Bytes> memory_limit;  // the group's memory limit
  int64_t cpus = 0;                   // the CPUs its quota amounts to, rounded up; 0: no quota
  Bytes own_resident = 0;             // the service's own resident memory when it was read
};

// cfg must outlive the service. Nothing starts before Start is called. The scheduler's pauses
// and a task's running time are read on clock (null: the steady clock). resources set the memory
// budget (with MEMORY_BUDGET_MB and MEMORY_HEADROOM_MB) and ffmpeg's threads.
std::shared_ptr<RecordConverterService> NewRecordConverterService(
    const config::Config& cfg, std::shared_ptr<clients::ClientsPool> pool,
    std::shared_ptr<repositories::S3Repository> repository, logger::SugaredLogger logger,
    std::shared_ptr<clock::Clock> clock = nullptr, Resources resources = {});

}  // namespace rc::services
