// A task's reports to the records service (the record it created, the task's outcome) with their
// repeats. A report that could not reach the service (grpcclient::ErrNotReached: nothing was
// applied) is repeated with pauses of 0.5 s, doubling up to 8 s, for up to the retry timeout
// (REPORT_RETRY_TIMEOUT_SEC; 0: never repeated), and no longer once the shutdown abandons the
// tasks; each repeat is logged as a warning and counted in record_converter_grpc_call_retries_total
// under the call's method. Any other failure returns at once: a call that reached the service may
// have been applied, and repeating it could apply it twice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/record_converter/grpc/clients/task.h"
#include "internal/record_converter/grpc/clients/vazureza.h"
#include "platform/libs/clock/clock.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"

namespace rc::services {

class RecordsReporter {
 public:
  // The pauses and the timeout are read on clock (null: the steady clock); abandoned is requested
  // when the shutdown abandons the tasks, and ends a pause at once. Safe for concurrent use.
  RecordsReporter(std::chrono::seconds retryTimeout, logger::SugaredLogger logger,
                  std::stop_token abandoned, std::shared_ptr<clock::Clock> clock = nullptr);

  // Makes call, repeating it as above; method names it in logs and metrics. Returns the last
  // call's error.
  errors::Error Report(std::string_view method, const std::function<errors::Error()>& call) const;

  // RecordCreate of the task's record at filePath, with its key texts (empty when plain).
  errors::Error CreateRecord(const clients::VazurezaClient& client, const clients::Task& task,
                             const std::string& filePath, const std::string& keyText,
                             const std::string& ivText) const;
  // RecordConvertTaskUpdateStatus of the task's outcome.
  errors::Error UpdateStatus(const clients::VazurezaClient& client, const std::string& taskId,
                             const std::string& errorText, clients::TaskStatus status) const;

 private:
  const std::chrono::seconds retry_timeout_;
  logger::SugaredLogger logger_;
  const std::stop_token abandoned_;
  const std::shared_ptr<clock::Clock> clock_;
};

}  // namespace rc::services
