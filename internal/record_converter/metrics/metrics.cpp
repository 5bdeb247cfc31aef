#include "internal/record_converter/metrics/metrics.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "internal/record_converter/recording/recording_kind.h"
#include "platform/libs/locks/mutex.h"
#include "platform/libs/metrics/metrics.h"

namespace rc::metrics {
namespace {

// The RPCs the service makes, and the gRPC status names by code.
const std::vector<std::string> kMethods = {
    "RecordConvertTaskFetch",          "RecordCreate", "RecordConvertTaskUpdateStatus",
    "RecordsCleanExpiredConvertTasks", "GetByID",      "GetRecordsMasterKey"};
const std::vector<std::string> kCodes = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

constexpr std::array<std::string_view, 6> kTaskStages = {
    "fetched", "download", "waiting_for_memory", "convert", "upload", "report"};

constexpr std::array<std::string_view, 9> kFailureReasons = {
    "refused",     "probe",       "wall_time", "cpu_time",   "memory",
    "output_size", "exit_status", "signal",    "not_started"};

// Conversions take from seconds to hours; the stages from well under a second upwards.
const std::vector<double> kTaskBuckets = {1, 5, 15, 30, 60, 120, 300, 600, 1200, 1800, 3600, 7200};
const std::vector<double> kStageBuckets = {0.1, 0.5, 1,   2.5, 5,    10,  30,
                                           60,  120, 300, 600, 1800, 3600};

// The families below are fixed and valid (a test shows all of them exposed); a refused one is
// null and only leaves its hooks without effect.
template <typename T>
T* FamilyOrNull(errors::Result<T*> r) {
  return r.ok() ? *r : nullptr;
}

struct Families {
  metrics::Registry registry;
  metrics::Family<metrics::Counter>* tasks = nullptr;
  metrics::Family<metrics::Histogram>* task_duration = nullptr;
  metrics::Family<metrics::Histogram>* stage_duration = nullptr;
  metrics::Family<metrics::Counter>* s3_bytes = nullptr;
  metrics::Family<metrics::Counter>* upload_attempts = nullptr;
  metrics::Family<metrics::Counter>* grpc_calls = nullptr;
  metrics::Family<metrics::Counter>* ffmpeg_runs = nullptr;
  metrics::Family<metrics::Counter>* ffmpeg_failures = nullptr;
  metrics::Family<metrics::Counter>* grpc_retries = nullptr;
  metrics::Family<metrics::Counter>* consul_passes = nullptr;
  metrics::Family<metrics::Counter>* cleaner_purges = nullptr;
  metrics::Family<metrics::Counter>* abandoned = nullptr;

  locks::Mutex mu;
  std::function<int64_t()> in_flight GUARDED_BY(mu);
  std::function<int64_t()> cost_in_flight GUARDED_BY(mu);  // thousandths of a core
  int64_t cost_budget GUARDED_BY(mu) = 0;
  std::function<int64_t()> memory_in_flight GUARDED_BY(mu);
  std::function<int64_t()> memory_wanted GUARDED_BY(mu);
  int64_t memory_budget GUARDED_BY(mu) = 0;
  bool initialised GUARDED_BY(mu) = false;

  // A thousandth-of-a-core figure in cores.
  static double Cores(const std::function<int64_t()>& fn) {
    return fn ? static_cast<double>(fn()) / 1000 : 0;
  }

  static double Value(const std::function<int64_t()>& fn) {
    return fn ? static_cast<double>(fn()) : 0.0;
  }

  // A source under mu, called outside it: a source may take locks of its own.
  std::function<int64_t()> Source(std::function<int64_t()> Families::*field) {
    locks::MutexLock lock(mu);
    return this->*field;
  }

  // The larger of the cost and the memory wanted over their budgets, of those that are set.
  double Saturation() {
    int64_t costBudgetNow = 0;
    int64_t memoryBudgetNow = 0;
    std::function<int64_t()> cost;
    std::function<int64_t()> memory;
    {
      locks::MutexLock lock(mu);
      costBudgetNow = cost_budget;
      memoryBudgetNow = memory_budget;
      cost = cost_in_flight;
      memory = memory_wanted;
    }
    double ratio = 0;
    if (costBudgetNow > 0) ratio = Value(cost) / static_cast<double>(costBudgetNow);
    if (memoryBudgetNow > 0) {
      ratio = std::max(ratio, Value(memory) / static_cast<double>(memoryBudgetNow));
    }
    return ratio;
  }

