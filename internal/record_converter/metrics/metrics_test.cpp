#include "internal/record_converter/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

namespace rc::metrics {
namespace {
// promtool runs through the shell, on a fixed command line.
// NOLINTBEGIN(bugprone-command-processor)

std::optional<std::string> Sample(const std::string& series) {
  std::istringstream in(Expose());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  return std::nullopt;
}

double Value(const std::string& series) {
  auto v = Sample(series);
  EXPECT_TRUE(v) << series;
  return v ? std::stod(*v) : -1;
}

TEST(ServiceMetricsTest, EveryFamilyIsExposedWithItsType) {
  Init("1.2.3-rc \"x\"", [] { return int64_t{2}; });
  const std::string text = Expose();
  for (const char* family : {"record_converter_build_info gauge",
                             "record_converter_tasks_in_flight gauge",
                             "record_converter_tasks_cost_in_flight_cores gauge",
                             "record_converter_tasks_cost_budget_cores gauge",
                             "record_converter_tasks_memory_in_flight_bytes gauge",
                             "record_converter_tasks_memory_wanted_bytes gauge",
                             "record_converter_tasks_memory_budget_bytes gauge",
                             "record_converter_tasks_saturation gauge",
                             "record_converter_tasks_abandoned_total counter",
                             "record_converter_tasks_total counter",
                             "record_converter_task_duration_seconds histogram",
                             "record_converter_stage_duration_seconds histogram",
                             "record_converter_s3_bytes_total counter",
                             "record_converter_upload_attempts_total counter",
                             "record_converter_grpc_calls_total counter",
                             "record_converter_ffmpeg_runs_total counter",
                             "record_converter_ffmpeg_failures_total counter",
                             "record_converter_grpc_call_retries_total counter",
                             "record_converter_consul_registration_passes_total counter",
                             "record_converter_cleaner_purges_total counter",
                             "process_resident_memory_bytes gauge",
                             "process_cpu_seconds_total counter",
                             "process_open_fds gauge",
                             "process_max_fds gauge",
                             "process_start_time_seconds gauge"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;
  }
  EXPECT_EQ(Sample("record_converter_build_info{version=\"1.2.3-rc \\\"x\\\"\"}"), "1");
  EXPECT_EQ(Sample("record_converter_tasks_in_flight"), "2");
  // Both outcomes are there from the start, so that an error ratio has a denominator.
  EXPECT_TRUE(Sample("record_converter_tasks_total{outcome=\"job_success\"}"));
  EXPECT_TRUE(Sample("record_converter_tasks_total{outcome=\"error\"}"));
  EXPECT_EQ(ContentType(), "text/plain; version=0.0.4; charset=utf-8");

  // The whole exposition passes the Prometheus project's checker.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool missing";
  FILE* p = ::popen("promtool check metrics >/dev/null 2>&1", "w");
  ASSERT_NE(p, nullptr);
  std::fwrite(text.data(), 1, text.size(), p);
  EXPECT_EQ(::pclose(p), 0) << text;
}

TEST(ServiceMetricsTest, TheCostInFlightAndTheBudgetAreInCores) {
  int64_t milli = 2250;
  InitCost(4000, [&] { return milli; });
  EXPECT_EQ(Value("record_converter_tasks_cost_in_flight_cores"), 2.25);
  EXPECT_EQ(Value("record_converter_tasks_cost_budget_cores"), 4);
  milli = 10;
  EXPECT_EQ(Value("record_converter_tasks_cost_in_flight_cores"), 0.01);
  InitCost(0, nullptr);
  EXPECT_EQ(Value("record_converter_tasks_cost_in_flight_cores"), 0);
  EXPECT_EQ(Value("record_converter_tasks_cost_budget_cores"), 0);
}

TEST(ServiceMetricsTest, MemoryGaugesAndTheSaturationFollowTheirSources) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  int64_t held = 300 * kMiB;
  int64_t wanted = 700 * kMiB;
  int64_t milli = 1000;
  InitMemory(
      1400 * kMiB, [&] { return held; }, [&] { return wanted; });
  InitCost(0, nullptr);
  EXPECT_EQ(Value("record_converter_tasks_memory_in_flight_bytes"), 300.0 * kMiB);
  EXPECT_EQ(Value("record_converter_tasks_memory_wanted_bytes"), 700.0 * kMiB);
  EXPECT_EQ(Value("record_converter_tasks_memory_budget_bytes"), 1400.0 * kMiB);
  EXPECT_EQ(Value("record_converter_tasks_saturation"), 0.5);
  // Tasks waiting for room want more than the budget: the instance is short of it.
  wanted = 2100 * kMiB;
  EXPECT_EQ(Value("record_converter_tasks_saturation"), 1.5);
  // With both budgets, the tighter one tells.
  InitCost(2000, [&] { return milli; });
  wanted = 350 * kMiB;
  EXPECT_EQ(Value("record_converter_tasks_saturation"), 0.5);
  milli = 3000;
  EXPECT_EQ(Value("record_converter_tasks_saturation"), 1.5);
  InitCost(0, nullptr);
  InitMemory(0, nullptr, nullptr);
  EXPECT_EQ(Value("record_converter_tasks_memory_in_flight_bytes"), 0);
  EXPECT_EQ(Value("record_converter_tasks_memory_budget_bytes"), 0);
  EXPECT_EQ(Value("record_converter_tasks_saturation"), 0);
}

TEST(ServiceMetricsTest, AbandonedTasksCountByStage) {
  const std::string convert = "record_converter_tasks_abandoned_total{stage=\"convert\"}";
  const std::string upload = "record_converter_tasks_abandoned_total{stage=\"upload\"}";
  const double before = Value(convert);
  TaskAbandoned("convert");
  TaskAbandoned("convert");
  TaskAbandoned("upload");
  TaskAbandoned("not a stage");
  EXPECT_EQ(Value(convert), before + 2);
  EXPECT_EQ(Value(upload), 1);
  EXPECT_EQ(Expose().find("not a stage"), std::string::npos);
}

TEST(ServiceMetricsTest, KindOfASourceKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"org/ev/rec.ts", "ts"},
      {"org/ev/rec.webm.enc", "webm"},
      {"org/ev/rec.mkv", "mkv"},
      {"a/b/talk.ogg", "ogg"},
      {"org/ev/rec.mp4.enc", "mp4"},
      {"rec.mp4", "mp4"},
      {"org/ev/rec.MP4", "other"},
      {"org/ev/rec", "other"},
      {"org/v.mp4/rec", "other"},
      {"org/ev/rec.enc", "other"},
      {"org/ev/rec.avi", "other"},
      {"", "other"},
      {"org/ev/rec.ts.enc.enc", "other"},
  };
  for (const auto& [key, kind] : cases) EXPECT_EQ(TaskKind(key), kind) << key;
}

