// The service's configuration record, read once from the environment at start-up and shared
// read-only afterwards. Variables are read in the order of the settings table (settings.h): the
// first problem in that order is the one reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/libs/envparse/envparse.h"
#include "platform/libs/errors/errors.h"

namespace rc::config {

// Each field's environment variable, type, default and meaning are in the settings table
// (settings.cpp), which docs/configuration.md prints; a field not read from the environment says
// so here.

struct RecordConverter {
  int32_t MaxTasksProcessingCount = 0;
  int32_t ScanningForNewTasksTimeSec = 0;
  int32_t CleaningTimeSec = 0;
  bool SupportEncryptedRecords = false;
  std::string WorkingDir;
  bool ScanningWhenTaskEnds = false;
  int32_t ReportRetryTimeoutSec = 0;    // at least 0
  int32_t MaxTasksProcessingCores = 0;  // at least 0
  int32_t MemoryBudgetMB = 0;           // at least 0
  int32_t MemoryHeadroomMB = 0;         // at least 0
};

// Bounds of each conversion (CONVERT_*; ffmpeg/limits.h says how they bound it). Each is at
// least 0; 0 turns its check off.
struct Convert {
  int32_t ProbeTimeoutSec = 0;
  int32_t MinBytesPerSec = 0;
  int32_t MaxDurationSec = 0;
  int32_t MaxFramePixels = 0;
  int32_t MaxFrameRate = 0;
  int32_t MaxFrameGapSec = 0;
  int32_t MaxSilenceSec = 0;
  int32_t TimeoutSec = 0;
  int32_t TimeoutPercent = 0;
  int32_t CpuSec = 0;
  int32_t CpuPercent = 0;
  int32_t MemoryMB = 0;
  int32_t OutputMB = 0;
  int32_t OutputPercent = 0;
};

struct Network {
  std::string InterfaceName;
  int32_t InterfaceAddrIndex = 0;
  bool UseInterfaceListeners = false;
  std::string Addr;  // not read: the interface's address, set by main
};

struct HTTP {
  std::string Host;
  int32_t Port = 0;
};

struct GRPC {
  int32_t DefaultTimeoutSec = 0;
  int32_t ClientsPoolCapacity = 0;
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
struct Vazureza : GRPCService {};
struct KMS : GRPCService {};
struct EventService : GRPCService {};

// Object storage (prefixes S3_ and S3_OLD_).
struct S3Storage {
  std::string ApiUrl;
  std::string AccessKey;
  std::string SecretKey;
  std::string BucketName;
  int32_t SaveAttempts = 0;
  bool UseSSL = false;
  bool InsecureSkipVerify = false;
  std::string CACert;           // empty: the system's store
  int32_t TransferStreams = 0;  // 1 to 64 once read
};
struct S3 : S3Storage {
  // Integrity check of uploads over plain HTTP: auto, chunked-sha256, content-md5 or sha256.
  std::string UploadCheck;
};
struct S3Old : S3Storage {};  // empty ApiUrl: no old storage

struct Consul {
  bool Enabled = false;
  std::string AgentHTTPADDR;
  std::string Token;
  std::string ServiceGroup;
  std::string ServiceCheckProtocol;
  std::string ServiceCheckEndpoint;
  int32_t ReRegisterTimeSec = 0;
  bool InsecureSkipVerify = false;
  std::string CACert;  // empty: the system's store
};

struct WriteToFile {
  bool IsEnabled = false;
  std::string Path;
};

// Every variable of this group carries the prefix LOG_.
struct Log {
  std::string Encoding;
  bool Development = false;
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  std::string RequestIDFieldName;
  config::WriteToFile WriteToFile;
  std::string ApplicationName;
  std::string Level;  // empty means info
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
  std::string ServiceNodeID;  // not read: a random v4 UUID made at every start
  std::string ServiceVersion;
  std::string Organization;
  bool IsOnCloud = false;
  config::Convert Convert;
  int32_t ShutdownDrainTimeoutSec = 0;  // at least 0; 0: no drain
};

// Makes ServiceNodeID and reads the process environment. Errors: "config error: %s" around the
// parser's error, "kms addresses are empty: check config or disable encryption",
// "config error: SHUTDOWN_DRAIN_TIMEOUT_SEC must not be negative: <value>" (likewise
// REPORT_RETRY_TIMEOUT_SEC, MAX_TASKS_PROCESSING_CORES, MEMORY_BUDGET_MB, MEMORY_HEADROOM_MB and
// the CONVERT_ settings), "config error: S3_TRANSFER_STREAMS must be within 1 to 64: <value>"
// (likewise S3_OLD_TRANSFER_STREAMS), and "make service node id: %s" when the secure random
// source fails.
errors::Result<Config> NewConfig();

// The same over a given environment snapshot.
errors::Result<Config> NewConfigFrom(const envparse::Environment& env);

}  // namespace rc::config
