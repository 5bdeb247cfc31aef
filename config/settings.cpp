/*
 * Keeps the service's settings as one table and reads its rows into a Config through envparse. A
 * row carries a variable name, the path of a Config member and a function that finds this member;
 * that function's type also decides which parser runs. ReadSetting turns the row's need into an
 * envparse rule, finds the field and calls the parser, leaving problems in the reader for the
 * caller to test. DefaultConfig takes the same route with an empty environment, so default texts
 * are parsed like real variables. The table is built on first use and shared, unchanged, by the
 * callers after that.
 */
#include "config/settings.h"

#include <type_traits>

namespace rc::config {
namespace {

// The member's path as text beside an accessor of it, so that the two cannot disagree.
#define RC_FIELD(path) #path, +[](Config & c) { return &c.path; }

// RC_FIELD fills two parameters at once, field and ref: RC_FIELD(HTTP.Port) passes the text
// "HTTP.Port" and a function that returns the address of c.HTTP.Port. The unary plus turns the
// lambda into a plain function pointer, and its return type selects the FieldRef alternative. A
// member whose type has no alternative there does not compile.
Setting Required(std::string_view name, std::string_view field, FieldRef ref,
                 std::string_view meaning, SeeAlso see = {}) {
  // The values follow the member order of Setting. fallback and meaning are both string views, so
  // swapping them would still compile and put the description where a default is expected. The
  // empty braces leave fallback empty.
  return {name, field, ref, Need::kRequired, {}, meaning, see};
}

// Suits a setting whose zero value is a usable choice, because that is what an absent variable
// leaves in the field. The generated pages show the same value, 0, false or empty, which they work
// out from the field's type.
Setting Optional(std::string_view name, std::string_view field, FieldRef ref,
                 std::string_view meaning, SeeAlso see = {}) {
  // fallback stays empty because nothing reads it for an optional row: a text put here would
  // change neither the Config nor the pages. A zero value that is wrong for the setting calls for
  // Default instead.
  return {name, field, ref, Need::kOptional, {}, meaning, see};
}

// fallback is text, not a typed value, and is parsed only when the row is read. A default such as
// "5s" for an integer field therefore compiles and shows up at run time, as an error from the
// reader. Here fallback comes before meaning, and the compiler cannot tell the two apart.
Setting Default(std::string_view name, std::string_view field, FieldRef ref,
                std::string_view fallback, std::string_view meaning, SeeAlso see = {}) {
  // kDefault and fallback belong together: RuleOf looks at the text only under this need, so a row
  // with a fallback but another need would silently lose its default.
  return {name, field, ref, Need::kDefault, fallback, meaning, see};
}

// A row's place matters. DefaultConfig reads in this order and the three generated pages print in
// it, so moving a row moves its documentation and can change which of two bad values is reported.
// The meaning goes unescaped into a cell of a Markdown table, where a "|" would split the cell.
// Its backquotes must come in pairs, because the man page switches bold on and off at each one.
// Begin it with a plain word: the first letter is raised for the env file and the man page, which
// would alter a lower-case name.
std::vector<SettingGroup> MakeGroups() {
  // Limits named in a meaning, such as 1 to 64, are only text in this table; ReadSetting passes no
  // range to the parser. The conversion bounds work in pairs, a fixed part plus a percentage. By
  // their meanings, a recording of 60 work seconds gets 120 + 1000 % of 60 = 720 seconds of wall
  // time and 240 + 600 % of 60 = 600 seconds of CPU time with the defaults. The rows hold views of
  // string literals, which live as long as the program, so copying rows into the vectors is
  // harmless.
  return {
      {"Tasks",
       "",
       {
           Default("MAX_TASKS_PROCESSING_COUNT", RC_FIELD(RecordConverter.MaxTasksProcessingCount),
                   "2", "most conversion tasks in progress at once"),
           Default("SCANNING_FOR_NEW_TASKS_TIME_SEC",
                   RC_FIELD(RecordConverter.ScanningForNewTasksTimeSec), "5",
                   "pause in seconds before each polling pass"),
           Default("CLEANING_TIME_SEC", RC_FIELD(RecordConverter.CleaningTimeSec), "10",
                   "pause in seconds before each purge of expired tasks"),
           Default("SUPPORT_ENCRYPTED_RECORDS", RC_FIELD(RecordConverter.SupportEncryptedRecords),
                   "false",
                   "process encrypted recordings (then `KMS_ADDRESSES` must not be empty)"),
           Default("WORKING_DIR", RC_FIELD(RecordConverter.WorkingDir), "./records",
                   "root directory of all local files, removed at shutdown",
                   {"Working directory", "#working-directory"}),
       }},
      {"Network",
       "",
       {
           Required("NET_INTERFACE_NAME", RC_FIELD(Network.InterfaceName),
                    "network interface whose address the instance advertises"),
           Default("NET_INTERFACE_ADDR_INDEX", RC_FIELD(Network.InterfaceAddrIndex), "0",
                   "position of the wanted address on that interface (IPv4 and IPv6 alike, in "
                   "system order)"),
           Required("USE_NET_INTERFACE_LISTENERS", RC_FIELD(Network.UseInterfaceListeners),
                    "no effect"),
       }},
      {"HTTP",
       "",
       {
           Required("HTTP_HOST", RC_FIELD(HTTP.Host),
                    "no effect (the HTTP server listens on all interfaces)"),
           Required("HTTP_PORT", RC_FIELD(HTTP.Port),
                    "HTTP listening port, also the advertised port"),
       }},
      {"gRPC",
       "",
       {
           Default("GRPC_DEFAULT_TIMEOUT_SEC", RC_FIELD(GRPC.DefaultTimeoutSec), "5",
                   "deadline in seconds of every remote call"),
           Required("GRPC_CLIENTS_POOL_CAPACITY", RC_FIELD(GRPC.ClientsPoolCapacity),
                    "typed clients per remote service"),
       }},
      {"Records service",
       "",
       {
           Required("VAZUREZA_GW_ADDRESSES", RC_FIELD(Vazureza.Addresses),
                    "addresses (host:port, comma-separated) of the records service"),
           Required("VAZUREZA_GW_USE_TLS", RC_FIELD(Vazureza.UseTLS),
                    "TLS towards the records service"),
           Optional("VAZUREZA_GW_CA_CERT", RC_FIELD(Vazureza.CACert),
                    "path of the CA certificate file"),
           Optional("VAZUREZA_GW_CLIENT_CERT", RC_FIELD(Vazureza.ClientCert),
                    "path of the client certificate file"),
           Optional("VAZUREZA_GW_CLIENT_KEY", RC_FIELD(Vazureza.ClientKey),
                    "path of the client key file"),
           Optional("VAZUREZA_GW_INSECURE_SKIP_VERIFY", RC_FIELD(Vazureza.InsecureSkipVerify),
                    "do not verify the server certificate"),
       }},
      {"Key management service",
       "Needed only for encrypted recordings.",
       {
           Optional("KMS_ADDRESSES", RC_FIELD(KMS.Addresses),
                    "addresses of the key management service; none: no key management clients"),
           Optional("KMS_USE_TLS", RC_FIELD(KMS.UseTLS), "TLS towards the key management service"),
           Optional("KMS_CA_CERT", RC_FIELD(KMS.CACert), "path of the CA certificate file"),
           Optional("KMS_CLIENT_CERT", RC_FIELD(KMS.ClientCert),
                    "path of the client certificate file"),
           Optional("KMS_CLIENT_KEY", RC_FIELD(KMS.ClientKey), "path of the client key file"),
           Optional("KMS_INSECURE_SKIP_VERIFY", RC_FIELD(KMS.InsecureSkipVerify),
                    "do not verify the server certificate"),
       }},
      {"Event service",
       "",
       {
           Optional("EVENT_SERVICE_ADDRESSES", RC_FIELD(EventService.Addresses),
                    "addresses of the event service; the service does not start without one"),
           Optional("EVENT_SERVICE_USE_TLS", RC_FIELD(EventService.UseTLS),
                    "TLS towards the event service"),
           Optional("EVENT_SERVICE_CA_CERT", RC_FIELD(EventService.CACert),
                    "path of the CA certificate file"),
           Optional("EVENT_SERVICE_CLIENT_CERT", RC_FIELD(EventService.ClientCert),
                    "path of the client certificate file"),
           Optional("EVENT_SERVICE_CLIENT_KEY", RC_FIELD(EventService.ClientKey),
                    "path of the client key file"),
           Optional("EVENT_SERVICE_INSECURE_SKIP_VERIFY", RC_FIELD(EventService.InsecureSkipVerify),
                    "do not verify the server certificate"),
       }},
      {"Object storage",
       "",
       {
           Required("S3_API_URL", RC_FIELD(S3.ApiUrl),
                    "endpoint (host with optional port, no scheme) of the current storage"),
           Required("S3_ACCESS_KEY", RC_FIELD(S3.AccessKey), "access key ID"),
           Required("S3_SECRET_KEY", RC_FIELD(S3.SecretKey), "secret access key"),
           Required("S3_BUCKET_NAME", RC_FIELD(S3.BucketName), "bucket of the current storage"),
           Default("S3_SAVE_ATTEMPTS", RC_FIELD(S3.SaveAttempts), "3",
                   "upload attempts per converted file"),
           Required("S3_USE_SSL", RC_FIELD(S3.UseSSL), "HTTPS towards the current storage"),
           Required("S3_INSECURE_SKIP_VERIFY", RC_FIELD(S3.InsecureSkipVerify),
                    "do not verify the storage certificate"),
           Optional("S3_CA_CERT", RC_FIELD(S3.CACert),
                    "PEM bundle of the authorities trusted for the storage's certificate; empty: "
                    "the system's store; unreadable: the service does not start"),
           Default("S3_TRANSFER_STREAMS", RC_FIELD(S3.TransferStreams), "1",
                   "connections one transfer of a large object may use at once, 1 to 64",
                   {"Transfer streams", "#transfer-streams"}),
           Default("S3_UPLOAD_CHECK", RC_FIELD(S3.UploadCheck), "auto",
                   "integrity check of uploads over plain HTTP, which the storage verifies before "
                   "it stores: `auto` (`chunked-sha256` where the CPU has SHA-256 instructions, "
                   "else `content-md5`), `chunked-sha256` (aws-chunked, each chunk signed by its "
                   "SHA-256 as it is sent), `content-md5` (a signed Content-MD5), `sha256` (signed "
                   "by the body's SHA-256); no effect over HTTPS"),
       }},
      {"Old object storage",
       "Read when an object is missing from the current storage.",
       {
           Optional("S3_OLD_API_URL", RC_FIELD(S3Old.ApiUrl),
                    "endpoint of the old storage; empty: there is none"),
           Optional("S3_OLD_ACCESS_KEY", RC_FIELD(S3Old.AccessKey),
                    "access key ID of the old storage"),
           Optional("S3_OLD_SECRET_KEY", RC_FIELD(S3Old.SecretKey),
                    "secret access key of the old storage"),
           Optional("S3_OLD_BUCKET_NAME", RC_FIELD(S3Old.BucketName), "bucket of the old storage"),
           Default("S3_OLD_SAVE_ATTEMPTS", RC_FIELD(S3Old.SaveAttempts), "3",
                   "read and checked; no effect"),
           Optional("S3_OLD_USE_SSL", RC_FIELD(S3Old.UseSSL), "HTTPS towards the old storage"),
           Optional("S3_OLD_INSECURE_SKIP_VERIFY", RC_FIELD(S3Old.InsecureSkipVerify),
                    "do not verify the old storage's certificate"),
           Optional("S3_OLD_CA_CERT", RC_FIELD(S3Old.CACert),
                    "as `S3_CA_CERT`, for the old storage"),
           Default("S3_OLD_TRANSFER_STREAMS", RC_FIELD(S3Old.TransferStreams), "1",
                   "as `S3_TRANSFER_STREAMS`, for downloads from the old storage"),
       }},
      {"Consul",
       "The required ones stay required with `CONSUL_ENABLED=false` (they may then be empty).",
       {
           Required("CONSUL_ENABLED", RC_FIELD(Consul.Enabled), "register the instance in Consul"),
           Required("CONSUL_AGENT_HTTP_ADDR", RC_FIELD(Consul.AgentHTTPADDR),
                    "address of the Consul agent's HTTP API"),
           Required("CONSUL_TOKEN", RC_FIELD(Consul.Token), "Consul ACL token"),
           Required("CONSUL_SERVICE_GROUP", RC_FIELD(Consul.ServiceGroup),
                    "service name under which instances register"),
           Required("CONSUL_SERVICE_CHECK_PROTOCOL", RC_FIELD(Consul.ServiceCheckProtocol),
                    "scheme of the health-check URL given to Consul"),
           Required("CONSUL_SERVICE_CHECK_ENDPOINT", RC_FIELD(Consul.ServiceCheckEndpoint),
                    "path of the health-check URL given to Consul"),
           Default("CONSUL_RE_REGISTER_TIME_SEC", RC_FIELD(Consul.ReRegisterTimeSec), "10",
                   "re-registration period in seconds"),
           Default("CONSUL_INSECURE_SKIP_VERIFY", RC_FIELD(Consul.InsecureSkipVerify), "false",
                   "do not verify the agent's certificate; the registered check skips "
                   "verification too"),
           Optional("CONSUL_CA_CERT", RC_FIELD(Consul.CACert),
                    "PEM bundle of the authorities trusted for the agent's certificate; empty: the "
                    "system's store"),
       }},
      {"Logging",
       "Records go to standard error.",
       {
           Default("LOG_ENCODING", RC_FIELD(Log.Encoding), "json",
                   "log record encoding: `json` or `console`", {"Log encoding", "#log-encoding"}),
           Optional("LOG_DEVELOPMENT", RC_FIELD(Log.Development), "development mode of the logger"),
           Default("LOG_DISABLE_CALLER", RC_FIELD(Log.DisableCaller), "false",
                   "no `caller` key in log records"),
           Optional("LOG_DISABLE_STACKTRACE", RC_FIELD(Log.DisableStacktrace),
                    "no stack traces in log records"),
           Default("LOG_REQUEST_ID_FIELD_NAME", RC_FIELD(Log.RequestIDFieldName), "x-request-id",
                   "carried into the logger settings; no effect"),
           Optional("LOG_WRITE_TO_FILE_IS_ENABLED", RC_FIELD(Log.WriteToFile.IsEnabled),
                    "carried into the logger settings; no effect"),
           Optional("LOG_WRITE_TO_FILE_PATH", RC_FIELD(Log.WriteToFile.Path),
                    "carried into the logger settings; no effect"),
           Optional("LOG_APPLICATION_NAME", RC_FIELD(Log.ApplicationName),
                    "the `service` field of every record"),
           Optional("LOG_LEVEL", RC_FIELD(Log.Level),
                    "lowest level written: debug, info, warn, error, dpanic, panic, fatal; empty: "
                    "info"),
       }},
      {"Identity",
       "",
       {
           Optional("LARQ_RECORD_CONVERTER_VERSION", RC_FIELD(ServiceVersion),
                    "version of this build, printed at start and published"),
           Optional("ORGANIZATION", RC_FIELD(Organization),
                    "organisation whose tasks this instance takes"),
           Optional("IS_ON_CLOUD", RC_FIELD(IsOnCloud),
                    "which kind of task this instance takes (cloud or not)"),
       }},
      {"Shutdown",
       "",
       {
           Default("SHUTDOWN_DRAIN_TIMEOUT_SEC", RC_FIELD(ShutdownDrainTimeoutSec), "0",
                   "longest wait in seconds at shutdown for the tasks in flight; 0: no drain; "
                   "negative: start-up error",
                   {"Drain on shutdown", "operations.md#drain-on-shutdown"}),
       }},
      {"Scheduling",
       "",
       {
           Default("SCANNING_WHEN_TASK_ENDS", RC_FIELD(RecordConverter.ScanningWhenTaskEnds),
                   "false",
                   "true: the end of a task that ran at least a second starts the next polling "
                   "pass at once; false: passes only after the pause",
                   {"Polling passes", "#polling-passes"}),
           Default("REPORT_RETRY_TIMEOUT_SEC", RC_FIELD(RecordConverter.ReportRetryTimeoutSec),
                   "60",
                   "seconds a report that could not reach the records service at all is "
                   "repeated; 0: never; negative: start-up error",
                   {"Report retries", "#report-retries"}),
           Default("MAX_TASKS_PROCESSING_CORES", RC_FIELD(RecordConverter.MaxTasksProcessingCores),
                   "0",
                   "the cores the tasks in flight may cost together by their estimates, up to "
                   "`MAX_TASKS_PROCESSING_COUNT` tasks; 0: off, a task per free slot; negative: "
                   "start-up error",
                   {"Admission by cost", "operations.md#admission-by-cost"}),
       }},
      {"Memory",
       "",
       {
           Default("MEMORY_BUDGET_MB", RC_FIELD(RecordConverter.MemoryBudgetMB), "0",
                   "memory in MiB the conversions in flight may hold together; 0: the control "
                   "group's limit less the service's own and `MEMORY_HEADROOM_MB`, none without a "
                   "limit; negative: start-up error",
                   {"Memory and admission", "memory-and-admission.md"}),
           Default("MEMORY_HEADROOM_MB", RC_FIELD(RecordConverter.MemoryHeadroomMB), "128",
                   "memory in MiB a budget derived from the control group keeps free; negative: "
                   "start-up error"),
       }},
      {"Conversion bounds",
       "A WebM, Matroska or Ogg recording that cannot be one is refused before ffmpeg runs; "
       "ffmpeg then runs within bounds computed from the recording's work seconds. Each is at "
       "least 0 (negative: start-up error); 0 turns its check off.",
       {
           Default("CONVERT_PROBE_TIMEOUT_SEC", RC_FIELD(Convert.ProbeTimeoutSec), "30",
                   "wall and CPU seconds of each ffprobe run (a second more per 16 MiB for the "
                   "packet listing)",
                   {"Conversion bounds", "design/conversion.md#conversion-bounds"}),
           Default("CONVERT_MIN_BYTES_PER_SEC", RC_FIELD(Convert.MinBytesPerSec), "100",
                   "refused: fewer bytes than this for each second its packets hold"),
           Default("CONVERT_MAX_DURATION_SEC", RC_FIELD(Convert.MaxDurationSec), "86400",
                   "refused: packets that span a longer time"),
           Default("CONVERT_MAX_FRAME_PIXELS", RC_FIELD(Convert.MaxFramePixels), "21233664",
                   "refused: a video stream with larger frames (pixels; 6144x3456)"),
           Default("CONVERT_MAX_FRAME_RATE", RC_FIELD(Convert.MaxFrameRate), "300",
                   "refused: a video stream with more frames a second (measured over its frames)"),
           Default("CONVERT_MAX_FRAME_GAP_SEC", RC_FIELD(Convert.MaxFrameGapSec), "3600",
                   "refused: a video stream with a longer time between two frames"),
           Default("CONVERT_MAX_SILENCE_SEC", RC_FIELD(Convert.MaxSilenceSec), "14400",
                   "refused: audio without sound (gaps and empty packets) for longer"),
           Default("CONVERT_TIMEOUT_SEC", RC_FIELD(Convert.TimeoutSec), "120",
                   "ffmpeg's wall time is these seconds plus `CONVERT_TIMEOUT_PERCENT` % of the "
                   "recording's work seconds"),
           Default("CONVERT_TIMEOUT_PERCENT", RC_FIELD(Convert.TimeoutPercent), "1000",
                   "the work seconds' share of ffmpeg's wall time, in percent (see "
                   "`CONVERT_TIMEOUT_SEC`)"),
           Default("CONVERT_CPU_SEC", RC_FIELD(Convert.CpuSec), "240",
                   "ffmpeg's CPU time (all threads) is these seconds plus `CONVERT_CPU_PERCENT` % "
                   "of the work seconds"),
           Default(
               "CONVERT_CPU_PERCENT", RC_FIELD(Convert.CpuPercent), "600",
               "the work seconds' share of ffmpeg's CPU time, in percent (see `CONVERT_CPU_SEC`)"),
           Default("CONVERT_MEMORY_MB", RC_FIELD(Convert.MemoryMB), "8192",
                   "resident memory in MiB of ffmpeg and ffprobe (under a memory budget, at most "
                   "what the task holds)"),
           Default("CONVERT_OUTPUT_MB", RC_FIELD(Convert.OutputMB), "64",
                   "the largest output file is these MiB plus `CONVERT_OUTPUT_PERCENT` % of the "
                   "larger of the source's size and its length at the output's bit rate"),
           Default("CONVERT_OUTPUT_PERCENT", RC_FIELD(Convert.OutputPercent), "200",
                   "the source's share of the largest output file, in percent (see "
                   "`CONVERT_OUTPUT_MB`)"),
       }},
  };
}

#undef RC_FIELD

// Translates the table's need into the rule envparse applies when the variable is absent:
// LOG_ENCODING becomes Default("json"), HTTP_PORT becomes Required() and S3_CA_CERT becomes
// Optional().
envparse::Rule RuleOf(const Setting& s) {
  // There is no default label, and kOptional leaves the switch for the return below it. A new Need
  // without a case here would take the same way and be read as optional, so extend this switch
  // together with the enum.
  switch (s.need) {
    case Need::kRequired: return envparse::Required();
    // The one case that uses fallback. The view is copied into a string of its own for the rule.
    case Need::kDefault: return envparse::Default(std::string(s.fallback));
    case Need::kOptional: break;
  }
  return envparse::Optional();
}

}  // namespace

// The reference and the rows behind it stay valid until static objects are destroyed at exit, so
// callers may hold on to them without copying the table.
const std::vector<SettingGroup>& SettingGroups() {
  // A local static is initialised on the first call, once even if several threads arrive together.
  // It also works when that call comes from another file's static initialiser, where a global
  // table might not exist yet. Being const afterwards, it can be read from several threads without
  // a lock.
  static const std::vector<SettingGroup> kGroups = MakeGroups();
  return kGroups;
}

// Returns a view into the text behind s.field, not a copy, so the result lives as long as that
// text. For rows of the table this is a literal.
std::string_view FieldName(const Setting& s) {
  // The search runs from the end because paths can be nested: in "Log.WriteToFile.Path" it finds
  // the dot at 15 and the result is "Path". A top-level member such as "ServiceVersion" has no dot
  // and is returned whole.
  const size_t dot = s.field.rfind('.');
  return dot == std::string_view::npos ? s.field : s.field.substr(dot + 1);
}

std::string_view TypeName(const FieldRef& ref) {
  // Indexed by the variant's alternative, so the order must be that of FieldRef: string, int32_t,
  // bool, vector of strings. The words are more than labels: settings_pages.cpp compares against
  // "integer" and "boolean" to choose an absent variable's value, so renaming one means changing
  // it there as well.
  static constexpr std::string_view kNames[] = {"string", "integer", "boolean", "list"};
  // Stops the build when FieldRef gains an alternative without a name here. It compares only the
  // counts, so reordering the alternatives would pass and give fields the wrong names.
  static_assert(std::variant_size_v<FieldRef> == std::size(kNames));
  // The alternatives are plain function pointers, whose copying cannot throw, so the variant
  // always holds one of them and the index stays within 0 to 3.
  return kNames[ref.index()];
}

// Returns nothing: a missing required variable or a text that does not parse is recorded in r, and
// the caller has to test r.error() before using the Config. c must not be null, since it is
// dereferenced for every row.
void ReadSetting(envparse::Reader& r, const Setting& s, Config* c) {
  const envparse::Rule rule = RuleOf(s);
  // The lambda is compiled once for each alternative of FieldRef, and visit runs the version that
  // matches the row. locate is then the row's own accessor with its exact type.
  std::visit(
      [&](auto locate) {
        // Points straight into the caller's Config, so the parser writes the field in place. T
        // comes from this pointer, which means the parser follows the member's declared type:
        // changing that type in Config changes the parser with no edit to the row.
        auto* out = locate(*c);
        using T = std::remove_pointer_t<decltype(out)>;
        // This has to be if constexpr. With a plain if, each version of the lambda would have to
        // compile all four calls, including those that do not accept its pointer type.
        if constexpr (std::is_same_v<T, std::string>) {
          r.String(s.name, out, rule);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          // Integers and booleans can fail to parse, so these calls also pass the field's short
          // name for the error text. The string and list calls pass only the variable's name.
          r.Int32(s.name, FieldName(s), out, rule);
        } else if constexpr (std::is_same_v<T, bool>) {
          r.Bool(s.name, FieldName(s), out, rule);
        } else {
          // Takes whatever the branches above leave, which is the vector of strings. A new
          // alternative in FieldRef would end up here too, so give it a branch of its own before
          // this one.
          r.List(s.name, out, rule);
        }
      },
      s.ref);
}

// Serves callers that want the table's defaults without reading the process environment. The
// result is not a complete configuration, as required fields are left unset:
// GRPC.DefaultTimeoutSec is filled from "5", while HTTP.Port gets nothing.
errors::Result<Config> DefaultConfig() {
  Config c;
  // With no entries every variable counts as absent, so each rule falls back to its default text
  // whatever is set in the process. Being declared before the reader, it is also destroyed after
  // it.
  const auto none = envparse::Environment::FromEntries({});
  envparse::Reader r(none);
  for (const auto& group : SettingGroups()) {
    for (const auto& s : group.settings) {
      // Required rows are skipped because they would all fail against the empty environment, and
      // optional ones because they have no text to read.
      if (s.need == Need::kDefault) ReadSetting(r, s, &c);
    }
  }
  // One test after the loops is enough, since the reader keeps the problem it met. On failure the
  // partly filled Config is dropped and only the error is returned.
  if (!r.error().ok()) return r.error();
  return c;
}

}  // namespace rc::config
