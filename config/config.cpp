/*
 * Builds the service's Config from an environment snapshot and rejects values the service cannot
 * run with. NewConfigFrom makes the node id, lets the settings table drive the reading of the
 * variables, and only then checks ranges, allowed words and the link between encryption and KMS.
 * It returns at the first problem, so the order of the checks decides which error the caller sees.
 */
#include "config/config.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/settings.h"
#include "config/uuid.h"

namespace rc::config {
namespace {

// Reads every variable of the settings table in its order; the reader keeps the first failure.
void ReadAll(envparse::Reader& r, Config* c) {
  for (const auto& group : SettingGroups()) {
    for (const auto& s : group.settings) ReadSetting(r, s, c);
  }
}

// The conversion bounds (the Convert group of the table), in reading order, with their values.
std::vector<std::pair<std::string_view, int32_t>> ConvertValues(Config& c) {
  std::vector<std::pair<std::string_view, int32_t>> out;
  for (const auto& group : SettingGroups()) {
    for (const auto& s : group.settings) {
      // The group is recognised by the field path, not by the variable's name, so a new bound gets
      // the negative check below once its field starts with "Convert.".
      if (!s.field.starts_with("Convert.")) continue;
      // std::get throws std::bad_variant_access for any other accessor type, so settings under
      // "Convert." must be int32_t.
      out.emplace_back(s.name, *std::get<int32_t* (*)(Config&)>(s.ref)(c));
    }
  }
  return out;
}

}  // namespace

errors::Result<Config> NewConfigFrom(const envparse::Environment& env) {
  Config c;
  auto id = NewRandomUUID();
  if (!id.ok()) return errors::Wrap(id.error(), "make service node id");
  c.ServiceNodeID = std::move(*id);

  envparse::Reader r(env);
  ReadAll(r, &c);
  // The reader's error goes into the text and is also kept as the cause.
  if (!r.error().ok())
    return errors::Error::WithCause("config error: " + r.error().text(), r.error());
  if (c.ShutdownDrainTimeoutSec < 0) {
    return errors::Error::New("config error: SHUTDOWN_DRAIN_TIMEOUT_SEC must not be negative: " +
                              std::to_string(c.ShutdownDrainTimeoutSec));
  }
  if (c.RecordConverter.ReportRetryTimeoutSec < 0) {
    return errors::Error::New("config error: REPORT_RETRY_TIMEOUT_SEC must not be negative: " +
                              std::to_string(c.RecordConverter.ReportRetryTimeoutSec));
  }
  // The old storage is checked even when its ApiUrl is empty.
  const std::pair<const char*, const S3Storage*> storages[] = {
      {"S3_TRANSFER_STREAMS", &c.S3}, {"S3_OLD_TRANSFER_STREAMS", &c.S3Old}};
  for (const auto& [name, s] : storages) {
    if (s->TransferStreams < 1 || s->TransferStreams > 64) {
      return errors::Error::New(std::string("config error: ") + name +
                                " must be within 1 to 64: " + std::to_string(s->TransferStreams));
    }
  }
  // The comparison is exact: "SHA256" or an empty string is refused.
  if (const std::string& v = c.S3.UploadCheck;
      v != "auto" && v != "chunked-sha256" && v != "content-md5" && v != "sha256") {
    return errors::Error::New(
        "config error: S3_UPLOAD_CHECK must be auto, chunked-sha256, content-md5 or sha256: " + v);
  }
  if (c.RecordConverter.MaxTasksProcessingCores < 0) {
    return errors::Error::New("config error: MAX_TASKS_PROCESSING_CORES must not be negative: " +
                              std::to_string(c.RecordConverter.MaxTasksProcessingCores));
  }
  const std::pair<const char*, int32_t> memory[] = {
      {"MEMORY_BUDGET_MB", c.RecordConverter.MemoryBudgetMB},
      {"MEMORY_HEADROOM_MB", c.RecordConverter.MemoryHeadroomMB}};
  for (const auto& [name, value] : memory) {
    if (value < 0) {
      return errors::Error::New(std::string("config error: ") + name +
                                " must not be negative: " + std::to_string(value));
    }
  }

  for (const auto& [name, value] : ConvertValues(c)) {
    if (value < 0) {
      return errors::Error::New("config error: " + std::string(name) +
                                " must not be negative: " + std::to_string(value));
    }
  }

  // Only an empty list is refused; the addresses themselves are not examined. The text has no
  // "config error: " prefix, unlike the other checks, and tests compare it exactly.
  if (c.RecordConverter.SupportEncryptedRecords && c.KMS.Addresses.empty()) {
    return errors::Error::New("kms addresses are empty: check config or disable encryption");
  }
  return c;
}

errors::Result<Config> NewConfig() { return NewConfigFrom(envparse::Environment::FromProcess()); }

}  // namespace rc::config
