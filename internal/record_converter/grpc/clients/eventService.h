// Typed client of the event service (evnt.Events), and the event it returns.
//
// One unary call with its own deadline of GRPC_DEFAULT_TIMEOUT_SEC seconds; call errors come back
// unchanged ("rpc error: code = <Code> desc = <message>"). Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/record_converter/grpc/clients/task.h"
#include "platform/libs/errors/errors.h"

namespace rc::config {
struct Config;
}

namespace rc::clients {

enum class EventStatus : int {
  STATUS_UNKNOWN = 0,
  STATUS_ACTIVE = 1,
  STATUS_DELETED = 2,
  STATUS_ONLINE = 3,
  STATUS_EMPTY = 4,
};

enum class EventType : int {
  TYPE_UNKNOWN = 0,
  TYPE_COMMON = 1,
  TYPE_PERSONAL = 2,
  TYPE_TEMPORARY = 3,
  TYPE_CALL = 4,
};

struct PSTN {
  std::string Number;
  std::int64_t PIN = 0;
};

// A conference event as the event service sends it; this service reads only OrgID.
struct Event {
  std::string ID;
  std::string Title;
  EventStatus Status = EventStatus::STATUS_UNKNOWN;
  std::string OwnerID;
  std::string Slug;
  TimePoint CreatedAt{};  // the epoch when absent
  std::string SIPNumber;
  EventType Type = EventType::TYPE_UNKNOWN;
  bool IsOnCloud = false;
  std::string ParentID;
  std::string OrgID;
  std::vector<std::string> Params;
  std::string URL;
  std::string AccessCode;
  struct PSTN PSTN;
};

class EventServiceClient {
 public:
  virtual ~EventServiceClient() = default;

  // The event with that id.
  virtual errors::Result<Event> GetByID(const std::string& eventId) const = 0;
};

// An event client on a connection of its own to EVENT_SERVICE_ADDRESSES (an empty list fails).
// Error: "create grpc connection: <cause>".
errors::Result<std::shared_ptr<EventServiceClient>> NewEventServiceClient(
    const config::Config& cfg);

}  // namespace rc::clients