TEST(ServiceMetricsTest, RecordingReachesItsSeries) {
  const double ok = Value("record_converter_tasks_total{outcome=\"job_success\"}");
  const double failed = Value("record_converter_tasks_total{outcome=\"error\"}");
  const double webm = Value("record_converter_task_duration_seconds_count{kind=\"webm\"}");
  TaskOutcome(Outcome::kJobSuccess, "o/e/r.webm.enc", Clock::now() - std::chrono::seconds(20));
  TaskOutcome(Outcome::kError, "o/e/r.flac", Clock::now());
  EXPECT_EQ(Value("record_converter_tasks_total{outcome=\"job_success\"}"), ok + 1);
  EXPECT_EQ(Value("record_converter_tasks_total{outcome=\"error\"}"), failed + 1);
  EXPECT_EQ(Value("record_converter_task_duration_seconds_count{kind=\"webm\"}"), webm + 1);
  // 20 s lies above the 15 s bucket and within the 30 s one.
  EXPECT_EQ(Value("record_converter_task_duration_seconds_bucket{kind=\"webm\",le=\"15\"}"), 0);
  EXPECT_EQ(Value("record_converter_task_duration_seconds_bucket{kind=\"webm\",le=\"30\"}"), 1);
  EXPECT_EQ(Value("record_converter_task_duration_seconds_count{kind=\"other\"}"), 1);

  { StageTimer t(Stage::kConvert); }
  EXPECT_EQ(Value("record_converter_stage_duration_seconds_count{stage=\"convert\"}"), 1);
  EXPECT_EQ(Value("record_converter_stage_duration_seconds_count{stage=\"upload\"}"), 0);

  S3Bytes(Direction::kUpload, 5000);
  S3Bytes(Direction::kUpload, 1);
  EXPECT_EQ(Value("record_converter_s3_bytes_total{direction=\"upload\"}"), 5001);
  EXPECT_EQ(Value("record_converter_s3_bytes_total{direction=\"download\"}"), 0);

  GrpcCall("RecordCreate", 14);
  GrpcCall("RecordCreate", 99);  // beyond the known codes
  GrpcCall("NoSuchMethod", 0);   // not counted anywhere
  EXPECT_EQ(
      Value("record_converter_grpc_calls_total{method=\"RecordCreate\",code=\"UNAVAILABLE\"}"), 1);
  EXPECT_EQ(Value("record_converter_grpc_calls_total{method=\"RecordCreate\",code=\"UNKNOWN\"}"),
            1);
  EXPECT_EQ(Expose().find("NoSuchMethod"), std::string::npos);

  FfmpegRun(false);
  ConsulRegistrationPass(true);
  CleanerPurge(false);
  UploadAttempt();
  EXPECT_EQ(Value("record_converter_ffmpeg_runs_total{result=\"failed\"}"), 1);
  EXPECT_EQ(Value("record_converter_consul_registration_passes_total{result=\"ok\"}"), 1);
  EXPECT_EQ(Value("record_converter_cleaner_purges_total{result=\"error\"}"), 1);
  EXPECT_EQ(Value("record_converter_upload_attempts_total"), 1);

  // Every failure reason is there from the start; one outside the set is not counted.
  EXPECT_EQ(Value("record_converter_ffmpeg_failures_total{reason=\"wall_time\"}"), 0);
  FfmpegFailure("wall_time");
  FfmpegFailure("refused");
  FfmpegFailure("no such reason");
  EXPECT_EQ(Value("record_converter_ffmpeg_failures_total{reason=\"wall_time\"}"), 1);
  EXPECT_EQ(Value("record_converter_ffmpeg_failures_total{reason=\"refused\"}"), 1);
  EXPECT_EQ(Expose().find("no such reason"), std::string::npos);
  GrpcCallRetry("RecordCreate");
  EXPECT_EQ(Value("record_converter_grpc_call_retries_total{method=\"RecordCreate\"}"), 1);
  EXPECT_EQ(
      Value("record_converter_grpc_call_retries_total{method=\"RecordConvertTaskUpdateStatus\"}"),
      0);
}

// NOLINTEND(bugprone-command-processor)
}  // namespace
}  // namespace rc::metrics
