// Converts recordings at the default conversion bounds, two at a time (two task slots), and
// prints for each what it took against its bounds. Not a test: bench/conversion_bounds.sh makes
// the recordings and runs it.
//
// Usage: conversion_bounds_bench FILE...
#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/record_converter/ffmpeg/convert.h"
#include "internal/record_converter/ffmpeg/default_limits.h"
#include "internal/record_converter/ffmpeg/probe.h"
#include "internal/record_converter/recording/recording_kind.h"
#include "platform/libs/logger/logger.h"

namespace {

class NoSink : public rc::logger::Sink {
 public:
  rc::errors::Error Write(std::string_view) override { return {}; }
};

struct Row {
  std::string line;
  bool ok = false;
};

Row Convert(const rc::logger::SugaredLogger& log, const std::string& input) {
  const rc::ffmpeg::Limits limits = rc::ffmpeg::DefaultLimits();
  std::string_view ext = rc::recording::Extension(input);
  std::string target = ext == ".ogg" ? ".mp3" : ".mp4";
  const double size_mib = static_cast<double>(std::filesystem::file_size(input)) / (1 << 20);
  auto source = rc::ffmpeg::ProbeRecording(limits, input,
                                           ext == ".ts"    ? "mpegts"
                                           : ext == ".ogg" ? "ogg"
                                                           : "matroska");
  double declared = source.ok() ? source->DurationSec : 0;
  rc::ffmpeg::ConversionStats stats;
  auto start = std::chrono::steady_clock::now();
  auto out = rc::ffmpeg::ConvertRecordFile(log, input, target, limits, &stats);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Row row;
  row.ok = out.ok();
  std::string result = "ok";
  double out_mib = 0, out_duration = 0;
  if (out.ok()) {
    out_mib = static_cast<double>(std::filesystem::file_size(*out)) / (1 << 20);
    auto probed = rc::ffmpeg::ProbeRecording(limits, *out, target == ".mp3" ? "mp3" : "mp4");
    if (probed.ok()) out_duration = probed->DurationSec;
    std::filesystem::remove(*out);
  } else {
    result = out.error().text();
  }
  const auto& l = stats.limits;
  row.line = fmt::format(
      "{:<22} {:>8.1f} MiB {:>7.0f} s | wall {:>7.1f} s of {:>6} s ({:>4.1f}%) | cpu {:>7.1f} s of "
      "{:>6} s ({:>4.1f}%) | "
      "rss {:>5.0f} of {:>5} MiB | out {:>7.1f} of {:>7} MiB | out duration {:>7.1f} s (source "
      "{:+.2f} s) | {}",
      std::filesystem::path(input).filename().string(), size_mib, declared, took,
      l.wall_seconds.limit,
      100 * took / static_cast<double>(std::max<int64_t>(l.wall_seconds.limit, 1)),
      stats.usage.cpu_seconds, l.cpu_seconds.limit,
      100 * stats.usage.cpu_seconds /
          static_cast<double>(std::max<int64_t>(l.cpu_seconds.limit, 1)),
      static_cast<double>(stats.usage.peak_rss_bytes) / (1 << 20), l.memory_bytes.limit >> 20,
      out_mib, l.output_bytes.limit >> 20, out_duration, out_duration - declared, result);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: conversion_bounds_bench FILE...\n");
    return 2;
  }
  rc::logger::Config cfg;
  cfg.Encoding = "json";
  auto made = rc::logger::NewLogger(cfg, std::make_shared<NoSink>());
  if (!made) {
    std::fprintf(stderr, "logger: %s\n", made.error().text().c_str());
    return 1;
  }
  rc::logger::SugaredLogger log(made->BaseLogger());
  std::vector<std::string> inputs(argv + 1, argv + argc);
  std::vector<Row> rows(inputs.size());
  std::mutex mu;
  size_t next = 0;
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu);
        if (next == inputs.size()) return;
        i = next++;
      }
      rows[i] = Convert(log, inputs[i]);
      std::lock_guard lock(mu);
      std::printf("%s\n", rows[i].line.c_str());
      std::fflush(stdout);
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  for (const auto& r : rows) {
    if (!r.ok) return 1;
  }
  return 0;
}
