// The conversion task as the records service sends it, and its status values.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace rc::clients {

// A point in time with nanosecond resolution. A time the service left out reads as the epoch
// (1970-01-01T00:00:00Z); times outside this type's range (about 1678..2262) are clamped to it.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class TaskStatus : int {
  record_in_progress = 0,
  record_uploading = 1,
  job_ready = 2,
  job_processing = 3,
  job_success = 4,
  error = 5,
};

// A record conversion task. FileEncKey/FileEncIv are the hex texts of the encrypted record
// keychain; both are empty for a recording that is not encrypted.
struct Task {
  std::string Id;
  std::string EventId;
  TaskStatus Status = TaskStatus::record_in_progress;
  TimePoint RecordStartAt{};
  TimePoint RecordEndAt{};
  std::vector<std::string> EmailsToResend;
  std::string S3SourcePath;
  TimePoint ProcessingStartAt{};
  TimePoint ProcessingEndAt{};
  std::string ProcessingNodeIp;
  std::string Error;
  std::string FileEncKey;
  std::string FileEncIv;
};

}  // namespace rc::clients
