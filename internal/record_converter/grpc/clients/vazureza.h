// Typed client of the records service (vazureza.Vazureza).
//
// Every operation is one unary call with its own deadline of GRPC_DEFAULT_TIMEOUT_SEC seconds
// (a timeout of 0 or less fails at once with "rpc error: code = DeadlineExceeded ..."). Call
// errors come back unchanged as "rpc error: code = <Code> desc = <message>"; nothing is retried
// or logged. Stateless and safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/record_converter/grpc/clients/task.h"
#include "platform/libs/errors/errors.h"

namespace rc::config {
struct Config;
}

namespace rc::clients {

class VazurezaClient {
 public:
  virtual ~VazurezaClient() = default;

  // The next waiting task of the organisation, or nullopt when none is waiting. Any error status
  // (not-found included) is an error, never an empty queue.
  virtual errors::Result<std::optional<Task>> RecordConvertTaskFetch(
      const std::string& organizationId, bool isOnCloud) const = 0;

  // Registers a finished record. Both times are always sent (the epoch as 0 s, 0 ns); empty key
  // texts mark an unencrypted record. The new record's id is not returned.
  virtual errors::Error RecordCreate(const std::string& s3FilePath, const std::string& eventId,
                                     const std::string& convertTaskId, TimePoint startAt,
                                     TimePoint endAt, const std::string& fileEncKey,
                                     const std::string& fileEncIv) const = 0;

  // Reports a task's outcome; errorText is empty on success.
  virtual errors::Error RecordConvertTaskUpdateStatus(const std::string& taskId,
                                                      const std::string& errorText,
                                                      TaskStatus status) const = 0;

  // Asks the service to purge expired tasks; the number it removed, sign kept.
  virtual errors::Result<std::int64_t> CleanExpiredTasks() const = 0;
};

// A records client on a connection of its own to VAZUREZA_GW_ADDRESSES.
// Error: "create grpc connection: <cause>".
errors::Result<std::shared_ptr<VazurezaClient>> NewVazurezaClient(const config::Config& cfg);

}  // namespace rc::clients
