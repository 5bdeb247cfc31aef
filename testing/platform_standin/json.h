// JSON forms of the stand-in's data, for its task and configuration files and its admin API.
//
// Protocol messages use the standard JSON mapping of Protocol Buffers (schema field names or
// their lowerCamel forms; timestamps as RFC 3339 texts such as "2024-05-01T10:00:00Z"; enum
// values by name or number). A queued task is a vazureza.Task object with three extra keys:
// "organization_id" and "is_on_cloud" (who may fetch it; absent: anyone) and "expires_at"
// (RFC 3339; the purge removes it once passed).
#pragma once

#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "testing/platform_standin/standin.h"

namespace rc::platform_standin {

nlohmann::json MessageToJson(const google::protobuf::Message& message);
errors::Error MessageFromJson(const nlohmann::json& json, google::protobuf::Message* message);

nlohmann::json QueuedTaskToJson(const QueuedTask& task);
errors::Result<QueuedTask> QueuedTaskFromJson(const nlohmann::json& json);
// One task object, an array of them, or {"tasks": [...]}.
errors::Result<std::vector<QueuedTask>> QueuedTasksFromJson(const nlohmann::json& json);

// One evnt.Event object or an array of them.
errors::Result<std::vector<evnt::Event>> EventsFromJson(const nlohmann::json& json);

// Applies a configuration object to the stand-in:
//   {"master_keys": {"<org>": {"key": "<hex>", "init_vector": "<hex>"}},
//    "events": [<evnt.Event>...], "tasks": [<queued task>...], "purge_count": <int>}
// every key optional.
errors::Error ApplyConfig(Standin& standin, const nlohmann::json& config);

}  // namespace rc::platform_standin