  Families() {
    std::vector<std::string> kinds(recording::Labels().begin(), recording::Labels().end());
    kinds.emplace_back("other");
    tasks = FamilyOrNull(registry.NewCounter(
        "record_converter_tasks_total", "Conversion tasks by outcome, counted when it is decided.",
        {{"outcome", {"job_success", "error"}}}));
    task_duration = FamilyOrNull(
        registry.NewHistogram("record_converter_task_duration_seconds",
                              "Time from a task's fetch to its outcome, by the source's extension.",
                              kTaskBuckets, {{"kind", kinds}}));
    stage_duration = FamilyOrNull(registry.NewHistogram(
        "record_converter_stage_duration_seconds", "Time of each processing stage.", kStageBuckets,
        {{"stage", {"download", "convert", "upload"}}}));
    s3_bytes = FamilyOrNull(registry.NewCounter("record_converter_s3_bytes_total",
                                                "Bytes read from and sent to object storage.",
                                                {{"direction", {"download", "upload"}}}));
    upload_attempts = FamilyOrNull(registry.NewCounter("record_converter_upload_attempts_total",
                                                       "Upload attempts of converted files."));
    grpc_calls = FamilyOrNull(registry.NewCounter("record_converter_grpc_calls_total",
                                                  "gRPC calls by method and status code.",
                                                  {{"method", kMethods}, {"code", kCodes}}));
    ffmpeg_runs =
        FamilyOrNull(registry.NewCounter("record_converter_ffmpeg_runs_total",
                                         "ffmpeg runs by result.", {{"result", {"ok", "failed"}}}));
    ffmpeg_failures = FamilyOrNull(registry.NewCounter(
        "record_converter_ffmpeg_failures_total", "Failed conversions by reason.",
        {{"reason", std::vector<std::string>(kFailureReasons.begin(), kFailureReasons.end())}}));
    grpc_retries = FamilyOrNull(
        registry.NewCounter("record_converter_grpc_call_retries_total",
                            "Repeats of outcome reports that could not reach the records service.",
                            {{"method", {"RecordCreate", "RecordConvertTaskUpdateStatus"}}}));
    consul_passes = FamilyOrNull(registry.NewCounter(
        "record_converter_consul_registration_passes_total",
        "Consul registration passes by result.", {{"result", {"ok", "error"}}}));
    cleaner_purges = FamilyOrNull(registry.NewCounter("record_converter_cleaner_purges_total",
                                                      "Expired-task purge requests by result.",
                                                      {{"result", {"ok", "error"}}}));
    // Fixed and valid like the families above; a refused one would only be left out.
    (void)registry.NewFunc("record_converter_tasks_in_flight", "Conversion tasks in progress.",
                           metrics::Type::kGauge, {}, [this]() -> double {
                             std::function<int64_t()> fn;
                             {
                               locks::MutexLock lock(mu);
                               fn = in_flight;
                             }
                             return fn ? static_cast<double>(fn()) : 0.0;
                           });
    (void)registry.NewFunc("record_converter_tasks_cost_in_flight_cores",
                           "Estimated cores the conversion tasks in progress cost together.",
                           metrics::Type::kGauge, {}, [this]() -> double {
                             std::function<int64_t()> fn;
                             {
                               locks::MutexLock lock(mu);
                               fn = cost_in_flight;
                             }
                             return Cores(fn);
                           });
    (void)registry.NewFunc("record_converter_tasks_cost_budget_cores",
                           "Cores the tasks in progress may cost together (0: no budget).",
                           metrics::Type::kGauge, {}, [this]() -> double {
                             locks::MutexLock lock(mu);
                             return static_cast<double>(cost_budget) / 1000;
                           });
    abandoned = FamilyOrNull(registry.NewCounter(
        "record_converter_tasks_abandoned_total",
        "Tasks still running when the shutdown's drain ended, by the stage they were in.",
        {{"stage", std::vector<std::string>(kTaskStages.begin(), kTaskStages.end())}}));
    (void)registry.NewFunc("record_converter_tasks_memory_in_flight_bytes",
                           "Memory the conversions running hold of the budget (their bounds).",
                           metrics::Type::kGauge, {},
                           [this] { return Value(Source(&Families::memory_in_flight)); });
    (void)registry.NewFunc(
        "record_converter_tasks_memory_wanted_bytes",
        "Estimated memory of the conversion tasks in progress, running or waiting for room.",
        metrics::Type::kGauge, {}, [this] { return Value(Source(&Families::memory_wanted)); });
    (void)registry.NewFunc("record_converter_tasks_memory_budget_bytes",
                           "Memory the conversions may hold together (0: no budget).",
                           metrics::Type::kGauge, {}, [this]() -> double {
                             locks::MutexLock lock(mu);
                             return static_cast<double>(memory_budget);
                           });
    (void)registry.NewFunc(
        "record_converter_tasks_saturation",
        "What the tasks in progress want over the budget, the larger of cores and memory; from 1 "
        "up this instance fetches no more (0: no budget).",
        metrics::Type::kGauge, {}, [this] { return Saturation(); });
    (void)metrics::AddProcessFamilies(registry);
  }
};

Families& F() {
  static Families* families = new Families();  // never destroyed: threads may record at exit
  return *families;
}

void Inc(metrics::Family<metrics::Counter>* family, std::string_view value, uint64_t n = 1) {
  if (family == nullptr) return;
  if (metrics::Counter* c = family->With({value})) c->Inc(n);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string Expose() { return F().registry.Expose(); }

std::string_view ContentType() { return metrics::kContentType; }

void Init(std::string_view version, std::function<int64_t()> inFlight) {
  Families& f = F();
  bool first = false;
  {
    locks::MutexLock lock(f.mu);
    f.in_flight = std::move(inFlight);
    first = !f.initialised;
    f.initialised = true;
  }
  // Outside mu: exposing takes the registry's lock first and mu inside it.
  if (!first) return;
  // Fixed and valid; the version is a label value, which may hold anything.
  (void)f.registry.NewFunc("record_converter_build_info",
                           "The version of this build, as published.", metrics::Type::kGauge,
                           {{"version", std::string(version)}}, [] { return 1.0; });
}

void InitCost(int64_t budgetMilliCores, std::function<int64_t()> inFlightMilliCores) {
  Families& f = F();
  locks::MutexLock lock(f.mu);
  f.cost_budget = budgetMilliCores;
  f.cost_in_flight = std::move(inFlightMilliCores);
}

void InitMemory(int64_t budgetBytes, std::function<int64_t()> inFlightBytes,
                std::function<int64_t()> wantedBytes) {
  Families& f = F();
  locks::MutexLock lock(f.mu);
  f.memory_budget = budgetBytes;
  f.memory_in_flight = std::move(inFlightBytes);
  f.memory_wanted = std::move(wantedBytes);
}

void TaskAbandoned(std::string_view stage) { Inc(F().abandoned, stage); }

std::string_view TaskKind(std::string_view key) { return recording::OfKey(key).Label(); }

void TaskOutcome(Outcome outcome, std::string_view sourceKey, Clock::time_point fetched) {
  Families& f = F();
  Inc(f.tasks, outcome == Outcome::kJobSuccess ? "job_success" : "error");
  if (f.task_duration == nullptr) return;
  if (metrics::Histogram* h = f.task_duration->With({TaskKind(sourceKey)})) {
    h->Observe(Seconds(Clock::now() - fetched));
  }
}

void StageDuration(Stage stage, Clock::duration took) {
  Families& f = F();
  if (f.stage_duration == nullptr) return;
  std::string_view name = stage == Stage::kDownload  ? "download"
                          : stage == Stage::kConvert ? "convert"
                                                     : "upload";
  if (metrics::Histogram* h = f.stage_duration->With({name})) h->Observe(Seconds(took));
}

void S3Bytes(Direction direction, uint64_t bytes) {
  Inc(F().s3_bytes, direction == Direction::kDownload ? "download" : "upload", bytes);
}

void UploadAttempt() {
  Families& f = F();
  if (f.upload_attempts != nullptr) f.upload_attempts->Only().Inc();
}

void GrpcCall(std::string_view method, int code) {
  Families& f = F();
  if (f.grpc_calls == nullptr) return;
  std::string_view name = code >= 0 && code < static_cast<int>(kCodes.size())
                              ? std::string_view(kCodes[static_cast<size_t>(code)])
                              : std::string_view("UNKNOWN");
  if (metrics::Counter* c = f.grpc_calls->With({method, name})) c->Inc();
}

void FfmpegRun(bool ok) { Inc(F().ffmpeg_runs, ok ? "ok" : "failed"); }

// A value outside the family's fixed set is not counted (With refuses it).
void FfmpegFailure(std::string_view reason) { Inc(F().ffmpeg_failures, reason); }

void GrpcCallRetry(std::string_view method) { Inc(F().grpc_retries, method); }

void ConsulRegistrationPass(bool ok) { Inc(F().consul_passes, ok ? "ok" : "error"); }

void CleanerPurge(bool ok) { Inc(F().cleaner_purges, ok ? "ok" : "error"); }

}  // namespace rc::metrics
