// The conversion step of the task pipeline (its wait for memory, its estimates, the converter's
// run) and the free functions of a task's processing.
#include "internal/record_converter/services/processing.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <span>
#include <vector>

#include "config/config.h"
#include "internal/record_converter/recording/recording_kind.h"
#include "internal/record_converter/services/convert_limits.h"
#include "internal/record_converter/services/memory_estimate.h"
#include "internal/record_converter/services/task_pipeline.h"
#include "tools/pkg/crypto/bytes.h"
#include "tools/pkg/crypto/stream.h"

namespace rc::services {

const errors::Error ErrUnknownFileType = errors::Error::New("unknown file type");

namespace {

const errors::Error kShuttingDown =
    errors::Error::New("conversion not started: the service is shutting down");

// Copies reader to file through a 4096-byte read buffer and a 4096-byte write buffer, moving
// 1024 bytes at a time; flush gets every full (and the last) write buffer.
errors::Error CopyBuffered(s3::ObjectReader& reader,
                           const std::function<errors::Error(const char*, size_t)>& flush) {
  constexpr size_t kBufferSize = 4096;
  constexpr size_t kStep = 1024;
  std::vector<char> in(kBufferSize);  // read buffer in front of the stream
  size_t inPos = 0;
  size_t inLen = 0;
  std::vector<char> out(kBufferSize);  // write buffer in front of the file
  size_t outLen = 0;
  char step[kStep];
  for (;;) {
    if (inPos == inLen) {
      auto n = reader.Read(std::span<char>(in.data(), in.size()));
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      inPos = 0;
      inLen = *n;
    }
    size_t take = std::min(kStep, inLen - inPos);
    std::copy_n(in.data() + inPos, take, step);
    inPos += take;
    for (size_t off = 0; off < take;) {
      size_t room = std::min(take - off, out.size() - outLen);
      std::copy_n(step + off, room, out.data() + outLen);
      outLen += room;
      off += room;
      if (outLen == out.size()) {
        if (auto err = flush(out.data(), outLen); !err.ok()) return err;
        outLen = 0;
      }
    }
  }
  if (outLen > 0) return flush(out.data(), outLen);
  return {};
}

}  // namespace

std::string ConvertedPath(const std::string& input, std::string_view target) {
  std::string_view ext = recording::Extension(input);
  return input.substr(0, input.size() - ext.size()) + std::string(target);
}

errors::Result<std::string> TaskPipeline::ConvertRecordFile(const std::string& input,
                                                            std::string_view targetExtension,
                                                            std::string_view taskId,
                                                            const TaskAccount* account) {
  // ffmpeg opens the output by name: nothing planted there may redirect it.
  const std::string output = ConvertedPath(input, targetExtension);
  if (output != input) {
    if (auto err = workspace_.jail().CheckWritable(output); !err.ok()) return err;
  }
  CostLedger::Entry* cost = account != nullptr ? account->cost.get() : nullptr;
  MemoryBudget::Claim* memory = account != nullptr ? account->memory.get() : nullptr;
  ffmpeg::Limits limits = ConvertLimits(config_.Convert);
  limits.Threads = parts_.cpus;
  if (memory != nullptr && memory->budgeted()) {
    auto bound = HoldMemory(input, limits, *memory, *account);
    if (!bound.ok()) return bound.error();
    limits.MemoryMB = *bound;
  }
  ffmpeg::ProbedHook probed;
  if (cost != nullptr) {
    probed = [cost](ffmpeg::Invocation kind, const ffmpeg::Probed& figures) {
      cost->Update(EstimateProbed(kind, figures));
    };
  }
  if (account != nullptr) account->Enter(TaskStage::kConvert);
  auto converted = parts_.converter->Convert(input, targetExtension, limits, taskId, probed);
  // What the conversion held is free again (the claim's end frees it on any other way out); the
  // task's estimate drops to the upload's, which runs no ffmpeg.
  if (memory != nullptr) {
    memory->Release();
    memory->Estimate(0);
  }
  // What is left of the task (encryption, upload) is light; the room a finished conversion leaves
  // is taken at once. A failed one wakes nothing: its task may be handed out again.
  if (cost != nullptr && cost->cost() > kUploadCost) cost->Update(kUploadCost);
  if (!converted.ok()) return converted.error();
  if (parts_.conversion_ended) parts_.conversion_ended();
  // ffmpeg creates it under the process's umask.
  if (auto err = workspace_.jail().MakePrivate(*converted); !err.ok()) return err;
  return converted;
}

errors::Result<int64_t> TaskPipeline::HoldMemory(const std::string& input,
                                                 const ffmpeg::Limits& limits,
                                                 MemoryBudget::Claim& memory,
                                                 const TaskAccount& account) {
  // The frame size decides a transcode's memory: ffprobe reads it before the task waits. A
  // recording it cannot read keeps its kind's estimate, and the conversion fails on it anyway.
  const recording::Kind recordingKind = recording::OfFile(input).kind;
  ffmpeg::Invocation kind = ffmpeg::Invocation::kVideo;
  const char* format = "matroska";
  if (recordingKind == recording::Kind::kTransportStream) {
    kind = ffmpeg::Invocation::kRemux;
    format = "mpegts";
  } else if (recordingKind == recording::Kind::kOgg) {
    kind = ffmpeg::Invocation::kAudio;
    format = "ogg";
  }
  const int64_t threads = EncoderThreads(parts_.cpus);
  if (auto probed = parts_.converter->Probe(limits, input, format); probed.ok()) {
    memory.Estimate(MemoryProbed(kind, *probed, threads));
  }
  account.Enter(TaskStage::kWaitingForMemory);
  auto held = memory.Acquire(parts_.abandoned);
  if (!held) return kShuttingDown;
  // The bound is the room held, within CONVERT_MEMORY_MB when that is set.
  int64_t boundMB = std::max<int64_t>(1, *held / kMiB);
  if (limits.MemoryMB > 0) boundMB = std::min(boundMB, limits.MemoryMB);
  return boundMB;
}

bool isNeedConvert(const clients::Task& task) {
  return !recording::OfKey(task.S3SourcePath).stored_as_mp4;
}

errors::Error saveRecordFileToDisk(s3::ObjectReader& reader, const std::string& path,
                                   FileProgress* progress, const posix::Jail* jail) {
  auto copy = [&]() -> errors::Error {
    auto opened = posix::OpenLocalFile(jail, path, posix::OpenMode::kCreate);
    if (!opened.ok()) return opened.error();
    crypto::FdWriter file(opened->get(), path);
    int64_t written = 0;
    if (progress) progress->Advance(0);
    return CopyBuffered(reader, [&](const char* data, size_t n) -> errors::Error {
      if (auto err = file.Write(std::string_view(data, n)); !err.ok()) return err;
      written += static_cast<int64_t>(n);
      if (progress) progress->Advance(written);
      return {};
    });
  };
  errors::Error err;
  try {
    err = copy();
  } catch (const std::exception& e) {
    err = errors::Error::New(fmt::format("write {}: {}", path, e.what()));
  }
  // Whoever follows the file learns that it is complete, or why not, on every way out.
  if (progress) progress->Finish(err);
  return err;
}

}  // namespace rc::services
