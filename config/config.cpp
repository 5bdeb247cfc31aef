#include "config/config.h"

#include <string>
#include <vector>

#include "config/uuid.h"

namespace config {
namespace {

using envparse::Default;
using envparse::Optional;
using envparse::Reader;
using envparse::Required;

// The three gRPC service groups share their layout; only the prefix and what is required differ.
void ReadGRPCService(Reader& r, const std::string& prefix, bool required, GRPCService* s) {
  const envparse::Rule need = required ? Required() : Optional();
  r.List(prefix + "ADDRESSES", &s->Addresses, need);
  r.Bool(prefix + "USE_TLS", "UseTLS", &s->UseTLS, need);
  r.String(prefix + "CA_CERT", &s->CACert);
  r.String(prefix + "CLIENT_CERT", &s->ClientCert);
  r.String(prefix + "CLIENT_KEY", &s->ClientKey);
  r.Bool(prefix + "INSECURE_SKIP_VERIFY", "InsecureSkipVerify", &s->InsecureSkipVerify);
}

void ReadS3Storage(Reader& r, const std::string& prefix, bool required, S3Storage* s) {
  const envparse::Rule need = required ? Required() : Optional();
  r.String(prefix + "API_URL", &s->ApiUrl, need);
  r.String(prefix + "ACCESS_KEY", &s->AccessKey, need);
  r.String(prefix + "SECRET_KEY", &s->SecretKey, need);
  r.String(prefix + "BUCKET_NAME", &s->BucketName, need);
  r.Int32(prefix + "SAVE_ATTEMPTS", "SaveAttempts", &s->SaveAttempts, Default("3"));
  r.Bool(prefix + "USE_SSL", "UseSSL", &s->UseSSL, need);
  r.Bool(prefix + "INSECURE_SKIP_VERIFY", "InsecureSkipVerify", &s->InsecureSkipVerify, need);
  r.String(prefix + "CA_CERT", &s->CACert);
  r.Int32(prefix + "TRANSFER_STREAMS", "TransferStreams", &s->TransferStreams, Default("1"));
}

struct ConvertSetting {
  const char* name;
  const char* field;
  int32_t* value;
  const char* fallback;
};

// The conversion bounds, in reading order, with their defaults.
std::vector<ConvertSetting> ConvertSettings(Convert& v) {
  return {
      {"CONVERT_PROBE_TIMEOUT_SEC", "ProbeTimeoutSec", &v.ProbeTimeoutSec, "30"},
      {"CONVERT_MIN_BYTES_PER_SEC", "MinBytesPerSec", &v.MinBytesPerSec, "100"},
      {"CONVERT_MAX_DURATION_SEC", "MaxDurationSec", &v.MaxDurationSec, "86400"},
      {"CONVERT_MAX_FRAME_PIXELS", "MaxFramePixels", &v.MaxFramePixels, "21233664"},
      {"CONVERT_MAX_FRAME_RATE", "MaxFrameRate", &v.MaxFrameRate, "300"},
      {"CONVERT_MAX_FRAME_GAP_SEC", "MaxFrameGapSec", &v.MaxFrameGapSec, "3600"},
      {"CONVERT_MAX_SILENCE_SEC", "MaxSilenceSec", &v.MaxSilenceSec, "14400"},
      {"CONVERT_TIMEOUT_SEC", "TimeoutSec", &v.TimeoutSec, "120"},
      {"CONVERT_TIMEOUT_PERCENT", "TimeoutPercent", &v.TimeoutPercent, "1000"},
      {"CONVERT_CPU_SEC", "CpuSec", &v.CpuSec, "240"},
      {"CONVERT_CPU_PERCENT", "CpuPercent", &v.CpuPercent, "600"},
      {"CONVERT_MEMORY_MB", "MemoryMB", &v.MemoryMB, "8192"},
      {"CONVERT_OUTPUT_MB", "OutputMB", &v.OutputMB, "64"},
      {"CONVERT_OUTPUT_PERCENT", "OutputPercent", &v.OutputPercent, "200"},
  };
}

// Reads every variable in declaration order; the reader keeps the first failure.
void ReadAll(Reader& r, Config* c) {
  auto& rc = c->RecordConverter;
  r.Int32("MAX_TASKS_PROCESSING_COUNT", "MaxTasksProcessingCount", &rc.MaxTasksProcessingCount,
          Default("2"));
  r.Int32("SCANNING_FOR_NEW_TASKS_TIME_SEC", "ScanningForNewTasksTimeSec",
          &rc.ScanningForNewTasksTimeSec, Default("5"));
  r.Int32("CLEANING_TIME_SEC", "CleaningTimeSec", &rc.CleaningTimeSec, Default("10"));
  r.Bool("SUPPORT_ENCRYPTED_RECORDS", "SupportEncryptedRecords", &rc.SupportEncryptedRecords,
         Default("false"));
  r.String("WORKING_DIR", &rc.WorkingDir, Default("./records"));

  auto& net = c->Network;
  r.String("NET_INTERFACE_NAME", &net.InterfaceName, Required());
  r.Int32("NET_INTERFACE_ADDR_INDEX", "InterfaceAddrIndex", &net.InterfaceAddrIndex, Default("0"));
  r.Bool("USE_NET_INTERFACE_LISTENERS", "UseInterfaceListeners", &net.UseInterfaceListeners,
         Required());

  r.String("HTTP_HOST", &c->HTTP.Host, Required());
  r.Int32("HTTP_PORT", "Port", &c->HTTP.Port, Required());

  r.Int32("GRPC_DEFAULT_TIMEOUT_SEC", "DefaultTimeoutSec", &c->GRPC.DefaultTimeoutSec,
          Default("5"));
  r.Int32("GRPC_CLIENTS_POOL_CAPACITY", "ClientsPoolCapacity", &c->GRPC.ClientsPoolCapacity,
          Required());

  ReadGRPCService(r, "VAZUREZA_GW_", true, &c->Vazureza);
  ReadGRPCService(r, "KMS_", false, &c->KMS);
  ReadGRPCService(r, "EVENT_SERVICE_", false, &c->EventService);

  ReadS3Storage(r, "S3_", true, &c->S3);
  ReadS3Storage(r, "S3_OLD_", false, &c->S3Old);

  auto& consul = c->Consul;
  r.Bool("CONSUL_ENABLED", "Enabled", &consul.Enabled, Required());
  r.String("CONSUL_AGENT_HTTP_ADDR", &consul.AgentHTTPADDR, Required());
  r.String("CONSUL_TOKEN", &consul.Token, Required());
  r.String("CONSUL_SERVICE_GROUP", &consul.ServiceGroup, Required());
  r.String("CONSUL_SERVICE_CHECK_PROTOCOL", &consul.ServiceCheckProtocol, Required());
  r.String("CONSUL_SERVICE_CHECK_ENDPOINT", &consul.ServiceCheckEndpoint, Required());
  r.Int32("CONSUL_RE_REGISTER_TIME_SEC", "ReRegisterTimeSec", &consul.ReRegisterTimeSec,
          Default("10"));
  r.Bool("CONSUL_INSECURE_SKIP_VERIFY", "InsecureSkipVerify", &consul.InsecureSkipVerify,
         Default("false"));
  r.String("CONSUL_CA_CERT", &consul.CACert);

  auto& log = c->Log;
  r.String("LOG_ENCODING", &log.Encoding, Default("json"));
  r.Bool("LOG_DEVELOPMENT", "Development", &log.Development);
  r.Bool("LOG_DISABLE_CALLER", "DisableCaller", &log.DisableCaller, Default("false"));
  r.Bool("LOG_DISABLE_STACKTRACE", "DisableStacktrace", &log.DisableStacktrace);
  r.String("LOG_REQUEST_ID_FIELD_NAME", &log.RequestIDFieldName, Default("x-request-id"));
  r.Bool("LOG_WRITE_TO_FILE_IS_ENABLED", "IsEnabled", &log.WriteToFile.IsEnabled);
  r.String("LOG_WRITE_TO_FILE_PATH", &log.WriteToFile.Path);
  r.String("LOG_APPLICATION_NAME", &log.ApplicationName);
  r.String("LOG_LEVEL", &log.Level);

  r.String("LARQ_RECORD_CONVERTER_VERSION", &c->ServiceVersion);
  r.String("ORGANIZATION", &c->Organization);
  r.Bool("IS_ON_CLOUD", "IsOnCloud", &c->IsOnCloud);
  r.Int32("SHUTDOWN_DRAIN_TIMEOUT_SEC", "ShutdownDrainTimeoutSec", &c->ShutdownDrainTimeoutSec,
          Default("0"));
  r.Bool("SCANNING_WHEN_TASK_ENDS", "ScanningWhenTaskEnds", &rc.ScanningWhenTaskEnds,
         Default("false"));
  r.Int32("REPORT_RETRY_TIMEOUT_SEC", "ReportRetryTimeoutSec", &rc.ReportRetryTimeoutSec,
          Default("60"));
  r.Int32("MAX_TASKS_PROCESSING_CORES", "MaxTasksProcessingCores", &rc.MaxTasksProcessingCores,
          Default("0"));
  r.Int32("MEMORY_BUDGET_MB", "MemoryBudgetMB", &rc.MemoryBudgetMB, Default("0"));
  r.Int32("MEMORY_HEADROOM_MB", "MemoryHeadroomMB", &rc.MemoryHeadroomMB, Default("128"));
  for (const auto& [name, field, value, def] : ConvertSettings(c->Convert)) {
    r.Int32(name, field, value, Default(def));
  }
}

}  // namespace

errors::Result<Config> NewConfigFrom(const envparse::Environment& env) {
  Config c;
  auto id = NewRandomUUID();
  if (!id.ok()) return errors::Wrap(id.error(), "make service node id");
  c.ServiceNodeID = std::move(*id);

  Reader r(env);
  ReadAll(r, &c);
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
  const std::pair<const char*, const S3Storage*> storages[] = {
      {"S3_TRANSFER_STREAMS", &c.S3}, {"S3_OLD_TRANSFER_STREAMS", &c.S3Old}};
  for (const auto& [name, s] : storages) {
    if (s->TransferStreams < 1 || s->TransferStreams > 64) {
      return errors::Error::New(std::string("config error: ") + name +
                                " must be within 1 to 64: " + std::to_string(s->TransferStreams));
    }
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

  for (const auto& setting : ConvertSettings(c.Convert)) {
    if (*setting.value < 0) {
      return errors::Error::New(std::string("config error: ") + setting.name +
                                " must not be negative: " + std::to_string(*setting.value));
    }
  }

  if (c.RecordConverter.SupportEncryptedRecords && c.KMS.Addresses.empty()) {
    return errors::Error::New("kms addresses are empty: check config or disable encryption");
  }
  return c;
}

errors::Result<Config> NewConfig() { return NewConfigFrom(envparse::Environment::FromProcess()); }

}  // namespace config
