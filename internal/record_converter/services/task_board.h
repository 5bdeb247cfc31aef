// The tasks in flight and how far each got, for what the shutdown leaves behind: a task still
// running when the drain ends is left to the records service's expiry, and its id and stage are
// all that is known of it then.
//
// Safe from any thread; an entry is changed by its own task worker only.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/libs/locks/mutex.h"
#include "platform/libs/locks/thread_annotations.h"

namespace rc::services {

enum class TaskStage {
  kFetched,           // not yet past the decision whether to convert
  kDownload,          // reading the source (and decrypting it along)
  kWaitingForMemory,  // downloaded, waiting for room in the memory budget
  kConvert,           // ffmpeg running
  kUpload,            // encrypting and uploading the converted file
  kReport,            // creating the record and reporting the outcome
};

// "fetched", "download", "waiting_for_memory", "convert", "upload", "report": metric label values.
std::string_view StageName(TaskStage stage);

struct TaskProgress {
  std::string id;
  std::string source_key;
  TaskStage stage = TaskStage::kFetched;
  std::chrono::steady_clock::time_point fetched;
};

class TaskBoard {
 public:
  TaskBoard() = default;
  TaskBoard(const TaskBoard&) = delete;
  TaskBoard& operator=(const TaskBoard&) = delete;

  // One task's place on the board, taken off when it is destroyed. The board must outlive it.
  class Entry {
   public:
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    void Enter(TaskStage stage);

   private:
    friend class TaskBoard;
    Entry(TaskBoard* board, std::list<TaskProgress>::iterator it) : board_(board), it_(it) {}
    TaskBoard* board_;
    std::list<TaskProgress>::iterator it_;
  };

  std::unique_ptr<Entry> Add(std::string id, std::string sourceKey,
                             std::chrono::steady_clock::time_point fetched);

  // The tasks on the board, in the order they came.
  std::vector<TaskProgress> Snapshot() const;

 private:
  mutable locks::Mutex mu_;
  std::list<TaskProgress> tasks_ GUARDED_BY(mu_);
};

}  // namespace rc::services
