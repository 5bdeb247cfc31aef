// The service's metrics, in one process-wide registry served on GET /metrics.
//
// Families (label values always from the fixed sets below, never a task id or object key):
//   record_converter_build_info{version}                      gauge, 1
//   record_converter_tasks_in_flight                          gauge
//   record_converter_tasks_cost_in_flight_cores               gauge, estimated cores in flight
//   record_converter_tasks_cost_budget_cores                  gauge, MAX_TASKS_PROCESSING_CORES
//   record_converter_tasks_memory_in_flight_bytes             gauge, held by conversions running
//   record_converter_tasks_memory_wanted_bytes                gauge, estimates of tasks in flight
//   record_converter_tasks_memory_budget_bytes                gauge, the memory budget
//   record_converter_tasks_saturation                         gauge, what the tasks in flight want
//                                                             over the budget, the larger of cores
//                                                             and memory; 0 without a budget
//   record_converter_tasks_abandoned_total{stage}             counter, left running at shutdown:
//                                                             fetched download waiting_for_memory
//                                                             convert upload report
//   record_converter_tasks_total{outcome}                     counter: job_success, error
//   record_converter_task_duration_seconds{kind}              histogram, fetch to outcome;
//                                                             kind: ts webm mkv ogg mp4 other
//   record_converter_stage_duration_seconds{stage}            histogram: download convert upload
//   record_converter_s3_bytes_total{direction}                counter: download upload
//   record_converter_upload_attempts_total                    counter
//   record_converter_grpc_calls_total{method,code}            counter: the six RPCs the service
//                                                             makes, the 17 gRPC status names
//   record_converter_ffmpeg_runs_total{result}                counter: ok failed
//   record_converter_ffmpeg_failures_total{reason}            counter: refused probe wall_time
//                                                             cpu_time memory output_size
//                                                             exit_status signal not_started
//   record_converter_grpc_call_retries_total{method}          counter: RecordCreate
//                                                             RecordConvertTaskUpdateStatus
//   record_converter_consul_registration_passes_total{result} counter: ok error
//   record_converter_cleaner_purges_total{result}             counter: ok error
//   process_* (cpu, memory, descriptors, start time)
//
// The recording functions are safe from any thread, never block and never fail; the registry is
// made on first use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace rc::metrics {

enum class Outcome { kJobSuccess, kError };
enum class Stage { kDownload, kConvert, kUpload };
enum class Direction { kDownload, kUpload };

using Clock = std::chrono::steady_clock;

// The exposition text of every family, and its content type.
std::string Expose();
std::string_view ContentType();

// Publishes build_info with the version text and the source of the in-flight gauge. Call once at
// start-up, before serving; inFlight must stay callable for as long as the process runs.
void Init(std::string_view version, std::function<int64_t()> inFlight);

// Publishes the cost budget and the source of the cost in flight, both in thousandths of a core
// (0 and nothing until called); inFlightMilliCores must stay callable for as long as the process
// runs.
void InitCost(int64_t budgetMilliCores, std::function<int64_t()> inFlightMilliCores);

// Publishes the memory budget and the sources of what the conversions running hold and what the
// tasks in flight want, all in bytes (0 and nothing until called); the sources must stay callable
// for as long as the process runs.
void InitMemory(int64_t budgetBytes, std::function<int64_t()> inFlightBytes,
                std::function<int64_t()> wantedBytes);

// A task still running when the shutdown's drain ended, by the stage it was in (one of the values
// listed above; others are not counted).
void TaskAbandoned(std::string_view stage);

// The kind label of a source key: recording::RecordingKind::Label() of its kind (recording_kind.h),
// e.g. "ts" for "A/rec.ts", "mp4" for "A/rec.mp4.enc", "other" for an unknown kind.
std::string_view TaskKind(std::string_view sourceKey);

// A task's outcome was decided, started at `fetched` (the moment its fetch returned).
void TaskOutcome(Outcome outcome, std::string_view sourceKey, Clock::time_point fetched);

void StageDuration(Stage stage, Clock::duration took);
void S3Bytes(Direction direction, uint64_t bytes);
void UploadAttempt();
// method: the RPC's name; code: the numeric gRPC status code. Unknown methods are not counted;
// codes outside 0..16 count as UNKNOWN.
void GrpcCall(std::string_view method, int code);
void FfmpegRun(bool ok);
// A failed conversion, by one of the reasons listed above (the recording refused for its figures,
// ffprobe or a bound of ffmpeg passed, ffmpeg's exit status or signal, or no start).
void FfmpegFailure(std::string_view reason);
// A report to the records service repeated because the call could not reach it.
void GrpcCallRetry(std::string_view method);
void ConsulRegistrationPass(bool ok);
void CleanerPurge(bool ok);

// Observes its stage's duration when it goes out of scope.
class StageTimer {
 public:
  explicit StageTimer(Stage stage) : stage_(stage), start_(Clock::now()) {}
  ~StageTimer() { StageDuration(stage_, Clock::now() - start_); }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  Stage stage_;
  Clock::time_point start_;
};

}  // namespace rc::metrics
