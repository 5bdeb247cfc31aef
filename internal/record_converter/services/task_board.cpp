/*
 * Keeps the tasks in flight in a list under one mutex. Add appends a task and returns an entry
 * holding its list iterator, through which the stage is changed and, on destruction, the task
 * removed. Other tasks coming and going leave that iterator valid, as std::list guarantees.
 */
#include "internal/record_converter/services/task_board.h"

#include <utility>

namespace rc::services {

std::string_view StageName(TaskStage stage) {
  switch (stage) {
    case TaskStage::kFetched: return "fetched";
    case TaskStage::kDownload: return "download";
    case TaskStage::kWaitingForMemory: return "waiting_for_memory";
    case TaskStage::kConvert: return "convert";
    case TaskStage::kUpload: return "upload";
    case TaskStage::kReport: return "report";
  }
  return "fetched";
}

std::unique_ptr<TaskBoard::Entry> TaskBoard::Add(std::string id, std::string sourceKey,
                                                 std::chrono::steady_clock::time_point fetched) {
  locks::MutexLock lock(mu_);
  tasks_.push_back(TaskProgress{std::move(id), std::move(sourceKey), TaskStage::kFetched, fetched});
  // Still under the lock, so the last element is the one just appended.
  return std::unique_ptr<Entry>(new Entry(this, std::prev(tasks_.end())));
}

std::vector<TaskProgress> TaskBoard::Snapshot() const {
  locks::MutexLock lock(mu_);
  return {tasks_.begin(), tasks_.end()};
}

TaskBoard::Entry::~Entry() {
  locks::MutexLock lock(board_->mu_);
  board_->tasks_.erase(it_);
}

void TaskBoard::Entry::Enter(TaskStage stage) {
  locks::MutexLock lock(board_->mu_);
  it_->stage = stage;
}

}  // namespace rc::services
