#include "testing/platform_standin/json.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <limits>

namespace rc::platform_standin {

nlohmann::json MessageToJson(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  opts.always_print_primitive_fields = true;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(message, &out, opts).ok()) return nullptr;
  return nlohmann::json::parse(out, nullptr, false);
}

errors::Error MessageFromJson(const nlohmann::json& json, google::protobuf::Message* message) {
  if (!json.is_object()) {
    return errors::Error::New(message->GetTypeName() + ": expected a JSON object");
  }
  auto status = google::protobuf::util::JsonStringToMessage(json.dump(), message);
  if (!status.ok()) {
    return errors::Error::New(message->GetTypeName() + ": " +
                              std::string(status.message().data(), status.message().size()));
  }
  return {};
}

nlohmann::json QueuedTaskToJson(const QueuedTask& task) {
  nlohmann::json out = MessageToJson(task.Task);
  if (!task.OrganizationID.empty()) out["organization_id"] = task.OrganizationID;
  if (task.IsOnCloud) out["is_on_cloud"] = *task.IsOnCloud;
  if (task.ExpiresAt) {
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(task.ExpiresAt->time_since_epoch());
    out["expires_at"] = google::protobuf::util::TimeUtil::ToString(
        google::protobuf::util::TimeUtil::NanosecondsToTimestamp(ns.count()));
  }
  return out;
}

errors::Result<QueuedTask> QueuedTaskFromJson(const nlohmann::json& json) {
  if (!json.is_object()) return errors::Error::New("task: expected a JSON object");
  QueuedTask task;
  nlohmann::json body = json;
  if (auto it = body.find("organization_id"); it != body.end()) {
    if (!it->is_string()) return errors::Error::New("task: organization_id must be a string");
    task.OrganizationID = it->get<std::string>();
    body.erase(it);
  }
  if (auto it = body.find("is_on_cloud"); it != body.end()) {
    if (!it->is_boolean()) return errors::Error::New("task: is_on_cloud must be true or false");
    task.IsOnCloud = it->get<bool>();
    body.erase(it);
  }
  if (auto it = body.find("expires_at"); it != body.end()) {
    google::protobuf::Timestamp ts;
    if (!it->is_string() ||
        !google::protobuf::util::TimeUtil::FromString(it->get<std::string>(), &ts)) {
      return errors::Error::New("task: expires_at must be an RFC 3339 time");
    }
    // Kept to what a nanosecond clock can hold.
    if (ts.seconds() < -9'000'000'000LL || ts.seconds() > 9'000'000'000LL) {
      return errors::Error::New("task: expires_at out of range");
    }
    auto ns = google::protobuf::util::TimeUtil::TimestampToNanoseconds(ts);
    task.ExpiresAt = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ns)));
    body.erase(it);
  }
  if (auto err = MessageFromJson(body, &task.Task); !err.ok()) return err;
  return task;
}

errors::Result<std::vector<QueuedTask>> QueuedTasksFromJson(const nlohmann::json& json) {
  const nlohmann::json* items = &json;
  if (json.is_object() && json.contains("tasks")) items = &json["tasks"];
  std::vector<QueuedTask> tasks;
  if (items->is_object()) {
    auto task = QueuedTaskFromJson(*items);
    if (!task.ok()) return task.error();
    tasks.push_back(std::move(*task));
    return tasks;
  }
  if (!items->is_array()) return errors::Error::New("tasks: expected an object or an array");
  for (const auto& item : *items) {
    auto task = QueuedTaskFromJson(item);
    if (!task.ok()) return task.error();
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

errors::Result<std::vector<evnt::Event>> EventsFromJson(const nlohmann::json& json) {
  std::vector<evnt::Event> events;
  auto one = [&](const nlohmann::json& item) -> errors::Error {
    evnt::Event event;
    if (auto err = MessageFromJson(item, &event); !err.ok()) return err;
    events.push_back(std::move(event));
    return {};
  };
  if (json.is_object()) {
    if (auto err = one(json); !err.ok()) return err;
    return events;
  }
  if (!json.is_array()) return errors::Error::New("events: expected an object or an array");
  for (const auto& item : json) {
    if (auto err = one(item); !err.ok()) return err;
  }
  return events;
}

errors::Error ApplyConfig(Standin& standin, const nlohmann::json& config) {
  if (!config.is_object()) return errors::Error::New("config: expected a JSON object");
  if (auto it = config.find("master_keys"); it != config.end()) {
    if (!it->is_object()) return errors::Error::New("master_keys: expected an object");
    for (const auto& [org, key] : it->items()) {
      if (!key.is_object() || !key.value("key", nlohmann::json()).is_string() ||
          !key.value("init_vector", nlohmann::json()).is_string()) {
        return errors::Error::New("master_keys." + org +
                                  ": expected {\"key\", \"init_vector\"} texts");
      }
      standin.SetMasterKey(
          org, MasterKey{key["key"].get<std::string>(), key["init_vector"].get<std::string>()});
    }
  }
  if (auto it = config.find("events"); it != config.end()) {
    auto events = EventsFromJson(*it);
    if (!events.ok()) return events.error();
    for (const auto& e : *events) standin.SetEvent(e);
  }
  if (auto it = config.find("tasks"); it != config.end()) {
    auto tasks = QueuedTasksFromJson(*it);
    if (!tasks.ok()) return tasks.error();
    for (auto& t : *tasks) standin.Enqueue(std::move(t));
  }
  if (auto it = config.find("purge_count"); it != config.end()) {
    if (it->is_null()) {
      standin.SetPurgeCount(std::nullopt);
    } else if (it->is_number_integer() &&
               it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
               it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()) {
      standin.SetPurgeCount(it->get<std::int32_t>());
    } else {
      return errors::Error::New("purge_count: expected a 32-bit integer or null");
    }
  }
  return {};
}

}  // namespace rc::platform_standin
