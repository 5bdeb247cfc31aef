// The repeats of a task's reports to the records service.
#include "internal/record_converter/services/records_reporter.h"

#include <algorithm>
#include <utility>

#include "internal/record_converter/metrics/metrics.h"
#include "tools/pkg/grpc/grpcclient/not_reached.h"

namespace rc::services {

RecordsReporter::RecordsReporter(std::chrono::seconds retryTimeout, logger::SugaredLogger logger,
                                 std::stop_token abandoned, std::shared_ptr<clock::Clock> clock)
    : retry_timeout_(retryTimeout),
      logger_(std::move(logger)),
      abandoned_(std::move(abandoned)),
      clock_(clock ? std::move(clock) : clock::Real()) {}

// The call is made at least once, even when the tasks are already abandoned, because the stop and
// the deadline are looked at only after a failure. Success leaves through the same check as any
// error other than ErrNotReached.
errors::Error RecordsReporter::Report(std::string_view method,
                                      const std::function<errors::Error()>& call) const {
  using namespace std::chrono_literals;
  // Taken before the first call, so time spent inside the calls counts towards the timeout too.
  // With a timeout of 0 the deadline has already come when the first call returns.
  const auto deadline = clock_->Now() + retry_timeout_;
  std::chrono::steady_clock::duration pause = 500ms;
  for (;;) {
    errors::Error err = call();
    if (!errors::Is(err, grpcclient::ErrNotReached)) return err;
    const auto now = clock_->Now();
    if (now >= deadline || abandoned_.stop_requested()) return err;
    // Cut to the time left, so that the last call falls on the deadline. With 20 s and instant
    // calls, the pauses 0.5, 1, 2, 4 and 8 s use 15.5 s, and the sixth is 4.5 s.
    const auto wait = std::min(pause, deadline - now);
    logger_.Warnf("{} did not reach the records service, repeating it in {} ms: {}", method,
                  std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), err);
    // An interrupted pause returns the call's own error. The retry is counted after the pause, so
    // this case leaves a warning but no count.
    if (!clock_->SleepFor(abandoned_, wait)) return err;
    metrics::GrpcCallRetry(method);
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, 8s);
  }
}

// The lambda may capture by reference because Report runs it before returning. filePath is passed
// apart from the task, since the registered file can differ from the task's source.
errors::Error RecordsReporter::CreateRecord(const clients::VazurezaClient& client,
                                            const clients::Task& task, const std::string& filePath,
                                            const std::string& keyText,
                                            const std::string& ivText) const {
  return Report("RecordCreate", [&] {
    return client.RecordCreate(filePath, task.EventId, task.Id, task.RecordStartAt,
                               task.RecordEndAt, keyText, ivText);
  });
}

errors::Error RecordsReporter::UpdateStatus(const clients::VazurezaClient& client,
                                            const std::string& taskId, const std::string& errorText,
                                            clients::TaskStatus status) const {
  return Report("RecordConvertTaskUpdateStatus",
                [&] { return client.RecordConvertTaskUpdateStatus(taskId, errorText, status); });
}

}  // namespace rc::services
