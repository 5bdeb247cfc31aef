// What a task in flight holds of the scheduler's budgets and its place on the task board: the
// scheduler admits a task with it (scheduler.h) and the task's course keeps it up to date
// (task_pipeline.h) until the task ends and releases it.
#pragma once

#include <memory>

#include "internal/record_converter/services/memory_budget.h"
#include "internal/record_converter/services/task_board.h"
#include "internal/record_converter/services/task_cost.h"

namespace rc::services {

// Each part may be absent (a budget that is off still counts, but holds nothing back).
struct TaskAccount {
  std::unique_ptr<CostLedger::Entry> cost;
  std::unique_ptr<MemoryBudget::Claim> memory;
  std::unique_ptr<TaskBoard::Entry> progress;

  void Enter(TaskStage stage) const {
    if (progress) progress->Enter(stage);
  }
};

}  // namespace rc::services
