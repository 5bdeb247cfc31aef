// The service's configuration record, read once from the environment at start-up and shared
// read-only afterwards. Groups and fields are declared in reading order: the first problem in
// that order is the one reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/libs/envparse/envparse.h"
#include "platform/libs/errors/errors.h"

namespace config {

struct RecordConverter {
  int32_t MaxTasksProcessingCount = 0;     // MAX_TASKS_PROCESSING_COUNT, default 2
  int32_t ScanningForNewTasksTimeSec = 0;  // SCANNING_FOR_NEW_TASKS_TIME_SEC, default 5
  int32_t CleaningTimeSec = 0;             // CLEANING_TIME_SEC, default 10
  bool SupportEncryptedRecords = false;    // SUPPORT_ENCRYPTED_RECORDS, default false
  std::string WorkingDir;                  // WORKING_DIR, default ./records
  // SCANNING_WHEN_TASK_ENDS, default false: the end of a task that ran at least a second starts
  // the next polling pass without waiting out the pause.
  bool ScanningWhenTaskEnds = false;
  // REPORT_RETRY_TIMEOUT_SEC, default 60: how long a task's record creation or status report that
  // could not reach the records service (no connection could be made) is repeated; 0: never.
  int32_t ReportRetryTimeoutSec = 0;
  // MAX_TASKS_PROCESSING_CORES, default 0 (off): the cores the tasks in flight may cost together by
  // their estimates; while they leave room the scheduler keeps fetching, up to
  // MAX_TASKS_PROCESSING_COUNT tasks. Negative values are refused.
  int32_t MaxTasksProcessingCores = 0;
  // MEMORY_BUDGET_MB, default 0 (from the control group): the memory the conversions in flight may
  // hold together by their estimates; a task waits for room before its ffmpeg starts, and each
  // ffmpeg's memory bound is the room it holds. 0 derives it from the control group's memory
  // limit (less the service's own memory and MEMORY_HEADROOM_MB), and without a limit there is
  // none. Negative values are refused.
  int32_t MemoryBudgetMB = 0;
  // MEMORY_HEADROOM_MB, default 128: what a budget derived from the control group keeps free
  // beside the service's memory at start (its later growth, the 100 ms between two looks at an
  // ffmpeg's memory). Negative values are refused.
  int32_t MemoryHeadroomMB = 0;
};

// Bounds of each conversion (CONVERT_*; their defaults are in config.cpp, their meaning in
// ffmpeg/limits.h and docs/configuration.md). Each is at least 0; 0 turns its check off.
struct Convert {
  int32_t ProbeTimeoutSec = 0;  // CONVERT_PROBE_TIMEOUT_SEC
  int32_t MinBytesPerSec = 0;   // CONVERT_MIN_BYTES_PER_SEC
  int32_t MaxDurationSec = 0;   // CONVERT_MAX_DURATION_SEC
  int32_t MaxFramePixels = 0;   // CONVERT_MAX_FRAME_PIXELS
  int32_t MaxFrameRate = 0;     // CONVERT_MAX_FRAME_RATE
  int32_t MaxFrameGapSec = 0;   // CONVERT_MAX_FRAME_GAP_SEC
  int32_t MaxSilenceSec = 0;    // CONVERT_MAX_SILENCE_SEC
  int32_t TimeoutSec = 0;       // CONVERT_TIMEOUT_SEC
  int32_t TimeoutPercent = 0;   // CONVERT_TIMEOUT_PERCENT
  int32_t CpuSec = 0;           // CONVERT_CPU_SEC
  int32_t CpuPercent = 0;       // CONVERT_CPU_PERCENT
  int32_t MemoryMB = 0;         // CONVERT_MEMORY_MB
  int32_t OutputMB = 0;         // CONVERT_OUTPUT_MB
  int32_t OutputPercent = 0;    // CONVERT_OUTPUT_PERCENT
};

struct Network {
  std::string InterfaceName;           // NET_INTERFACE_NAME, required
  int32_t InterfaceAddrIndex = 0;      // NET_INTERFACE_ADDR_INDEX, default 0
  bool UseInterfaceListeners = false;  // USE_NET_INTERFACE_LISTENERS, required, no effect
  std::string Addr;                    // not read: the interface's address, set by main
};

struct HTTP {
  std::string Host;  // HTTP_HOST, required, no effect
  int32_t Port = 0;  // HTTP_PORT, required
};

struct GRPC {
  int32_t DefaultTimeoutSec = 0;    // GRPC_DEFAULT_TIMEOUT_SEC, default 5
  int32_t ClientsPoolCapacity = 0;  // GRPC_CLIENTS_POOL_CAPACITY, required
};

// Connection settings of one gRPC service (prefixes VAZUREZA_GW_, KMS_, EVENT_SERVICE_).
struct GRPCService {
  std::vector<std::string> Addresses;
  bool UseTLS = false;
  std::string CACert;
  std::string ClientCert;
  std::string ClientKey;
  bool InsecureSkipVerify = false;
};
struct Vazureza : GRPCService {};      // addresses and TLS flag required
struct KMS : GRPCService {};           // all optional
struct EventService : GRPCService {};  // all optional

// Object storage (prefixes S3_ and S3_OLD_).
struct S3Storage {
  std::string ApiUrl;
  std::string AccessKey;
  std::string SecretKey;
  std::string BucketName;
  int32_t SaveAttempts = 0;  // default 3
  bool UseSSL = false;
  bool InsecureSkipVerify = false;
  std::string CACert;  // CA_CERT: PEM bundle trusted over HTTPS; empty = the system's store
  // TRANSFER_STREAMS, default 1: connections one transfer of a large object may use at once
  // (1 to 64); above 1, downloads go in ranged stretches and uploads in parts, that many at once.
  int32_t TransferStreams = 1;
};
struct S3 : S3Storage {};     // all required but SAVE_ATTEMPTS
struct S3Old : S3Storage {};  // all optional; empty ApiUrl means no old storage

struct Consul {
  bool Enabled = false;              // CONSUL_ENABLED, required
  std::string AgentHTTPADDR;         // CONSUL_AGENT_HTTP_ADDR, required
  std::string Token;                 // CONSUL_TOKEN, required
  std::string ServiceGroup;          // CONSUL_SERVICE_GROUP, required
  std::string ServiceCheckProtocol;  // CONSUL_SERVICE_CHECK_PROTOCOL, required
  std::string ServiceCheckEndpoint;  // CONSUL_SERVICE_CHECK_ENDPOINT, required
  int32_t ReRegisterTimeSec = 0;     // CONSUL_RE_REGISTER_TIME_SEC, default 10
  bool InsecureSkipVerify = false;   // CONSUL_INSECURE_SKIP_VERIFY, default false
  std::string CACert;                // CONSUL_CA_CERT: PEM bundle for HTTPS; empty = system store
};

struct WriteToFile {
  bool IsEnabled = false;  // LOG_WRITE_TO_FILE_IS_ENABLED
  std::string Path;        // LOG_WRITE_TO_FILE_PATH
};

struct Log {
  std::string Encoding;             // LOG_ENCODING, default json
  bool Development = false;         // LOG_DEVELOPMENT
  bool DisableCaller = false;       // LOG_DISABLE_CALLER, default false
  bool DisableStacktrace = false;   // LOG_DISABLE_STACKTRACE
  std::string RequestIDFieldName;   // LOG_REQUEST_ID_FIELD_NAME, default x-request-id
  config::WriteToFile WriteToFile;  // LOG_WRITE_TO_FILE_*
  std::string ApplicationName;      // LOG_APPLICATION_NAME
  std::string Level;                // LOG_LEVEL; empty means info
};

struct Config {
  config::RecordConverter RecordConverter;
  config::Network Network;
  config::HTTP HTTP;
  config::GRPC GRPC;
  config::Vazureza Vazureza;
  config::KMS KMS;
  config::EventService EventService;
  config::S3 S3;
  config::S3Old S3Old;
  config::Consul Consul;
  config::Log Log;
  std::string ServiceNodeID;   // random v4 UUID made at every start
  std::string ServiceVersion;  // LARQ_RECORD_CONVERTER_VERSION
  std::string Organization;    // ORGANIZATION
  bool IsOnCloud = false;      // IS_ON_CLOUD
  config::Convert Convert;     // CONVERT_*, read last
  // SHUTDOWN_DRAIN_TIMEOUT_SEC, default 0: the longest wait at shutdown for tasks in flight;
  // 0 means none. Negative values are refused.
  int32_t ShutdownDrainTimeoutSec = 0;
};

// Makes ServiceNodeID and reads the process environment. Errors: "config error: %s" around the
// parser's error, "kms addresses are empty: check config or disable encryption",
// "config error: SHUTDOWN_DRAIN_TIMEOUT_SEC must not be negative: <value>" (likewise
// REPORT_RETRY_TIMEOUT_SEC, MAX_TASKS_PROCESSING_CORES, MEMORY_BUDGET_MB, MEMORY_HEADROOM_MB and
// the CONVERT_ settings), and
// "make service node id: %s" when the secure random source fails.
errors::Result<Config> NewConfig();

// The same over a given environment snapshot.
errors::Result<Config> NewConfigFrom(const envparse::Environment& env);

}  // namespace config
